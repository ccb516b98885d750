// What the program may ask of the machine: its name, memory and uptime,
// resource limits, random bytes and who it runs as.

#include "kernel/clock/clock.h"
#include "kernel/fd/records.h"
#include "kernel/linux_abi/calls.h"
#include "kernel/mm/pages.h"
#include "kernel/sched/task.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::linux_abi {

namespace {
constexpr uint64_t kRlimitStack = 3, kRlimitNofile = 7;
constexpr uint64_t kInfinity = ~uint64_t{0};
// The stack size the C library gives new threads (and reports for main).
constexpr uint64_t kStackLimit = 8 * 1024 * 1024;
constexpr uint64_t kDescriptorLimit = 4096;

struct Rlimit {
  uint64_t current;
  uint64_t maximum;
};

Rlimit limit_of(uint64_t resource) {
  if (resource == kRlimitStack) return Rlimit{kStackLimit, kInfinity};
  if (resource == kRlimitNofile) return Rlimit{kDescriptorLimit, kDescriptorLimit};
  return Rlimit{kInfinity, kInfinity};
}

void copy_text(char* out, const char* text) {
  size_t i = 0;
  for (; text[i] != 0 && i < 64; ++i) out[i] = text[i];
  for (; i < 65; ++i) out[i] = 0;
}
}  // namespace

int64_t sys_uname(const Args& a) {
  char* out = reinterpret_cast<char*>(a.a[0]);
  copy_text(out, "Linux");
  copy_text(out + 65, "dorvani");
  copy_text(out + 130, "6.1.0-dorvani");
  copy_text(out + 195, "#1 SMP");
  copy_text(out + 260, "x86_64");
  copy_text(out + 325, "(none)");
  return 0;
}

int64_t sys_sysinfo(const Args& a) {
  struct Record {
    int64_t uptime;
    uint64_t loads[3];
    uint64_t totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    uint16_t procs, pad;
    uint32_t pad2;
    uint64_t totalhigh, freehigh;
    uint32_t mem_unit;
    char reserved[4];
  };
  static_assert(sizeof(Record) == 112);
  Record r{};
  r.uptime = static_cast<int64_t>(clock::monotonic_ns() / 1'000'000'000);
  r.totalram = mm::page_allocator().total_pages() * mm::kPageSize;
  r.freeram = mm::page_allocator().free_page_count() * mm::kPageSize;
  r.procs = 1;
  r.mem_unit = 1;
  *reinterpret_cast<Record*>(a.a[0]) = r;
  return 0;
}

// Limits can be read; new ones are accepted and change nothing.
int64_t sys_prlimit64(const Args& a) {
  if (a.a[0] != 0 && a.a[0] != 1) return -3;  // ESRCH: only this process
  if (auto* old = reinterpret_cast<Rlimit*>(a.a[3]); old != nullptr) *old = limit_of(a.a[1]);
  return 0;
}

int64_t sys_getrlimit(const Args& a) {
  *reinterpret_cast<Rlimit*>(a.a[1]) = limit_of(a.a[0]);
  return 0;
}

int64_t sys_setrlimit(const Args&) { return 0; }

// Random bytes from the processor's source; failing that -5 rather than
// anything predictable.
int64_t sys_getrandom(const Args& a) {
  if (a.a[1] == 0) return 0;
  return syscalls::read_entropy(reinterpret_cast<void*>(a.a[0]), a.a[1], static_cast<uint32_t>(a.a[2]));
}

// The program runs as root, in group root.
int64_t sys_getuid(const Args&) { return 0; }

}  // namespace kernel::linux_abi
