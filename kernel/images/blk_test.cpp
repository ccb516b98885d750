// Proves the block layer on a virtio disk of several queues: with "write",
// a task on every processor writes its share of 1,000 blocks at random
// places (the seed from the entropy device, kept in block 0), the disk is
// flushed and every block reads back; with "verify", after a reboot of the
// same disk, the 1,000 blocks read back again. Range refusals and the
// throughput under emulation are printed too (the rates are not judged).
// With "errors", on a disk that fails every write of sector 800, that write
// fails alone (the device reports it) and the disk goes on.

#include <atomic>

#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/clock/clock.h"
#include "kernel/drivers/virtio/entropy.h"
#include "kernel/io/blk_mq.h"
#include "kernel/lib/text.h"
#include "kernel/logging/kprint.h"
#include "kernel/sched/core_local.h"
#include "kernel/sched/task.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::boot {

namespace {
using io::blk_mq::BlkError;
using io::blk_mq::kBlockBytes;
using logging::kprint;
namespace task = sched::task;

constexpr uint32_t kBlocks = 1000;
constexpr uint64_t kMagic = 0x6B6C622D74736574;  // "test-blk"
constexpr uint64_t kSectorsPerBlock = kBlockBytes / io::blk_mq::kSectorBytes;

uint64_t next(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

struct Plan {
  uint64_t seed = 0;
  uint32_t blocks[kBlocks] = {};
};
Plan plan;

// The seed decides the places (distinct, after block 0 and before the last
// four, which the range checks write) and each block's bytes.
void make_plan(uint64_t seed, uint64_t disk_blocks) {
  plan.seed = seed;
  static bool taken[1 << 16];
  uint64_t state = seed | 1;
  for (uint32_t i = 0; i < kBlocks;) {
    auto block = static_cast<uint32_t>(1 + next(state) % (disk_blocks - 5));
    if (block >= (1u << 16) || taken[block]) continue;
    taken[block] = true;
    plan.blocks[i++] = block;
  }
}

void fill(uint32_t block, uint8_t* out) {
  uint64_t state = (plan.seed ^ (uint64_t{block} * 0x9E3779B97F4A7C15)) | 1;
  for (uint64_t i = 0; i < kBlockBytes; i += 8) {
    uint64_t v = next(state);
    for (int b = 0; b < 8; ++b) out[i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
}

alignas(4096) uint8_t buffers[io::blk_mq::kMaxQueues][2][kBlockBytes];
std::atomic<uint32_t> write_errors{0};
std::atomic<uint32_t> tasks_cores{0};
uint32_t cores = 1;

void writer(uint64_t share) {
  io::blk_mq::BlockDevice* disk = io::blk_mq::disk();
  uint8_t* data = buffers[share][0];
  tasks_cores.fetch_or(1u << sched::current_core()->core_index);
  for (uint32_t i = static_cast<uint32_t>(share); i < kBlocks; i += cores) {
    fill(plan.blocks[i], data);
    if (disk->write(plan.blocks[i] * kSectorsPerBlock, data, kBlockBytes) != BlkError::None)
      write_errors.fetch_add(1);
  }
}

uint32_t read_back(io::blk_mq::BlockDevice* disk) {
  uint32_t matched = 0;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    fill(plan.blocks[i], buffers[0][0]);
    if (disk->read(plan.blocks[i] * kSectorsPerBlock, buffers[0][1]) != BlkError::None) continue;
    bool same = true;
    for (uint64_t b = 0; b < kBlockBytes && same; ++b) same = buffers[0][0][b] == buffers[0][1][b];
    if (same) ++matched;
  }
  return matched;
}

// Tenths of MB/s for kBlocks blocks in elapsed nanoseconds (bytes per
// microsecond are MB/s).
uint64_t rate_tenths(uint64_t elapsed_ns) {
  return uint64_t{kBlocks} * kBlockBytes * 10 / (elapsed_ns / 1000 + 1);
}

const char* name(BlkError e) {
  switch (e) {
    case BlkError::None:
      return "ok";
    case BlkError::ReadOnly:
      return "read-only";
    case BlkError::OutOfRange:
      return "out of range";
    case BlkError::Io:
      return "I/O error";
  }
  return "?";
}

void write_phase(io::blk_mq::BlockDevice* disk) {
  uint64_t seed = 0;
  if (syscalls::read_entropy(&seed, sizeof seed, 0) != sizeof seed) kprint("test: FAILED: no entropy\n");
  kprint("test: entropy from the virtio device: {}\n",
         drivers::virtio::entropy_device_ready() ? "yes" : "no");
  make_plan(seed, disk->capacity() / kSectorsPerBlock);
  auto* header = reinterpret_cast<uint64_t*>(buffers[0][0]);
  for (uint64_t i = 0; i < kBlockBytes / 8; ++i) header[i] = 0;
  header[0] = kMagic;
  header[1] = seed;
  if (disk->write(0, header, kBlockBytes) != BlkError::None) kprint("test: FAILED: header write\n");

  cores = sched::online_core_count == 0 ? 1 : sched::online_core_count;
  if (cores > io::blk_mq::kMaxQueues) cores = io::blk_mq::kMaxQueues;
  uint32_t ids[io::blk_mq::kMaxQueues];
  uint64_t start = clock::monotonic_ns();
  for (uint32_t c = 0; c < cores; ++c) ids[c] = task::spawn(writer, c, 2, 0, static_cast<int32_t>(c));
  for (uint32_t c = 0; c < cores; ++c) (void)task::join(ids[c]);
  uint64_t wrote_ns = clock::monotonic_ns() - start;
  BlkError flushed = disk->flush();
  start = clock::monotonic_ns();
  uint32_t matched = read_back(disk);
  uint64_t read_ns = clock::monotonic_ns() - start;
  kprint(
      "test: wrote {} random blocks from a task on each processor, {} errors; flush: {}; read back {} "
      "matching\n",
      kBlocks, write_errors.load(), name(flushed), matched);
  kprint("test: tasks ran on every core: {}\n",
         tasks_cores.load() == (cores >= 32 ? ~0u : (1u << cores) - 1) ? "yes" : "no");
  uint64_t w = rate_tenths(wrote_ns), r = rate_tenths(read_ns);
  kprint("throughput: write {}.{} MB/s ({} ms), read {}.{} MB/s ({} ms), uptime {} ms\n", w / 10, w % 10,
         wrote_ns / 1'000'000, r / 10, r % 10, read_ns / 1'000'000, clock::uptime_ms());
  uint64_t end = disk->capacity();
  kprint("test: read of the last block: {}; one sector further: {}\n",
         name(disk->read(end - 8, buffers[0][1])), name(disk->read(end - 7, buffers[0][1])));
  kprint("test: write of two blocks at the end: {}; one sector further: {}\n",
         name(disk->write(end - 16, buffers[0], 2 * kBlockBytes)),
         name(disk->write(end - 15, buffers[0], 2 * kBlockBytes)));
}

void errors_phase(io::blk_mq::BlockDevice* disk) {
  uint8_t* block = buffers[0][0];
  for (uint64_t i = 0; i < kBlockBytes; ++i) block[i] = static_cast<uint8_t>(i);
  BlkError before = disk->write(792, block, kBlockBytes);
  BlkError failing = disk->write(800, block, kBlockBytes);
  BlkError after = disk->write(808, block, kBlockBytes);
  BlkError flushed = disk->flush();
  BlkError read = disk->read(808, buffers[0][1]);
  kprint("test: writes at sectors 792, 800, 808: {}, {}, {}; flush: {}; read of 808: {}\n", name(before),
         name(failing), name(after), name(flushed), name(read));
}

void verify_phase(io::blk_mq::BlockDevice* disk) {
  auto* header = reinterpret_cast<uint64_t*>(buffers[0][0]);
  if (disk->read(0, header) != BlkError::None || header[0] != kMagic) {
    kprint("test: FAILED: no header on the disk\n");
    return;
  }
  make_plan(header[1], disk->capacity() / kSectorsPerBlock);
  kprint("test: after a reboot {} of {} blocks read back matching\n", read_back(disk), kBlocks);
}
}  // namespace

// The test owns the raw disk: no file system on it.
bool image_mounts_disk_fs() { return false; }

void run_program(int argc, char** argv, char**) {
  io::blk_mq::BlockDevice* disk = io::blk_mq::disk();
  if (disk == nullptr) {
    kprint("test: no disk\n");
  } else if (argc > 1 && lib::cstr_length(argv[1]) == 6 && argv[1][0] == 'v') {
    verify_phase(disk);
  } else if (argc > 1 && lib::cstr_length(argv[1]) == 6 && argv[1][0] == 'e') {
    errors_phase(disk);
  } else {
    write_phase(disk);
  }
  kprint("test: done\n");
  arch::x86_64::reset_machine();
}

}  // namespace kernel::boot
