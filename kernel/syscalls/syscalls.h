#pragma once
// The system calls: plain functions the program's runtime calls in the same
// address space. Results are a non-negative value or a negated error number;
// every call but getdents, poll_pass and read_entropy also stores the error
// number (0 on success) in the calling core's errno slot. Descriptor calls
// look the object up in the descriptor table and run its operation with no
// lock of this layer held; path calls send "/data" and below to the disk
// file system and every other path to the in-memory one.

#include <cstdint>

#include "kernel/fd/records.h"

namespace kernel::syscalls {

// Descriptor calls.
int64_t read(int32_t fd, void* buffer, uint64_t length);
int64_t write(int32_t fd, const void* buffer, uint64_t length);
int64_t lseek(int32_t fd, int64_t offset, int32_t whence);
int32_t fstat(int32_t fd, fd::StatRecord* record);
int32_t close(int32_t fd);
int32_t shutdown(int32_t fd, int32_t how);
int32_t getpeername(int32_t fd, void* address, uint32_t* length);
int32_t getsockname(int32_t fd, void* address, uint32_t* length);
int64_t getdents(int32_t fd, void* buffer, uint64_t length);
int32_t bind(int32_t fd, const void* address, uint32_t length);
int32_t listen(int32_t fd, int32_t backlog);
int32_t accept(int32_t fd, void* address, uint32_t* length);
int32_t connect(int32_t fd, const void* address, uint32_t length);
int32_t fsync(int32_t fd);
int32_t ftruncate(int32_t fd, uint64_t length);
int32_t setsockopt(int32_t fd, int32_t level, int32_t name, const void* value, uint32_t length);
int32_t ioctl(int32_t fd, uint32_t command, void* argument);

constexpr uint32_t kFIONBIO = 0x8008667e;
constexpr int32_t kSOL_SOCKET = 4095;
constexpr int32_t kSO_REUSEADDR = 4;
constexpr int32_t kIPPROTO_TCP = 6;
constexpr int32_t kTCP_NODELAY = 1;

// Polling and events. poll waits by yielding; a negative time-out waits
// without limit.
int32_t poll(fd::PollFd* fds, uint64_t count, int32_t timeout_ms);
int32_t poll_pass(fd::PollFd* fds, uint64_t count);
int32_t eventfd(uint64_t initial, int32_t flags);

// Sockets: the first one brings the network up.
int32_t socket(int32_t domain, int32_t type, int32_t protocol);

// The addrinfo record of getaddrinfo (48 bytes): one node per address.
struct AddrInfo {
  int32_t flags;
  int32_t family;
  int32_t socket_type;
  int32_t protocol;
  uint32_t address_length;
  uint32_t padding;
  char* canonical_name;
  uint8_t* address;  // a 16-byte socket address record
  AddrInfo* next;
};
// Resolves node (a NUL within its first 254 bytes, UTF-8) to one IPv4
// address through the network's DNS client: 0 and a node of the kernel's
// allocation at *result (port 0; service and hints are not used); -22 for
// a null node or result or a bad name, -2 when the name is not found.
// Reports through its result only (errno is not set).
int32_t getaddrinfo(const char* node, const char* service, const void* hints, AddrInfo** result);
// Frees every node of a list getaddrinfo made, with its address record.
void freeaddrinfo(AddrInfo* list);

// Path calls. open's access is the new open file's mode (kO_RDONLY,
// kO_WRONLY or kO_RDWR); kO_APPEND and kO_NONBLOCK among its flags become
// the open file's status flags.
int32_t open(const char* path, uint32_t flags, uint32_t access = fd::kO_RDWR);
int32_t stat(const char* path, fd::StatRecord* record);
int32_t mkdir(const char* path, uint32_t mode);
int32_t unlink(const char* path);
int32_t rename(const char* old_path, const char* new_path);
// An empty directory goes (the Linux layer's rmdir): -2, -20 for a file,
// -39 when it is not empty.
int32_t rmdir(const char* path);
// The working directory: chdir to an existing directory (-2, -20); getcwd
// writes it NUL-terminated (its length with the NUL, -34 when size is too
// small).
int32_t chdir(const char* path);
int64_t getcwd(char* out, uint64_t size);
// A symbolic link at path to target (on "/data"; ENOSYS in memory).
int32_t symlink(const char* target, const char* path);
// A symbolic link's target, at most size bytes into out (not terminated):
// its length, -22 for what is no link, -2.
int64_t readlink(const char* path, char* out, uint64_t size);

// Threads, time and signals.
int32_t join(uint32_t id);
void yield_now();
uint32_t available_parallelism();
struct TimeSpec {
  int64_t seconds;
  int64_t nanoseconds;
};
TimeSpec clock_monotonic();
TimeSpec clock_realtime();

// System. read_entropy fills the whole buffer from the processor's random
// source, or fails with -5 (nothing predictable is ever handed out).
int64_t read_entropy(void* buffer, uint64_t length, uint32_t flags);
[[noreturn]] void abort();
[[noreturn]] void exit(int32_t status);
// The end of the machine: unmounts what is mounted, then powers off (or
// resets) after 5 ms.
[[noreturn]] void terminate();
// Boot: a signal whose default action terminates ends the program through
// terminate (abort's line for SIGABRT).
void install_exit_path();
uint64_t disk_free_bytes();
uint64_t disk_total_bytes();

// Boot: the in-memory file system with "/tmp" ("Dorvani: filesystem
// initialized").
void init_filesystems();

// The calling core's errno slot.
void set_errno(int32_t result);
[[nodiscard]] int32_t last_errno();

}  // namespace kernel::syscalls
