#include "kernel/net/tcp/connection.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kernel/net/tcp/table.h"
#include "kernel/net/tcp/tests/scripted_peer.h"

namespace kernel::net::tcp::tests::connection_test {
namespace {

using Peer = ScriptedPeer;

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t size(const std::string& s) { return static_cast<uint32_t>(s.size()); }

// --- Opening. ---

TEST_F(Peer, ActiveOpenCarriesDataBothWays) {
  connect_established();
  EXPECT_EQ(c().local(), (Endpoint{kUs, port_}));
  EXPECT_EQ(c().remote(), (Endpoint{kPeer, kPeerPort}));
  EXPECT_EQ(c().send(bytes("hello"), 5), 5u);
  poll();
  Sent out = one();
  EXPECT_EQ(out.flags, kAck | kPsh);
  EXPECT_EQ(out.seq, us_nxt_);
  EXPECT_EQ(out.data, "hello");
  us_nxt_ += 5;
  peer(kAck | kPsh, "world");
  Sent ack = one();
  EXPECT_EQ(ack.ack, peer_nxt_);
  EXPECT_EQ(read_all(), "world");
  EXPECT_TRUE(take().empty());
}

TEST_F(Peer, PassiveOpenWaitsInTheQueueUntilAccepted) {
  ASSERT_TRUE(table_.add(listener_));
  ASSERT_EQ(table_.listen(listener_, kListenPort, 4), Status::Ok);
  port_ = kListenPort;
  send(kSyn, kPeerIss, 0, "", 65535, 1000);
  Sent syn_ack = one();
  EXPECT_EQ(syn_ack.flags, kSyn | kAck);
  EXPECT_EQ(syn_ack.ack, kPeerIss + 1);
  uint64_t child = 0;
  EXPECT_EQ(table_.acceptable(listener_), 0u);
  EXPECT_FALSE(table_.accept(listener_, child));  // still SYN-RECEIVED
  // The ACK carries data already; it waits for the owner.
  send(kAck, kPeerIss + 1, syn_ack.seq + 1, "early");
  EXPECT_EQ(table_.acceptable(listener_), 1u);
  ASSERT_TRUE(table_.accept(listener_, child));
  EXPECT_FALSE(table_.accept(listener_, child));
  handle_ = child;
  EXPECT_EQ(c().remote(), (Endpoint{kPeer, kPeerPort}));
  EXPECT_EQ(c().local(), (Endpoint{kUs, kListenPort}));
  EXPECT_EQ(read_all(), "early");
  // The peer's MSS holds: a large write goes in segments of 1000, and
  // the small rest waits for their acknowledgement (Nagle).
  std::string text = pattern(2500);
  EXPECT_EQ(c().send(bytes(text), size(text)), 2500u);
  take();
  poll();
  std::vector<Sent> sent = take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data.size(), 1000u);
  EXPECT_EQ(sent[1].data.size(), 1000u);
  send(kAck, kPeerIss + 6, syn_ack.seq + 2001);
  EXPECT_EQ(one().data.size(), 500u);
}

TEST_F(Peer, SimultaneousOpenMeetsInTheMiddle) {
  drive(State::SynSent);
  send(kSyn, peer_nxt_, 0, "", 65535, 1460);  // the peer's own SYN crosses ours
  peer_nxt_ += 1;
  Sent syn_ack = one();
  EXPECT_EQ(syn_ack.flags, kSyn | kAck);
  EXPECT_EQ(syn_ack.seq, us_nxt_ - 1);  // the same initial number again
  EXPECT_EQ(syn_ack.ack, peer_nxt_);
  EXPECT_EQ(c().state(), State::SynReceived);
  send(kSyn | kAck, peer_nxt_ - 1, us_nxt_);  // its SYN again, now with the ACK
  EXPECT_EQ(c().state(), State::Established);
  // A SYN sent once more is a duplicate: acknowledged, nothing else.
  take();
  send(kSyn, peer_nxt_ - 1, 0);
  Sent ack = one();
  EXPECT_EQ(ack.flags, kAck);
  EXPECT_EQ(ack.ack, peer_nxt_);
  EXPECT_EQ(c().state(), State::Established);
}

// The queue holds as many connections as listen asked for (within the
// table's bounds); a SYN beyond that is dropped without a RST, so the
// peer's retry gets in once accept made room.
TEST_F(Peer, ListenBacklogBoundsTheQueue) {
  struct Case {
    int32_t backlog;
    uint32_t queued;
  };
  for (Case k :
       {Case{-1, 4}, Case{0, 4}, Case{1, 4}, Case{4, 4}, Case{10, 10}, Case{128, 128}, Case{4096, 128}}) {
    SCOPED_TRACE(k.backlog);
    Table table;
    table.set_local_address(kUs);
    uint64_t listener = 0;
    ASSERT_TRUE(table.add(listener));
    ASSERT_EQ(table.listen(listener, kListenPort, k.backlog), Status::Ok);
    Wire wire;
    auto syn = [&](uint16_t port) {
      Segment s;
      s.source_address = kPeer;
      s.destination_address = kUs;
      s.source_port = port;
      s.destination_port = kListenPort;
      s.seq = 1000;
      s.flags = kSyn;
      s.window = 65535;
      uint8_t frame[kMaxHeaderBytes];
      uint32_t n = build(s, frame, sizeof frame);
      table.deliver(frame, n, kPeer, kUs, now_, wire);
    };
    for (uint32_t i = 0; i < k.queued + 3; ++i) syn(static_cast<uint16_t>(20000 + i));
    ASSERT_EQ(wire.frames.size(), k.queued);
    for (const Sent& s : wire.frames) EXPECT_EQ(s.flags, kSyn | kAck);
    EXPECT_EQ(table.count(), k.queued + 1);
  }
}

// A forwarder that keeps the client's own port (QEMU's user networking)
// can bring one peer endpoint to the listener's port and to a port
// redirected to it at once: two connections, both the listener's, each
// keeping its port and its own bytes.
TEST_F(Peer, ARedirectedPortReachesTheListenerAsAConnectionOfItsOwn) {
  constexpr uint16_t kOther = 17601;
  ASSERT_TRUE(table_.redirect(kOther, kOther + 4, kListenPort));
  accept_established();
  const uint64_t direct = handle_;
  port_ = kOther;
  send(kSyn, 5000, 0, "", 65535, 1460);  // from kPeerPort again
  Sent syn_ack = one();
  ASSERT_EQ(syn_ack.flags, kSyn | kAck);
  EXPECT_EQ(syn_ack.source_port, kOther);
  EXPECT_EQ(syn_ack.ack, 5001u);
  send(kAck | kPsh, 5001, syn_ack.seq + 1, "two");
  uint64_t redirected = 0;
  ASSERT_TRUE(table_.accept(listener_, redirected));
  ASSERT_NE(redirected, direct);
  handle_ = redirected;
  EXPECT_EQ(c().local(), (Endpoint{kUs, kOther}));
  EXPECT_EQ(c().remote(), (Endpoint{kPeer, kPeerPort}));
  EXPECT_EQ(read_all(), "two");
  handle_ = direct;
  EXPECT_EQ(c().state(), State::Established);
  EXPECT_EQ(read_all(), "");
  port_ = kListenPort;
  peer(kAck | kPsh, "one");
  EXPECT_EQ(read_all(), "one");
  handle_ = redirected;
  EXPECT_EQ(read_all(), "");
}

// Which listener a SYN finds: its port's own, else the redirect's, else
// none (a RST).
TEST_F(Peer, ASynFindsItsPortsListenerBeforeARedirect) {
  struct Case {
    const char* name;
    uint16_t port;
    bool reset;
    int listener;  // 0: kListenPort's, 1: 17603's own
  } cases[] = {
      {"the listener's port", kListenPort, false, 0},
      {"a redirected port", 17601, false, 0},
      {"a redirected port with a listener of its own", 17603, false, 1},
      {"past the range", 17606, true, -1},
      {"redirected to a port nobody listens on", 9001, true, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    restart();
    ASSERT_TRUE(table_.redirect(17601, 17605, kListenPort));
    ASSERT_TRUE(table_.redirect(9000, 9001, 9002));
    uint64_t listeners[2] = {};
    ASSERT_TRUE(table_.add(listeners[0]));
    ASSERT_EQ(table_.listen(listeners[0], kListenPort, 4), Status::Ok);
    ASSERT_TRUE(table_.add(listeners[1]));
    ASSERT_EQ(table_.listen(listeners[1], 17603, 4), Status::Ok);
    port_ = k.port;
    send(kSyn, 1000, 0);
    Sent answer = one();
    EXPECT_EQ(answer.source_port, k.port);
    if (k.reset) {
      EXPECT_EQ(answer.flags, kRst | kAck);
      continue;
    }
    EXPECT_EQ(answer.flags, kSyn | kAck);
    send(kAck, 1001, answer.seq + 1);
    for (int l = 0; l < 2; ++l) EXPECT_EQ(table_.acceptable(listeners[l]), l == k.listener ? 1u : 0u);
  }
}

TEST_F(Peer, AcceptMakesRoomForARetriedSyn) {
  accept_established(4);
  // The accepted connection left the queue: 4 more fit, the fifth waits.
  for (uint16_t port = 1; port <= 5; ++port)
    send(kSyn, 5000, 0, "", 65535, 0, static_cast<uint16_t>(kPeerPort + port));
  EXPECT_EQ(take().size(), 4u);
  send(kSyn, 5000, 0, "", 65535, 0, kPeerPort + 5);  // it tries again
  EXPECT_TRUE(take().empty());
  // Half-open connections time out and give their places back.
  run_for(70'000'000);
  take();
  EXPECT_EQ(table_.count(), 2u);  // the listener and the accepted connection
  send(kSyn, 5000, 0, "", 65535, 0, kPeerPort + 5);
  EXPECT_EQ(one().flags, kSyn | kAck);
}

TEST_F(Peer, HalfOpenConnectionRetriesItsSynAckThenGoes) {
  ASSERT_TRUE(table_.add(listener_));
  ASSERT_EQ(table_.listen(listener_, kListenPort, 4), Status::Ok);
  port_ = kListenPort;
  send(kSyn, kPeerIss, 0);
  std::vector<uint64_t> times{now_};
  uint64_t start = now_;
  EXPECT_EQ(take().size(), 1u);
  while (now_ - start < 200'000'000 && table_.count() > 1) {
    run_for(1000);
    for (const Sent& s : take()) {
      EXPECT_EQ(s.flags, kSyn | kAck);
      times.push_back(now_);
    }
  }
  // 1 s, doubling, for 5 retries; then the connection is dropped.
  ASSERT_EQ(times.size(), 1u + kSynAckRetries);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], kInitialRto << (i - 1)) << i;
  EXPECT_EQ(table_.count(), 1u);
  EXPECT_LE(now_ - start, (kInitialRto << (kSynAckRetries + 1)) + 1000);
}

