/*
 * Runs a table of TCP connections against segments built by hand: send() delivers them straight
 * into the table, and what the table transmits is parsed and queued in wire_ until take() or one()
 * empties the queue. The openers set handle_, port_ and both sequence counters, so one of them
 * comes before peer() or c(). peer() advances peer_nxt_ itself, but us_nxt_ moves only where a
 * helper or test has seen the table use up numbers. Here the clock moves only in run_for().
 */
#include "kernel/net/tcp/tests/scripted_peer.h"

#include <new>

namespace kernel::net::tcp::tests {

::testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // When one text is a prefix of the other, the offset is the shorter length: "abc" against "abcd"
  // differs from 3.
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected; they differ from offset " << at;
}

bool Wire::transmit(uint32_t source, uint32_t destination, const uint8_t* bytes, uint32_t length) {
  // A refused segment is not recorded, so take() shows only what the device accepted.
  if (refuse) return false;
  Segment s;
  EXPECT_TRUE(parse(bytes, length, source, destination, s)) << "the table sent a damaged segment";
  Sent out;
  out.destination = destination;
  out.source_port = s.source_port;
  out.destination_port = s.destination_port;
  out.seq = s.seq;
  out.ack = s.ack;
  out.flags = s.flags;
  out.window = s.window;
  out.mss = s.mss;
  out.data.assign(reinterpret_cast<const char*>(s.payload), s.length);
  frames.push_back(out);
  return true;
}

void ScriptedPeer::SetUp() {
  table_.set_local_address(kUs);
  table_.seed(7);
}

void ScriptedPeer::restart() {
  // The table is rebuilt in place. now_ runs on, and the sequence counters stay stale until the
  // next opener sets them.
  table_.~Table();
  new (&table_) Table;
  wire_.frames.clear();
  handle_ = listener_ = 0;
  port_ = 0;
  SetUp();
}

std::vector<Sent> ScriptedPeer::take() {
  std::vector<Sent> out;
  out.swap(wire_.frames);
  return out;
}

Sent ScriptedPeer::one() {
  std::vector<Sent> sent = take();
  EXPECT_EQ(sent.size(), 1u);
  // The empty Sent lets a caller's own checks fail instead of indexing an empty vector.
  return sent.empty() ? Sent{} : sent[0];
}

