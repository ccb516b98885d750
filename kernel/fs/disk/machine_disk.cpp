#include "kernel/fs/disk/machine_disk.h"

#include "kernel/clock/clock.h"
#include "kernel/fd/fd_table.h"
#include "kernel/fs/disk/disk_fs.h"
#include "kernel/fs/disk/messages.h"
#include "kernel/logging/kprint.h"
#include "kernel/sched/futex.h"
#include "kernel/sched/scheduler.h"

namespace kernel::fs::disk {
namespace {

void print_line(const char* text, size_t length) {
  lib::FixedBuffer<300> line;
  line.append(text, length);
  line.append("\n");
  logging::print_message(logging::Level::Info, line.data(), line.size());
}

uint64_t running_task() { return sched::current_task_id(); }
void give_way() { sched::sleep_us(0); }

// A file lock's word is the futex word: an atomic of 32 bits is those bits.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);
const uint32_t* futex_word(const std::atomic<uint32_t>* word) {
  return reinterpret_cast<const uint32_t*>(word);
}
// A signal or a spurious return only sends the waiter round its loop again.
void sleep_on(std::atomic<uint32_t>* word, uint32_t expected) {
  (void)sched::futex_wait(futex_word(word), expected, false, 0);
}
void wake_one(std::atomic<uint32_t>* word) { (void)sched::futex_wake(futex_word(word), 1); }

}  // namespace

void mount_machine_disk(BlockDevice* device) {
  set_line_writer(print_line);
  DiskFs& fs = disk_fs();
  fs.lock.set_hooks({running_task, give_way, sleep_on, wake_one});
  Volume* volume = Volume::attach(device, clock::uptime_ms());
  if (volume != nullptr) volume->set_clock(clock::uptime_ms);
  DiskFsGuard guard(fs, DiskFsLocation::Boot);
  delete fs.volume;
  fs.volume = volume;
}

void unmount_machine_disk() {
  DiskFs& fs = disk_fs();
  if (fs.lock.held_by_current_task()) {
    say("DorvaniFS: stopped inside a disk operation, unmount skipped (the journal replays at the next boot)");
    return;
  }
  // The files still open are closed first, as a process's exit closes
  // them: what their descriptors wrote is published, and a file unlinked
  // while open gives back its inode and blocks.
  if (fd::FdTable* table = fd::fd_table(); table != nullptr) table->close_all(fd::ObjectKind::DiskFile);
  DiskFsGuard guard(fs, DiskFsLocation::Unmount);
  if (fs.volume == nullptr) return;
  (void)fs.volume->unmount();
  delete fs.volume;
  fs.volume = nullptr;
}

uint64_t machine_disk_free_bytes() {
  DiskFs& fs = disk_fs();
  DiskFsGuard guard(fs, DiskFsLocation::Stat);
  return fs.volume != nullptr ? fs.volume->blocks().free_blocks() * kBlockSize : 0;
}

uint64_t machine_disk_total_bytes() {
  DiskFs& fs = disk_fs();
  DiskFsGuard guard(fs, DiskFsLocation::Stat);
  return fs.volume != nullptr ? fs.volume->layout().total_blocks * kBlockSize : 0;
}

}  // namespace kernel::fs::disk
