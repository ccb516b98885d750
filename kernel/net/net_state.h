#pragma once
// The kernel's network: one NetState behind one lock, the network lock.
// The network is up once bring-up has published an interface, and stays up.
// Nothing runs by itself: the timer tick polls the interface when it gets
// the lock at once, socket operations poll at most every 200 µs
// (poll_if_due), and bring-up and DNS lookups poll while they wait.
//
// Lock order: a socket object's lock, then the network lock, then the
// device's queue locks. The network lock leaves interrupts enabled; the
// tick only ever tries it, so a tick that interrupts its holder skips.
//
// What needs the machine (the time-stamp counter, the random source, the
// scheduler, the console, the PCI device) comes through NetMachine, so that
// the host tests drive all of this with their own clock and device.

#include <cstddef>
#include <cstdint>

#include "kernel/net/device.h"
#include "kernel/net/dhcp_client.h"
#include "kernel/net/interface.h"
#include "kernel/net/socket_set.h"
#include "kernel/net/wire.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::net {

struct NetMachine {
  uint64_t (*read_tsc)() = nullptr;
  // 64 bits from the processor's random source (the TSC where it fails).
  uint64_t (*random)() = nullptr;
  // Between the rounds of a blocking call: give the processor away and act
  // on pending signals, once the scheduler runs (nothing before).
  void (*wait)() = nullptr;
  // A sleep while *word holds seen (for a short while at most), acting on
  // pending signals as wait does, and the wake of those sleepers. Unset:
  // blocking calls wait with wait.
  void (*sleep_on)(const uint32_t* word, uint32_t seen) = nullptr;
  void (*wake)(const uint32_t* word) = nullptr;
  // A kernel message (a whole line, "\n" included).
  void (*print)(const char* text, size_t length) = nullptr;
  // The network device, set up, and its link address; null when there is none.
  Device* (*open_device)(MacAddress* mac) = nullptr;
  // Who is calling (the task's number): a bring-up must know its own caller,
  // who cannot wait for it. Unset: every call comes from the same caller.
  uint64_t (*caller)() = nullptr;
  // Around every hold of the network lock by a task: the holder keeps its
  // processor, since tasks that want the lock spin for it. Unset: nothing.
  void (*hold_processor)() = nullptr;
  void (*release_processor)() = nullptr;
};
// Boot (and each host test) installs the machine before anything below runs.
void set_machine(const NetMachine& machine);
[[nodiscard]] const NetMachine& machine();

// The static settings of the command line ("IP=", "GW=", "DNS="),
// published by boot for bring-up, which takes them once.
struct StaticConfig {
  bool present = false;
  Ipv4Cidr address;
  Ipv4Address gateway;
  Ipv4Address dns;
};
void publish_static_config(const StaticConfig& config);

// Used when no DHCP server answers in time.
constexpr Ipv4Cidr kFallbackAddress{Ipv4Address::from(192, 168, 249, 2), 24};
constexpr Ipv4Address kFallbackGateway = Ipv4Address::from(192, 168, 249, 1);
constexpr Ipv4Address kFallbackDns = Ipv4Address::from(8, 8, 8, 8);
constexpr uint64_t kDhcpWaitMs = 10'000;
// Without a calibrated TSC the clock stands still: the DHCP wait ends after
// this many polls instead.
constexpr uint64_t kDhcpWaitPollsWithoutClock = 100'000;
constexpr uint64_t kPollIntervalNs = 200'000;
// How long a caller waits for another caller's bring-up: its DHCP wait and
// the device's set-up with room to spare.
constexpr uint64_t kBringUpWaitMs = 2 * kDhcpWaitMs;

struct NetState {
  Interface* interface = nullptr;  // null: the network is down
  Device* device = nullptr;
  SocketSet sockets;
  bool has_dns_socket = false;
  SocketHandle dns_socket = 0;
  bool dhcp_in_use = false;
  SocketHandle dhcp_socket = 0;
  uint64_t last_poll = 0;            // TSC after the last poll of the tick, poll_if_due or a lookup
  uint64_t frames_at_last_tick = 0;  // frames received and sent, as the last tick saw them
  // Taken by tasks through acquire or try_acquire, which keep the holder
  // on its processor; the tick takes it directly, from its interrupt.
  sync::SpinLock lock;

  [[nodiscard]] bool up() const { return interface != nullptr; }
  // Takes the lock; the caller keeps its processor until release. A
  // waiter stays preemptible: were it to spin unpreemptible, one holder
  // preempted on the same processor (an interrupted try_lock, say) would
  // never run again.
  void acquire();
  // One attempt: true with the lock (and the processor) held.
  [[nodiscard]] bool try_acquire();
  void release();
};
NetState& net_state();

// The heartbeat's two fields of the network: whether one attempt found its
// lock free (said without waiting), and the sockets of the set, counted
// under the lock even when that attempt found it busy (0 while the network
// is down).
struct NetStatus {
  bool lock_free = false;
  size_t sockets = 0;
};
[[nodiscard]] NetStatus net_status();

// Holds the network lock for its scope.
class NetGuard {
 public:
  NetGuard() : state_(net_state()) { state_.acquire(); }
  ~NetGuard() { state_.release(); }
  NetGuard(const NetGuard&) = delete;
  NetGuard& operator=(const NetGuard&) = delete;
  NetState* operator->() const { return &state_; }
  NetState& operator*() const { return state_; }

 private:
  NetState& state_;
};

// Whole milliseconds since boot (0 while the TSC is uncalibrated).
[[nodiscard]] uint64_t uptime_ms();
// The stack's time: uptime_ms() in microseconds.
[[nodiscard]] uint64_t now_us();
// Nanoseconds from one TSC reading to a later one at hz (0 when hz is 0),
// exact as the monotonic clock is.
[[nodiscard]] uint64_t tsc_elapsed_ns(uint64_t from, uint64_t to, uint64_t hz);

// One poll of an interface over its device and sockets at now_us().
void poll_interface(Interface& interface, Device& device, SocketSet& sockets);
// Under the network lock, the network up: polls now and notes the time.
void poll_now(NetState& state);
// Under the network lock: polls when 200 µs or more passed since the last
// poll (never while the TSC is uncalibrated or the network is down).
void poll_if_due(NetState& state);

// Brings the network up once: the first caller configures it (statically,
// by DHCP within 10 s, or with the fallback) and publishes it. A caller that
// comes meanwhile waits for that (kBringUpWaitMs at most), so its socket
// finds the network up; the bringing caller itself, should it come again
// from inside its bring-up, returns at once. Once up, every call returns at
// once. Without a device the network stays down and a later call (or one
// that was waiting) tries again.
void init();
// The timer tick's network work: a poll when the lock is free at once, then
// the DHCP client's news. True while the network is busy: frames moved
// since the previous tick, or another caller holds the lock. The device
// raises no interrupt, so a busy network is looked at every millisecond
// even by an idle processor, rather than every ten.
bool tick();

// Takes a configured network into NetState, with a DNS client for
// dns_server, dropping any network there before.
struct Network {
  Interface* interface = nullptr;
  Device* device = nullptr;
  SocketSet sockets;
  bool dhcp_in_use = false;
  SocketHandle dhcp_socket = 0;
};
void publish_network(Network&& network, Ipv4Address dns_server);

// An upper protocol (TCP) for every interface, present and future (an
// interface that bring-up builds gets the protocols set before it).
void set_ipv4_protocol(uint8_t number, Ipv4Protocol protocol);

// For tests: drops the network and the bring-up state, as at boot.
void reset_for_tests();

}  // namespace kernel::net