void ScriptedPeer::send(uint8_t flags, uint32_t seq, uint32_t ack, const std::string& data, uint16_t window,
                        uint16_t mss, uint16_t from_port) {
  Segment s;
  s.source_address = kPeer;
  s.destination_address = kUs;
  s.source_port = from_port;
  s.destination_port = port_;
  s.seq = seq;
  s.ack = ack;
  s.flags = flags;
  s.window = window;
  s.mss = mss;
  s.payload = reinterpret_cast<const uint8_t*>(data.data());
  s.length = static_cast<uint32_t>(data.size());
  std::vector<uint8_t> bytes(kMaxHeaderBytes + data.size());
  uint32_t n = build(s, bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASSERT_NE(n, 0u);
  table_.deliver(bytes.data(), n, kPeer, kUs, now_, wire_);
}

void ScriptedPeer::peer(uint8_t flags, const std::string& data, uint16_t window) {
  send(flags, peer_nxt_, us_nxt_, data, window);
  // SYN and FIN each use up one sequence number: a FIN carrying "abc" advances by 4. The sum wraps
  // modulo 2^32, as the peer's numbering does early on.
  peer_nxt_ +=
      static_cast<uint32_t>(data.size()) + ((flags & kSyn) != 0 ? 1 : 0) + ((flags & kFin) != 0 ? 1 : 0);
}

void ScriptedPeer::run_for(uint64_t us, uint64_t step) {
  for (uint64_t end = now_ + us; now_ < end;) {
    // The last step is cut short to land exactly on end: 2500 us in steps of 1000 polls at 1000,
    // 2000 and 2500.
    now_ = end - now_ < step ? end : now_ + step;
    poll();
  }
}

std::vector<uint64_t> ScriptedPeer::send_times(uint64_t limit) {
  std::vector<uint64_t> times;
  uint64_t start = now_;
  auto note = [&] {
    for (const Sent& s : take())
      if (!s.has(kRst)) times.push_back(now_ - start);
  };
  // Segments already queued on entry count as time 0, and the note() after the loop collects those
  // of the last step. Times are therefore exact to 1 ms.
  while (now_ - start < limit && c().state() != State::Closed) {
    note();
    run_for(1000);
  }
  note();
  return times;
}

void ScriptedPeer::open_syn_sent() {
  ASSERT_TRUE(table_.add(handle_));
  ASSERT_EQ(table_.connect(handle_, Endpoint{kPeer, kPeerPort}, now_), Status::Ok);
  poll();
  Sent syn = one();
  ASSERT_EQ(syn.flags, kSyn);
  EXPECT_EQ(syn.mss, kOwnMss);
  EXPECT_EQ(syn.destination, kPeer);
  EXPECT_EQ(syn.destination_port, kPeerPort);
  port_ = syn.source_port;
  us_nxt_ = syn.seq + 1;
  peer_nxt_ = kPeerIss;
}

void ScriptedPeer::connect_established(uint16_t window, uint16_t mss) {
  open_syn_sent();
  // peer() cannot carry an MSS, so the SYN-ACK goes through send() and its sequence number is
  // counted by hand.
  send(kSyn | kAck, peer_nxt_, us_nxt_, "", window, mss);
  peer_nxt_ += 1;
  Sent ack = one();
  EXPECT_EQ(ack.flags, kAck);
  EXPECT_EQ(ack.seq, us_nxt_);
  EXPECT_EQ(ack.ack, peer_nxt_);
  ASSERT_EQ(c().state(), State::Established);
}

void ScriptedPeer::accept_established(int32_t backlog) {
  ASSERT_TRUE(table_.add(listener_));
  ASSERT_EQ(table_.listen(listener_, kListenPort, backlog), Status::Ok);
  port_ = kListenPort;
  peer_nxt_ = kPeerIss;
  send(kSyn, peer_nxt_, 0, "", 65535, 1460);
  peer_nxt_ += 1;
  Sent syn_ack = one();
  ASSERT_EQ(syn_ack.flags, kSyn | kAck);
  EXPECT_EQ(syn_ack.ack, peer_nxt_);
  EXPECT_EQ(syn_ack.mss, kOwnMss);
  us_nxt_ = syn_ack.seq + 1;
  peer(kAck);
  EXPECT_TRUE(take().empty());
  ASSERT_TRUE(table_.accept(listener_, handle_));
  ASSERT_EQ(c().state(), State::Established);
}

void ScriptedPeer::drive(State state) {
  switch (state) {
    case State::SynSent:
      open_syn_sent();
      break;
    case State::Established:
      connect_established();
      break;
    case State::FinWait1:
    case State::FinWait2:
    case State::Closing:
    case State::TimeWait:
      connect_established();
      c().shutdown_write();
      poll();
      EXPECT_EQ(one().flags, kFin | kAck);
      us_nxt_ += 1;
      if (state == State::FinWait2 || state == State::TimeWait) peer(kAck);
      if (state == State::Closing) {
        // Acknowledging us_nxt_ - 1 leaves our FIN unacknowledged while the peer's arrives, which
        // leads to Closing rather than TimeWait.
        send(kFin | kAck, peer_nxt_, us_nxt_ - 1);  // crosses our FIN
        peer_nxt_ += 1;
      }
      if (state == State::TimeWait) peer(kFin | kAck);
      break;
    case State::CloseWait:
    case State::LastAck:
      connect_established();
      peer(kFin | kAck);
      if (state == State::LastAck) {
        c().shutdown_write();
        poll();
        us_nxt_ += 1;
      }
      break;
    case State::Closed:
    case State::Listen:
    case State::SynReceived:
      FAIL() << "not driven here";
  }
  take();
  ASSERT_EQ(c().state(), state);
}

std::string ScriptedPeer::read_all() {
  std::string out;
  char buffer[4096];
  for (uint32_t n; (n = c().recv(reinterpret_cast<uint8_t*>(buffer), sizeof buffer, now_)) > 0;)
    out.append(buffer, n);
  return out;
}

std::string pattern(size_t n, uint32_t salt) {
  std::string out(n, '\0');
  // The i / 251 term breaks the 256-byte period of i * 131: with salt 0, byte 0 is 0 but byte 256
  // is 1, so data shifted by 256 is noticed.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 251 + salt) & 0xFF);
  return out;
}

}  // namespace kernel::net::tcp::tests
