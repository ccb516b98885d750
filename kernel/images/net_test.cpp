// Proves the network on the machine, in the way the command line's first
// word says:
//   dhcp      the address comes by DHCP (the test's QEMU user network);
//   fallback  no DHCP server answers: the fallback address after the wait;
//   peer      a static address on the test's own network, whose peer at
//             10.9.0.1 pings us, echoes UDP (port 7007), answers DNS
//             (port 53) and takes our news on port 7008; datagrams to our
//             own address and to 127.0.0.1 come back.
// Every lookup goes to the test's own DNS server (the command line's DNS=).

#include "kernel/arch/x86_64/reset.h"
#include "kernel/boot/boot.h"
#include "kernel/clock/clock.h"
#include "kernel/fd/fd_table.h"
#include "kernel/logging/kprint.h"
#include "kernel/net/net_state.h"
#include "kernel/net/sockaddr.h"
#include "kernel/net/socket.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::boot {

namespace {
using logging::kprint;
namespace sys = syscalls;

constexpr uint32_t kDatagrams = 10'000;
constexpr uint32_t kWindow = 16;
constexpr uint32_t kDatagramSize = 64;
constexpr uint64_t kStallMs = 5'000;

bool same(const char* a, const char* b) {
  for (; *a != 0 || *b != 0; ++a, ++b) {
    if (*a != *b) return false;
  }
  return true;
}

uint32_t network_order(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return net::Ipv4Address::from(a, b, c, d).to_network();
}

// A UDP descriptor connected to the peer's port, and its object.
struct Udp {
  int32_t fd = -1;
  fd::ObjectRef object;
};
Udp open_udp(uint16_t port, uint32_t address = network_order(10, 9, 0, 1)) {
  Udp u;
  u.fd = sys::socket(3, 2, 0);
  if (u.fd < 0) {
    kprint("net test: socket failed ({})\n", u.fd);
    return u;
  }
  u.object = fd::fd_table()->get(u.fd);
  uint8_t record[16];
  uint32_t length = sizeof record;
  net::write_sockaddr(record, &length, address, port);
  int32_t r = u.object->connect(record, sizeof record);
  if (r != 0) kprint("net test: connect failed ({})\n", r);
  return u;
}

void close_udp(Udp& u) {
  u.object.reset();
  (void)sys::close(u.fd);
}

// Tells the peer we are up and waits for what it says about its pings.
void hear_pings() {
  Udp control = open_udp(7008);
  if (control.fd < 0) return;
  char answer[128];
  for (int attempt = 0; attempt < 30; ++attempt) {
    (void)control.object->write("up", 2);
    uint64_t until = clock::uptime_ms() + 1000;
    while (clock::uptime_ms() < until) {
      int64_t n = control.object->read_nonblocking(answer, sizeof answer - 1);
      if (n > 0) {
        answer[n] = 0;
        kprint("net test: the peer says: {}\n", static_cast<const char*>(answer));
        close_udp(control);
        return;
      }
      sys::yield_now();
    }
  }
  kprint("net test: the peer never answered\n");
  close_udp(control);
}

// kDatagrams numbered datagrams to the echo port, kWindow in flight; each
// must come back once.
void exchange_datagrams() {
  Udp echo = open_udp(7007);
  if (echo.fd < 0) return;
  static uint8_t seen[kDatagrams];
  uint32_t sent = 0, received = 0, duplicates = 0;
  uint64_t start = clock::uptime_ms(), last_progress = start;
  uint8_t d[kDatagramSize] = {};
  while (received < kDatagrams && clock::uptime_ms() - last_progress < kStallMs) {
    while (sent < kDatagrams && sent - received < kWindow) {
      for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(sent >> (8 * i));
      if (echo.object->write(d, sizeof d) != static_cast<int64_t>(sizeof d)) break;
      ++sent;
    }
    uint8_t in[kDatagramSize];
    int64_t n = echo.object->read_nonblocking(in, sizeof in);
    if (n == static_cast<int64_t>(kDatagramSize)) {
      uint32_t seq = uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
      if (seq < kDatagrams && seen[seq] == 0) {
        seen[seq] = 1;
        ++received;
        last_progress = clock::uptime_ms();
      } else {
        ++duplicates;
      }
    } else if (n < 0) {
      sys::yield_now();
    }
  }
  uint64_t ms = clock::uptime_ms() - start;
  if (received == kDatagrams && duplicates == 0) {
    kprint("net test: {} datagrams echoed, none lost\n", received);
  } else {
    kprint("net test: {} of {} datagrams echoed, {} repeated\n", received, kDatagrams, duplicates);
  }
  kprint("net test: the exchange took {} ms\n", ms);
  close_udp(echo);
}

// Two datagrams to a socket of our own, by our address and by 127.0.0.1.
void loop_back() {
  int32_t fd = sys::socket(3, 2, 0);
  fd::ObjectRef receiver = fd::fd_table()->get(fd);
  uint8_t record[16];
  uint32_t length = sizeof record;
  net::write_sockaddr(record, &length, 0, 5000);
  if (receiver->bind(record, sizeof record) != 0) kprint("net test: bind failed\n");
  Udp by_address = open_udp(5000, network_order(10, 9, 0, 2));
  Udp by_loopback = open_udp(5000, network_order(127, 0, 0, 1));
  (void)by_address.object->write("mine", 4);
  (void)by_loopback.object->write("lo", 2);
  char in[8];
  int64_t a = receiver->read(in, sizeof in);
  int64_t b = receiver->read(in, sizeof in);
  kprint("net test: datagrams to ourselves came back ({} and {} bytes)\n", a, b);
  close_udp(by_address);
  close_udp(by_loopback);
  receiver.reset();
  (void)sys::close(fd);
}

void look_up(const char* name) {
  sys::AddrInfo* info = nullptr;
  uint64_t start = clock::uptime_ms();
  int32_t r = sys::getaddrinfo(name, nullptr, nullptr, &info);
  uint64_t ms = clock::uptime_ms() - start;
  if (r != 0) {
    // Told at once (an error from the server) or after the whole wait:
    // seconds on a loaded machine would make a poor line to judge by.
    const char* when =
        ms < net::kDnsWaitMs / 2 ? "at once" : (ms >= net::kDnsWaitMs ? "after the wait" : "early");
    kprint("net test: {} not found ({}) {}\n", name, r, when);
    return;
  }
  const uint8_t* a = info->address + 4;
  kprint("net test: {} is {}.{}.{}.{}\n", name, a[0], a[1], a[2], a[3]);
  sys::freeaddrinfo(info);
}

void stay_up() {
  net::init();
  kprint("net test: network {}\n", net::net_state().up() ? "up" : "down");
}
}  // namespace

void run_program(int argc, char** argv, char**) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (same(mode, "dhcp") || same(mode, "fallback")) {
    stay_up();
  } else if (same(mode, "peer")) {
    stay_up();
    hear_pings();
    exchange_datagrams();
    loop_back();
    look_up("db.skelvorn.test");
    look_up("missing.skelvorn.test");
    look_up("silent.skelvorn.test");
  } else {
    kprint("net test: no mode\n");
  }
  kprint("net test: done\n");
  arch::x86_64::reset_machine();
}

}  // namespace kernel::boot
