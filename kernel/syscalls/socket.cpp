/*
 * Creates TCP and UDP sockets as descriptors. Domain and type are checked before net::init, so a
 * refused request does not bring the network up.
 */
#include <new>

#include "kernel/fd/fd_table.h"
#include "kernel/net/net_state.h"
#include "kernel/net/socket.h"
#include "kernel/net/tcp_socket_object.h"
#include "kernel/net/udp_socket_object.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

namespace {
constexpr int32_t kAF_INET = 3;
constexpr int32_t kSOCK_STREAM = 1;
constexpr int32_t kSOCK_DGRAM = 2;
constexpr int32_t kSOCK_NONBLOCK = 0x800;

int32_t datagram_socket() {
  net::SocketHandle handle;
  if (int32_t r = net::socket::udp_create(&handle); r < 0) return r;
  auto* object = new (std::nothrow) net::UdpSocketObject(handle);
  // Without an object nothing owns the handle, so it is removed here.
  if (object == nullptr) {
    net::socket::remove(handle);
    return -fd::kENOMEM;
  }
  return fd::install(object);
}
}  // namespace

// The first socket brings the network up (which may take the DHCP wait).
int32_t socket(int32_t domain, int32_t type, int32_t) {
  // The low four bits are the kind, the higher ones are flags: 0x801 is a stream socket (1) with
  // kSOCK_NONBLOCK (0x800).
  int32_t kind = type & 0xF;
  int32_t result;
  if (domain != kAF_INET || (kind != kSOCK_STREAM && kind != kSOCK_DGRAM)) {
    result = -fd::kEPROTONOSUPPORT;
  } else {
    net::init();
    result = kind == kSOCK_DGRAM ? datagram_socket() : net::TcpSocketObject::create();
    if (result >= 0 && (type & kSOCK_NONBLOCK) != 0) {
      (void)fd::fd_table()->update_flags(result, 0, fd::kO_NONBLOCK);
    }
  }
  set_errno(result);
  return result;
}

}  // namespace kernel::syscalls
