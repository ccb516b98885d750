/*
 * Runs the network state through bring-up, ticks, socket calls and DNS lookups on a fake machine
 * whose clock moves only through the tests and their hooks. The hooks capture nothing, so they
 * reach the running test through the_machine and the_device. A frame the stack sends passes
 * through the scripted device to a peer function, which puts its answer on the same device before
 * the send returns. A test chooses its static configuration or peer before bring_up, because init
 * opens the device and sits through the whole DHCP wait itself. The derived fixtures start from a
 * static configuration, so their tests begin with the network up.
 */
#include "kernel/net/net_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kernel/clock/clock.h"
#include "kernel/net/dns_client.h"
#include "kernel/net/sockaddr.h"
#include "kernel/net/socket.h"
#include "kernel/net/tests/frames.h"
#include "kernel/net/udp_socket.h"
#include "kernel/net/udp_socket_object.h"

namespace kernel::net::tests::net_state_test {
namespace {

using namespace kernel::net::testing;

const Ipv4Address kServerIp = ip(10, 0, 2, 2);
const Ipv4Address kLeaseIp = ip(10, 0, 2, 15);
const Ipv4Address kDnsIp = ip(10, 0, 2, 3);

// The machine of these tests: a TSC at 1 GHz that moves by step on every
// read, a console that keeps its lines, a wait that moves time by a
// millisecond and lets the test's peer act, and one device that the
// network takes over at bring-up. The clock is atomic for the test whose
// second caller is a thread of its own; each thread says who it is.
struct Machine {
  std::atomic<uint64_t> tsc = 0;
  // Added to tsc by every read through the hook. At 0 time stands still between explicit moves,
  // which lets a test count single nanoseconds.
  std::atomic<uint64_t> step = 0;
  std::string console;
  // Runs inside the wait hook, after the clock has moved, so a test can tick or deliver a frame in
  // the middle of a blocking call.
  std::function<void()> on_wait;
  bool has_device = true;
  int opened = 0;
};
Machine* the_machine = nullptr;
// Every thread starts as caller 1, so a test that wants a second caller must set another number
// before it calls init, on a new thread or on its own.
thread_local uint64_t this_caller = 1;

// A device whose peer answers as soon as a frame is sent, and that counts
// the polls that look for received frames.
class ScriptedDevice : public FakeDevice {
 public:
  std::function<void(const Frame&)> peer;
  int looks = 0;

 protected:
  size_t receive_frame(uint8_t* out) override {
    // Counts looks that find nothing too: the polling tests compare this number, not the frames
    // received.
    ++looks;
    return FakeDevice::receive_frame(out);
  }
  bool transmit_frame(const uint8_t* frame, size_t length) override {
    bool ok = FakeDevice::transmit_frame(frame, length);
    // The peer hears only of frames the base class accepted. It runs inside the stack's own send,
    // so a peer that calls init re-enters a bring-up still in progress.
    if (ok && peer) peer(Frame(frame, frame + length));
    return ok;
  }
};
ScriptedDevice* the_device = nullptr;

// Reads a frame the stack sent to a DHCP server: its type and xid, or 0.
struct ClientMessage {
  uint8_t type = 0;
  uint32_t xid = 0;
  Ipv4Address ciaddr;
};
// Anything but an IPv4 UDP packet to port 67 comes back with type 0, so callers can pass every
// sent frame through here and compare the type alone.
ClientMessage dhcp_of(const Frame& f) {
  ClientMessage m;
  SentPacket p = read_sent(f);
  if (p.ether_type != 0x0800 || p.protocol != 17 || get16(p.payload, 2) != 67) return m;
  // The payload starts at the UDP header; its 8 bytes are skipped to reach the DHCP message.
  Frame d(p.payload.begin() + 8, p.payload.end());
  m.xid = uint32_t{get16(d, 4)} << 16 | get16(d, 6);
  m.ciaddr = Ipv4Address::load(d.data() + 12);
  // Options start at 240, after 236 fixed bytes and the 4-byte cookie. 255 ends them, and 0 is
  // padding that has no length byte, hence the single step for it.
  for (size_t i = 240; i + 1 < d.size() && d[i] != 255;) {
    if (d[i] == 0) {
      ++i;
      continue;
    }
    if (d[i] == 53) m.type = d[i + 2];
    // Steps over code, length and value: the option 53, 1, 3 at byte 240 gives type 3 and moves on
    // to 243.
    i += 2 + d[i + 1];
  }
  return m;
}

// What the scripted server hands out. With router false or dns empty the option is left out of the
// answer altogether, not sent as zero.
struct Lease {
  Ipv4Address address = kLeaseIp;
  uint32_t mask = 0xffffff00;
  bool router = true;
  std::vector<Ipv4Address> dns = {kDnsIp};
  uint32_t seconds = 3600;
};

// Builds a server's message around the client's xid, by which a DHCP client matches answers to its
// own requests. Type 2 is an offer, type 5 an acknowledgement.
Frame dhcp_answer(uint8_t type, uint32_t xid, const Lease& lease) {
  Frame d(236, 0);
  // A reply (2) for Ethernet (1) with 6-byte hardware addresses.
  d[0] = 2, d[1] = 1, d[2] = 6;
  set16(d, 4, static_cast<uint16_t>(xid >> 16));
  set16(d, 6, static_cast<uint16_t>(xid));
  set16(d, 16, static_cast<uint16_t>(lease.address.value >> 16));
  set16(d, 18, static_cast<uint16_t>(lease.address.value));
  std::copy(kOurMac.bytes, kOurMac.bytes + 6, d.begin() + 28);
  // The cookie that marks the bytes after it as DHCP options.
  put32(d, 0x63825363);
  // Message type, then the head of the server identifier, whose four bytes the next call appends.
  d.insert(d.end(), {53, 1, type, 54, 4});
  put32(d, kServerIp.value);
  d.insert(d.end(), {1, 4});
  put32(d, lease.mask);
  if (lease.router) {
    d.insert(d.end(), {3, 4});
    put32(d, kServerIp.value);
  }
  if (!lease.dns.empty()) {
    d.push_back(6);
    // One option carries all servers, four bytes each: two servers give a length of 8.
    d.push_back(static_cast<uint8_t>(4 * lease.dns.size()));
    for (Ipv4Address a : lease.dns) put32(d, a.value);
  }
  d.insert(d.end(), {51, 4});
  put32(d, lease.seconds);
  d.push_back(255);
  // Broadcast at both layers, since a client still asking for an address has none to be reached
  // at. Renewals are answered the same way.
  return udp_frame(kGatewayMac, kServerIp, 67, MacAddress::broadcast(), ip(255, 255, 255, 255), 68, d);
}

// Gives each test a network state that is reset but still down, with the hooks in place, so the
// test can decide on configuration, device and peer before it calls bring_up or init.
class NetStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock state is shared by the whole process, so it is kept here and put back in TearDown.
    saved_clock_ = clock::state;
    // At 1 GHz a TSC count is a nanosecond: 1'000'000 counts are a millisecond in all the tests
    // below.
    clock::state = clock::ClockState{1'000'000'000, 0, 0};
    the_machine = &machine_;
    NetMachine m;
    m.read_tsc = [] { return the_machine->tsc.fetch_add(the_machine->step); };
    m.caller = [] { return this_caller; };
    m.random = [] { return uint64_t{0x1234567890abcdef}; };
    m.wait = [] {
      the_machine->tsc += 1'000'000;
      if (the_machine->on_wait) the_machine->on_wait();
    };
    m.print = [](const char* text, size_t n) { the_machine->console.append(text, n); };
    m.open_device = [](MacAddress* mac) -> Device* {
      ++the_machine->opened;
      // No device: the caller gets null and mac is left unwritten.
      if (!the_machine->has_device) return nullptr;
      *mac = kOurMac;
      the_device = new ScriptedDevice;
      return the_device;
    };
    set_machine(m);
    reset_for_tests();
  }
  void TearDown() override {
    reset_for_tests();
    the_device = nullptr;
    set_machine(NetMachine{});
    clock::state = saved_clock_;
  }