// --- Resets. ---

TEST_F(Peer, ClosedPortAnswersWithReset) {
  struct Case {
    uint8_t flags;
    std::string data;
    uint8_t reply;  // 0: none
    uint32_t seq;   // of the reply
    uint32_t ack;
  };
  const Case cases[] = {
      {kSyn, "", kRst | kAck, 0, 1001}, {kSyn, "abc", kRst | kAck, 0, 1004}, {kFin, "", kRst | kAck, 0, 1001},
      {kAck, "", kRst, 777, 0},         {kAck | kPsh, "data", kRst, 777, 0}, {kRst, "", 0, 0, 0},
      {kRst | kAck, "", 0, 0, 0},
  };
  port_ = 9;
  for (const Case& k : cases) {
    send(k.flags, 1000, 777, k.data);
    std::vector<Sent> sent = take();
    if (k.reply == 0) {
      EXPECT_TRUE(sent.empty()) << int{k.flags};
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << int{k.flags};
    EXPECT_EQ(sent[0].flags, k.reply);
    EXPECT_EQ(sent[0].seq, k.seq);
    EXPECT_EQ(sent[0].ack, k.ack);
    EXPECT_EQ(sent[0].source_port, 9);
    EXPECT_EQ(sent[0].destination_port, kPeerPort);
  }
  // A listener's port refuses segments that belong to no connection too.
  ASSERT_TRUE(table_.add(listener_));
  ASSERT_EQ(table_.listen(listener_, kListenPort, 4), Status::Ok);
  port_ = kListenPort;
  send(kAck, 1000, 777);
  EXPECT_EQ(one().flags, kRst);
}

TEST_F(Peer, ConnectToAClosedPortIsRefused) {
  drive(State::SynSent);
  send(kRst | kAck, 0, us_nxt_ + 1);  // acknowledges what we never sent: ignored
  send(kRst, 0, 0);                   // no ACK: ignored
  EXPECT_EQ(c().state(), State::SynSent);
  send(kRst | kAck, 0, us_nxt_);
  EXPECT_EQ(c().state(), State::Closed);
  EXPECT_EQ(c().take_error(), Error::Refused);
  EXPECT_EQ(c().take_error(), Error::None);
  EXPECT_TRUE(take().empty());
}

// A RST with exactly the next sequence number ends the connection in every
// synchronised state; one elsewhere in the window only draws an ACK (it
// may be forged), and one outside the window is ignored.
TEST_F(Peer, ResetInEverySynchronisedState) {
  struct Case {
    State state;
    Error error;
  };
  const Case cases[] = {
      {State::Established, Error::Reset}, {State::FinWait1, Error::Reset}, {State::FinWait2, Error::Reset},
      {State::CloseWait, Error::Reset},   {State::Closing, Error::None},   {State::LastAck, Error::None},
      {State::TimeWait, Error::None},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.state));
    restart();
    drive(k.state);
    send(kRst, peer_nxt_ + 100, 0);
    Sent challenge = one();
    EXPECT_EQ(challenge.flags, kAck);
    EXPECT_EQ(challenge.ack, peer_nxt_);
    send(kRst, peer_nxt_ + 200'000, 0);
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(c().state(), k.state);
    send(kRst, peer_nxt_, 0);
    EXPECT_EQ(c().state(), State::Closed);
    EXPECT_EQ(c().take_error(), k.error);
    EXPECT_TRUE(take().empty());
    // A closed connection refuses what comes after.
    peer(kAck, "late");
    EXPECT_EQ(one().flags, kRst);
  }
}

