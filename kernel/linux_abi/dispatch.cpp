// From a `syscall` of the program to its handler: the table of the calls
// served, ENOSYS (reported once per number on the console) for the rest,
// and the delivery of pending signals before the program continues, as
// Linux delivers them on the way back from a call.

#include <atomic>

#include "kernel/fd/records.h"
#include "kernel/linux_abi/abi.h"
#include "kernel/linux_abi/calls.h"
#include "kernel/logging/kprint.h"
#include "kernel/sched/signals.h"

namespace kernel::linux_abi {

namespace {
// Declines a call without a word on the console. Its table entry is not null, so dispatch never
// reaches unknown for it, although the program gets the same -ENOSYS either way.
int64_t not_offered(const Args&) { return -fd::kENOSYS; }

// Handlers indexed by call number. The constructor runs at compile time, so the table is complete
// before the first system call and needs no start-up code or lock.
struct Table {
  // A null entry means the number is not served; dispatch tests for it before calling.
  Handler handlers[kCallLimit];
  constexpr Table() : handlers{} {
    for (Handler& h : handlers) h = nullptr;
    // A second set for the same number would silently replace the first. A constant at or past
    // kCallLimit would be an out-of-range write in a constant expression, which the compiler
    // rejects.
    auto set = [&](Call c, Handler h) { handlers[c] = h; };
    set(kRead, sys_read);
    set(kWrite, sys_write);
    set(kOpen, sys_open);
    set(kClose, sys_close);
    set(kStat, sys_stat);
    set(kFstat, sys_fstat);
    set(kLstat, sys_stat);  // no symbolic links
    set(kPoll, sys_poll);
    set(kLseek, sys_lseek);
    set(kMmap, sys_mmap);
    set(kMprotect, sys_mprotect);
    set(kMunmap, sys_munmap);
    set(kBrk, sys_brk);
    set(kRtSigaction, sys_rt_sigaction);
    set(kRtSigprocmask, sys_rt_sigprocmask);
    set(kIoctl, sys_ioctl);
    set(kReadv, sys_readv);
    set(kWritev, sys_writev);
    set(kAccess, sys_access);
    set(kPipe, sys_pipe);
    set(kSchedYield, sys_sched_yield);
    set(kMremap, sys_mremap);
    set(kMadvise, sys_madvise);
    set(kDup, sys_dup);
    set(kDup2, sys_dup2);
    set(kNanosleep, sys_nanosleep);
    set(kGetpid, sys_getpid);
    set(kSocket, sys_socket);
    set(kConnect, sys_connect);
    set(kAccept, sys_accept);
    set(kSendto, sys_sendto);
    set(kRecvfrom, sys_recvfrom);
    set(kSendmsg, sys_sendmsg);
    set(kRecvmsg, sys_recvmsg);
    set(kShutdown, sys_shutdown);
    set(kBind, sys_bind);
    set(kListen, sys_listen);
    set(kGetsockname, sys_getsockname);
    set(kGetpeername, sys_getpeername);
    set(kSetsockopt, sys_setsockopt);
    set(kGetsockopt, sys_getsockopt);
    set(kClone, sys_clone);
    set(kExit, sys_exit);
    set(kKill, sys_kill);
    set(kUname, sys_uname);
    set(kFcntl, sys_fcntl);
    set(kFsync, sys_fsync);
    set(kPread64, sys_pread64);
    set(kPwrite64, sys_pwrite64);
    set(kFlock, sys_flock);
    set(kFallocate, sys_fallocate);
    set(kFchmod, sys_fchmod);
    set(kFchmodat, sys_fchmodat);
    set(kUtimensat, sys_utimensat);
    set(kSymlink, sys_symlink);
    set(kSymlinkat, sys_symlinkat);
    set(kFdatasync, sys_fsync);
    set(kFtruncate, sys_ftruncate);
    set(kGetcwd, sys_getcwd);
    set(kChdir, sys_chdir);
    set(kRename, sys_rename);
    set(kMkdir, sys_mkdir);
    set(kRmdir, sys_rmdir);
    set(kUnlink, sys_unlink);
    set(kReadlink, sys_readlink);
    set(kUmask, sys_umask);
    set(kGettimeofday, sys_gettimeofday);
    set(kGetrlimit, sys_getrlimit);
    set(kSysinfo, sys_sysinfo);
    set(kGetuid, sys_getuid);
    set(kGetgid, sys_getuid);
    set(kGeteuid, sys_getuid);
    set(kGetegid, sys_getuid);
    set(kGetppid, sys_getppid);
    set(kSigaltstack, sys_sigaltstack);
    set(kStatfs, sys_statfs);
    set(kFstatfs, sys_fstatfs);
    set(kArchPrctl, sys_arch_prctl);
    set(kSetrlimit, sys_setrlimit);
    set(kGettid, sys_gettid);
    set(kTkill, sys_tkill);
    set(kTime, sys_time);
    set(kFutex, sys_futex);
    set(kSchedGetaffinity, sys_sched_getaffinity);
    set(kGetdents64, sys_getdents64);
    set(kSetTidAddress, sys_set_tid_address);
    set(kClockGettime, sys_clock_gettime);
    set(kClockGetres, sys_clock_getres);
    set(kClockNanosleep, sys_clock_nanosleep);
    set(kExitGroup, sys_exit_group);
    set(kEpollWait, sys_epoll_wait);
    set(kEpollCtl, sys_epoll_ctl);
    set(kTgkill, sys_tgkill);
    set(kOpenat, sys_openat);
    set(kMkdirat, sys_mkdirat);
    set(kNewfstatat, sys_newfstatat);
    set(kUnlinkat, sys_unlinkat);
    set(kRenameat, sys_renameat);
    set(kReadlinkat, sys_readlinkat);
    set(kFaccessat, sys_faccessat);
    set(kPpoll, sys_ppoll);
    set(kSetRobustList, sys_set_robust_list);
    set(kEpollPwait, sys_epoll_pwait);
    set(kEventfd, sys_eventfd);
    set(kEventfd2, sys_eventfd2);
    set(kAccept4, sys_accept4);
    set(kEpollCreate1, sys_epoll_create1);
    set(kDup3, sys_dup3);
    set(kPipe2, sys_pipe2);
    set(kPrlimit64, sys_prlimit64);
    set(kRenameat2, sys_renameat2);
    set(kGetrandom, sys_getrandom);
    set(kFaccessat2, sys_faccessat);
    // Known and declined: the C library and Asio fall back without them
    // (clone, timers on epoll's time-out, stat, no rseq area).
    set(kClone3, not_offered);
    set(kRseq, not_offered);
    set(kStatx, not_offered);
    set(kTimerfdCreate, not_offered);
  }
};
// Being constexpr forces the constructor to be evaluated during compilation, and that is what
// turns a bad index into a build error.
constexpr Table table;

// One bit per call number, set once that number has been reported. kCallLimit has to be a multiple
// of 64, or the division would leave the highest numbers without a word.
std::atomic<uint64_t> reported[kCallLimit / 64];

// Number 130, for example, uses bit 2 of word 2 (130 = 2 * 64 + 2). A number at or past kCallLimit
// has no bit and gets its error without a console line.
int64_t unknown(uint64_t number) {
  uint64_t bit = uint64_t{1} << (number % 64);
  // The range test must come first, as it guards the array index. fetch_or returns the word as it
  // was before, so when several processors meet the same number at once, one of them sees the bit
  // clear and prints.
  if (number < kCallLimit && (reported[number / 64].fetch_or(bit) & bit) == 0)
    logging::kprint("Dorvani: system call {} not supported\n", number);
  // The program gets the error each time, whether or not the line was printed.
  return -fd::kENOSYS;
}
}  // namespace

// A served number goes to its handler and the rest go to unknown; both paths then meet at the
// signal check.
int64_t dispatch(uint64_t number, Args& args) {
  // The number comes straight from a program register. It is unsigned, so a negative value arrives
  // as a huge one and fails the same comparison that protects the index.
  Handler handler = number < kCallLimit ? table.handlers[number] : nullptr;
  int64_t result = handler != nullptr ? handler(args) : unknown(number);
  // This comes after the handler, so signals that became pending during the call are seen too, and
  // it also runs after a call that was refused.
  sched::check_signals();
  return result;
}

}  // namespace kernel::linux_abi

// Collects the arguments in the order of Linux's x86-64 convention. The fourth is in r10 rather
// than rcx, because the syscall instruction overwrites rcx with the return address.
extern "C" void dorvani_syscall_dispatch(kernel::arch::x86_64::ProgramFrame* frame) {
  kernel::linux_abi::Args args{{frame->rdi, frame->rsi, frame->rdx, frame->r10, frame->r8, frame->r9}, frame};
  // rax carries the number in and the result out, so it is read before it is overwritten. A
  // handler that writes frame->rax itself loses that value here. A negated errno keeps its
  // two's-complement bits: -22 becomes 0xFFFFFFFFFFFFFFEA.
  frame->rax = static_cast<uint64_t>(kernel::linux_abi::dispatch(frame->rax, args));
}