  // A DHCP server on the wire that offers and acknowledges lease.
  void serve_dhcp(const Lease& lease) {
    // The lease is copied into the function, so a later change to the caller's lease has no effect
    // until serve_dhcp is called again. Only the fixture's copy is set here; bring_up hands it to
    // the device.
    the_device_peer_ = [this, lease](const Frame& f) {
      SentPacket p = read_sent(f);
      // An ARP body holds the address asked for at byte 24. Answering for the server gives the
      // stack the MAC it needs to send to the server directly, as a renewal may.
      if (p.ether_type == 0x0806 && Ipv4Address::load(p.payload.data() + 24) == kServerIp) {
        the_device->deliver(
            ethernet(kOurMac, kGatewayMac, 0x0806, arp(2, kGatewayMac, kServerIp, kOurMac, kLeaseIp)));
        return;
      }
      ClientMessage m = dhcp_of(f);
      // A discover (1) gets an offer (2), a request (3) an acknowledgement (5). requests_ counts
      // the first acquisition as well as renewals.
      if (m.type == 1) the_device->deliver(dhcp_answer(2, m.xid, lease));
      if (m.type == 3) {
        ++requests_;
        the_device->deliver(dhcp_answer(5, m.xid, lease));
      }
    };
  }
  void bring_up(const StaticConfig* config = nullptr) {
    // Published before init, which chooses between a static configuration and DHCP.
    if (config != nullptr) publish_static_config(*config);
    machine_.step = 1'000'000;  // a millisecond a read: the DHCP wait passes in time
    if (the_device_peer_) {
      // The device is made inside init: hand it the peer as it opens.
      NetMachine m = net::machine();
      // A function-local static can be used in a lambda without a capture; that is how the hook
      // finds this fixture's peer.
      static NetStateTest* self;
      self = this;
      // This replacement opens a device whatever has_device says, and still counts the opening.
      m.open_device = [](MacAddress* mac) -> Device* {
        ++the_machine->opened;
        *mac = kOurMac;
        the_device = new ScriptedDevice;
        the_device->peer = self->the_device_peer_;
        return the_device;
      };
      set_machine(m);
    }
    init();
    // Freezes the clock again, so that from here on only the test and the wait hook move time.
    machine_.step = 0;
  }
  Interface& iface() { return *net_state().interface; }
  DnsClient* dns() {
    NetState& s = net_state();
    return s.sockets.get_as<DnsClient>(s.dns_socket, SocketKind::Dns);
  }
  Ipv4Address gateway() {
    Ipv4Address g;
    EXPECT_TRUE(iface().default_gateway(&g));
    return g;
  }
  // Searches everything printed since the console was last cleared, so a test that brings the
  // network up twice must clear it in between.
  bool said(const std::string& line) { return machine_.console.find(line) != std::string::npos; }