TEST_F(Peer, ResetOfAHalfOpenConnectionFreesItsPlace) {
  ASSERT_TRUE(table_.add(listener_));
  ASSERT_EQ(table_.listen(listener_, kListenPort, 4), Status::Ok);
  port_ = kListenPort;
  send(kSyn, kPeerIss, 0);
  Sent syn_ack = one();
  send(kRst, kPeerIss + 1, 0);
  EXPECT_EQ(table_.count(), 1u);
  uint64_t child = 0;
  EXPECT_FALSE(table_.accept(listener_, child));
  // An ACK that does not acknowledge the SYN-ACK draws a RST instead.
  send(kSyn, kPeerIss, 0);
  syn_ack = one();
  send(kAck, kPeerIss + 1, syn_ack.seq + 5);
  Sent reset = one();
  EXPECT_EQ(reset.flags, kRst);
  EXPECT_EQ(reset.seq, syn_ack.seq + 5);
}

TEST_F(Peer, SynOnAnOpenConnectionDrawsAChallengeAck) {
  connect_established();
  send(kSyn, peer_nxt_ + 10, 0);
  Sent challenge = one();
  EXPECT_EQ(challenge.flags, kAck);
  EXPECT_EQ(challenge.ack, peer_nxt_);
  EXPECT_EQ(c().state(), State::Established);
  // As does an ACK of data never sent; the segment's data is not taken.
  send(kAck, peer_nxt_, us_nxt_ + 50, "x");
  EXPECT_EQ(one().ack, peer_nxt_);
  EXPECT_EQ(read_all(), "");
}

