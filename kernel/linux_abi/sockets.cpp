// Sockets: the kernel's calls with Linux's constants and records (the
// address record's first two bytes are Linux's family, AF_INET, where the
// kernel's calls write a length and their own family), and the message
// calls and socket options the C library and Asio use.

#include <new>

#include "kernel/fd/fd_table.h"
#include "kernel/linux_abi/abi.h"
#include "kernel/linux_abi/arguments.h"
#include "kernel/linux_abi/calls.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::linux_abi {

namespace {
namespace sys = syscalls;

constexpr int32_t kLinuxIpprotoTcp = 6;
constexpr int32_t kLinuxTcpNodelay = 1;
constexpr uint64_t kMaxIoPieces = 1024;
constexpr uint32_t kSockaddrSize = 16;
constexpr int32_t kBufferBytes = 65535;
constexpr uint64_t kMaxDatagram = 65535;

bool nonblocking(int32_t descriptor) {
  fd::FdTable* table = fd::fd_table();
  uint32_t flags = 0;
  return table != nullptr && table->flags(descriptor, &flags) && (flags & fd::kO_NONBLOCK) != 0;
}

void set_nonblocking(int32_t descriptor) {
  if (fd::FdTable* table = fd::fd_table()) (void)table->update_flags(descriptor, 0, fd::kO_NONBLOCK);
}

// A record the kernel wrote (all 16 bytes, *length set to 16) gets Linux's
// family in its first two bytes.
int64_t linux_sockaddr(int64_t result, void* record, const uint32_t* length) {
  if (result >= 0 && record != nullptr && length != nullptr && *length == kSockaddrSize) {
    auto* bytes = static_cast<uint8_t*>(record);
    bytes[0] = static_cast<uint8_t>(kLinuxAfInet);
    bytes[1] = 0;
  }
  return result;
}

struct IoVec {
  uint64_t base;
  uint64_t length;
};

struct MessageHeader {
  uint64_t name;
  uint32_t name_length;
  uint32_t padding;
  uint64_t iov;
  uint64_t iov_count;
  uint64_t control;
  uint64_t control_length;
  int32_t flags;
};
static_assert(sizeof(MessageHeader) == 56);

// One transfer over the object: blocking as the descriptor is unless the
// call's flags say MSG_DONTWAIT.
int64_t receive(fd::FileObject* o, bool block, void* buffer, uint64_t length) {
  return block ? o->read(buffer, length) : o->read_nonblocking(buffer, length);
}
int64_t transmit(fd::FileObject* o, bool block, const void* buffer, uint64_t length) {
  return block ? o->write(buffer, length) : o->write_nonblocking(buffer, length);
}

// The pieces of a message in order: the first may wait, the later ones
// take only what is there at once, so a message never waits once some
// bytes moved (a failure after some bytes reports the bytes).
template <typename F>
int64_t pieces(uint64_t iov, uint64_t count, bool block, F transfer) {
  if (count > kMaxIoPieces) return -fd::kEMSGSIZE;
  const IoVec* list = ptr<const IoVec>(iov);
  int64_t done = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (list[i].length == 0) continue;
    int64_t n = transfer(list[i].base, list[i].length, block && done == 0);
    if (n < 0) return done > 0 ? done : n;
    done += n;
    if (static_cast<uint64_t>(n) < list[i].length) break;
  }
  return done;
}

// The objects' datagram calls (sendto and recvfrom with an address) always
// wait; a caller that may not wait asks for readiness first.
bool would_wait(fd::FileObject* o, int16_t event) {
  return (o->poll(event) & (event | fd::kPOLLERR | fd::kPOLLHUP)) == 0;
}

int64_t datagram_send(fd::FileObject* o, bool block, const void* buffer, uint64_t length, const void* address,
                      uint32_t address_length) {
  if (!block && would_wait(o, fd::kPOLLOUT)) return -fd::kEAGAIN;
  return o->sendto(buffer, length, address, address_length);
}

int64_t datagram_receive(fd::FileObject* o, bool block, void* buffer, uint64_t length, void* address,
                         uint32_t* address_length) {
  if (!block && would_wait(o, fd::kPOLLIN)) return -fd::kEAGAIN;
  return linux_sockaddr(o->recvfrom(buffer, length, address, address_length), address, address_length);
}

// A message's pieces as one buffer, for a datagram: the piece itself when
// there is one, else a copy of them all.
class Gathered {
 public:
  Gathered(const IoVec* list, uint64_t count) : list_(list), count_(count) {
    if (count == 1) {
      data_ = ptr<uint8_t>(list[0].base);
      length_ = list[0].length;
      return;
    }
    for (uint64_t i = 0; i < count; ++i) length_ += list[i].length;
    if (length_ > kMaxDatagram) return;
    owned_ = new (std::nothrow) uint8_t[length_ == 0 ? 1 : length_];
    data_ = owned_;
  }
  ~Gathered() { delete[] owned_; }
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;

