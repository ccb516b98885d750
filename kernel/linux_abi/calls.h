#pragma once
// The handlers of the Linux calls, by family; dispatch.cpp maps the call
// numbers to them. Each returns the call's result or a negated errno.

#include <cstdint>

#include "kernel/arch/x86_64/program_entry.h"

namespace kernel::linux_abi {

struct Args {
  uint64_t a[6];
  arch::x86_64::ProgramFrame* frame;
};
using Handler = int64_t (*)(const Args&);

// Runs call number with args; ENOSYS for a number not served. Pending
// signals are delivered before it returns.
int64_t dispatch(uint64_t number, Args& args);

// Descriptors and files (files.cpp).
int64_t sys_read(const Args&);
int64_t sys_write(const Args&);
int64_t sys_readv(const Args&);
int64_t sys_writev(const Args&);
int64_t sys_open(const Args&);
int64_t sys_openat(const Args&);
int64_t sys_close(const Args&);
int64_t sys_stat(const Args&);
int64_t sys_fstat(const Args&);
int64_t sys_newfstatat(const Args&);
int64_t sys_lseek(const Args&);
int64_t sys_getdents64(const Args&);
int64_t sys_access(const Args&);
int64_t sys_faccessat(const Args&);
int64_t sys_mkdir(const Args&);
int64_t sys_mkdirat(const Args&);
int64_t sys_unlink(const Args&);
int64_t sys_unlinkat(const Args&);
int64_t sys_rmdir(const Args&);
int64_t sys_rename(const Args&);
int64_t sys_renameat(const Args&);
int64_t sys_renameat2(const Args&);
int64_t sys_readlink(const Args&);
int64_t sys_readlinkat(const Args&);
int64_t sys_fcntl(const Args&);
int64_t sys_ioctl(const Args&);
int64_t sys_dup(const Args&);
int64_t sys_dup2(const Args&);
int64_t sys_dup3(const Args&);
int64_t sys_fsync(const Args&);
int64_t sys_pread64(const Args&);
int64_t sys_pwrite64(const Args&);
int64_t sys_flock(const Args&);
int64_t sys_fallocate(const Args&);
int64_t sys_fchmod(const Args&);
int64_t sys_fchmodat(const Args&);
int64_t sys_utimensat(const Args&);
int64_t sys_symlink(const Args&);
int64_t sys_symlinkat(const Args&);
int64_t sys_ftruncate(const Args&);
int64_t sys_getcwd(const Args&);
int64_t sys_chdir(const Args&);
int64_t sys_statfs(const Args&);
int64_t sys_fstatfs(const Args&);
int64_t sys_umask(const Args&);
// Sockets: the kernel's own calls with Linux's constants and records, and
// the message calls and options the C library and Asio use (sockets.cpp).
int64_t sys_socket(const Args&);
int64_t sys_setsockopt(const Args&);
int64_t sys_getsockopt(const Args&);
int64_t sys_bind(const Args&);
int64_t sys_listen(const Args&);
int64_t sys_accept(const Args&);
int64_t sys_accept4(const Args&);
int64_t sys_connect(const Args&);
int64_t sys_shutdown(const Args&);
int64_t sys_getsockname(const Args&);
int64_t sys_getpeername(const Args&);
int64_t sys_sendto(const Args&);
int64_t sys_recvfrom(const Args&);
int64_t sys_sendmsg(const Args&);
int64_t sys_recvmsg(const Args&);

// Readiness (events.cpp).
int64_t sys_poll(const Args&);
int64_t sys_ppoll(const Args&);
int64_t sys_epoll_create1(const Args&);
int64_t sys_epoll_ctl(const Args&);
int64_t sys_epoll_wait(const Args&);
int64_t sys_epoll_pwait(const Args&);
int64_t sys_eventfd(const Args&);
int64_t sys_eventfd2(const Args&);
int64_t sys_pipe(const Args&);
int64_t sys_pipe2(const Args&);

// Memory (memory.cpp).
int64_t sys_mmap(const Args&);
int64_t sys_munmap(const Args&);
int64_t sys_mprotect(const Args&);
int64_t sys_mremap(const Args&);
int64_t sys_madvise(const Args&);
int64_t sys_brk(const Args&);

// Threads (threads.cpp).
int64_t sys_clone(const Args&);
int64_t sys_exit(const Args&);
int64_t sys_exit_group(const Args&);
int64_t sys_set_tid_address(const Args&);
int64_t sys_set_robust_list(const Args&);
int64_t sys_futex(const Args&);
int64_t sys_gettid(const Args&);
int64_t sys_getpid(const Args&);
int64_t sys_getppid(const Args&);
int64_t sys_sched_yield(const Args&);
int64_t sys_sched_getaffinity(const Args&);
int64_t sys_arch_prctl(const Args&);

// Signals (signals.cpp).
int64_t sys_rt_sigaction(const Args&);
int64_t sys_rt_sigprocmask(const Args&);
int64_t sys_sigaltstack(const Args&);
int64_t sys_tgkill(const Args&);
int64_t sys_tkill(const Args&);
int64_t sys_kill(const Args&);

// Time (time.cpp).
int64_t sys_clock_gettime(const Args&);
int64_t sys_clock_getres(const Args&);
int64_t sys_gettimeofday(const Args&);
int64_t sys_time(const Args&);
int64_t sys_nanosleep(const Args&);
int64_t sys_clock_nanosleep(const Args&);

// The machine (system.cpp).
int64_t sys_uname(const Args&);
int64_t sys_sysinfo(const Args&);
int64_t sys_prlimit64(const Args&);
int64_t sys_getrlimit(const Args&);
int64_t sys_setrlimit(const Args&);
int64_t sys_getrandom(const Args&);
int64_t sys_getuid(const Args&);

}  // namespace kernel::linux_abi