// --- Retransmission. ---

TEST_F(Peer, SynRetransmitsWithBackoffThenTimesOut) {
  ASSERT_TRUE(table_.add(handle_));
  ASSERT_EQ(table_.connect(handle_, Endpoint{kPeer, kPeerPort}, now_), Status::Ok);
  poll();
  std::vector<uint64_t> times = send_times(300'000'000);
  ASSERT_EQ(times.size(), 1u + kSynRetries);
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], kInitialRto << (i - 1));
  EXPECT_EQ(c().state(), State::Closed);
  EXPECT_EQ(c().take_error(), Error::TimedOut);
}

TEST_F(Peer, DataRetransmitsWithBackoffThenResets) {
  connect_established();
  EXPECT_EQ(c().send(bytes("lost"), 4), 4u);
  poll();
  std::vector<Sent> first = take();
  ASSERT_EQ(first.size(), 1u);
  std::vector<uint64_t> times{0};
  uint64_t start = now_;
  std::vector<Sent> resent;
  while (now_ - start < 2'000'000'000 && c().state() != State::Closed) {
    run_for(1000);
    for (const Sent& s : take()) {
      resent.push_back(s);
      if (!s.has(kRst)) times.push_back(now_ - start);
    }
  }
  ASSERT_EQ(times.size(), 1u + kDataRetries);
  uint64_t expected = 200'000;  // the measured round trip was 0: the lowest timeout
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_EQ(times[i] - times[i - 1], expected) << i;
    expected = expected * 2 < kMaxRto ? expected * 2 : kMaxRto;
  }
  for (size_t i = 0; i + 1 < resent.size(); ++i) {
    EXPECT_EQ(resent[i].seq, us_nxt_);
    EXPECT_EQ(resent[i].data, "lost");
  }
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(resent.back().flags, kRst | kAck);
  EXPECT_EQ(c().take_error(), Error::TimedOut);
}