  // -90 (EMSGSIZE) for more than a datagram holds, -12 without memory.
  [[nodiscard]] int64_t check() const {
    if (count_ > kMaxIoPieces || length_ > kMaxDatagram) return -fd::kEMSGSIZE;
    return data_ == nullptr && length_ != 0 ? -fd::kENOMEM : 0;
  }
  void gather() {
    if (owned_ == nullptr) return;
    uint64_t at = 0;
    for (uint64_t i = 0; i < count_; ++i)
      for (uint64_t j = 0; j < list_[i].length; ++j) owned_[at++] = ptr<const uint8_t>(list_[i].base)[j];
  }
  void scatter(uint64_t n) {
    if (owned_ == nullptr) return;
    uint64_t at = 0;
    for (uint64_t i = 0; i < count_ && at < n; ++i)
      for (uint64_t j = 0; j < list_[i].length && at < n; ++j) ptr<uint8_t>(list_[i].base)[j] = owned_[at++];
  }
  [[nodiscard]] uint8_t* data() const { return data_; }
  [[nodiscard]] uint64_t length() const { return length_; }

 private:
  const IoVec* list_;
  uint64_t count_;
  uint8_t* data_ = nullptr;
  uint8_t* owned_ = nullptr;
  uint64_t length_ = 0;
};

int64_t accept_with(const Args& a, int32_t flags) {
  void* record = ptr<void>(a.a[1]);
  uint32_t* length = ptr<uint32_t>(a.a[2]);
  int64_t fd = linux_sockaddr(sys::accept(fd_arg(a.a[0]), record, length), record, length);
  if (fd >= 0 && (flags & kLinuxSockNonblock) != 0) set_nonblocking(static_cast<int32_t>(fd));
  return fd;
}

int64_t put_option(uint64_t value, uint64_t length, int32_t option) {
  auto* size = ptr<uint32_t>(length);
  if (value == 0 || size == nullptr || *size < 4) return -fd::kEINVAL;
  *ptr<int32_t>(value) = option;
  *size = 4;
  return 0;
}

}  // namespace

int64_t sys_socket(const Args& a) {
  auto domain = static_cast<int32_t>(a.a[0]);
  if (domain != kLinuxAfInet) return -97;  // EAFNOSUPPORT
  auto type = static_cast<int32_t>(a.a[1]);
  int32_t fd = sys::socket(3, type, static_cast<int32_t>(a.a[2]));
  if (fd >= 0 && (type & kLinuxSockNonblock) != 0) set_nonblocking(fd);
  return fd;
}

int64_t sys_setsockopt(const Args& a) {
  auto level = static_cast<int32_t>(a.a[1]);
  auto name = static_cast<int32_t>(a.a[2]);
  if (level == kLinuxSolSocket && name == kLinuxSoKeepAlive) {
    fd::ObjectRef o = lookup(fd_arg(a.a[0]));
    if (!o) return -fd::kEBADF;
    const auto* value = ptr<const int32_t>(a.a[3]);
    if (value == nullptr || a.a[4] < 4) return -fd::kEINVAL;
    return o->set_keepalive(*value != 0);
  }
  if (level == kLinuxSolSocket) {
    level = sys::kSOL_SOCKET;
    if (name == kLinuxSoReuseAddr) name = sys::kSO_REUSEADDR;
  }
  return sys::setsockopt(fd_arg(a.a[0]), level, name, ptr<const void>(a.a[3]), static_cast<uint32_t>(a.a[4]));
}

int64_t sys_getsockopt(const Args& a) {
  fd::ObjectRef o = lookup(fd_arg(a.a[0]));
  if (!o) return -fd::kEBADF;
  auto level = static_cast<int32_t>(a.a[1]);
  auto name = static_cast<int32_t>(a.a[2]);
  fd::OptionResult option{-fd::kENOPROTOOPT, false};
  if (level == kLinuxSolSocket) {
    switch (name) {
      case kLinuxSoError:
        return put_option(a.a[3], a.a[4], o->take_error());
      case kLinuxSoSndBuf:
      case kLinuxSoRcvBuf:
        return put_option(a.a[3], a.a[4], kBufferBytes);
      case kLinuxSoReuseAddr:
        option = o->get_reuseaddr();
        break;
      case kLinuxSoKeepAlive:
        option = o->get_keepalive();
        break;
      default:
        break;
    }
  } else if (level == kLinuxIpprotoTcp && name == kLinuxTcpNodelay) {
    option = o->get_nodelay();
  }
  if (option.result < 0) return option.result;
  return put_option(a.a[3], a.a[4], option.value ? 1 : 0);
}

