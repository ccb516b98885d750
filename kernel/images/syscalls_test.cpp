// Proves the system calls on the machine: the console descriptors, the
// descriptor calls' checks and defaults, event counters, poll, files and
// directories of the in-memory file system through the path calls, an
// object that outlives its descriptor while a call uses it, entropy, and
// the exit line.

#include <atomic>

#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/clock/clock.h"
#include "kernel/fd/fd_table.h"
#include "kernel/logging/kprint.h"
#include "kernel/sched/futex.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/task.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::boot {

namespace {
using logging::kprint;
namespace sys = syscalls;

const char* yes(bool b) { return b ? "yes" : "no"; }

int64_t write_text(int32_t fd, const char* text) { return sys::write(fd, text, lib::cstr_length(text)); }

// Compares exactly n bytes and does not stop at a zero byte, so both buffers must hold n readable
// bytes; n = 0 gives true.
bool same(const char* a, const char* b, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// An object whose read waits until released, counting its destruction.
std::atomic<uint32_t> slow_destroyed{0};
// A plain word instead of std::atomic because the futex calls take its address; it is read and
// written through the __atomic builtins. 0 keeps readers waiting, 1 lets them through, and nothing
// sets it back to 0.
uint32_t slow_gate = 0;
std::atomic<uint32_t> slow_reading{0};
class SlowObject final : public fd::FileObject {
 public:
  ~SlowObject() override { slow_destroyed.fetch_add(1); }
  int64_t read(void*, uint64_t) override {
    slow_reading.store(1);
    // The gate is read again after every return from the wait, so a wake without a release does
    // not end the read. Passing 0 as the expected value covers a release that falls between the
    // load and the wait.
    while (__atomic_load_n(&slow_gate, __ATOMIC_SEQ_CST) == 0)
      (void)sched::futex_wait(&slow_gate, 0, false, 0);
    return 7;
  }
  int64_t write(const void*, uint64_t) override { return 0; }
  // Forwards to the waiting read, so a reader stops at the gate whichever of the two entry points
  // the call takes.
  int64_t read_nonblocking(void* b, uint64_t n) override { return read(b, n); }
  int64_t write_nonblocking(const void*, uint64_t) override { return 0; }
};
std::atomic<int64_t> slow_result{0};
// Task body: the descriptor arrives as the task argument. The result is stored before the task
// ends, so it can be read once the task is joined.
void slow_reader(uint64_t fd) {
  char byte;
  slow_result.store(sys::read(static_cast<int32_t>(fd), &byte, 1));
}

void console_and_descriptors() {
  fd::PollFd p[2] = {{0, fd::kPOLLOUT, 0}, {1, fd::kPOLLIN | fd::kPOLLOUT, 0}};
  int32_t ready = sys::poll(p, 2, 0);
  kprint("test: poll console: {} ready, stdin {}, stdout {}\n", ready, p[0].revents, p[1].revents);
  char byte;
  // A length of 0 keeps the stdin read independent of typed input; the other two calls use each
  // descriptor against its direction.
  int64_t empty = sys::read(0, &byte, 0), from_out = sys::read(1, &byte, 1), to_in = sys::write(0, "x", 1);
  kprint("test: stdin read of 0 bytes {}, stdout read {}, stdin write {}\n", empty, from_out, to_in);
  kprint("test: stderr wrote ");
  int64_t wrote = sys::write(2, "\xE9", 1);
  kprint(" ({} byte)\n", wrote);
  fd::StatRecord st;
  (void)sys::fstat(1, &st);
  kprint("test: stdout mode {}\n", lib::Hex{st.mode});
  int64_t r1 = sys::read(4096, &byte, 1), r2 = sys::read(-1, &byte, 1);
  int32_t c = sys::close(77);
  int64_t s = sys::lseek(99, 0, 0);
  kprint("test: bad descriptors: {} {} {} {}\n", r1, r2, c, s);
  int32_t null_record = sys::fstat(99, nullptr);
  // Read straight after fstat, before another call can replace it. Both arguments of that fstat
  // are bad, so the error number tells which check came first.
  int32_t error = sys::last_errno();
  kprint("test: fstat of a null record on a bad descriptor: {} (errno {})\n", null_record, error);
}

void events() {
  int32_t e = sys::eventfd(5, 0x800);
  uint64_t value = 0;
  fd::PollFd p{e, fd::kPOLLIN, 0};
  int32_t before = sys::poll(&p, 1, 0);
  int64_t r1 = sys::read(e, &value, 8);
  // Kept aside because the second read uses the same variable; the counter started at 5.
  uint64_t first = value;
  int64_t r2 = sys::read(e, &value, 8);
  kprint("test: eventfd {}: poll {}, read {} value {}, read {} value {}, poll {}\n", e, before, r1, first, r2,
         value, sys::poll(&p, 1, 0));
  // With 1 already in the counter, adding 2^64 - 1 would wrap a 64-bit sum to 0, so this write
  // cannot be taken as an ordinary addition.
  uint64_t big = ~uint64_t{0};
  value = 1;
  (void)sys::write(e, &value, 8);
  int64_t overflow = sys::write(e, &big, 8), short_read = sys::read(e, &value, 7), seek = sys::lseek(e, 0, 0);
  fd::StatRecord st;
  int32_t stat_result = sys::fstat(e, &st);
  kprint("test: eventfd overflow {}, short read {}, lseek {}, fstat {}\n", overflow, short_read, seek,
         stat_result);
  uint32_t on = 1, off = 0;
  // The flag word is read from the table itself, which shows what each FIONBIO call left stored.
  // The line is printed in pieces because the same variable is refilled between them.
  fd::FdTable* table = fd::fd_table();
  uint32_t flags = 0;
  (void)table->flags(e, &flags);
  kprint("test: eventfd flag word {}", flags);
  (void)sys::ioctl(e, sys::kFIONBIO, &on);
  (void)table->flags(e, &flags);
  kprint(", after FIONBIO on {}", lib::Hex{flags});
  (void)sys::ioctl(e, sys::kFIONBIO, &off);
  (void)table->flags(e, &flags);
  int32_t other = sys::ioctl(e, 0x5401, nullptr), null_argument = sys::ioctl(e, sys::kFIONBIO, nullptr);
  kprint(", off {}; other ioctl {}, FIONBIO null {}\n", flags, other, null_argument);
  int32_t unknown = sys::setsockopt(e, 1, 2, &on, 4);
  int32_t reuse = sys::setsockopt(e, sys::kSOL_SOCKET, sys::kSO_REUSEADDR, nullptr, 0);
  kprint("test: setsockopt unknown {}, reuseaddr on an event counter {}\n", unknown, reuse);
  (void)sys::close(e);

  fd::PollFd many[1025] = {};
  kprint("test: poll of 1025 {}\n", sys::poll(many, 1025, 0));
  fd::PollFd invalid{-1, fd::kPOLLIN, 0};
  int32_t one = sys::poll(&invalid, 1, 1000);
  kprint("test: poll of fd -1: {} ({})\n", one, invalid.revents);
  uint64_t start = clock::monotonic_ns();
  // With no entries the call can only end by its time-out. The check allows 1 ms below the 50 ms
  // asked for and sets no upper limit.
  int32_t none = sys::poll(many, 0, 50);
  kprint("test: empty poll {} after {} 50 ms\n", none,
         clock::monotonic_ns() - start >= 49'000'000 ? "about" : "less than");
}

void numbering() {
  int32_t fds[8];
  for (int32_t& fd : fds) fd = sys::eventfd(0, 0);
  kprint("test: descriptors {} to {}\n", fds[0], fds[7]);
  (void)sys::close(fds[2]);
  int32_t again = sys::eventfd(0, 0);
  kprint("test: after closing {} the next is {}\n", fds[2], again);
  (void)sys::close(again);
  // fds[2] was closed above, so its close here may fail; the results are ignored.
  for (int32_t fd : fds) (void)sys::close(fd);
}

void files() {
  fd::StatRecord st;
  (void)sys::stat("/tmp", &st);
  // Mode and link count are copied out because the next stat calls reuse the record.
  uint32_t mode = st.mode;
  uint64_t links = st.nlink;
  int32_t root = sys::stat("/", &st), missing = sys::stat("/tmp/none", &st);
  kprint("test: stat /tmp mode {} links {}; / {}; missing {}\n", lib::Hex{mode}, links, root, missing);
  int32_t f = sys::open("/tmp/a.txt", fd::kO_CREAT);
  (void)sys::lseek(f, 100, 0);
  (void)write_text(f, "0123456789");
  (void)sys::fstat(f, &st);
  char buffer[200];
  (void)sys::lseek(f, 0, 0);
  int64_t n = sys::read(f, buffer, sizeof buffer);
  // The buffer starts uninitialised, so the 100 zeros must come from the read. The text was
  // written at offset 100, which makes the file 110 bytes long.
  bool zeros = true;
  for (int i = 0; i < 100; ++i) zeros = zeros && buffer[i] == 0;
  kprint("test: gap file size {} read {} zeros {} tail {}\n", st.size, n, yes(zeros),
         yes(same(buffer + 100, "0123456789", 10)));
  int64_t at_end = sys::read(f, buffer, 10);
  int32_t truncate = sys::ftruncate(f, 0);
  int64_t listing_of_file = sys::getdents(f, buffer, sizeof buffer);
  kprint("test: read at the end {}, ftruncate {}, getdents on a file {}\n", at_end, truncate,
         listing_of_file);

  int32_t other = sys::open("tmp/a.txt", fd::kO_TRUNC | fd::kO_APPEND);
  (void)sys::fstat(f, &st);
  kprint("test: truncated through another descriptor: size {}\n", st.size);
  (void)write_text(f, "xyz");
  (void)sys::lseek(other, 0, 0);
  (void)write_text(other, "!");
  (void)sys::fstat(f, &st);
  // Truncating moves no offset, so f still stood at 110: "xyz" fills 110 to 112 and the size
  // becomes 113. The append ignores the seek to 0 and puts "!" at 113, giving 114.
  kprint("test: append after a write at 110: size {}\n", st.size);

  int32_t unlinked = sys::unlink("/tmp/a.txt");
  int32_t reopened = sys::open("/tmp/a.txt", 0);
  (void)sys::lseek(f, 110, 0);
  // The name is gone but f still refers to the file, so a read from 110 should find the four bytes
  // "xyz!".
  int64_t still = sys::read(f, buffer, 10);
  kprint("test: unlink {}; open after unlink {}; old descriptor reads {}\n", unlinked, reopened, still);
  (void)sys::close(f);
  (void)sys::close(other);

  // /tmp/d stays in place for the later steps: the unlink of a directory and the rename across
  // directories both need it.
  int32_t made = sys::mkdir("/tmp/d", 0755), again = sys::mkdir("/tmp/d", 0755);
  (void)sys::close(sys::open("/tmp/f", fd::kO_CREAT));
  int32_t over_file = sys::mkdir("/tmp/f", 0);
  kprint("test: mkdir {} again {}; over a file name {}\n", made, again, over_file);
  int32_t unlink_dir = sys::unlink("/tmp/d"), dir_on_file = sys::open("/tmp/f", fd::kO_DIRECTORY);
  int32_t no_parent = sys::open("/tmp/none/x", fd::kO_CREAT);
  kprint("test: unlink of a directory {}; O_DIRECTORY on a file {}; missing parent {}\n", unlink_dir,
         dir_on_file, no_parent);
  int32_t dir = sys::open("/tmp", 0);
  int64_t dir_read = sys::read(dir, buffer, 1), small = sys::getdents(dir, buffer, 100);
  kprint("test: /tmp opened without O_DIRECTORY: read {}, small buffer {}\n", dir_read, small);
  // Names are read at byte 19 of each 280-byte record, so the second one starts at 299. Static
  // storage keeps the 2800 bytes off the stack and starts them at zero.
  static char records[10 * 280];
  int64_t got = sys::getdents(dir, records, sizeof records);
  kprint("test: listing {} bytes: {} then {}\n", got, records + 19, records + 280 + 19);
  (void)sys::close(dir);

  // The order matters: the rename to /data uses /tmp/g again, so it relies on the rename across
  // directories having left that file where it was.
  int32_t within = sys::rename("/tmp/f", "/tmp/g"), across = sys::rename("/tmp/g", "/tmp/d/g");
  int32_t to_disk = sys::rename("/tmp/g", "/data/g"), on_disk = sys::open("/data/x", fd::kO_CREAT);
  kprint("test: rename within /tmp {}, across directories {}, to /data {}, on /data {}\n", within, across,
         to_disk, on_disk);
  // The path begins with the letters of /data but is a different name, so a bare prefix match
  // would send it to the wrong place. Descriptors 0 to 2 are the console's, hence the test for at
  // least 3.
  int32_t dataset = sys::open("/dataset", fd::kO_CREAT);
  kprint("test: /dataset stays in memory: {}\n", yes(dataset >= 3 && sys::stat("/dataset", &st) == 0));
  int32_t null_path = sys::open(nullptr, 0), invalid = sys::stat("/tmp/\xff", &st);
  kprint("test: null path {}, invalid UTF-8 {}\n", null_path, invalid);
}

void outlives_its_descriptor() {
  // No pointer to the object is kept here; its end is seen only through slow_destroyed.
  int32_t fd = fd::fd_table()->insert(new SlowObject);
  uint32_t reader = sched::task::spawn(slow_reader, static_cast<uint64_t>(fd), 2, 0, -1);
  while (slow_reading.load() == 0) sched::reschedule();
  int32_t closed = sys::close(fd);
  // Must be sampled before the gate opens, since afterwards the reader may finish and the object
  // go away. No destruction gives 1 - 0 = 1, alive.
  uint32_t alive_after_close = 1 - slow_destroyed.load();
  // The gate is set before the wake, so a woken reader finds it open; the join then makes sure the
  // result is stored before it is printed.
  __atomic_store_n(&slow_gate, 1, __ATOMIC_SEQ_CST);
  (void)sched::futex_wake(&slow_gate, 1);
  (void)sys::join(reader);
  kprint(
      "test: closed during a read: close {}, object alive until the read returned {}: {}, then destroyed "
      "{}\n",
      closed, slow_result.load(), yes(alive_after_close == 1), yes(slow_destroyed.load() == 1));
}

void entropy() {
  // Both buffers start as zeros, so calls that wrote nothing would leave them equal and print
  // "no".
  uint8_t a[40] = {}, b[40] = {};
  int64_t n = sys::read_entropy(a, sizeof a, 0);
  (void)sys::read_entropy(b, sizeof b, 0);
  bool differ = !same(reinterpret_cast<char*>(a), reinterpret_cast<char*>(b), sizeof a);
  kprint("test: entropy {} bytes, two reads differ {}, null buffer {}\n", n, yes(differ),
         sys::read_entropy(nullptr, 8, 0));
}
}  // namespace

// The parts run in sequence and print descriptor numbers, so each one's closes affect the numbers
// the next one shows.
void run_program(int, char**, char**) {
  console_and_descriptors();
  events();
  numbering();
  files();
  outlives_its_descriptor();
  entropy();
  kprint("test: {} cores\n", sys::available_parallelism());
  sys::exit(3);
}

}  // namespace kernel::boot