TEST_F(Peer, RoundTripSetsTheTimeout) {
  // Every exchange takes 300 ms, the handshake too: no segment is sent
  // twice, and the timeout settles a little above the round trip.
  drive(State::SynSent);
  run_for(300'000);
  EXPECT_TRUE(take().empty());
  peer(kSyn | kAck);
  take();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(c().send(bytes("ping"), 4), 4u);
    poll();
    take();
    us_nxt_ += 4;
    run_for(300'000);
    EXPECT_TRUE(take().empty()) << i;  // no retransmission before the answer
    peer(kAck);
  }
  EXPECT_EQ(c().send(bytes("ping"), 4), 4u);
  poll();
  take();
  run_for(500'000);
  EXPECT_TRUE(take().empty());
  run_for(500'000);
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(Peer, ThreeDuplicateAcksResendTheHoleAtOnce) {
  connect_established(65535, 1000);
  std::string text = pattern(8000);
  EXPECT_EQ(c().send(bytes(text), size(text)), 8000u);
  poll();
  std::vector<Sent> sent = take();
  ASSERT_EQ(sent.size(), 8u);
  // The second segment is lost; the peer acknowledges the first, then
  // each later one with the same number.
  send(kAck, peer_nxt_, us_nxt_ + 1000);
  EXPECT_TRUE(take().empty());
  for (int i = 0; i < 2; ++i) send(kAck, peer_nxt_, us_nxt_ + 1000);
  EXPECT_TRUE(take().empty());
  send(kAck, peer_nxt_, us_nxt_ + 1000);
  Sent again = one();
  EXPECT_EQ(again.seq, us_nxt_ + 1000);
  EXPECT_TRUE(same_bytes(again.data, text.substr(1000, 1000)));
  // A partial acknowledgement sends the next hole too.
  send(kAck, peer_nxt_, us_nxt_ + 3000);
  Sent next = one();
  EXPECT_EQ(next.seq, us_nxt_ + 3000);
  send(kAck, peer_nxt_, us_nxt_ + 8000);
  poll();
  EXPECT_TRUE(take().empty());
}

// With the congestion window full, the first two duplicate
// acknowledgements each let one new segment out (limited transmit).
TEST_F(Peer, DuplicateAcksLetNewSegmentsOutBeforeTheRetransmission) {
  connect_established(65535, 1000);
  std::string text = pattern(13000);
  EXPECT_EQ(c().send(bytes(text), size(text)), 13000u);
  poll();
  ASSERT_EQ(take().size(), 10u);  // the initial window
  for (uint32_t k = 0; k < 2; ++k) {
    send(kAck, peer_nxt_, us_nxt_);
    Sent next = one();
    EXPECT_EQ(next.seq, us_nxt_ + 10000 + 1000 * k);
  }
  send(kAck, peer_nxt_, us_nxt_);
  std::vector<Sent> sent = take();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].seq, us_nxt_);  // the hole, at once
}

// --- Receiving out of order. ---

// Whatever order, overlap and repetition the peer's segments arrive in,
// the owner reads the stream once, in order, and the last ACK covers it.
TEST_F(Peer, ReorderedDuplicatedAndOverlappingSegmentsReassemble) {
  struct Piece {
    uint32_t offset, length;
  };
  const std::vector<std::vector<Piece>> orders = {
      {{0, 1000}, {1000, 1000}, {2000, 1000}, {3000, 1000}},
      {{3000, 1000}, {2000, 1000}, {1000, 1000}, {0, 1000}},
      {{0, 1000}, {0, 1000}, {500, 1500}, {1000, 3000}},
      {{2500, 1500}, {100, 200}, {0, 150}, {50, 2500}, {2000, 100}},
      {{3999, 1}, {3000, 999}, {1, 2999}, {0, 1}},
      {{1000, 10},
       {1100, 10},
       {1200, 10},
       {1300, 10},
       {1400, 10},
       {1500, 10},
       {1600, 10},
       {1700, 10},
       {1800, 10},
       {1900, 10},
       {0, 4000}},
      {{0, 4000}, {0, 4000}, {3500, 500}},
  };
  for (size_t k = 0; k < orders.size(); ++k) {
    SCOPED_TRACE(k);
    restart();
    connect_established();
    std::string text = pattern(4000, static_cast<uint32_t>(k));
    uint32_t base = peer_nxt_;
    for (const Piece& p : orders[k]) send(kAck, base + p.offset, us_nxt_, text.substr(p.offset, p.length));
    std::vector<Sent> acks = take();
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back().ack, base + 4000);
    EXPECT_TRUE(same_bytes(read_all(), text));
  }
}

TEST_F(Peer, FinWaitsForTheDataBeforeIt) {
  connect_established();
  uint32_t base = peer_nxt_;
  send(kAck | kFin, base + 5, us_nxt_, "world");  // early, with its FIN
  EXPECT_EQ(one().ack, base);
  EXPECT_EQ(c().state(), State::Established);
  send(kAck, base, us_nxt_, "hello");
  EXPECT_EQ(one().ack, base + 10);
  send(kAck | kFin, base + 5, us_nxt_, "world");  // sent again
  EXPECT_EQ(one().ack, base + 11);
  EXPECT_EQ(c().state(), State::CloseWait);
  EXPECT_EQ(read_all(), "helloworld");
  EXPECT_FALSE(c().peer_may_send());
}

// --- Windows. ---

TEST_F(Peer, ZeroWindowIsProbedUntilItOpens) {
  connect_established(0);
  std::string text = pattern(3000);
  EXPECT_EQ(c().send(bytes(text), size(text)), 3000u);
  poll();
  EXPECT_TRUE(take().empty());
  // Probes at growing intervals, answered with a closed window: the
  // connection waits as long as the peer answers.
  uint64_t start = now_;
  std::vector<uint64_t> probes;
  while (probes.size() < kProbeRetries + 5) {
    run_for(1000);
    for (const Sent& s : take()) {
      EXPECT_EQ(s.seq, us_nxt_ - 1);
      EXPECT_TRUE(s.data.empty());
      probes.push_back(now_ - start);
      send(kAck, peer_nxt_, us_nxt_, "", 0);
    }
    ASSERT_LT(now_ - start, 3'000'000'000u);
  }
  EXPECT_EQ(c().state(), State::Established);
  for (size_t i = 2; i < probes.size(); ++i)
    EXPECT_GE(probes[i] - probes[i - 1], probes[i - 1] - probes[i - 2] < kMaxRto / 2
                                             ? 2 * (probes[i - 1] - probes[i - 2]) - 2000
                                             : kMaxRto - 1000);
  // The window opens: the data flows (its small tail once the rest is
  // acknowledged).
  send(kAck, peer_nxt_, us_nxt_, "", 65535);
  std::string got;
  for (const Sent& s : take()) got += s.data;
  send(kAck, peer_nxt_, us_nxt_ + size(got), "", 65535);
  for (const Sent& s : take()) got += s.data;
  EXPECT_TRUE(same_bytes(got, text));
}

TEST_F(Peer, UnansweredZeroWindowProbesGiveUp) {
  connect_established(0);
  EXPECT_EQ(c().send(bytes("x"), 1), 1u);
  uint64_t start = now_;
  while (c().state() != State::Closed && now_ - start < 3'000'000'000u) run_for(100'000);
  EXPECT_EQ(c().take_error(), Error::TimedOut);
}

// Our window: a full buffer offers 0; a read of a few bytes does not
// announce a silly small window, a read of a useful amount does.
TEST_F(Peer, ReceiveWindowClosesAndReopensUsefully) {
  connect_established();
  std::string text = pattern(kBufferBytes);
  for (uint32_t at = 0; at < kBufferBytes; at += 1460) {
    uint32_t n = kBufferBytes - at < 1460 ? kBufferBytes - at : 1460;
    peer(kAck, text.substr(at, n));
  }
  std::vector<Sent> acks = take();
  ASSERT_FALSE(acks.empty());
  EXPECT_EQ(acks.back().ack, peer_nxt_);
  EXPECT_EQ(acks.back().window, 0);
  peer(kAck, "z");  // past the window: not taken
  EXPECT_EQ(one().ack, peer_nxt_ - 1);
  peer_nxt_ -= 1;
  char buffer[4096];
  EXPECT_EQ(c().recv(reinterpret_cast<uint8_t*>(buffer), 100, now_), 100u);
  poll();
  EXPECT_TRUE(take().empty());
  send(kAck, peer_nxt_ - 1, us_nxt_);  // a probe of the window
  EXPECT_EQ(one().window, 0);          // 100 bytes free are not offered
  EXPECT_EQ(c().recv(reinterpret_cast<uint8_t*>(buffer), 3000, now_), 3000u);
  poll();
  Sent update = one();
  EXPECT_EQ(update.window, 3100);
  std::string rest = text.substr(3100);
  EXPECT_TRUE(same_bytes(read_all(), rest));
}

struct NagleCase {
  bool nodelay;
  size_t segments_before_ack;
};

TEST_F(Peer, NagleHoldsSmallWritesWhileDataIsUnacknowledged) {
  for (NagleCase k : {NagleCase{false, 1}, NagleCase{true, 2}}) {
    SCOPED_TRACE(k.nodelay);
    restart();
    connect_established();
    c().set_nodelay(k.nodelay);
    EXPECT_EQ(c().send(bytes("a"), 1), 1u);
    poll();
    EXPECT_EQ(c().send(bytes("b"), 1), 1u);
    poll();
    EXPECT_EQ(take().size(), k.segments_before_ack);
    us_nxt_ += 1;
    peer(kAck);
    std::vector<Sent> after = take();
    EXPECT_EQ(after.size(), k.nodelay ? 0u : 1u);
    if (!after.empty()) {
      EXPECT_EQ(after[0].data, "b");
    }
  }
}

TEST_F(Peer, SmallWindowIsUsedOnlyAfterAWait) {
  connect_established(10000, 1000);
  std::string text = pattern(8000);
  EXPECT_EQ(c().send(bytes(text), size(text)), 8000u);
  poll();
  std::string got;
  for (const Sent& s : take()) got += s.data;
  ASSERT_TRUE(same_bytes(got, text));
  // Nearly all of it is acknowledged, and the offered window shrinks to
  // 500: less than half of the largest seen, so the sender waits.
  std::string more = pattern(5000, 1);
  EXPECT_EQ(c().send(bytes(more), size(more)), 5000u);
  send(kAck, peer_nxt_, us_nxt_ + 8000, "", 500);
  us_nxt_ += 8000;
  EXPECT_TRUE(take().empty());
  run_for(150'000);
  EXPECT_TRUE(take().empty());
  run_for(200'000);
  Sent forced = one();
  EXPECT_TRUE(same_bytes(forced.data, more.substr(0, 500)));
}

// --- Closing. ---

TEST_F(Peer, CloseDeliversBufferedDataAndFinBeforeLetGo) {
  connect_established(8000, 1000);
  std::string text = pattern(kBufferBytes);
  ASSERT_EQ(c().send(bytes(text), size(text)), kBufferBytes);
  table_.remove(handle_, now_);
  EXPECT_EQ(table_.find(handle_), nullptr);
  std::string got;
  bool fin = false;
  for (int round = 0; round < 200 && !fin; ++round) {
    poll();
    for (const Sent& s : take()) {
      ASSERT_FALSE(s.has(kRst));
      if (s.seq == us_nxt_ + got.size()) got += s.data;
      if (s.has(kFin) && s.seq + s.data.size() == us_nxt_ + got.size()) fin = true;
    }
    send(kAck, peer_nxt_, us_nxt_ + static_cast<uint32_t>(got.size()) + (fin ? 1 : 0), "", 8000);
    run_for(1000);
  }
  EXPECT_TRUE(fin);
  EXPECT_TRUE(same_bytes(got, text));
  EXPECT_EQ(table_.count(), 1u);  // FIN-WAIT-2, held by nobody
  us_nxt_ += kBufferBytes + 1;
  peer(kFin | kAck);
  EXPECT_EQ(one().ack, peer_nxt_);
  run_for(kTimeWait - 1000);
  EXPECT_EQ(table_.count(), 1u);
  run_for(2000);
  EXPECT_EQ(table_.count(), 0u);
}

TEST_F(Peer, CloseLingersOnlySoLong) {
  connect_established(0);
  ASSERT_EQ(c().send(bytes("never acknowledged"), 18), 18u);
  table_.remove(handle_, now_);
  uint64_t start = now_;
  bool reset = false;
  while (table_.count() > 0 && now_ - start < 2 * kOrphanLimit) {
    run_for(10'000);
    for (const Sent& s : take()) {
      reset = reset || s.has(kRst);
      if (!s.has(kRst)) send(kAck, peer_nxt_, us_nxt_, "", 0);  // answers every probe
    }
  }
  EXPECT_TRUE(reset);
  EXPECT_EQ(table_.count(), 0u);
  EXPECT_LE(now_ - start, kOrphanLimit + 20'000);
}

TEST_F(Peer, CloseWithUnreadDataResets) {
  connect_established();
  peer(kAck, "unread");
  take();
  table_.remove(handle_, now_);
  poll();
  Sent reset = one();
  EXPECT_EQ(reset.flags, kRst | kAck);
  EXPECT_EQ(reset.seq, us_nxt_);
  EXPECT_EQ(table_.count(), 0u);
}

TEST_F(Peer, DataAfterCloseResets) {
  connect_established();
  table_.remove(handle_, now_);
  poll();
  EXPECT_EQ(one().flags, kFin | kAck);
  us_nxt_ += 1;
  peer(kAck, "too late");
  EXPECT_EQ(one().flags, kRst | kAck);
  EXPECT_EQ(table_.count(), 0u);
}

TEST_F(Peer, HalfCloseKeepsReceiving) {
  connect_established();
  EXPECT_EQ(c().send(bytes("request"), 7), 7u);
  c().shutdown_write();
  EXPECT_EQ(c().send(bytes("more"), 4), 0u);
  poll();
  Sent out = one();
  EXPECT_EQ(out.data, "request");
  EXPECT_TRUE(out.has(kFin));
  us_nxt_ += 8;
  peer(kAck | kPsh, "answer");
  EXPECT_EQ(c().state(), State::FinWait2);
  EXPECT_EQ(read_all(), "answer");
  EXPECT_TRUE(c().peer_may_send());
  peer(kAck | kFin);
  EXPECT_EQ(c().state(), State::TimeWait);
  EXPECT_FALSE(c().peer_may_send());
}

TEST_F(Peer, SimultaneousCloseGoesThroughClosing) {
  drive(State::Closing);
  peer(kAck);
  EXPECT_EQ(c().state(), State::TimeWait);
  // A retransmitted FIN is acknowledged again and restarts the wait.
  run_for(kTimeWait / 2);
  send(kFin | kAck, peer_nxt_ - 1, us_nxt_);
  EXPECT_EQ(one().ack, peer_nxt_);
  run_for(kTimeWait / 2 + 1000);
  EXPECT_EQ(c().state(), State::TimeWait);
  run_for(kTimeWait / 2);
  EXPECT_EQ(c().state(), State::Closed);
  EXPECT_EQ(c().take_error(), Error::None);
}

TEST_F(Peer, PassiveCloseEndsInLastAck) {
  drive(State::LastAck);
  peer(kAck);
  EXPECT_EQ(c().state(), State::Closed);
  EXPECT_EQ(c().take_error(), Error::None);
}

TEST_F(Peer, TimeWaitGivesWayToANewIncarnation) {
  accept_established();
  table_.remove(handle_, now_);
  poll();
  EXPECT_EQ(one().flags, kFin | kAck);
  us_nxt_ += 1;
  peer(kAck);
  peer(kFin | kAck);
  take();
  EXPECT_EQ(table_.count(), 2u);  // the listener and the one in TIME-WAIT
  send(kSyn, peer_nxt_ - 10, 0);  // an old SYN: answered as a duplicate
  EXPECT_EQ(one().flags, kAck);
  send(kSyn, peer_nxt_ + 100'000, 0);
  EXPECT_EQ(one().flags, kSyn | kAck);
  EXPECT_EQ(table_.count(), 2u);
}

// --- Keepalive and the transmitter. ---

TEST_F(Peer, KeepaliveProbesAnIdlePeerAndGivesUp) {
  connect_established();
  c().set_keepalive(true, now_);
  run_for(kKeepaliveIdle - 1000, 1'000'000);
  EXPECT_TRUE(take().empty());
  run_for(1000);
  Sent probe = one();
  EXPECT_EQ(probe.seq, us_nxt_ - 1);
  peer(kAck);  // an answer: idle again from now
  run_for(kKeepaliveIdle - 1000, 1'000'000);
  EXPECT_TRUE(take().empty());
  uint64_t start = now_;
  size_t probes = 0;
  while (c().state() != State::Closed && now_ - start < kKeepaliveIdle + 20 * kKeepaliveInterval) {
    run_for(1'000'000, 1'000'000);
    for (const Sent& s : take()) probes += s.has(kRst) ? 0 : 1;
  }
  EXPECT_EQ(probes, kKeepaliveProbes);
  EXPECT_EQ(c().take_error(), Error::TimedOut);
}

TEST_F(Peer, SegmentsTheDeviceRefusesGoLater) {
  connect_established();
  wire_.refuse = true;
  peer(kAck, "data");
  EXPECT_EQ(c().send(bytes("reply"), 5), 5u);
  poll();
  wire_.refuse = false;
  poll();
  Sent out = one();
  EXPECT_EQ(out.data, "reply");
  EXPECT_EQ(out.ack, peer_nxt_);
}

// --- Ports. ---

TEST_F(Peer, EphemeralPortsNeverCollide) {
  std::set<uint16_t> ports;
  for (int i = 0; i < 300; ++i) {
    uint64_t h = 0;
    ASSERT_TRUE(table_.add(h));
    ASSERT_EQ(table_.connect(h, Endpoint{kPeer, kPeerPort}, now_), Status::Ok);
    uint16_t port = table_.find(h)->local().port;
    EXPECT_GE(port, kFirstEphemeralPort);
    EXPECT_TRUE(ports.insert(port).second) << port;
  }
}

TEST_F(Peer, ThePortsRunOutWithoutAClash) {
  // Listeners on every ephemeral port but one.
  const uint16_t kFree = 50000;
  for (uint32_t port = kFirstEphemeralPort; port <= 65535; ++port) {
    if (port == kFree) continue;
    uint64_t h = 0;
    ASSERT_TRUE(table_.add(h));
    ASSERT_EQ(table_.listen(h, static_cast<uint16_t>(port), 4), Status::Ok);
  }
  uint64_t a = 0, b = 0;
  ASSERT_TRUE(table_.add(a));
  ASSERT_TRUE(table_.add(b));
  ASSERT_EQ(table_.connect(a, Endpoint{kPeer, kPeerPort}, now_), Status::Ok);
  EXPECT_EQ(table_.find(a)->local().port, kFree);
  EXPECT_EQ(table_.connect(b, Endpoint{kPeer, kPeerPort}, now_), Status::NoPorts);
  EXPECT_TRUE(table_.port_counts_agree());
  // A port comes free with its connection.
  table_.remove(a, now_);
  poll();
  EXPECT_FALSE(table_.port_in_use(kFree));
  EXPECT_EQ(table_.connect(b, Endpoint{kPeer, kPeerPort}, now_), Status::Ok);
  EXPECT_EQ(table_.find(b)->local().port, kFree);
  EXPECT_TRUE(table_.port_counts_agree());
}

TEST_F(Peer, ListenAndConnectRefuseWhatCannotBe) {
  uint64_t a = 0, b = 0, d = 0;
  ASSERT_TRUE(table_.add(a));
  ASSERT_TRUE(table_.add(b));
  ASSERT_TRUE(table_.add(d));
  EXPECT_EQ(table_.listen(a, 0, 4), Status::AddressInUse);
  EXPECT_EQ(table_.listen(a, 80, 4), Status::Ok);
  EXPECT_EQ(table_.listen(a, 80, 20), Status::Ok);  // again: the backlog changes
  EXPECT_EQ(table_.listen(a, 81, 4), Status::AddressInUse);
  EXPECT_EQ(table_.listen(b, 80, 4), Status::AddressInUse);
  EXPECT_EQ(table_.connect(a, Endpoint{kPeer, 80}, now_), Status::Refused);
  EXPECT_EQ(table_.connect(b, Endpoint{0, 80}, now_), Status::Refused);
  EXPECT_EQ(table_.connect(b, Endpoint{kPeer, 0}, now_), Status::Refused);
  EXPECT_EQ(table_.connect(b, Endpoint{kPeer, 80}, now_), Status::Ok);
  EXPECT_EQ(table_.connect(b, Endpoint{kPeer, 80}, now_), Status::Refused);
  EXPECT_EQ(table_.listen(b, 82, 4), Status::AddressInUse);
  table_.set_local_address(0);
  EXPECT_EQ(table_.connect(d, Endpoint{kPeer, 80}, now_), Status::Refused);
  // A listener that goes resets the connections it had not handed out.
  table_.remove(a, now_);
  EXPECT_EQ(table_.find(a), nullptr);
}

}  // namespace
}  // namespace kernel::net::tcp::tests::connection_test
