/*
 * Owns the one network state and moves it through its life. init lets a single caller build a
 * private Network, with a static address, a DHCP lease or the fallback, and publish_network then
 * moves it into the shared state under the network lock. From then on the timer tick and
 * poll_if_due drive the interface, and the tick also applies what the DHCP client reports. Callers
 * that arrive during a bring-up sleep on a counter that moves when it ends.
 */
#include "kernel/net/net_state.h"

#include <atomic>
#include <new>
#include <utility>

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/clock/clock.h"
#include "kernel/lib/text.h"
#include "kernel/net/dns_client.h"

namespace kernel::net {

namespace {
NetMachine the_machine;
NetState the_state;
sync::SpinLock config_lock;
StaticConfig static_config;
// The caller that is bringing the network up, as its number plus one; 0: none.
std::atomic<uint64_t> bringer{0};
// Moves, and its sleepers wake, whenever a bring-up ends.
uint32_t bring_ups_ended = 0;
// Indexed by protocol number. new_interface copies the whole table, so what is registered here
// before a bring-up reaches the interface it builds.
Ipv4Protocol protocols[256] = {};

constexpr uint32_t kPausesBetweenPolls = 1000;

template <typename... Args>
void say(const char* templ, Args... args) {
  lib::FixedBuffer<256> text;
  lib::format(text.sink(), templ, args...);
  if (the_machine.print != nullptr) the_machine.print(text.data(), text.size());
}

// An address an interface can take: unicast (0.0.0.0 passes), a prefix of
// at most 32 bits. What the command line or a lease gives is checked here
// rather than trusted.
bool acceptable(Ipv4Cidr c) { return c.prefix <= 32 && c.address.is_unicast(); }

uint64_t random64() { return the_machine.random != nullptr ? the_machine.random() : 0x853c49e6748fea9b; }

Interface* new_interface(MacAddress mac) {
  auto* interface = new (std::nothrow) Interface(mac, random64());
  if (interface == nullptr) return nullptr;
  for (int p = 0; p < 256; ++p) interface->set_protocol(static_cast<uint8_t>(p), protocols[p]);
  return interface;
}

// The caller holds the network lock, or a poll could still be using these objects. Deleting null
// is harmless, so this also works while the network is down.
void drop_network(NetState& s) {
  s.sockets.clear();
  delete s.interface;
  delete s.device;
  s.interface = nullptr;
  s.device = nullptr;
  s.has_dns_socket = false;
  s.dhcp_in_use = false;
  s.last_poll = 0;
  s.frames_at_last_tick = 0;
}

// Waits for a lease, polling the private network: the configuration, or
// false after the wait.
bool wait_for_lease(Network& net, DhcpClient& dhcp, DhcpConfig* lease) {
  uint64_t deadline = uptime_ms() + kDhcpWaitMs;
  for (uint64_t polls = 0;; ++polls) {
    // With an uncalibrated counter uptime_ms stays at 0 and the deadline would never pass, so the
    // number of polls bounds the wait instead.
    if (clock::state.tsc_hz != 0 ? uptime_ms() > deadline : polls >= kDhcpWaitPollsWithoutClock) {
      return false;
    }
    poll_interface(*net.interface, *net.device, net.sockets);
    DhcpEvent e = dhcp.poll_event();
    if (e.kind == DhcpEventKind::Configured) {
      *lease = e.config;
      return true;
    }
    for (uint32_t i = 0; i < kPausesBetweenPolls; ++i) arch::x86_64::pause();
  }
}

// Runs from the tick with the network lock held and the interface present. A renewal with an
// unacceptable address changes nothing, neither the route nor the DNS server.
void apply_dhcp_event(NetState& s, const DhcpEvent& e) {
  switch (e.kind) {
    case DhcpEventKind::None:
      return;
    case DhcpEventKind::Configured: {
      Ipv4Cidr c{e.config.address, e.config.prefix};
      if (!acceptable(c)) {
        say("NET: DHCP renewal {}.{}.{}.{}/{} ignored (not a unicast address with a prefix of at most 32)\n",
            c.address.octet(0), c.address.octet(1), c.address.octet(2), c.address.octet(3), c.prefix);
        return;
      }
      s.interface->set_address(c);
      s.device->set_own_address(c.address);
      // A renewal that names no router leaves the present default route as it is.
      if (e.config.has_router) s.interface->set_default_route(e.config.router);
      if (e.config.dns_count > 0 && s.has_dns_socket) {
        if (auto* dns = s.sockets.get_as<DnsClient>(s.dns_socket, SocketKind::Dns))
          dns->set_server(e.config.dns[0]);
      }
      say("NET: DHCP renewed {}.{}.{}.{}/{}\n", c.address.octet(0), c.address.octet(1), c.address.octet(2),
          c.address.octet(3), c.prefix);
      return;
    }
    case DhcpEventKind::Deconfigured:
      s.interface->clear_addresses();
      say("NET: DHCP lease lost\n");
      return;
  }
}
}  // namespace

void set_machine(const NetMachine& machine) { the_machine = machine; }
const NetMachine& machine() { return the_machine; }

void publish_static_config(const StaticConfig& config) {
  sync::SpinGuard guard(config_lock);
  static_config = config;
}

NetState& net_state() { return the_state; }

bool NetState::try_acquire() {
  // The processor is held before the attempt: taken afterwards, there would be a moment when the
  // task owns the lock and can still be preempted while others spin for it. A failed attempt gives
  // the hold back.
  if (the_machine.hold_processor != nullptr) the_machine.hold_processor();
  if (lock.try_lock()) return true;
  if (the_machine.release_processor != nullptr) the_machine.release_processor();
  return false;
}

void NetState::acquire() {
  // The pause between attempts doubles from 1 to 2, 4 and so on up to 256, which eases the
  // contention on the lock.
  for (uint32_t pauses = 1; !try_acquire();) {
    for (uint32_t i = 0; i < pauses; ++i) arch::x86_64::pause();
    if (pauses < 256) pauses *= 2;
  }
}

NetStatus net_status() {
  NetState& s = net_state();
  NetStatus status;
  // Only this first attempt decides lock_free; the blocking acquire below serves the socket count.
  // Either way the lock is held once when release runs.
  status.lock_free = s.try_acquire();
  if (!status.lock_free) s.acquire();
  if (s.up()) status.sockets = s.sockets.socket_count();
  s.release();
  return status;
}

void NetState::release() {
  // Unlocking comes first, so that the task cannot be preempted while it still owns the lock.
  lock.unlock();
  if (the_machine.release_processor != nullptr) the_machine.release_processor();
}

void set_ipv4_protocol(uint8_t number, Ipv4Protocol protocol) {
  protocols[number] = protocol;
  NetGuard net;
  if (net->up()) net->interface->set_protocol(number, protocol);
}

uint64_t uptime_ms() {
  return the_machine.read_tsc != nullptr ? clock::uptime_ms_at(clock::state, the_machine.read_tsc()) : 0;
}

// Advances in steps of 1,000, since it is scaled up from whole milliseconds: 1,234 ms gives
// 1,234,000.
uint64_t now_us() { return uptime_ms() * 1000; }

uint64_t tsc_elapsed_ns(uint64_t from, uint64_t to, uint64_t hz) {
  // A clock whose origin is the first reading shows the elapsed time at the second. At
  // 2,000,000,000 Hz, 400,000 ticks give 200,000 ns, exactly the interval poll_if_due waits for.
  clock::ClockState since{hz, from, 0};
  return clock::monotonic_ns_at(since, to);
}

void poll_interface(Interface& interface, Device& device, SocketSet& sockets) {
  interface.poll(now_us(), device, sockets);
}

void poll_if_due(NetState& s) {
  if (clock::state.tsc_hz == 0 || the_machine.read_tsc == nullptr || !s.up()) return;
  if (tsc_elapsed_ns(s.last_poll, the_machine.read_tsc(), clock::state.tsc_hz) < kPollIntervalNs) return;
  poll_now(s);
}

void poll_now(NetState& s) {
  poll_interface(*s.interface, *s.device, s.sockets);
  // Read after the poll, so the interval counts from its end and a long poll does not make the
  // next one due at once.
  s.last_poll = the_machine.read_tsc != nullptr ? the_machine.read_tsc() : 0;
}

void publish_network(Network&& net, Ipv4Address dns_server) {
  auto* dns = new (std::nothrow) DnsClient(dns_server, static_cast<uint32_t>(random64()));
  SocketHandle dns_handle = 0;
  // The set owns the client only when add succeeds; otherwise it is deleted here. The network is
  // published even without a DNS client, and has_dns_socket records which case holds.
  bool has_dns = dns != nullptr && net.sockets.add(dns, &dns_handle);
  if (dns != nullptr && !has_dns) delete dns;
  // The allocation and the socket's registration are done by now, so the lock covers only the
  // exchange of the old network for the new.
  NetGuard s;
  drop_network(*s);
  s->interface = net.interface;
  s->device = net.device;
  s->sockets = std::move(net.sockets);
  s->has_dns_socket = has_dns;
  s->dns_socket = dns_handle;
  s->dhcp_in_use = net.dhcp_in_use;
  s->dhcp_socket = net.dhcp_socket;
  // The shared state owns both objects now; the source must not keep pointers to them.
  net.interface = nullptr;
  net.device = nullptr;
}

namespace {
// The added one keeps task number 0 apart from the 0 in bringer that means nobody.
uint64_t caller_mark() { return (the_machine.caller != nullptr ? the_machine.caller() : 0) + 1; }

bool network_up() {
  NetGuard s;
  return s->up();
}

void end_bring_up() {
  // The order matters: bringer is freed before the counter moves and the sleepers wake, so a woken
  // caller that finds the network still down can take over the bring-up at once.
  bringer.store(0);
  __atomic_fetch_add(&bring_ups_ended, 1, __ATOMIC_SEQ_CST);
  if (the_machine.wake != nullptr) the_machine.wake(&bring_ups_ended);
}

// The bring-up itself, by the one caller that won it.
void bring_up() {
  StaticConfig config;
  {
    sync::SpinGuard guard(config_lock);
    config = static_config;
  }
  MacAddress mac;
  Device* device = the_machine.open_device != nullptr ? the_machine.open_device(&mac) : nullptr;
  // The network stays down, but init still ends the bring-up, so a later call can look for a
  // device again.
  if (device == nullptr) return;
  Network net;
  net.device = device;
  net.interface = new_interface(mac);
  if (net.interface == nullptr) {
    delete device;
    return;
  }

  Ipv4Cidr address = kFallbackAddress;
  Ipv4Address gateway = kFallbackGateway, dns = kFallbackDns;
  if (config.present) {
    if (acceptable(config.address)) {
      address = config.address;
      gateway = config.gateway;
      dns = config.dns;
    } else {
      say("NET: address {}.{}.{}.{}/{} refused (not a unicast address with a prefix of at most 32), using "
          "the "
          "defaults\n",
          config.address.address.octet(0), config.address.address.octet(1), config.address.address.octet(2),
          config.address.address.octet(3), config.address.prefix);
    }
  } else {
    auto* dhcp = new (std::nothrow) DhcpClient(mac, static_cast<uint32_t>(random64()));
    // Once added, the client belongs to the socket set, which is why only the failed case deletes
    // it. wait_for_lease then needs no network lock, because net is not published yet.
    if (dhcp != nullptr && !net.sockets.add(dhcp, &net.dhcp_socket)) {
      delete dhcp;
      dhcp = nullptr;
    }
    DhcpConfig lease;
    if (dhcp != nullptr) say("NET: DHCP discovering...\n");
    bool leased = dhcp != nullptr && wait_for_lease(net, *dhcp, &lease);
    Ipv4Cidr offered{lease.address, lease.prefix};
    if (leased && acceptable(offered)) {
      say("NET: DHCP acquired {}.{}.{}.{}/{}\n", offered.address.octet(0), offered.address.octet(1),
          offered.address.octet(2), offered.address.octet(3), offered.prefix);
      address = offered;
      dns = lease.dns_count > 0 ? lease.dns[0] : kFallbackDns;
      // A lease without a router gives an empty gateway, not the fallback one, which belongs to a
      // different subnet. A missing DNS server does take the fallback.
      gateway = lease.has_router ? lease.router : Ipv4Address{};
      net.dhcp_in_use = true;
    } else {
      if (leased) {
        say("NET: DHCP lease {}.{}.{}.{}/{} refused (not a unicast address with a prefix of at most 32), "
            "falling "
            "back to defaults\n",
            offered.address.octet(0), offered.address.octet(1), offered.address.octet(2),
            offered.address.octet(3), offered.prefix);
      } else if (dhcp != nullptr) {
        say("NET: DHCP timeout, falling back to defaults\n");
      }
      // Without an accepted lease the client goes, and dhcp_in_use stays false, so the tick looks
      // for no DHCP news.
      if (dhcp != nullptr) net.sockets.remove(net.dhcp_socket);
    }
  }
  (void)net.interface->add_address(address);
  net.interface->set_default_route(gateway);
  device->set_own_address(address.address);
  say("NET: interface configured ({}.{}.{}.{}/{})\n", address.address.octet(0), address.address.octet(1),
      address.address.octet(2), address.address.octet(3), address.prefix);
  publish_network(std::move(net), dns);
}
}  // namespace

void init() {
  const uint64_t me = caller_mark();
  const uint64_t deadline = uptime_ms() + kBringUpWaitMs;
  for (uint64_t rounds = 0;; ++rounds) {
    // Read before the network is checked: if a bring-up ends between here and the sleep, the
    // counter no longer equals seen and the sleep returns at once.
    const uint32_t seen = __atomic_load_n(&bring_ups_ended, __ATOMIC_SEQ_CST);
    if (network_up()) return;
    uint64_t none = 0;
    if (bringer.compare_exchange_strong(none, me)) {
      bring_up();
      end_bring_up();
      return;
    }
    // A failed exchange puts the holder's mark into none. Finding its own mark means this call
    // came from inside the caller's own bring-up, and waiting would never end.
    if (none == me) return;
    if (clock::state.tsc_hz != 0 ? uptime_ms() > deadline : rounds >= kDhcpWaitPollsWithoutClock) return;
    if (the_machine.sleep_on != nullptr && the_machine.wake != nullptr) {
      the_machine.sleep_on(&bring_ups_ended, seen);
    } else if (the_machine.wait != nullptr) {
      the_machine.wait();
    } else {
      for (uint32_t i = 0; i < kPausesBetweenPolls; ++i) arch::x86_64::pause();
    }
  }
}

bool tick() {
  NetState& s = the_state;
  // The tick must not spin: the holder may be the very task it interrupted, which cannot release
  // the lock until the tick returns. A held lock counts as a busy network.
  if (!s.lock.try_lock()) return true;
  bool busy = false;
  if (s.up()) {
    poll_now(s);
    const Interface::Counters& counters = s.interface->counters();
    uint64_t frames = counters.frames_received + counters.frames_sent;
    // If the last tick saw 10 frames and this one sees 12, the network is busy; 12 again at the
    // next tick makes it idle.
    busy = frames != s.frames_at_last_tick;
    s.frames_at_last_tick = frames;
    if (s.dhcp_in_use) {
      if (auto* dhcp = s.sockets.get_as<DhcpClient>(s.dhcp_socket, SocketKind::Dhcp)) {
        apply_dhcp_event(s, dhcp->poll_event());
      }
    }
  }
  s.lock.unlock();
  return busy;
}

void reset_for_tests() {
  {
    NetGuard s;
    drop_network(*s);
  }
  bringer.store(0);
  publish_static_config(StaticConfig{});
  for (Ipv4Protocol& p : protocols) p = Ipv4Protocol{};
}

}  // namespace kernel::net