  Machine machine_;
  clock::ClockState saved_clock_;
  std::function<void(const Frame&)> the_device_peer_;
  int requests_ = 0;
};

TEST_F(NetStateTest, BeforeBringUpEverySocketOperationSaysTheNetworkIsDown) {
  SocketHandle h;
  EXPECT_EQ(socket::udp_create(&h), -fd::kENFILE);
  // No socket was created, so handle 0 names nothing; the answer has to come from the network
  // being down.
  EXPECT_EQ(socket::udp_bind(0, 53), -fd::kENXIO);
  uint8_t b[4] = {};
  // The address is in network byte order: 0x0100007f lies in little-endian memory as 7f 00 00 01,
  // which is 127.0.0.1.
  EXPECT_EQ(socket::udp_send(0, b, 4, 0x0100007f, 9), -fd::kENXIO);
  uint32_t a;
  uint16_t p;
  EXPECT_EQ(socket::udp_recv(0, b, 4, &a, &p), -fd::kENXIO);
  // Poll reports no events rather than an error while the network is down.
  EXPECT_EQ(socket::udp_poll(0, fd::kPOLLIN), 0);
  EXPECT_FALSE(dns_query("example.org", 11, &a));
  // Neither call returns anything to check; they must simply come back and leave the network down.
  tick();
  socket::remove(0);
  EXPECT_FALSE(net_state().up());

  // Without a device bring-up leaves it down, and the next caller tries again.
  machine_.has_device = false;
  init();
  init();
  EXPECT_EQ(machine_.opened, 2);
  EXPECT_FALSE(net_state().up());
}

TEST_F(NetStateTest, AStaticConfigurationIsTakenAtOnceWithoutDhcp) {
  StaticConfig c{true, Ipv4Cidr{ip(10, 0, 0, 5), 16}, ip(192, 168, 249, 1), ip(8, 8, 8, 8)};
  bring_up(&c);
  ASSERT_TRUE(net_state().up());
  EXPECT_TRUE(said("NET: interface configured (10.0.0.5/16)\n"));
  EXPECT_FALSE(said("DHCP"));
  EXPECT_TRUE(the_device->sent.empty()) << "no DHCP traffic";
  EXPECT_EQ(iface().address(0), (Ipv4Cidr{ip(10, 0, 0, 5), 16}));
  EXPECT_EQ(gateway(), ip(192, 168, 249, 1));
  EXPECT_EQ(the_device->own_address(), ip(10, 0, 0, 5));
  ASSERT_NE(dns(), nullptr);
  EXPECT_EQ(dns()->server(), ip(8, 8, 8, 8));
  EXPECT_FALSE(net_state().dhcp_in_use);
  // A second bring-up changes nothing.
  init();
  // init returned early: a second opening would have made this 2.
  EXPECT_EQ(machine_.opened, 1);
}

TEST_F(NetStateTest, AnAddressNoInterfaceCanTakeFallsBackWithALine) {
  // A multicast address, the broadcast address, and a good address whose prefix is longer than 32
  // bits.
  for (Ipv4Cidr bad : {Ipv4Cidr{ip(224, 0, 0, 5), 24}, Ipv4Cidr{ip(255, 255, 255, 255), 24},
                       Ipv4Cidr{ip(10, 0, 0, 5), 33}}) {
    // init does nothing once the network is up, so each round needs a state that is down again.
    reset_for_tests();
    machine_.console.clear();
    StaticConfig c{true, bad, ip(10, 0, 0, 1), ip(10, 0, 0, 2)};
    bring_up(&c);
    ASSERT_TRUE(net_state().up());
    EXPECT_TRUE(said("refused (not a unicast address with a prefix of at most 32)")) << machine_.console;
    EXPECT_TRUE(said("NET: interface configured (192.168.249.2/24)\n")) << machine_.console;
    // The configuration is refused as a whole: the gateway and DNS server given with the bad
    // address are replaced too.
    EXPECT_EQ(gateway(), ip(192, 168, 249, 1));
    EXPECT_EQ(dns()->server(), ip(8, 8, 8, 8));
  }
}

TEST_F(NetStateTest, DhcpGivesTheAddressRouteAndDnsServer) {
  serve_dhcp(Lease{});
  bring_up();
  ASSERT_TRUE(net_state().up());
  // Compared whole, not searched, so an additional or repeated line fails the test.
  EXPECT_EQ(machine_.console,
            "NET: DHCP discovering...\nNET: DHCP acquired 10.0.2.15/24\nNET: interface configured "
            "(10.0.2.15/24)\n");
  EXPECT_EQ(iface().address(0), (Ipv4Cidr{kLeaseIp, 24}));
  EXPECT_EQ(gateway(), kServerIp);
  EXPECT_EQ(dns()->server(), kDnsIp);
  EXPECT_TRUE(net_state().dhcp_in_use);
  EXPECT_EQ(the_device->own_address(), kLeaseIp);
}

TEST_F(NetStateTest, ALeaseWithoutDnsOrRouterGetsTheDefaultsAndABadLeaseTheFallback) {
  Lease bare;
  bare.router = false;
  bare.dns.clear();
  serve_dhcp(bare);
  bring_up();
  EXPECT_EQ(dns()->server(), ip(8, 8, 8, 8));
  // The route is there but its gateway is the zero address: no default gateway is made up for a
  // lease that names none.
  EXPECT_EQ(gateway(), Ipv4Address{});

  reset_for_tests();
  machine_.console.clear();
  Lease holes;
  // The ones in this mask are not contiguous, so no prefix length describes it. The refusal line
  // shows that as /255.
  holes.mask = 0xff00ff00;
  serve_dhcp(holes);
  bring_up();
  EXPECT_TRUE(said("NET: DHCP lease 10.0.2.15/255 refused")) << machine_.console;
  EXPECT_TRUE(said("NET: interface configured (192.168.249.2/24)\n"));
  EXPECT_FALSE(net_state().dhcp_in_use);
  // A refused lease must not leave the DHCP client's socket behind in the set.
  EXPECT_EQ(net_state().sockets.socket_count(), 1u) << "only the DNS client is left";
}

TEST_F(NetStateTest, WithoutAServerDhcpTimesOutToTheFallbackAndIsNotTriedAgain) {
  bring_up();
  EXPECT_TRUE(
      said("NET: DHCP discovering...\nNET: DHCP timeout, falling back to defaults\n"
           "NET: interface configured (192.168.249.2/24)\n"))
      << machine_.console;
  // The clock began at 0, so the uptime is the length of the bring-up. tsc is read directly here,
  // not through the hook, so the reading does not move it.
  EXPECT_GE(clock::uptime_ms_at(clock::state, machine_.tsc), kDhcpWaitMs);
  EXPECT_LT(clock::uptime_ms_at(clock::state, machine_.tsc), kDhcpWaitMs + 100);
  EXPECT_EQ(gateway(), ip(192, 168, 249, 1));
  EXPECT_EQ(dns()->server(), ip(8, 8, 8, 8));
  size_t discovers = 0;
  // take_sent empties the device's list. Without that the later loop would meet these discovers
  // again and fail.
  for (const Frame& f : the_device->take_sent()) discovers += dhcp_of(f).type == 1 ? 1 : 0;
  EXPECT_GE(discovers, 4u) << "discovers were retried during the wait";
  // A hundred seconds of ticks, one a second, in which a client still alive would have sent
  // something.
  for (int i = 0; i < 100; ++i) {
    machine_.tsc += 1'000'000'000;
    tick();
  }
  for (const Frame& f : the_device->take_sent())
    EXPECT_EQ(dhcp_of(f).type, 0) << "no DHCP after the fallback";
}

TEST_F(NetStateTest, ASecondBringUpDuringTheDhcpWaitReturnsAtOnce) {
  int inner = 0;
  // Runs inside init's own send with this_caller still 1, so the second init comes from the very
  // caller that is bringing the network up. Waiting there could never end. The counter lets only
  // the first frame re-enter.
  the_device_peer_ = [&](const Frame&) {
    if (inner++ == 0) {
      init();  // returns at once: the first caller is still waiting
      EXPECT_FALSE(net_state().up());
    }
  };
  bring_up();
  EXPECT_GT(inner, 0);
  EXPECT_EQ(machine_.opened, 1);
}

// Another caller (the server's first socket while the log exporter brings
// the network up) waits for the bring-up and finds the network up.
TEST_F(NetStateTest, AnotherCallerDuringTheDhcpWaitWaitsForTheNetwork) {
  // Static because the hooks capture nothing, and therefore set by hand at the start: their values
  // would outlive a run of this test.
  static std::atomic<bool> waiting, woken;
  waiting = false;
  woken = false;
  std::atomic<bool> returned = false, found_up = false;
  std::thread other;
  serve_dhcp(Lease{});
  auto dhcp_server = the_device_peer_;
  the_device_peer_ = [&](const Frame& f) {
    // The first frame out proves that the bring-up has begun, so the second caller is started here
    // and nowhere earlier.
    if (!other.joinable()) {
      other = std::thread([&] {
        // The new thread has its own this_caller, which begins at 1; left so, init would take it
        // for the bringing caller.
        this_caller = 2;
        init();
        found_up = net_state().up();
        returned = true;
      });
      // The offer comes only once the other caller waits (or, wrongly, left).
      while (!waiting && !returned) std::this_thread::yield();
    }
    dhcp_server(f);
  };
  NetMachine m = net::machine();
  // A sleep until the word moves, as the machine's (bounded all the same).
  m.sleep_on = [](const uint32_t* word, uint32_t seen) {
    // Set before the word is looked at, so the peer's loop goes on even if the word has already
    // moved.
    waiting = true;
    // Returns as soon as the word differs from the value the caller saw. It is loaded atomically
    // because the bringing thread changes it meanwhile.
    for (int i = 0; i < 10'000'000 && __atomic_load_n(word, __ATOMIC_SEQ_CST) == seen; ++i)
      std::this_thread::yield();
  };
  m.wake = [](const uint32_t*) { woken = true; };
  set_machine(m);
  bring_up();
  ASSERT_TRUE(other.joinable());
  // Joined before found_up is read: bring_up may return while the other thread is still on its way
  // out of init.
  other.join();
  EXPECT_TRUE(found_up) << "the other caller came back before the network was up";
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(woken) << "the end of the bring-up wakes its waiters";
  EXPECT_EQ(machine_.opened, 1);
  EXPECT_TRUE(said("NET: DHCP acquired 10.0.2.15/24")) << machine_.console;
}

// A bring-up that never ends (its caller stuck) keeps no one else for ever.
TEST_F(NetStateTest, AnotherCallerWaitsForABringUpNoLongerThanItsLimit) {
  uint64_t waited = 0;
  bool found_up = true;
  the_device_peer_ = [&](const Frame&) {
    // Only the first frame stages the second caller; retried discovers fall through here.
    if (waited != 0) return;
    this_caller = 2;
    uint64_t start = clock::uptime_ms_at(clock::state, machine_.tsc);
    init();  // the bringing caller cannot go on meanwhile: the wait ends at its limit
    waited = clock::uptime_ms_at(clock::state, machine_.tsc) - start;
    found_up = net_state().up();
    // The same thread goes back to finish the bring-up, so it must be caller 1 again.
    this_caller = 1;
  };
  bring_up();
  EXPECT_GE(waited, kBringUpWaitMs);
  EXPECT_LT(waited, 2 * kBringUpWaitMs);
  EXPECT_FALSE(found_up);
  // Nobody answered DHCP, so the network comes up on the fallback.
  EXPECT_TRUE(net_state().up()) << "the bringing caller still finishes";
  EXPECT_EQ(machine_.opened, 1);
}

TEST_F(NetStateTest, TheTickFollowsRenewalsNewServersAndLeaseLoss) {
  Lease lease;
  // By DHCP's defaults a client renews at half the lease, here 10 s, and the lease ends 20 s after
  // its last renewal.
  lease.seconds = 20;
  serve_dhcp(lease);
  bring_up();
  ASSERT_TRUE(net_state().dhcp_in_use);
  machine_.console.clear();
  // Ticks ten times a second, so a timer that falls due is noticed at most 100 ms late.
  auto run_for = [&](int tenths) {
    for (int i = 0; i < tenths; ++i) {
      machine_.tsc += 100'000'000;
      tick();
    }
  };
  // The same lease renewed at T1: nothing to say.
  run_for(120);
  // Twelve seconds pass the 10 s mark once: the request of the acquisition plus one renewal.
  EXPECT_EQ(requests_, 2);
  EXPECT_EQ(machine_.console, "");
  // A renewal with a new address and DNS server.
  lease.address = ip(10, 0, 2, 16);
  lease.dns = {ip(10, 0, 2, 4)};
  serve_dhcp(lease);
  // The device holds its own copy of the peer, made when it was opened, so the new lease has to be
  // given to it as well.
  the_device->peer = the_device_peer_;
  run_for(120);
  // The first renewal came at about 10 s and the next at about 20 s, within this run to 24 s.
  EXPECT_EQ(requests_, 3);
  EXPECT_EQ(machine_.console, "NET: DHCP renewed 10.0.2.16/24\n");
  EXPECT_EQ(iface().address(0).address, ip(10, 0, 2, 16));
  // The new address takes the place of the old one instead of joining it.
  EXPECT_EQ(iface().address_count(), 1u);
  EXPECT_EQ(the_device->own_address(), ip(10, 0, 2, 16)) << "the loopback rule follows the address";
  EXPECT_EQ(dns()->server(), ip(10, 0, 2, 4));
  // The server goes silent: the lease ends.
  the_device->peer = nullptr;
  machine_.console.clear();
  // Last renewed at about 20 s, the lease ends at about 40 s; this run goes on to 49 s.
  run_for(250);
  EXPECT_EQ(machine_.console, "NET: DHCP lease lost\n");
  EXPECT_EQ(iface().address_count(), 0u);
  EXPECT_TRUE(net_state().up()) << "the network stays up";
}

TEST_F(NetStateTest, OperationsPollAtMostEvery200MicrosecondsAndTheTickNeverWaits) {
  StaticConfig c{true, Ipv4Cidr{kLeaseIp, 24}, kServerIp, kDnsIp};
  bring_up(&c);
  SocketHandle h;
  ASSERT_EQ(socket::udp_create(&h), 0);
  uint8_t b[8];
  uint32_t a;
  uint16_t p;
  // Jumps far past the polls made during bring-up, so the next operation is due for one.
  machine_.tsc = 5'000'000'000;
  int looks = the_device->looks;
  EXPECT_EQ(socket::udp_recv(h, b, 8, &a, &p), -fd::kEAGAIN);
  EXPECT_EQ(the_device->looks, looks + 1) << "the first operation polls";
  // One nanosecond short of 200 µs. The count added further down makes exactly 200,000, which is
  // enough, and shows that the call between did not restart the interval.
  machine_.tsc += 199'999;
  EXPECT_EQ(socket::udp_recv(h, b, 8, &a, &p), -fd::kEAGAIN);
  EXPECT_EQ(the_device->looks, looks + 1) << "within 200 µs: no poll";
  machine_.tsc += 1;
  EXPECT_EQ(socket::udp_recv(h, b, 8, &a, &p), -fd::kEAGAIN);
  EXPECT_EQ(the_device->looks, looks + 2);
  // The tick polls whenever it gets the lock, but never waits for it.
  tick();
  EXPECT_EQ(the_device->looks, looks + 3);
  // Held by this same thread: a tick that waited for the lock would hang the test here.
  net_state().lock.lock();
  tick();
  net_state().lock.unlock();
  EXPECT_EQ(the_device->looks, looks + 3);
  // Without a calibrated clock the operations never poll.
  clock::state.tsc_hz = 0;
  machine_.tsc += 1'000'000'000;
  EXPECT_EQ(socket::udp_recv(h, b, 8, &a, &p), -fd::kEAGAIN);
  EXPECT_EQ(the_device->looks, looks + 3);
  // A removed socket's handle comes back with the next one.
  socket::remove(h);
  SocketHandle again;
  ASSERT_EQ(socket::udp_create(&again), 0);
  EXPECT_EQ(again, h);
}

// The heartbeat's fields: a busy network lock is reported as locked, and
// the sockets are still counted, under the lock once it is free.
TEST_F(NetStateTest, TheStatusCountsTheSocketsUnderTheLockEvenWhenItWasBusy) {
  EXPECT_EQ(net_status().sockets, 0u) << "down";
  StaticConfig c{true, Ipv4Cidr{kLeaseIp, 24}, kServerIp, kDnsIp};
  bring_up(&c);
  SocketHandle h[2];
  for (SocketHandle& one : h) ASSERT_EQ(socket::udp_create(&one), 0);
  // Taken from the set itself, because it also holds sockets the network made, such as the DNS
  // client.
  const size_t sockets = net_state().sockets.socket_count();
  ASSERT_GE(sockets, 2u);
  NetStatus idle = net_status();
  EXPECT_TRUE(idle.lock_free);
  EXPECT_EQ(idle.sockets, sockets);

  // A failed attempt gives the processor back: that is how the test knows
  // the status has seen the lock busy before it lets it go.
  static std::atomic<int> failed_attempts;
  failed_attempts = 0;
  NetMachine m = machine();
  m.release_processor = [] { ++failed_attempts; };
  set_machine(m);
  // Taken before the thread starts, so its first attempt is certain to find the lock busy.
  net_state().lock.lock();
  NetStatus busy;
  std::thread heartbeat([&] { busy = net_status(); });
  // Bounded at about ten seconds, so a status that never gives the processor back fails the check
  // below instead of hanging.
  for (int i = 0; i < 10'000 && failed_attempts.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GT(failed_attempts.load(), 0);
  net_state().lock.unlock();
  heartbeat.join();
  // Reports how the lock was found at first, although the count was taken later with the lock
  // held.
  EXPECT_FALSE(busy.lock_free);
  EXPECT_EQ(busy.sockets, sockets);
}

// The UDP descriptor over a statically configured network whose peer at
// 10.0.2.7 is known.
class UdpObjectTest : public NetStateTest {
 protected:
  void SetUp() override {
    NetStateTest::SetUp();
    StaticConfig c{true, Ipv4Cidr{kLeaseIp, 24}, kServerIp, kDnsIp};
    bring_up(&c);
    // An ARP answer nobody asked for; the tick takes it in, so datagrams to kPeer can leave
    // without an address query first.
    the_device->deliver(ethernet(kOurMac, kPeerMac, 0x0806, arp(2, kPeerMac, kPeer, kOurMac, kLeaseIp)));
    tick();
  }
  // The fixture keeps the object and drops it in TearDown, so a test may close it but must not
  // drop it.
  UdpSocketObject* open() {
    SocketHandle h;
    EXPECT_EQ(socket::udp_create(&h), 0);
    objects_.push_back(new UdpSocketObject(h));
    return objects_.back();
  }
  void TearDown() override {
    // The objects refer to sockets in the network state, so they are dropped before the base class
    // resets it.
    for (UdpSocketObject* o : objects_) o->drop();
    NetStateTest::TearDown();
  }
  static Frame record(Ipv4Address a, uint16_t port) {
    uint8_t r[16];
    uint32_t n = 16;
    write_sockaddr(r, &n, a.to_network(), port);
    return Frame(r, r + 16);
  }
  void from_peer(uint16_t port, const Frame& data) {
    // Only puts the frame on the device; a tick or a due poll must follow before a socket sees it.
    the_device->deliver(udp_frame(kPeerMac, kPeer, 7000, kOurMac, kLeaseIp, port, data));
  }
  std::vector<SentPacket> sent_udp() {
    // The tick sends what is still queued in the sockets. As take_sent empties the list, each call
    // gives only the datagrams since the last one.
    tick();
    std::vector<SentPacket> out;
    for (const Frame& f : the_device->take_sent()) {
      SentPacket p = read_sent(f);
      if (p.protocol == 17) out.push_back(p);
    }
    return out;
  }

  const Ipv4Address kPeer = ip(10, 0, 2, 7);
  std::vector<UdpSocketObject*> objects_;
};

TEST_F(UdpObjectTest, BindAndConnectFollowTheirStates) {
  UdpSocketObject* a = open();
  UdpSocketObject* b = open();
  Frame r = record(Ipv4Address{}, 5000);
  EXPECT_EQ(a->bind(r.data(), 7), -fd::kEINVAL) << "a record shorter than 8 bytes";
  EXPECT_EQ(a->bind(nullptr, 16), -fd::kEINVAL);
  EXPECT_EQ(a->poll(fd::kPOLLIN), fd::kPOLLHUP) << "new and unbound";
  Frame zero = record(Ipv4Address{}, 0);
  EXPECT_EQ(a->bind(zero.data(), 16), -fd::kEADDRINUSE) << "port 0";
  // The refused bind leaves the object as it was, which is why the next bind can succeed.
  EXPECT_EQ(a->state(), UdpObjectState::New);
  EXPECT_EQ(a->bind(r.data(), 16), 0);
  // 8 bytes is the shortest record accepted; 7 failed above.
  EXPECT_EQ(b->bind(r.data(), 8), 0) << "two sockets may bind one port";
  EXPECT_EQ(a->bind(r.data(), 16), -fd::kEINVAL) << "bound already";
  EXPECT_EQ(a->poll(fd::kPOLLIN | fd::kPOLLOUT), fd::kPOLLOUT);

  UdpSocketObject* c = open();
  Frame peer = record(kPeer, 9000);
  EXPECT_EQ(c->connect_nonblocking(peer.data(), 16), -fd::kEOPNOTSUPP);
  ASSERT_EQ(c->connect(peer.data(), 16), 0);
  EXPECT_EQ(c->state(), UdpObjectState::Connected);
  uint8_t x = 'x';
  ASSERT_EQ(c->write(&x, 1), 1);
  std::vector<SentPacket> out = sent_udp();
  ASSERT_EQ(out.size(), 1u);
  // A UDP header begins with the source port, followed at byte 2 by the destination port.
  EXPECT_GE(get16(out[0].payload, 0), 49152) << "connect bound a port from 49152";
  EXPECT_EQ(get16(out[0].payload, 2), 9000);
  // sendto with a record goes there even on a connected socket.
  Frame other = record(ip(10, 0, 2, 7), 9001);
  ASSERT_EQ(c->sendto(&x, 1, other.data(), 8), 1);
  out = sent_udp();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(get16(out[0].payload, 2), 9001);

  EXPECT_EQ(c->shutdown(0), 0);
  EXPECT_EQ(c->poll(fd::kPOLLIN | fd::kPOLLOUT), 0);
  EXPECT_EQ(c->connect(peer.data(), 16), -fd::kEBADF);
  EXPECT_EQ(c->write(&x, 1), -fd::kEBADF);
  EXPECT_EQ(c->write_nonblocking(&x, 1), -fd::kEBADF);
  // Counted after the shutdown, so the difference of one belongs to close alone.
  size_t before = net_state().sockets.socket_count();
  EXPECT_EQ(c->close(), 0);
  EXPECT_EQ(net_state().sockets.socket_count(), before - 1) << "close after shutdown gives the socket back";
  // Closing twice is allowed and again returns 0.
  EXPECT_EQ(c->close(), 0);

  fd::StatRecord st;
  EXPECT_EQ(a->fstat(&st), 0);
  // 0xC000 marks a socket and 0x1B6 is octal 666, read and write for everyone.
  EXPECT_EQ(st.mode, 0xC1B6u);
  EXPECT_EQ(st.size, 0);
}

TEST_F(UdpObjectTest, SendsThatCanNeverSucceedFailInsteadOfWaiting) {
  UdpSocketObject* s = open();
  uint8_t x = 'x';
  EXPECT_EQ(s->write(&x, 1), -fd::kEDESTADDRREQ);
  EXPECT_EQ(s->write_nonblocking(&x, 1), -fd::kEDESTADDRREQ);
  Frame peer = record(kPeer, 9000);
  // From here each failing send must return without a single wait.
  machine_.on_wait = [] { FAIL() << "a send that can never succeed waited"; };
  EXPECT_EQ(s->sendto(&x, 1, peer.data(), 16), -fd::kEINVAL) << "unbound";
  Frame r = record(Ipv4Address{}, 5000);
  ASSERT_EQ(s->bind(r.data(), 16), 0);
  Frame nowhere = record(Ipv4Address{}, 9000);
  EXPECT_EQ(s->sendto(&x, 1, nowhere.data(), 16), -fd::kEINVAL);
  Frame no_port = record(kPeer, 0);
  EXPECT_EQ(s->sendto(&x, 1, no_port.data(), 16), -fd::kEINVAL);
  // One byte too many: an IPv4 packet of 65,535 bytes less 20 for the IP header and 8 for UDP
  // leaves 65,507.
  std::vector<uint8_t> huge(65508);
  EXPECT_EQ(s->sendto(huge.data(), huge.size(), peer.data(), 16), -fd::kEMSGSIZE);

  // A full queue: non-blocking says so; blocking waits until polls drain it.
  machine_.on_wait = nullptr;
  // The device takes no frames, so the datagrams stay in the socket's queue and fill its 32 slots.
  the_device->room = 0;
  for (int i = 0; i < 32; ++i) ASSERT_EQ(s->sendto(&x, 1, peer.data(), 16), 1) << i;
  ASSERT_EQ(s->connect(peer.data(), 16), 0);
  EXPECT_EQ(s->write_nonblocking(&x, 1), -fd::kEAGAIN) << "the 33rd";
  int waits = 0;
  machine_.on_wait = [&] {
    // The third wait makes room and the tick after it drains the queue, so the blocked write
    // succeeds after exactly three waits.
    if (++waits == 3) the_device->room = SIZE_MAX;
    tick();
  };
  EXPECT_EQ(s->write(&x, 1), 1);
  EXPECT_EQ(waits, 3);
}

TEST_F(UdpObjectTest, ReceivingGivesTheSourceDropsOversizedDatagramsAndWaits) {
  UdpSocketObject* s = open();
  Frame r = record(Ipv4Address{}, 5000);
  ASSERT_EQ(s->bind(r.data(), 16), 0);
  // 2,000 bytes do not fit one Ethernet frame, so this datagram arrives in fragments and has to be
  // put together first.
  for (const Frame& f : udp_fragments(kPeerMac, kPeer, 7000, kOurMac, kLeaseIp, 5000, Frame(2000, 'a'))) {
    the_device->deliver(f);
  }
  from_peer(5000, bytes_of("second"));
  from_peer(5000, {});
  tick();
  EXPECT_EQ(s->poll(fd::kPOLLIN), fd::kPOLLIN);
  std::vector<uint8_t> buffer(1000);
  // The failed read still uses the datagram up: the next receive gets the second one, not the rest
  // of the first.
  EXPECT_EQ(s->read(buffer.data(), buffer.size()), -fd::kEIO) << "2,000 bytes into 1,000";
  uint8_t source[16] = {};
  uint32_t length = 16;
  ASSERT_EQ(s->recvfrom(buffer.data(), buffer.size(), source, &length), 6);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 6), "second");
  EXPECT_EQ(Frame(source, source + 16), record(kPeer, 7000));
  // An empty datagram: 0, and no address written.
  uint8_t untouched[16] = {};
  length = 16;
  EXPECT_EQ(s->recvfrom(buffer.data(), buffer.size(), untouched, &length), 0);
  EXPECT_EQ(untouched[0], 0);
  // A short record length: nothing written, still received.
  from_peer(5000, bytes_of("x"));
  tick();
  length = 15;
  EXPECT_EQ(s->recvfrom(buffer.data(), buffer.size(), untouched, &length), 1);
  EXPECT_EQ(length, 15u);
  EXPECT_EQ(untouched[0], 0);
  EXPECT_EQ(s->read_nonblocking(buffer.data(), buffer.size()), -fd::kEAGAIN);
  // A blocking read waits until the datagram comes.
  int waits = 0;
  machine_.on_wait = [&] {
    // No tick follows: the blocking read has to find the frame by its own polling, and each wait
    // moves the clock a millisecond, past the 200 µs spacing.
    if (++waits == 2) from_peer(5000, bytes_of("late"));
  };
  EXPECT_EQ(s->read(buffer.data(), buffer.size()), 4);
  EXPECT_GE(waits, 2);
}

