/*
 * Tests the reading and writing of DHCP messages on their own, then a whole client driven by hand.
 * Server messages are built by reply from a transaction id, an address and a list of options, and
 * go either to parse_dhcp or to a client's receive_message. The client tests use no real clock or
 * network: a test passes the time in, draws the message that is due, reports it sent, feeds an
 * answer and then checks the state and the event. The order matters, because an answer counts only
 * if it carries the transaction id of the message drawn before it.
 */
#include "kernel/net/dhcp_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/net/tests/frames.h"

namespace kernel::net::tests::dhcp_test {
namespace {

using namespace kernel::net::testing;

const Ipv4Address kServer = ip(10, 0, 2, 2);
const Ipv4Address kOffered = ip(10, 0, 2, 15);
// The client's times are in microseconds, so fractions of a second stay whole numbers: 87.5 s is
// 87'500'000.
constexpr uint64_t kSecond = 1'000'000;

struct Option {
  uint8_t code;
  Frame value;
};
Option option32(uint8_t code, uint32_t v) {
  Frame f;
  put32(f, v);
  return {code, f};
}

// A server's reply, byte by byte: the fixed part, the cookie, the options.
Frame reply(uint32_t xid, Ipv4Address yiaddr, const std::vector<Option>& options, MacAddress mac = kOurMac) {
  // The fixed part of a DHCP message is 236 bytes. What is not set below stays zero, which also
  // makes the sname and file fields read as padding when a test overloads them.
  Frame f(236, 0);
  f[0] = 2;
  f[1] = 1;
  f[2] = 6;
  set16(f, 4, static_cast<uint16_t>(xid >> 16));
  set16(f, 6, static_cast<uint16_t>(xid));
  set16(f, 16, static_cast<uint16_t>(yiaddr.value >> 16));
  set16(f, 18, static_cast<uint16_t>(yiaddr.value));
  // The hardware address field starts at offset 28. The client compares it with its own address,
  // so a test can pass another mac to make a reply meant for someone else.
  std::copy(mac.bytes, mac.bytes + 6, f.begin() + 28);
  put32(f, 0x63825363);
  for (const Option& o : options) {
    f.push_back(o.code);
    // The length is a single byte and does not count the code and length bytes themselves.
    f.push_back(static_cast<uint8_t>(o.value.size()));
    append(f, o.value);
  }
  f.push_back(255);
  return f;
}

// Tests replace entries by position: index 1 is the server id and index 4 the DNS list. Keep the
// order when adding options.
std::vector<Option> lease_options(uint8_t type, uint32_t lease_seconds = 3600) {
  return {{53, {type}},
          option32(54, kServer.value),
          option32(1, 0xffffff00),
          option32(3, kServer.value),
          {6, {10, 0, 2, 3, 1, 1, 1, 1}},
          option32(51, lease_seconds)};
}

TEST(DhcpMessages, ReadsTheOptionsOfAReply) {
  Frame m = reply(0xabcd0123, kOffered, lease_options(5));
  DhcpReply r;
  ASSERT_TRUE(parse_dhcp(Bytes{m.data(), m.size()}, &r));
  EXPECT_EQ(r.xid, 0xabcd0123u);
  EXPECT_EQ(r.your_address, kOffered);
  EXPECT_EQ(r.client_mac, kOurMac);
  EXPECT_EQ(r.message_type, kDhcpAck);
  EXPECT_EQ(r.server_id, kServer);
  EXPECT_EQ(r.subnet_mask, 0xffffff00u);
  EXPECT_EQ(r.router, kServer);
  ASSERT_EQ(r.dns_count, 2u);
  EXPECT_EQ(r.dns[1], ip(1, 1, 1, 1));
  EXPECT_EQ(r.lease_time, 3600u);
  EXPECT_FALSE(r.has_renewal_time);
}

TEST(DhcpMessages, RefusesBrokenRepliesAndSkipsOptionsOfTheWrongSize) {
  struct Case {
    const char* what;
    std::function<Frame()> make;
    bool parses;
  };
  // A message is refused when its frame or an option's bounds are broken. An option that is well
  // framed but has a wrong size for its kind is skipped, and the rest still parses.
  std::vector<Case> cases = {
      {"no cookie",
       [] {
         Frame f = reply(1, kOffered, {});
         f[236] = 0;
         return f;
       },
       false},
      {"a request, not a reply",
       [] {
         Frame f = reply(1, kOffered, {});
         f[0] = 1;
         return f;
       },
       false},
      {"hardware size",
       [] {
         Frame f = reply(1, kOffered, {});
         f[2] = 8;
         return f;
       },
       false},
      {"cut before the cookie",
       [] {
         Frame f = reply(1, kOffered, {});
         // The cookie takes bytes 236 to 239, so a message of 239 bytes ends one byte short of it.
         f.resize(239);
         return f;
       },
       false},
      {"option past the end",
       [] {
         Frame f = reply(1, kOffered, {{53, {5}}});
         f.pop_back();
         // The end marker gives way to option 6 with a stated length of 9 and only one byte behind
         // it.
         f.push_back(6);
         f.push_back(9);
         f.push_back(1);
         return f;
       },
       false},
      {"option code at the very end",
       [] {
         Frame f = reply(1, kOffered, {});
         // The end marker becomes an option code with no length byte after it, so a parser must
         // check the bounds before it reads the length.
         f.back() = 3;
         return f;
       },
       false},
      {"no end option",
       [] {
         Frame f = reply(1, kOffered, {{53, {5}}});
         f.pop_back();
         return f;
       },
       true},
      {"mask of 3 bytes",
       [] {
         return reply(1, kOffered, {{1, {255, 255, 255}}});
       },
       true},
      {"router list of 6 bytes",
       [] {
         // A router list holds addresses of 4 bytes, and 6 is not a multiple of 4. The whole
         // option is dropped, without keeping the first address.
         return reply(1, kOffered, {{3, {1, 2, 3, 4, 5, 6}}});
       },
       true},
  };
  for (const Case& c : cases) {
    Frame f = c.make();
    DhcpReply r;
    EXPECT_EQ(parse_dhcp(Bytes{f.data(), f.size()}, &r), c.parses) << c.what;
    if (c.parses) {
      // The accepted cases carry either no mask and router or one of a wrong size, so neither may
      // be reported.
      EXPECT_FALSE(r.has_subnet_mask) << c.what;
      EXPECT_FALSE(r.has_router) << c.what;
    }
  }
}

TEST(DhcpMessages, OverloadedFieldsCarryOptionsOnlyWhenSaid) {
  // Option 52 says which fixed fields hold further options: 1 is file, 2 is sname and 3 is both.
  Frame f = reply(7, kOffered, {{53, {2}}, {52, {3}}});
  // In file (offset 108): the server id; in sname (offset 44): the router.
  Frame in_file{54, 4, 10, 0, 2, 2, 255};
  Frame in_sname{3, 4, 10, 0, 2, 1, 255};
  std::copy(in_file.begin(), in_file.end(), f.begin() + 108);
  std::copy(in_sname.begin(), in_sname.end(), f.begin() + 44);
  DhcpReply r;
  ASSERT_TRUE(parse_dhcp(Bytes{f.data(), f.size()}, &r));
  EXPECT_TRUE(r.has_server_id);
  EXPECT_EQ(r.server_id, kServer);
  EXPECT_EQ(r.router, ip(10, 0, 2, 1));

  f[f.size() - 2] = 0;  // overload none: the fields are a name and a file again
  // The tail 52, 1, 3, 255 is now 0, 1, 0, 255: a pad byte, then option 1 with length 0, which is
  // skipped for its size, then the end. No overload option is left.
  f[f.size() - 4] = 0;
  ASSERT_TRUE(parse_dhcp(Bytes{f.data(), f.size()}, &r));
  EXPECT_FALSE(r.has_server_id);
  // An overloaded field whose option runs out of it is refused.
  Frame g = reply(7, kOffered, {{52, {1}}});
  // These are the last two bytes of the 128-byte file field, and the zeros before them are
  // padding. The option claims 8 bytes where the field has none left; the message itself goes on
  // with the cookie, so the check must use the field's end.
  g[108 + 126] = 6;
  g[108 + 127] = 8;
  EXPECT_FALSE(parse_dhcp(Bytes{g.data(), g.size()}, &r));
}

TEST(DhcpMessages, RequestsCarryTheirTypeAddressesAndParameterList) {
  uint8_t out[kDhcpMessageCapacity];
  DhcpRequestFields fields;
  fields.message_type = kDhcpRequest;
  fields.xid = 0x01020304;
  fields.client_mac = kOurMac;
  fields.broadcast = true;
  fields.requested_address = kOffered;
  fields.server_id = kServer;
  size_t n = write_dhcp(out, fields);
  Frame m(out, out + n);
  // 300 bytes is the traditional minimum size of a BOOTP message, so a short request has to be
  // padded.
  EXPECT_GE(n, 300u);
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(get16(m, 4), 0x0102);
  // The flags field is at offset 10, and its top bit asks the server to answer by broadcast.
  EXPECT_EQ(get16(m, 10), 0x8000);
  EXPECT_EQ(MacAddress::load(m.data() + 28), kOurMac);
  EXPECT_EQ(get16(m, 236), 0x6382);
  // The options in order: type, requested address, server, size, list, end.
  Frame expected{53, 1,  3, 50, 4,  10, 0, 2, 15, 54, 4,  10, 0,  2,
                 2,  57, 2, 2,  64, 55, 6, 1, 3,  6,  51, 58, 59, 255};
  // Options begin at 240, right after the cookie. The size option 57 holds 2 * 256 + 64 = 576. The
  // 28 expected bytes end at 268, and the padding after them is not compared.
  EXPECT_EQ(Frame(m.begin() + 240, m.begin() + 240 + static_cast<std::ptrdiff_t>(expected.size())), expected);
}

// The client alone, driven by time and a scripted server.
class DhcpClientTest : public ::testing::Test {
 protected:
  DhcpClientTest() : client_(kOurMac, 99) {}

