#pragma once
// The Linux x86-64 interface the program's C library was built for: call
// numbers, the constants and records that differ from the kernel's own, and
// the translations between them. No machine is needed here; the host tests
// compile it too.

#include <cstdint>

#include "kernel/fd/records.h"

namespace kernel::linux_abi {

// The calls served (x86-64 numbers).
enum Call : uint32_t {
  kRead = 0,
  kWrite = 1,
  kOpen = 2,
  kClose = 3,
  kStat = 4,
  kFstat = 5,
  kLstat = 6,
  kPoll = 7,
  kLseek = 8,
  kMmap = 9,
  kMprotect = 10,
  kMunmap = 11,
  kBrk = 12,
  kRtSigaction = 13,
  kRtSigprocmask = 14,
  kIoctl = 16,
  kPread64 = 17,
  kPwrite64 = 18,
  kReadv = 19,
  kWritev = 20,
  kAccess = 21,
  kPipe = 22,
  kSchedYield = 24,
  kMremap = 25,
  kMadvise = 28,
  kDup = 32,
  kDup2 = 33,
  kNanosleep = 35,
  kGetpid = 39,
  kSocket = 41,
  kConnect = 42,
  kAccept = 43,
  kSendto = 44,
  kRecvfrom = 45,
  kSendmsg = 46,
  kRecvmsg = 47,
  kShutdown = 48,
  kBind = 49,
  kListen = 50,
  kGetsockname = 51,
  kGetpeername = 52,
  kSetsockopt = 54,
  kGetsockopt = 55,
  kClone = 56,
  kExit = 60,
  kKill = 62,
  kUname = 63,
  kFcntl = 72,
  kFlock = 73,
  kFsync = 74,
  kFdatasync = 75,
  kFtruncate = 77,
  kGetcwd = 79,
  kChdir = 80,
  kRename = 82,
  kMkdir = 83,
  kRmdir = 84,
  kUnlink = 87,
  kSymlink = 88,
  kReadlink = 89,
  kFchmod = 91,
  kUmask = 95,
  kGettimeofday = 96,
  kGetrlimit = 97,
  kSysinfo = 99,
  kGetuid = 102,
  kGetgid = 104,
  kGeteuid = 107,
  kGetegid = 108,
  kGetppid = 110,
  kSigaltstack = 131,
  kStatfs = 137,
  kFstatfs = 138,
  kArchPrctl = 158,
  kSetrlimit = 160,
  kGettid = 186,
  kTkill = 200,
  kTime = 201,
  kFutex = 202,
  kSchedGetaffinity = 204,
  kGetdents64 = 217,
  kSetTidAddress = 218,
  kClockGettime = 228,
  kClockGetres = 229,
  kClockNanosleep = 230,
  kExitGroup = 231,
  kEpollWait = 232,
  kEpollCtl = 233,
  kTgkill = 234,
  kOpenat = 257,
  kMkdirat = 258,
  kNewfstatat = 262,
  kUnlinkat = 263,
  kRenameat = 264,
  kSymlinkat = 266,
  kReadlinkat = 267,
  kFchmodat = 268,
  kFaccessat = 269,
  kPpoll = 271,
  kSetRobustList = 273,
  kEpollPwait = 281,
  kTimerfdCreate = 283,
  kEventfd = 284,
  kUtimensat = 280,
  kFallocate = 285,
  kEventfd2 = 290,
  kAccept4 = 288,
  kEpollCreate1 = 291,
  kDup3 = 292,
  kPipe2 = 293,
  kPrlimit64 = 302,
  kRenameat2 = 316,
  kGetrandom = 318,
  kStatx = 332,
  kRseq = 334,
  kClone3 = 435,
  kFaccessat2 = 439,
  kCallLimit = 512,
};

constexpr int32_t kAtFdCwd = -100;
constexpr uint32_t kAtSymlinkNofollow = 0x100;
constexpr uint32_t kAtRemoveDir = 0x200;
constexpr uint32_t kAtEmptyPath = 0x1000;
constexpr uint32_t kO_CLOEXEC = 0x80000;

// The stat record: the kernel's 120 bytes and 24 reserved ones.
constexpr uint64_t kStatSize = 144;
// Writes record as Linux's struct stat at out.
void to_linux_stat(const fd::StatRecord& record, void* out);

// Directory entries of getdents64: d_ino, d_off, d_reclen, d_type, the name
// with its NUL, the record padded to 8 bytes.
constexpr uint8_t kDtDir = 4;
constexpr uint8_t kDtReg = 8;
[[nodiscard]] uint64_t dirent_size(uint64_t name_length);
// Writes one record at out (room checked by the caller with dirent_size).
void write_dirent(void* out, uint64_t ino, uint64_t next_offset, uint8_t type, const char* name,
                  uint64_t name_length);

// Times.
struct Timespec {
  int64_t sec;
  int64_t nsec;
};
// Nanoseconds of t, or false when t is not a valid time (negative, or
// nanoseconds outside 0 to 999,999,999). Saturates far in the future.
[[nodiscard]] bool to_ns(const Timespec& t, uint64_t* ns);
[[nodiscard]] Timespec from_ns(uint64_t ns);

// Signal sets: bit n-1 of a Linux set is signal n; the kernel's masks use
// bit n. Only signals 1 to 31 reach the kernel.
[[nodiscard]] uint64_t kernel_signal_bits(uint64_t linux_set);
[[nodiscard]] uint64_t linux_signal_bits(uint64_t kernel_mask);

// Constants that differ between Linux and the kernel's calls.
constexpr int32_t kLinuxAfInet = 2;
constexpr int32_t kLinuxSolSocket = 1;
constexpr int32_t kLinuxSoReuseAddr = 2;
constexpr int32_t kLinuxSoError = 4;
constexpr int32_t kLinuxSoSndBuf = 7;
constexpr int32_t kLinuxSoRcvBuf = 8;
constexpr int32_t kLinuxSoKeepAlive = 9;
constexpr int32_t kLinuxSockNonblock = 0x800;
constexpr int32_t kLinuxMsgDontWait = 0x40;
constexpr uint32_t kLinuxFionbio = 0x5421;
constexpr uint32_t kLinuxTcgets = 0x5401;
constexpr uint32_t kLinuxTiocgwinsz = 0x5413;
constexpr uint32_t kLinuxFionread = 0x541B;

// Thread ids: the program sees task id + 1 (task 0, its first thread, is
// the process, pid 1).
constexpr uint32_t kProcessId = 1;
[[nodiscard]] constexpr uint32_t tid_of_task(uint32_t task) { return task + 1; }
[[nodiscard]] constexpr uint32_t task_of_tid(uint32_t tid) { return tid - 1; }

}  // namespace kernel::linux_abi
