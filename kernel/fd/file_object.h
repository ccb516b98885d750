#pragma once
// Every open file, directory, console, event counter, pipe and socket is a
// FileObject: shared, reference-counted, with a fixed set of 29 operations.
// An operation a type does not provide has a fixed default result, so every
// object answers every operation. Objects synchronise their own state; no
// lock of the descriptor table is held while an operation runs, so an
// operation may block.

#include <atomic>
#include <cstdint>

#include "kernel/fd/records.h"

namespace kernel::fd {

struct OptionResult {
  int32_t result;
  bool value;
};

// What an object is, for the calls that treat kinds differently (directory
// listings, terminal queries, readiness edges of the Linux layer).
enum class ObjectKind : uint8_t { Console, EventCounter, MemFile, DiskFile, Directory, Pipe, Epoll, Other };

class FileObject {
 public:
  FileObject() = default;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;
  virtual ~FileObject() = default;

  // One more reference (a descriptor slot or a call in progress).
  void retain() { references_.fetch_add(1); }
  // Drops one reference; the last one destroys the object (release).
  void drop() {
    if (references_.fetch_sub(1) == 1) release(this);
  }
  // Runs the type's destructor and frees the object's storage.
  static void release(FileObject* object) { delete object; }

  // Descriptors that name the object (slots of the table; dup makes more).
  // Only the last one to go runs close: closing a duplicate leaves the
  // connection or the file open for the others.
  void attach_descriptor() { descriptors_.fetch_add(1); }
  // One descriptor less; true when it was the last (its holder then closes).
  [[nodiscard]] bool detach_descriptor() { return descriptors_.fetch_sub(1) == 1; }

  // The open file's access mode (kO_RDONLY, kO_WRONLY, kO_RDWR) and status
  // flags (kO_APPEND, kO_NONBLOCK): the object's, so every descriptor that
  // names it (dup) sees one change. A new object is kO_RDWR.
  [[nodiscard]] uint32_t status_flags() const { return status_.load(std::memory_order_relaxed); }
  void set_status_flags(uint32_t flags) { status_.store(flags, std::memory_order_relaxed); }
  void update_status_flags(uint32_t clear, uint32_t set) {
    uint32_t now = status_.load(std::memory_order_relaxed);
    while (!status_.compare_exchange_weak(now, (now & ~clear) | set, std::memory_order_relaxed)) {
    }
  }
  // What its access mode allows (kO_ACCMODE itself allows neither, as on Linux).
  [[nodiscard]] bool readable() const {
    uint32_t mode = status_flags() & kO_ACCMODE;
    return mode == kO_RDONLY || mode == kO_RDWR;
  }
  [[nodiscard]] bool writable() const {
    uint32_t mode = status_flags() & kO_ACCMODE;
    return mode == kO_WRONLY || mode == kO_RDWR;
  }

  [[nodiscard]] virtual ObjectKind kind() const { return ObjectKind::Other; }
  // Grows whenever the object's readiness may have changed (data written,
  // read, a peer gone): edge-triggered waiters report again after it moves.
  [[nodiscard]] virtual uint64_t event_sequence() const { return 0; }

  // The 29 operations in their fixed order, with their defaults.
  virtual int64_t read(void* buffer, uint64_t length) = 0;
  virtual int64_t write(const void* buffer, uint64_t length) = 0;
  virtual int64_t lseek(int64_t, int32_t) { return -kESPIPE; }
  virtual int32_t fstat(StatRecord*) { return -kEBADF; }
  virtual int32_t close() { return 0; }
  virtual int32_t shutdown(int32_t) { return -kEOPNOTSUPP; }
  virtual int32_t getpeername(void*, uint32_t*) { return -kEOPNOTSUPP; }
  virtual int32_t getsockname(void*, uint32_t*) { return -kEOPNOTSUPP; }
  virtual int16_t poll(int16_t) { return 0; }
  virtual int64_t getdents(void*, uint64_t) { return -kENOTDIR; }
  virtual int32_t bind(const void*, uint32_t) { return -kEOPNOTSUPP; }
  virtual int32_t listen(int32_t) { return -kEOPNOTSUPP; }
  virtual int32_t accept(void*, uint32_t*) { return -kEOPNOTSUPP; }
  virtual int32_t connect(const void*, uint32_t) { return -kEOPNOTSUPP; }
  virtual int64_t sendto(const void*, uint64_t, const void*, uint32_t) { return -kEOPNOTSUPP; }
  virtual int64_t recvfrom(void*, uint64_t, void*, uint32_t*) { return -kEOPNOTSUPP; }
  virtual int64_t read_nonblocking(void* buffer, uint64_t length) = 0;
  virtual int64_t write_nonblocking(const void* buffer, uint64_t length) = 0;
  virtual int32_t accept_nonblocking(void*, uint32_t*) { return -kEOPNOTSUPP; }
  virtual int32_t connect_nonblocking(const void*, uint32_t) { return -kEOPNOTSUPP; }
  virtual int32_t set_nodelay(bool) { return -kEOPNOTSUPP; }
  virtual OptionResult get_nodelay() { return {-kEOPNOTSUPP, false}; }
  virtual int32_t set_reuseaddr(bool) { return -kEOPNOTSUPP; }
  virtual OptionResult get_reuseaddr() { return {-kEOPNOTSUPP, false}; }
  // Beyond the 29, for the socket options the C library and Asio use: the
  // pending error of a socket (SO_ERROR) as a positive number, forgotten
  // once read, and SO_KEEPALIVE.
  virtual int32_t take_error() { return 0; }
  virtual int32_t set_keepalive(bool) { return -kENOPROTOOPT; }
  virtual OptionResult get_keepalive() { return {-kENOPROTOOPT, false}; }
  virtual int32_t fsync() { return 0; }
  virtual int32_t fallocate(int32_t, uint64_t, uint64_t) { return -kEINVAL; }
  virtual int32_t ftruncate(uint64_t) { return -kEINVAL; }
  virtual int32_t set_permissions(uint32_t) { return -kEINVAL; }
  virtual int32_t set_times(int64_t, uint32_t) { return -kEINVAL; }

 private:
  std::atomic<uint32_t> references_{1};
  std::atomic<uint32_t> descriptors_{0};
  std::atomic<uint32_t> status_{kO_RDWR};
};

// Called by objects whose readiness may have changed (data in or out, a
// peer gone), so that waits for readiness look again. Does nothing until
// the machine installs a notifier.
void notify_readiness();
void set_readiness_notifier(void (*notifier)());

// A reference held for the length of a scope (a call in progress).
class ObjectRef {
 public:
  ObjectRef() = default;
  explicit ObjectRef(FileObject* object) : object_(object) {}  // takes over one reference
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  ObjectRef(ObjectRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  ObjectRef& operator=(ObjectRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = other.object_;
      other.object_ = nullptr;
    }
    return *this;
  }
  ~ObjectRef() { reset(); }
  void reset() {
    if (object_ != nullptr) object_->drop();
    object_ = nullptr;
  }
  // Hands the reference over to the caller.
  FileObject* leak() {
    FileObject* o = object_;
    object_ = nullptr;
    return o;
  }
  FileObject* operator->() const { return object_; }
  FileObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  FileObject* object_ = nullptr;
};

}  // namespace kernel::fd