  // The message due now, as the server would read it (0 type: none).
  struct Sent {
    uint8_t type = 0;
    uint32_t xid = 0;
    Ipv4Address to, from, ciaddr;
    Frame message;
  };
  // Draws the message and reports it sent in one step, so a call that finds a message uses up that
  // transmission and a second call at the same time is no way to look at it again.
  Sent due() {
    uint8_t out[kDhcpMessageCapacity];
    Sent s;
    size_t n = client_.message_due(now_, out, &s.to, &s.from);
    if (n == 0) return s;
    client_.sent(now_);
    s.message.assign(out, out + n);
    // The type is the first option written: code at 240, length at 241, value at 242.
    s.type = out[242];
    s.xid = static_cast<uint32_t>(get16(s.message, 4)) << 16 | get16(s.message, 6);
    s.ciaddr = Ipv4Address::load(out + 12);
    return s;
  }
  void answer(const Frame& m) { client_.receive_message(Bytes{m.data(), m.size()}, now_); }
  // Moves the client's timers only. A message that falls due is drawn by a separate call to due.
  void at(uint64_t t) {
    now_ = t;
    client_.advance(now_);
  }
  // Discover, offer, request, ack: bound at now_.
  void bind(uint32_t lease_seconds = 3600) {
    Sent d = due();
    ASSERT_EQ(d.type, kDhcpDiscover);
    answer(reply(d.xid, kOffered, {{53, {2}}, option32(54, kServer.value)}));
    Sent r = due();
    ASSERT_EQ(r.type, kDhcpRequest);
    answer(reply(r.xid, kOffered, lease_options(5, lease_seconds)));
    // The Configured event is still waiting here; a test that looks at later events must take it
    // first.
    ASSERT_EQ(client_.state(), DhcpClient::State::Bound);
  }