// A DNS server at 10.0.2.3 on the wire, answering from a table.
class DnsLookupTest : public NetStateTest {
 protected:
  void SetUp() override {
    NetStateTest::SetUp();
    StaticConfig c{true, Ipv4Cidr{kLeaseIp, 24}, kServerIp, kDnsIp};
    bring_up(&c);
    the_device->peer = [this](const Frame& f) {
      SentPacket p = read_sent(f);
      // Every ARP request is answered as if it asked for the DNS server, the one address the
      // lookups here send to.
      if (p.ether_type == 0x0806) {
        the_device->deliver(ethernet(kOurMac, kPeerMac, 0x0806, arp(2, kPeerMac, kDnsIp, kOurMac, kLeaseIp)));
        return;
      }
      if (p.protocol != 17 || get16(p.payload, 2) != 53) return;
      ++queries_;
      Frame q(p.payload.begin() + 8, p.payload.end());
      // The name lies between the 12-byte header and the 4 bytes of type and class. For db.test
      // the question section is 9 + 4 bytes, 9 being two length bytes, six letters and the final
      // zero.
      Frame name(q.begin() + 12, q.end() - 4);
      names_.push_back(name);
      auto found = answers_.find(std::string(name.begin(), name.end()));
      if (found == answers_.end()) return;  // silent
      // Copying the header keeps the query's ID, by which a resolver matches the answer.
      Frame a(q.begin(), q.begin() + 12);
      // Marks a response without error, with recursion desired and available.
      set16(a, 2, 0x8180);
      set16(a, 6, static_cast<uint16_t>(found->second.size()));
      a.insert(a.end(), q.begin() + 12, q.end());
      for (Ipv4Address addr : found->second) {
        // Each record names its owner by a pointer to byte 12, the question's name, then gives
        // type A, class IN, 60 seconds to live and 4 bytes of address.
        a.insert(a.end(), {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
        put32(a, addr.value);
      }
      the_device->deliver(udp_frame(kPeerMac, kDnsIp, 53, kOurMac, kLeaseIp, get16(p.payload, 0), a));
    };
  }
  // The answer table is keyed by the encoded name, so the bytes cut out of a query can be looked
  // up as they are.
  static std::string wire(const std::string& name) {
    uint8_t out[kDnsNameCapacity];
    size_t n;
    EXPECT_TRUE(encode_dns_name(name.data(), name.size(), out, &n));
    return std::string(out, out + n);
  }
  std::map<std::string, std::vector<Ipv4Address>> answers_;
  std::vector<Frame> names_;
  int queries_ = 0;
};

TEST_F(DnsLookupTest, FindsTheFirstAddressAndATrailingDotAsksTheSame) {
  answers_[wire("db.test")] = {ip(10, 9, 8, 7), ip(10, 9, 8, 6)};
  uint32_t a = 0;
  ASSERT_TRUE(dns_query("db.test", 7, &a));
  EXPECT_EQ(Ipv4Address::from_network(a), ip(10, 9, 8, 7));
  ASSERT_TRUE(dns_query("db.test.", 8, &a));
  ASSERT_EQ(names_.size(), 2u);
  EXPECT_EQ(names_[0], names_[1]);
  // A finished lookup must leave no query behind in the client.
  EXPECT_EQ(dns()->queries_in_flight(), 0u);
}

TEST_F(DnsLookupTest, BadNamesAreNotFoundWithoutTrafficAndSilenceAfterFiveSeconds) {
  uint32_t a;
  // An empty label, a label of 64 bytes where DNS allows 63, and an empty name. None can be
  // encoded, so nothing may be sent.
  for (const std::string& bad : {std::string("a..b"), std::string(64, 'x') + ".test", std::string("")}) {
    EXPECT_FALSE(dns_query(bad.data(), bad.size(), &a)) << bad;
  }
  EXPECT_EQ(queries_, 0);
  uint64_t start = clock::uptime_ms_at(clock::state, machine_.tsc);
  EXPECT_FALSE(dns_query("silent.test", 11, &a));
  uint64_t waited = clock::uptime_ms_at(clock::state, machine_.tsc) - start;
  // The clock moves only by the millisecond of each wait, so the lookup's length can be held to
  // within 10 ms of the limit.
  EXPECT_GE(waited, kDnsWaitMs);
  EXPECT_LT(waited, kDnsWaitMs + 10);
  EXPECT_GE(queries_, 3) << "retransmitted while waiting";
  EXPECT_EQ(dns()->queries_in_flight(), 0u) << "the abandoned query was withdrawn";
}

}  // namespace
}  // namespace kernel::net::tests::net_state_test