int64_t sys_bind(const Args& a) {
  return sys::bind(fd_arg(a.a[0]), ptr<const void>(a.a[1]), static_cast<uint32_t>(a.a[2]));
}
int64_t sys_listen(const Args& a) { return sys::listen(fd_arg(a.a[0]), static_cast<int32_t>(a.a[1])); }
int64_t sys_accept(const Args& a) { return accept_with(a, 0); }
int64_t sys_accept4(const Args& a) { return accept_with(a, static_cast<int32_t>(a.a[3])); }
int64_t sys_connect(const Args& a) {
  return sys::connect(fd_arg(a.a[0]), ptr<const void>(a.a[1]), static_cast<uint32_t>(a.a[2]));
}
int64_t sys_shutdown(const Args& a) { return sys::shutdown(fd_arg(a.a[0]), static_cast<int32_t>(a.a[1])); }
int64_t sys_getsockname(const Args& a) {
  void* record = ptr<void>(a.a[1]);
  uint32_t* length = ptr<uint32_t>(a.a[2]);
  return linux_sockaddr(sys::getsockname(fd_arg(a.a[0]), record, length), record, length);
}
int64_t sys_getpeername(const Args& a) {
  void* record = ptr<void>(a.a[1]);
  uint32_t* length = ptr<uint32_t>(a.a[2]);
  return linux_sockaddr(sys::getpeername(fd_arg(a.a[0]), record, length), record, length);
}

// sendto and recvfrom with an address are the datagram calls; on a stream
// socket the address is ignored, as Linux does.
int64_t sys_sendto(const Args& a) {
  int32_t fd = fd_arg(a.a[0]);
  fd::ObjectRef o = lookup(fd);
  if (!o) return -fd::kEBADF;
  bool block = !nonblocking(fd) && (a.a[3] & kLinuxMsgDontWait) == 0;
  if (a.a[4] == 0) return transmit(o.get(), block, ptr<const void>(a.a[1]), a.a[2]);
  return datagram_send(o.get(), block, ptr<const void>(a.a[1]), a.a[2], ptr<const void>(a.a[4]),
                       static_cast<uint32_t>(a.a[5]));
}

int64_t sys_recvfrom(const Args& a) {
  int32_t fd = fd_arg(a.a[0]);
  fd::ObjectRef o = lookup(fd);
  if (!o) return -fd::kEBADF;
  bool block = !nonblocking(fd) && (a.a[3] & kLinuxMsgDontWait) == 0;
  void* record = ptr<void>(a.a[4]);
  uint32_t* length = ptr<uint32_t>(a.a[5]);
  if (record == nullptr) return receive(o.get(), block, ptr<void>(a.a[1]), a.a[2]);
  return datagram_receive(o.get(), block, ptr<void>(a.a[1]), a.a[2], record, length);
}

int64_t sys_sendmsg(const Args& a) {
  int32_t fd = fd_arg(a.a[0]);
  fd::ObjectRef o = lookup(fd);
  const auto* m = ptr<const MessageHeader>(a.a[1]);
  if (!o) return -fd::kEBADF;
  if (m == nullptr) return -fd::kEFAULT;
  bool block = !nonblocking(fd) && (a.a[2] & kLinuxMsgDontWait) == 0;
  if (m->name != 0) {
    // With an address, the message is one datagram.
    Gathered message(ptr<const IoVec>(m->iov), m->iov_count);
    if (int64_t r = message.check(); r < 0) return r;
    message.gather();
    return datagram_send(o.get(), block, message.data(), message.length(), ptr<const void>(m->name),
                         m->name_length);
  }
  return pieces(m->iov, m->iov_count, block, [&](uint64_t base, uint64_t n, bool wait) {
    return transmit(o.get(), wait, ptr<const void>(base), n);
  });
}

int64_t sys_recvmsg(const Args& a) {
  int32_t fd = fd_arg(a.a[0]);
  fd::ObjectRef o = lookup(fd);
  auto* m = ptr<MessageHeader>(a.a[1]);
  if (!o) return -fd::kEBADF;
  if (m == nullptr) return -fd::kEFAULT;
  bool block = !nonblocking(fd) && (a.a[2] & kLinuxMsgDontWait) == 0;
  if (m->name != 0) {
    // With room for an address, one datagram (or what a stream has) is
    // scattered over the pieces.
    Gathered message(ptr<const IoVec>(m->iov), m->iov_count);
    if (int64_t r = message.check(); r < 0) return r;
    int64_t r = datagram_receive(o.get(), block, message.data(), message.length(), ptr<void>(m->name),
                                 &m->name_length);
    if (r > 0) message.scatter(static_cast<uint64_t>(r));
    if (r >= 0) {
      m->control_length = 0;
      m->flags = 0;
    }
    return r;
  }
  int64_t r = pieces(m->iov, m->iov_count, block, [&](uint64_t base, uint64_t n, bool wait) {
    return receive(o.get(), wait, ptr<void>(base), n);
  });
  if (r >= 0) {
    m->name_length = 0;
    m->control_length = 0;
    m->flags = 0;
  }
  return r;
}

}  // namespace kernel::linux_abi