  DhcpClient client_;
  uint64_t now_ = 0;
};

TEST_F(DhcpClientTest, DiscoversRequestsAndReportsTheLease) {
  Sent d = due();
  ASSERT_EQ(d.type, kDhcpDiscover);
  EXPECT_EQ(d.to, Ipv4Address::broadcast());
  EXPECT_EQ(d.from, Ipv4Address{});
  // Offers that do not count: another transaction, another client, no
  // server id, a broadcast address offered.
  answer(reply(d.xid + 1, kOffered, {{53, {2}}, option32(54, kServer.value)}));
  // Right transaction, but the hardware address is another client's.
  answer(reply(d.xid, kOffered, {{53, {2}}, option32(54, kServer.value)}, kPeerMac));
  answer(reply(d.xid, kOffered, {{53, {2}}}));
  answer(reply(d.xid, ip(255, 255, 255, 255), {{53, {2}}, option32(54, kServer.value)}));
  EXPECT_EQ(client_.state(), DhcpClient::State::Discovering);
  answer(reply(d.xid, kOffered, {{53, {2}}, option32(54, kServer.value)}));
  ASSERT_EQ(client_.state(), DhcpClient::State::Requesting);
  Sent r = due();
  ASSERT_EQ(r.type, kDhcpRequest);
  EXPECT_EQ(r.xid, d.xid) << "the request answers the offer's transaction";
  // An ack from another server is not ours.
  std::vector<Option> from_other = lease_options(5);
  from_other[1] = option32(54, ip(10, 0, 2, 9).value);
  answer(reply(r.xid, kOffered, from_other));
  EXPECT_EQ(client_.poll_event().kind, DhcpEventKind::None);
  answer(reply(r.xid, kOffered, lease_options(5)));
  DhcpEvent e = client_.poll_event();
  ASSERT_EQ(e.kind, DhcpEventKind::Configured);
  EXPECT_EQ(e.config.address, kOffered);
  EXPECT_EQ(e.config.prefix, 24);
  EXPECT_TRUE(e.config.has_router);
  EXPECT_EQ(e.config.dns_count, 2u);
  EXPECT_EQ(client_.poll_event().kind, DhcpEventKind::None) << "reported once";
  EXPECT_EQ(due().type, 0) << "nothing to send while bound";
}

TEST_F(DhcpClientTest, RetransmissionsBackOffAndUnansweredRequestsStartOver) {
  std::vector<uint64_t> discovers;
  // The loop runs on the member now_ because due reads it. After 31 s the next discover would come
  // at 47 s, past the end of the loop.
  for (now_ = 0; now_ <= 40 * kSecond; now_ += kSecond / 10) {
    client_.advance(now_);
    if (due().type == kDhcpDiscover) discovers.push_back(now_ / (kSecond / 10));
  }
  // At 0, 1, 3, 7, 15 and then every 16 seconds (in tenths).
  EXPECT_EQ(discovers, (std::vector<uint64_t>{0, 10, 30, 70, 150, 310}));

  // A second client gets an offer and then silence, to count the requests it sends before it gives
  // up.
  DhcpClient fresh(kOurMac, 5);
  uint8_t out[kDhcpMessageCapacity];
  Ipv4Address to, from;
  uint64_t t = 0;
  ASSERT_GT(fresh.message_due(t, out, &to, &from), 0u);
  fresh.sent(t);
  uint32_t xid =
      static_cast<uint32_t>(out[4]) << 24 | uint32_t{out[5]} << 16 | uint32_t{out[6]} << 8 | out[7];
  Frame offer = reply(xid, kOffered, {{53, {2}}, option32(54, kServer.value)});
  fresh.receive_message(Bytes{offer.data(), offer.size()}, t);
  int requests = 0;
  for (; t <= 30 * kSecond && fresh.state() == DhcpClient::State::Requesting; t += kSecond / 10) {
    fresh.advance(t);
    // advance may have just given up on the offer. Without this check the discover that follows
    // would be counted as a request.
    if (fresh.state() != DhcpClient::State::Requesting) break;
    if (fresh.message_due(t, out, &to, &from) > 0) {
      fresh.sent(t);
      ++requests;
    }
  }
  EXPECT_EQ(requests, DhcpClient::kRequestTries);
  EXPECT_EQ(fresh.state(), DhcpClient::State::Discovering);
}

TEST_F(DhcpClientTest, RenewsFromTheServerRebindsFromAnyAndLosesTheLeaseAtItsEnd) {
  // A lease of 100 s taken at time 0 gives T1 at 50 s, T2 at 87.5 s (seven eighths) and the end at
  // 100 s.
  bind(100);
  ASSERT_EQ(client_.poll_event().kind, DhcpEventKind::Configured);
  at(49 * kSecond);
  EXPECT_EQ(due().type, 0);
  at(50 * kSecond);  // T1: half the lease
  ASSERT_EQ(client_.state(), DhcpClient::State::Renewing);
  Sent renew = due();
  ASSERT_EQ(renew.type, kDhcpRequest);
  EXPECT_EQ(renew.to, kServer);
  EXPECT_EQ(renew.from, kOffered);
  // A renewing client already owns its address, so it names it in ciaddr and writes to the server
  // directly.
  EXPECT_EQ(renew.ciaddr, kOffered);
  // Unanswered: the next try after half the time left to T2 (87.5 s).
  at(68 * kSecond);
  // At 50 s there were 37.5 s left to T2. Half of that is 18.75 s, so the retry falls due at 68.75
  // s: not yet at 68, but at 69.
  EXPECT_EQ(due().type, 0);
  at(69 * kSecond);
  EXPECT_EQ(due().type, kDhcpRequest);
  at(87'500'000);
  ASSERT_EQ(client_.state(), DhcpClient::State::Rebinding);
  Sent rebind = due();
  EXPECT_EQ(rebind.to, Ipv4Address::broadcast());
  at(100 * kSecond);
  EXPECT_EQ(client_.poll_event().kind, DhcpEventKind::Deconfigured);
  EXPECT_EQ(client_.state(), DhcpClient::State::Discovering);
  EXPECT_EQ(due().type, kDhcpDiscover);
}

TEST_F(DhcpClientTest, ARenewalReportsOnlyChangesAndANakWithdrawsTheAddress) {
  bind(100);
  (void)client_.poll_event();
  at(50 * kSecond);
  Sent renew = due();
  // The ack starts the lease anew at 50 s, so the next renewal is due at 100 s, where the first
  // lease would have ended, and the one after that at 150 s.
  answer(reply(renew.xid, kOffered, lease_options(5, 100)));
  EXPECT_EQ(client_.state(), DhcpClient::State::Bound);
  EXPECT_EQ(client_.poll_event().kind, DhcpEventKind::None) << "the same lease again";

  at(100 * kSecond);
  renew = due();
  std::vector<Option> options = lease_options(5, 100);
  options[4] = {6, {192, 168, 9, 9}};  // a new DNS server
  answer(reply(renew.xid, kOffered, options));
  DhcpEvent e = client_.poll_event();
  ASSERT_EQ(e.kind, DhcpEventKind::Configured);
  ASSERT_EQ(e.config.dns_count, 1u);
  EXPECT_EQ(e.config.dns[0], ip(192, 168, 9, 9));

  at(150 * kSecond);
  renew = due();
  // Type 6 is a NAK. It offers no address but still names the server that gave the lease.
  answer(reply(renew.xid, Ipv4Address{}, {{53, {6}}, option32(54, kServer.value)}));
  EXPECT_EQ(client_.poll_event().kind, DhcpEventKind::Deconfigured);
  EXPECT_EQ(client_.state(), DhcpClient::State::Discovering);
}

TEST_F(DhcpClientTest, LeaseDetailsTheServerLeavesOutOrGetsWrong) {
  struct Case {
    const char* what;
    std::vector<Option> options;
    uint8_t prefix;
    bool has_router;
  };
  std::vector<Case> cases = {
      {"no mask: the class's prefix", {{53, {5}}, option32(54, kServer.value)}, 8, false},
      {"a mask with holes", {{53, {5}}, option32(54, kServer.value), option32(1, 0xff00ff00)}, 255, false},
      {"a /32", {{53, {5}}, option32(54, kServer.value), option32(1, 0xffffffff)}, 32, false},
  };
  for (const Case& c : cases) {
    // Each case gets its own client, so no lease or event carries over from the one before.
    DhcpClient client(kOurMac, 3);
    uint8_t out[kDhcpMessageCapacity];
    Ipv4Address to, from;
    ASSERT_GT(client.message_due(0, out, &to, &from), 0u);
    client.sent(0);
    uint32_t xid = uint32_t{out[4]} << 24 | uint32_t{out[5]} << 16 | uint32_t{out[6]} << 8 | out[7];
    Frame offer = reply(xid, kOffered, {{53, {2}}, option32(54, kServer.value)});
    client.receive_message(Bytes{offer.data(), offer.size()}, 0);
    // The request is never drawn here: the offer alone moves the client to Requesting, and the ack
    // is accepted in that state under the same transaction id.
    Frame ack = reply(xid, kOffered, c.options);
    client.receive_message(Bytes{ack.data(), ack.size()}, 0);
    DhcpEvent e = client.poll_event();
    ASSERT_EQ(e.kind, DhcpEventKind::Configured) << c.what;
    EXPECT_EQ(e.config.prefix, c.prefix) << c.what;
    EXPECT_EQ(e.config.has_router, c.has_router) << c.what;
    EXPECT_EQ(e.config.dns_count, 0u) << c.what;
    // A lease without a time lasts an hour: renewed at half.
    client.advance(1799 * kSecond);
    EXPECT_EQ(client.state(), DhcpClient::State::Bound) << c.what;
    client.advance(1800 * kSecond);
    EXPECT_EQ(client.state(), DhcpClient::State::Renewing) << c.what;
  }
}

}  // namespace
}  // namespace kernel::net::tests::dhcp_test
