// The descriptor calls: look the object up (one more reference, taken under
// the table lock), run its operation without any lock of this layer, drop
// the reference.

#include "kernel/fd/fd_table.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

namespace {
using fd::ObjectRef;

// The returned reference keeps the object alive while its operation runs, even if another task
// closes the descriptor meanwhile. Without a table the reference is empty, which the callers turn
// into EBADF.
ObjectRef lookup(int32_t descriptor) {
  fd::FdTable* table = fd::fd_table();
  return table != nullptr ? table->get(descriptor) : ObjectRef();
}

// Read again after the lookup, in a lock hold of its own: a change in
// between counts from the next call.
bool nonblocking(int32_t descriptor) {
  fd::FdTable* table = fd::fd_table();
  uint32_t flags = 0;
  // A descriptor closed since the lookup counts as blocking; the operation still runs on the
  // object the caller holds.
  return table != nullptr && table->flags(descriptor, &flags) && (flags & fd::kO_NONBLOCK) != 0;
}

// The sign is tested at full width, before the narrowing: an lseek result of 0x80000000 cast to
// int32_t would be negative and be stored as an error. A byte count such as 512 stores 0.
template <typename R>
R stored(R result) {
  set_errno(result < 0 ? static_cast<int32_t>(result) : 0);
  return result;
}

// R is whatever the operation returns, so EBADF comes back in the same width as a real result. The
// object is destroyed after the return expression: the errno is stored before the reference goes.
template <typename F>
auto dispatch(int32_t descriptor, F operation) -> decltype(operation(static_cast<fd::FileObject*>(nullptr))) {
  using R = decltype(operation(static_cast<fd::FileObject*>(nullptr)));
  ObjectRef object = lookup(descriptor);
  if (!object) return stored(static_cast<R>(-fd::kEBADF));
  return stored(operation(object.get()));
}
}  // namespace

int64_t read(int32_t fd, void* buffer, uint64_t length) {
  // The return type is spelled out because the error constant and the 64-bit count need not have
  // the same type, and a lambda with two differing returns does not compile.
  return dispatch(fd, [&](fd::FileObject* o) -> int64_t {
    // The open mode is checked here, before the object's own read runs, so a write-only descriptor
    // gives EBADF, as a closed one does.
    if (!o->readable()) return -fd::kEBADF;
    return nonblocking(fd) ? o->read_nonblocking(buffer, length) : o->read(buffer, length);
  });
}

int64_t write(int32_t fd, const void* buffer, uint64_t length) {
  return dispatch(fd, [&](fd::FileObject* o) -> int64_t {
    if (!o->writable()) return -fd::kEBADF;
    return nonblocking(fd) ? o->write_nonblocking(buffer, length) : o->write(buffer, length);
  });
}

int64_t lseek(int32_t fd, int64_t offset, int32_t whence) {
  return dispatch(fd, [&](fd::FileObject* o) { return o->lseek(offset, whence); });
}

int32_t fstat(int32_t fd, fd::StatRecord* record) {
  // Checked before the lookup: a null record with a bad descriptor gives EINVAL, not EBADF.
  if (record == nullptr) return stored(-fd::kEINVAL);
  return dispatch(fd, [&](fd::FileObject* o) { return o->fstat(record); });
}

// Works on the table entry, not on the object, and so does not go through dispatch. A call already
// running on the descriptor has its own reference from lookup and finishes on the object.
int32_t close(int32_t descriptor) {
  fd::FdTable* table = fd::fd_table();
  return stored(table != nullptr ? table->close(descriptor) : -fd::kEBADF);
}

int32_t shutdown(int32_t fd, int32_t how) {
  return dispatch(fd, [&](fd::FileObject* o) { return o->shutdown(how); });
}

int32_t getpeername(int32_t fd, void* address, uint32_t* length) {
  return dispatch(fd, [&](fd::FileObject* o) { return o->getpeername(address, length); });
}

int32_t getsockname(int32_t fd, void* address, uint32_t* length) {
  return dispatch(fd, [&](fd::FileObject* o) { return o->getsockname(address, length); });
}

// Does not use dispatch or stored: the errno slot keeps its earlier value, and an error shows in
// the result alone.
int64_t getdents(int32_t fd, void* buffer, uint64_t length) {
  ObjectRef object = lookup(fd);
  if (!object) return -fd::kEBADF;
  return object->getdents(buffer, length);
}

int32_t bind(int32_t fd, const void* address, uint32_t length) {
  if (address == nullptr) return stored(-fd::kEINVAL);
  return dispatch(fd, [&](fd::FileObject* o) { return o->bind(address, length); });
}

int32_t listen(int32_t fd, int32_t backlog) {
  return dispatch(fd, [&](fd::FileObject* o) { return o->listen(backlog); });
}

int32_t accept(int32_t fd, void* address, uint32_t* length) {
  return dispatch(fd, [&](fd::FileObject* o) {
    return nonblocking(fd) ? o->accept_nonblocking(address, length) : o->accept(address, length);
  });
}

int32_t connect(int32_t fd, const void* address, uint32_t length) {
  if (address == nullptr) return stored(-fd::kEINVAL);
  return dispatch(fd, [&](fd::FileObject* o) {
    return nonblocking(fd) ? o->connect_nonblocking(address, length) : o->connect(address, length);
  });
}

int32_t fsync(int32_t fd) {
  return dispatch(fd, [&](fd::FileObject* o) { return o->fsync(); });
}

int32_t ftruncate(int32_t fd, uint64_t length) {
  // EINVAL, not EBADF, for a file not open for writing: Linux's answer.
  return dispatch(fd, [&](fd::FileObject* o) { return o->writable() ? o->ftruncate(length) : -fd::kEINVAL; });
}

int32_t setsockopt(int32_t fd, int32_t level, int32_t name, const void* value, uint32_t) {
  // A null value counts as off, and any non-zero 32-bit value as on.
  bool on = value != nullptr && *static_cast<const uint32_t*>(value) != 0;
  if (level == kIPPROTO_TCP && name == kTCP_NODELAY)
    return dispatch(fd, [&](fd::FileObject* o) { return o->set_nodelay(on); });
  if (level == kSOL_SOCKET && name == kSO_REUSEADDR)
    return dispatch(fd, [&](fd::FileObject* o) { return o->set_reuseaddr(on); });
  // Other options are accepted without effect and without a lookup, so the result is 0 whatever
  // the descriptor.
  return stored(0);
}

int32_t ioctl(int32_t fd, uint32_t command, void* argument) {
  if (command != kFIONBIO) return stored(0);
  if (argument == nullptr) return stored(-fd::kEINVAL);
  fd::FdTable* table = fd::fd_table();
  // The reference is a temporary, dropped at the end of the condition: this tests that the
  // descriptor is open before the argument is read.
  if (table == nullptr || !lookup(fd)) return stored(-fd::kEBADF);
  bool on = *static_cast<const int32_t*>(argument) != 0;
  // The table is locked anew here, so the descriptor may have been closed since the test above;
  // that too ends in EBADF. An argument of 1 passes O_NONBLOCK as the value, 0 passes no bit, and
  // the mask keeps the other status flags out of it.
  if (!table->update_flags(fd, fd::kO_NONBLOCK, on ? fd::kO_NONBLOCK : 0)) return stored(-fd::kEBADF);
  return stored(0);
}

}  // namespace kernel::syscalls
