/*
 * Runs one TCP connection as a state machine: arriving segments, clock ticks and the owner's calls
 * update sequence numbers, buffers and due flags, and output later turns what is due into
 * segments. An arriving segment goes through receive to process_ack, take_data and take_fin; the
 * first two may close the connection, so the state is looked at again after them. Sending and
 * receiving share the rule that a ring's contents and its sequence numbers move together: tx_
 * starts at snd_una_, and rx_ ends at rcv_nxt_. A segment the transmitter refuses leaves its due
 * flag set, so the next output tries it again.
 */
#include "kernel/net/tcp/connection.h"

namespace kernel::net::tcp {

namespace {

constexpr uint16_t kSmallestMss = 64;  // a peer's MSS below this is raised to it
constexpr uint32_t kInitialWindowSegments = 10;
// Upper bound for cwnd_, 4 * 65535 = 262140 bytes. It lies above what the send ring can hold, so
// it limits the growth of the number, not the sending.
constexpr uint32_t kMaxCwnd = 4 * kBufferBytes;
constexpr uint64_t kClockGranularity = 1000;  // the stack's clock moves in milliseconds

template <typename T>
T smaller(T a, T b) {
  return a < b ? a : b;
}
template <typename T>
T larger(T a, T b) {
  return a < b ? b : a;
}

// From SYN-RECEIVED on the peer's initial sequence number is known, so rcv_nxt_ means something
// and a RST can carry a valid acknowledgement; abort and orphan rely on that.
bool synchronised(State s) {
  switch (s) {
    case State::Closed:
    case State::Listen:
    case State::SynSent:
      return false;
    case State::SynReceived:
    case State::Established:
    case State::FinWait1:
    case State::FinWait2:
    case State::CloseWait:
    case State::Closing:
    case State::LastAck:
    case State::TimeWait:
      return true;
  }
  return false;
}

// States in which our FIN has gone out and is not yet acknowledged.
bool fin_in_flight(State s) { return s == State::FinWait1 || s == State::Closing || s == State::LastAck; }

}  // namespace

// --- Opening. ---

bool Connection::open_active(Endpoint local, Endpoint remote, uint32_t iss, uint64_t now) {
  // Both rings are allocated before any other field is touched, so a failure leaves the connection
  // as it was; the release covers the case where the first allocation worked and the second did
  // not.
  if (!tx_.allocate(kBufferBytes) || !rx_.allocate(kBufferBytes)) {
    tx_.release();
    rx_.release();
    return false;
  }
  local_ = local;
  remote_ = remote;
  iss_ = snd_una_ = snd_nxt_ = snd_max_ = iss;
  mss_ = kDefaultMss;
  cwnd_ = kInitialWindowSegments * mss_;
  set_state(State::SynSent);
  syn_due_ = true;
  // The SYN is the first thing timed: any acknowledgement above iss covers it and gives the first
  // round-trip sample, unless a time-out cancels the timing first.
  rtt_timing_ = true;
  rtt_seq_ = iss;
  rtt_start_ = now;
  return true;
}

// No rings are allocated here. They wait until process_ack sees the handshake completed, so a
// half-open connection costs no buffer memory; receive_window meanwhile reports the full size the
// ring will have.
void Connection::open_passive(Endpoint local, const Segment& syn, uint32_t iss, uint64_t now) {
  local_ = local;
  remote_ = Endpoint{syn.source_address, syn.source_port};
  iss_ = snd_una_ = snd_nxt_ = snd_max_ = iss;
  irs_ = syn.seq;
  // The SYN takes up one sequence number, so the peer's first data byte is syn.seq + 1.
  rcv_nxt_ = syn.seq + 1;
  rcv_adv_ = rcv_nxt_ + kBufferBytes;
  // The peer's MSS is brought into the range 64 to 1460: none given becomes 536, 9000 becomes
  // 1460, 20 becomes 64. The upper end matters for memory too, as send_data copies up to mss_
  // bytes into an array of kOwnMss.
  mss_ = larger(smaller(syn.mss != 0 ? syn.mss : kDefaultMss, kOwnMss), kSmallestMss);
  cwnd_ = kInitialWindowSegments * mss_;
  snd_wnd_ = max_snd_wnd_ = syn.window;
  snd_wl1_ = syn.seq;
  snd_wl2_ = iss;
  set_state(State::SynReceived);
  syn_due_ = true;
  rtt_timing_ = true;
  rtt_seq_ = iss;
  rtt_start_ = now;
}

void Connection::listen(uint16_t port) {
  local_ = Endpoint{0, port};
  set_state(State::Listen);
}

// The one place where state_ changes. Entering CLOSED or TIME-WAIT stops the timers and drops
// unsent data, but reset_due_ and ack_now_ stay, so a RST queued by abort or the last ACK of a
// close still goes out.
void Connection::set_state(State state) {
  state_ = state;
  if (state == State::Closed || state == State::TimeWait) {
    retransmit_at_ = persist_at_ = keepalive_at_ = time_wait_at_ = 0;
    syn_due_ = probe_due_ = force_send_ = retransmit_one_ = false;
    tx_.release();
    // While an owner remains, received bytes are kept so that recv can still drain them after the
    // connection has ended.
    if (orphaned_) rx_.release();
    if (state == State::Closed) orphan_at_ = 0;
  }
}

void Connection::enter_time_wait(uint64_t now) {
  set_state(State::TimeWait);
  // Set after set_state, which clears this timer on entering TIME-WAIT; the other way round the
  // connection would stay there for good.
  time_wait_at_ = now + kTimeWait;
}

// Ends the connection without sending anything; abort is the variant that queues a RST first.
void Connection::fail(Error error) {
  error_ = error;
  range_count_ = 0;
  set_state(State::Closed);
}

void Connection::queue_reset(uint32_t seq, uint32_t ack, uint8_t flags) {
  reset_due_ = true;
  reset_seq_ = seq;
  reset_ack_ = ack;
  reset_flags_ = flags;
}

void Connection::abort(Error error) {
  // The RST has to be queued before fail, which moves the state to CLOSED and so would make the
  // test for a synchronised state come out false.
  if (synchronised(state_) && state_ != State::TimeWait) queue_reset(snd_nxt_, rcv_nxt_, kRst | kAck);
  fail(error);
}

// The caller hands the SYN to a listener when this returns true. A SYN whose number is not above
// rcv_nxt_ may be an old duplicate, so it leaves the connection in TIME-WAIT.
bool Connection::yield_to_new_syn(const Segment& syn) {
  if (state_ != State::TimeWait || !syn.has(kSyn) || syn.has(kAck) || syn.has(kRst) ||
      !seq_gt(syn.seq, rcv_nxt_))
    return false;
  set_state(State::Closed);
  return true;
}

// --- The owner's calls. ---

bool Connection::peer_may_send() const {
  return !read_shut_ &&
         (state_ == State::Established || state_ == State::FinWait1 || state_ == State::FinWait2);
}

bool Connection::may_send() const {
  return !fin_queued_ && tx_.allocated() && (state_ == State::Established || state_ == State::CloseWait);
}

uint32_t Connection::send(const uint8_t* bytes, uint32_t length) {
  return may_send() ? tx_.push(bytes, length) : 0;
}

// Does not look at the state, so data that came before a FIN or a reset can still be read as long
// as the ring exists.
uint32_t Connection::recv(uint8_t* out, uint32_t length, uint64_t) {
  if (!rx_.allocated() || read_shut_) return 0;
  // What the peer may still send by the last window it was told. Comparing the free space with
  // this shows how far the window could open: with 1000 bytes still offered and 4000 free after
  // the read, the gain of 3000 passes the threshold of 2 * 1460 = 2920 and an ACK goes out.
  uint32_t offered = seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  uint32_t n = rx_.pop(out, length);
  // Tell a peer that waits on a closed or small window that it opened,
  // rather than leave it to its probes.
  if (n > 0 && peer_may_send() && rx_.free() - offered >= smaller<uint32_t>(kBufferBytes / 2, 2 * kOwnMss))
    ack_now_ = true;
  return n;
}

void Connection::shutdown_write() {
  switch (state_) {
    case State::Closed:
    case State::Listen:
    case State::SynSent:
      set_state(State::Closed);
      return;
    case State::SynReceived:
    case State::Established:
    case State::CloseWait:
      // Queues the FIN without changing the state. send_data sends it behind the buffered bytes
      // and moves to FIN-WAIT-1 or LAST-ACK then; from SYN-RECEIVED it waits until the handshake
      // is done.
      fin_queued_ = true;
      return;
    case State::FinWait1:
    case State::FinWait2:
    case State::Closing:
    case State::LastAck:
    case State::TimeWait:
      return;
  }
}

void Connection::shutdown_read() {
  read_shut_ = true;
  if (rx_.allocated()) rx_.discard(rx_.size());
  range_count_ = 0;
}

void Connection::orphan(uint64_t now) {
  // Set before anything below can close the connection, because set_state frees the receive ring
  // for an orphan alone.
  orphaned_ = true;
  bool unread = (rx_.allocated() && !rx_.empty()) || range_count_ > 0;
  if (state_ == State::SynReceived || (unread && synchronised(state_) && state_ != State::TimeWait)) {
    abort(Error::Reset);
    return;
  }
  if (state_ == State::TimeWait) {
    rx_.release();
    return;
  }
  // The limit is set before shutdown_write, which may close the connection on the spot and clears
  // orphan_at_ when it does; set afterwards, it would leave a timer on a closed connection.
  orphan_at_ = now + kOrphanLimit;
  shutdown_write();
}

void Connection::set_keepalive(bool on, uint64_t now) {
  keepalive_ = on;
  keepalive_sent_ = 0;
  // Before the handshake is done the timer may stay off; receive_syn_sent and process_ack start it
  // on reaching ESTABLISHED if keepalive_ is set.
  keepalive_at_ = on && synchronised(state_) && state_ != State::TimeWait ? now + kKeepaliveIdle : 0;
}

// --- Segments that arrive. ---

uint32_t Connection::receive_window() const {
  if (!rx_.allocated()) return state_ == State::SynReceived ? kBufferBytes : 0;
  return rx_.free();
}

// Tests whether the first or the last sequence number of the segment lies in the receive window.
// With rcv_nxt_ 1000 and a window of 500, a segment of 150 bytes from 900 ends at 1049 and is
// taken; one of 100 bytes from 900 ends at 999 and is an old duplicate. With a closed window, an
// empty segment exactly at rcv_nxt_ alone passes.
bool Connection::acceptable(const Segment& s) const {
  uint32_t length = s.sequence_length();
  uint32_t window = receive_window();
  auto inside = [&](uint32_t seq) { return seq_ge(seq, rcv_nxt_) && seq_lt(seq, rcv_nxt_ + window); };
  if (length == 0) return window == 0 ? s.seq == rcv_nxt_ : inside(s.seq);
  if (window == 0) return false;
  return inside(s.seq) || inside(s.seq + length - 1);
}

// The order of the checks matters: the window test comes before RST and SYN are believed, and the
// acknowledgement is handled before data and FIN. A FIN that also acknowledges ours thus finds
// FIN-WAIT-2 already reached and leads to TIME-WAIT rather than CLOSING.
void Connection::receive(const Segment& s, uint64_t now) {
  if (state_ == State::Closed || state_ == State::Listen) return;
  if (state_ == State::SynSent) {
    receive_syn_sent(s, now);
    return;
  }
  Segment trimmed;
  if (s.has(kSyn) && s.seq == irs_) {
    // The peer's SYN once more (a retransmission, or its SYN-ACK after
    // both sides opened at once): what follows the SYN is what counts.
    trimmed = s;
    // With the SYN flag gone this branch cannot match again, so the call below recurses one level
    // deep.
    trimmed.flags = static_cast<uint8_t>(s.flags & ~kSyn);
    trimmed.seq = s.seq + 1;
    if (!trimmed.has(kAck)) {
      if (state_ == State::SynReceived)
        syn_due_ = true;
      else
        ack_now_ = true;
      return;
    }
    receive(trimmed, now);
    return;
  }
  if (!acceptable(s)) {
    if (s.has(kRst)) return;
    if (state_ == State::SynReceived) {
      syn_due_ = true;  // a retransmitted SYN: answer it again
      return;
    }
    // The peer repeats its FIN when our last ACK was lost, so the wait starts over and the ACK is
    // sent again.
    if (state_ == State::TimeWait && s.has(kFin)) time_wait_at_ = now + kTimeWait;
    ack_now_ = true;
    // A probe of our zero window still acknowledges what we sent.
    if (s.has(kAck) && s.seq == rcv_nxt_) (void)process_ack(s, now);
    return;
  }
  if (s.has(kRst)) {
    receive_reset(s);
    return;
  }
  if (s.has(kSyn)) {
    // An in-window SYN on a synchronised connection gets an ACK that a
    // genuine peer answers with the RST it means (a challenge ACK).
    if (state_ == State::SynReceived)
      syn_due_ = true;
    else
      ack_now_ = true;
    return;
  }
  // Any segment that got this far proves the peer alive, so the idle time starts over and the
  // probes already sent are forgotten.
  if (keepalive_at_ != 0) {
    keepalive_at_ = now + kKeepaliveIdle;
    keepalive_sent_ = 0;
  }
  if (!process_ack(s, now)) return;
  if (s.length > 0) take_data(s, now);
  // take_data may have aborted the connection, and a FIN must not be handled after that.
  if (s.has(kFin) && state_ != State::Closed) take_fin(s, now);
}

void Connection::receive_syn_sent(const Segment& s, uint64_t now) {
  // Our SYN is the one thing sent, so a valid acknowledgement lies above iss_ and not above
  // snd_max_. Anything else belongs to another connection: it is answered with a RST numbered by
  // its own ack, while this connection keeps waiting.
  if (s.has(kAck) && (seq_le(s.ack, iss_) || seq_gt(s.ack, snd_max_))) {
    if (!s.has(kRst)) queue_reset(s.ack, 0, kRst);
    return;
  }
  if (s.has(kRst)) {
    // A RST counts here if it acknowledges our SYN, which the test above has checked; one without
    // an ACK is ignored.
    if (s.has(kAck)) fail(Error::Refused);
    return;
  }
  if (!s.has(kSyn)) return;
  irs_ = s.seq;
  rcv_nxt_ = s.seq + 1;
  // Set directly, not through advertised_window, because rcv_adv_ has no earlier value in the
  // peer's sequence space to compare with.
  rcv_adv_ = rcv_nxt_ + receive_window();
  mss_ = larger(smaller(s.mss != 0 ? s.mss : kDefaultMss, kOwnMss), kSmallestMss);
  cwnd_ = kInitialWindowSegments * mss_;
  snd_wnd_ = max_snd_wnd_ = s.window;
  snd_wl1_ = s.seq;
  snd_wl2_ = s.ack;
  if (!s.has(kAck)) {
    // Both sides sent a SYN at once: answer with SYN-ACK.
    set_state(State::SynReceived);
    syn_due_ = true;
    return;
  }
  set_state(State::Established);
  // Takes the SYN off the books: one sequence number is acknowledged, no byte leaves the empty
  // ring, the round trip is measured and the retransmission timer stops.
  on_acked(s.ack, now);
  ack_now_ = true;
  if (keepalive_) keepalive_at_ = now + kKeepaliveIdle;
}

void Connection::receive_reset(const Segment& s) {
  if (s.seq != rcv_nxt_) {
    // In the window but not exactly next: possibly forged, so ask with an ACK.
    ack_now_ = true;
    return;
  }
  switch (state_) {
    case State::SynReceived:
      // A connection made by a listener ends here without an error, while one that began with our
      // own SYN reports that it was refused.
      fail(parent != 0 ? Error::None : Error::Refused);
      return;
    case State::Established:
    case State::FinWait1:
    case State::FinWait2:
    case State::CloseWait:
      fail(Error::Reset);
      return;
    case State::Closing:
    case State::LastAck:
    case State::TimeWait:
      set_state(State::Closed);
      return;
    case State::Closed:
    case State::Listen:
    case State::SynSent:
      return;
  }
}

// Handles the acknowledgement and window of a segment. False tells receive to ignore the rest of
// it: there was no ACK, the number was not valid, or the connection closed.
bool Connection::process_ack(const Segment& s, uint64_t now) {
  if (!s.has(kAck)) return false;
  // Whatever its number, an ACK shows that the peer still answers, so a window that stays closed
  // does not end the connection as long as probes are answered.
  probes_ = 0;
  if (state_ == State::SynReceived) {
    // The handshake is completed by a number that covers our SYN, so above snd_una_, and nothing
    // past snd_max_.
    if (!seq_gt(s.ack, snd_una_) || seq_gt(s.ack, snd_max_)) {
      queue_reset(s.ack, 0, kRst);
      return false;
    }
    // The rings are first needed now. In a simultaneous open they exist already and are empty, and
    // allocate replaces them.
    if (!tx_.allocate(kBufferBytes) || !rx_.allocate(kBufferBytes)) {
      abort(Error::None);
      return false;
    }
    set_state(State::Established);
    snd_wnd_ = max_snd_wnd_ = s.window;
    snd_wl1_ = s.seq;
    snd_wl2_ = s.ack;
    if (keepalive_) keepalive_at_ = now + kKeepaliveIdle;
  }
  if (seq_gt(s.ack, snd_max_)) {
    ack_now_ = true;  // acknowledges what was never sent
    return false;
  }
  if (seq_gt(s.ack, snd_una_)) {
    on_acked(s.ack, now);
    // on_acked closes the connection when the ACK covers our FIN in LAST-ACK.
    if (state_ == State::Closed) return false;
  } else if (s.ack == snd_una_ && s.length == 0 && !s.has(kSyn) && !s.has(kFin) && s.window == snd_wnd_ &&
             snd_max_ != snd_una_) {
    ++dupacks_;
    // Three duplicates mean that a segment was lost while later ones arrived. With 14600 bytes in
    // flight and an MSS of 1460, ssthresh_ becomes 7300 and cwnd_ 7300 + 4380 = 11680, the extra
    // being the three segments known to have left the network. recover_ marks where recovery ends.
    if (dupacks_ == 3 && !in_recovery_) {
      uint32_t flight = snd_max_ - snd_una_;
      ssthresh_ = larger(flight / 2, 2u * mss_);
      cwnd_ = ssthresh_ + 3u * mss_;
      recover_ = snd_max_;
      in_recovery_ = true;
      retransmit_one_ = true;
      rtt_timing_ = false;
    } else if (dupacks_ > 3 && in_recovery_) {
      // A further duplicate means that one more segment has left the network, which makes room for
      // a new one.
      cwnd_ = smaller(cwnd_ + mss_, kMaxCwnd);
    }
  }
  // Comes after the duplicate test, which compares the segment's window with the old snd_wnd_;
  // updated first, a plain window update would pass for a duplicate.
  update_window(s);
  return true;
}

void Connection::update_window(const Segment& s) {
  // Takes the window only from a segment at least as new as the last one used, by sequence number
  // and then by acknowledgement, so a reordered old segment cannot bring back a stale window.
  if (seq_lt(snd_wl1_, s.seq) || (snd_wl1_ == s.seq && seq_le(snd_wl2_, s.ack))) {
    snd_wnd_ = s.window;
    snd_wl1_ = s.seq;
    snd_wl2_ = s.ack;
    max_snd_wnd_ = larger(max_snd_wnd_, snd_wnd_);
  }
}

// Called with ack above snd_una_ and at most snd_max_. Drops acknowledged bytes, updates the
// round-trip estimate, the congestion window and the timer, and last moves the state on if our FIN
// was covered.
void Connection::on_acked(uint32_t ack, uint64_t now) {
  uint32_t acked = ack - snd_una_;
  // SYN and FIN use sequence numbers but no bytes of the ring, so acked can exceed the data by
  // one.
  uint32_t data = smaller(acked, tx_.size());
  // Worked out before the discard and before snd_una_ moves, since it needs the old values: with
  // snd_una_ 1000 and 200 bytes held, the FIN is number 1200 and an ack of 1201 covers it.
  bool fin_acked = fin_queued_ && fin_in_flight(state_) && seq_gt(ack, snd_una_ + tx_.size());
  tx_.discard(data);
  snd_una_ = ack;
  // After a time-out snd_nxt_ has fallen back, and a late ACK for the first transmission can
  // overtake it. Left behind, snd_nxt_ - snd_una_ would wrap to a huge count in flight.
  if (seq_lt(snd_nxt_, snd_una_)) snd_nxt_ = snd_una_;
  retries_ = 0;
  if (rtt_timing_ && seq_gt(ack, rtt_seq_)) {
    rtt_timing_ = false;
    uint64_t r = now - rtt_start_;
    // A first sample of 100 ms gives srtt_ 100, rttvar_ 50 and a time-out of 100 + 4 * 50 = 300
    // ms. A second of 60 ms gives delta 40, rttvar_ (150 + 40) / 4 = 47.5, srtt_ (700 + 60) / 8 =
    // 95 and a time-out of 285 ms. rttvar_ has to be updated first, as delta refers to the old
    // srtt_.
    if (!rtt_valid_) {
      srtt_ = r;
      rttvar_ = r / 2;
      rtt_valid_ = true;
    } else {
      uint64_t delta = srtt_ > r ? srtt_ - r : r - srtt_;
      rttvar_ = (3 * rttvar_ + delta) / 4;
      srtt_ = (7 * srtt_ + r) / 8;
    }
  }
  // Runs without a new sample too, which takes back the doubling done by earlier time-outs.
  if (rtt_valid_) rto_ = smaller(larger(srtt_ + larger(kClockGranularity, 4 * rttvar_), kMinRto), kMaxRto);
  if (in_recovery_) {
    if (seq_ge(ack, recover_)) {
      in_recovery_ = false;
      cwnd_ = ssthresh_;
    } else {
      // A partial acknowledgement: the next hole is lost too.
      retransmit_one_ = true;
      cwnd_ = cwnd_ > acked ? cwnd_ - acked + mss_ : mss_;
    }
  } else if (cwnd_ < ssthresh_) {
    // Slow start: up to one MSS more per acknowledgement.
    cwnd_ += smaller<uint32_t>(acked, mss_);
  } else {
    // Congestion avoidance: about one MSS more per round trip. With an MSS of 1460 and cwnd_ 14600
    // an ACK adds 146; the minimum of 1 keeps a large window growing when the division gives 0.
    cwnd_ += larger<uint32_t>(1, static_cast<uint32_t>(uint64_t{mss_} * mss_ / cwnd_));
  }
  cwnd_ = smaller(cwnd_, kMaxCwnd);
  dupacks_ = 0;
  retransmit_at_ = snd_una_ == snd_max_ ? 0 : now + rto_;
  if (!fin_acked) return;
  switch (state_) {
    case State::FinWait1:
      set_state(State::FinWait2);
      return;
    case State::Closing:
      enter_time_wait(now);
      return;
    case State::LastAck:
      set_state(State::Closed);
      return;
    default:
      return;
  }
}

void Connection::take_data(const Segment& s, uint64_t) {
  if (state_ != State::Established && state_ != State::FinWait1 && state_ != State::FinWait2) return;
  uint32_t seq = s.seq;
  const uint8_t* bytes = s.payload;
  uint32_t n = s.length;
  if (seq_lt(seq, rcv_nxt_)) {
    uint32_t skip = rcv_nxt_ - seq;
    // Nothing new in it. The ACK still goes out, since the peer may have missed the earlier one,
    // and an orphan is not aborted over a mere repetition.
    if (skip >= n) {
      ack_now_ = true;
      return;
    }
    bytes += skip;
    n -= skip;
    seq = rcv_nxt_;
  }
  if (orphaned_) {
    abort(Error::Reset);  // nobody will read it
    return;
  }
  ack_now_ = true;
  if (read_shut_) {
    // The bytes are dropped but acknowledged, so the peer does not go on resending them.
    if (seq == rcv_nxt_) rcv_nxt_ += n;
    return;
  }
  uint32_t room = rx_.free();
  uint32_t offset = seq - rcv_nxt_;
  if (offset >= room) return;
  // The tail past the free space is cut off. A FIN behind it is not taken either, because take_fin
  // then finds that rcv_nxt_ has not reached it.
  if (n > room - offset) n = room - offset;
  if (offset != 0) {
    store_out_of_order(seq, bytes, n);
    return;
  }
  rx_.push(bytes, n);
  rcv_nxt_ += n;
  merge_out_of_order();
}

// Keeps the ranges apart: no two overlap or touch. Fresh bytes next to or over a stored range
// absorb it, so [1500, 2000) and [2000, 2500) become [1500, 2500).
void Connection::store_out_of_order(uint32_t seq, const uint8_t* bytes, uint32_t length) {
  Range fresh{seq, seq + length};
  for (uint32_t i = 0; i < range_count_;) {
    Range r = ranges_[i];
    if (seq_le(r.begin, fresh.end) && seq_le(fresh.begin, r.end)) {
      if (seq_lt(r.begin, fresh.begin)) fresh.begin = r.begin;
      if (seq_gt(r.end, fresh.end)) fresh.end = r.end;
      // The last range fills the gap, so i stays where it is and that range is looked at next.
      ranges_[i] = ranges_[--range_count_];
      continue;
    }
    ++i;
  }
  // The table is still full here only if nothing was absorbed, so giving up loses no range that
  // was stored.
  if (range_count_ == kOutOfOrderRanges) return;  // no room to remember it: the peer sends it again
  ranges_[range_count_++] = fresh;
  // Uses the segment's own seq, not fresh.begin, which may have moved down to bytes already in the
  // ring.
  rx_.write_ahead(seq - rcv_nxt_, bytes, length);
}

// Counts stored ranges that the in-order data has now reached. With rcv_nxt_ at 1600 and a range
// [1500, 2000), 400 bytes are committed and rcv_nxt_ becomes 2000. The scan then starts again, as
// the new edge may reach a range passed over before.
void Connection::merge_out_of_order() {
  for (bool moved = true; moved;) {
    moved = false;
    for (uint32_t i = 0; i < range_count_; ++i) {
      if (seq_gt(ranges_[i].begin, rcv_nxt_)) continue;
      if (seq_gt(ranges_[i].end, rcv_nxt_)) {
        rx_.commit(ranges_[i].end - rcv_nxt_);
        rcv_nxt_ = ranges_[i].end;
      }
      ranges_[i] = ranges_[--range_count_];
      moved = true;
      break;
    }
  }
}

void Connection::take_fin(const Segment& s, uint64_t now) {
  if (s.seq + s.length != rcv_nxt_) return;  // data before it is still missing
  switch (state_) {
    case State::Established:
      // The FIN takes up one sequence number, which the ACK has to cover.
      rcv_nxt_ += 1;
      set_state(State::CloseWait);
      break;
    case State::FinWait1:
      rcv_nxt_ += 1;
      set_state(State::Closing);
      break;
    case State::FinWait2:
      rcv_nxt_ += 1;
      enter_time_wait(now);
      break;
    default:
      return;
  }
  range_count_ = 0;
  ack_now_ = true;
}

// --- Timers. ---

void Connection::arm_retransmit(uint64_t now) { retransmit_at_ = now + rto_; }

uint64_t Connection::next_deadline() const {
  uint64_t next = 0;
  const uint64_t timers[] = {retransmit_at_, persist_at_, keepalive_at_, time_wait_at_, orphan_at_};
  for (uint64_t t : timers)
    if (t != 0 && (next == 0 || t < next)) next = t;
  return next;
}

void Connection::tick(uint64_t now) {
  if (state_ == State::Closed || state_ == State::Listen) return;
  if (time_wait_at_ != 0 && now >= time_wait_at_) {
    set_state(State::Closed);
    return;
  }
  if (orphan_at_ != 0 && now >= orphan_at_ && state_ != State::TimeWait) {
    abort(Error::TimedOut);  // the bounded linger ran out
    return;
  }
  if (retransmit_at_ != 0 && now >= retransmit_at_) on_retransmit_timeout(now);
  // Each of the timers may end the connection, so the state is checked before the next one runs.
  if (state_ == State::Closed) return;
  if (persist_at_ != 0 && now >= persist_at_) on_persist_timeout(now);
  if (state_ == State::Closed) return;
  if (keepalive_at_ != 0 && now >= keepalive_at_) {
    if (snd_una_ != snd_max_) {
      // Unacknowledged data is already being retransmitted and has its own limit of tries, so no
      // probe is counted.
      keepalive_at_ = now + kKeepaliveInterval;  // the retransmission timer watches the peer
    } else if (keepalive_sent_ >= kKeepaliveProbes) {
      // A peer silent since the last segment is given up after 7200 s of idle time and 9 probes at
      // 75 s, 7875 s in all.
      abort(Error::TimedOut);
    } else {
      ++keepalive_sent_;
      probe_due_ = true;
      keepalive_at_ = now + kKeepaliveInterval;
    }
  }
}

void Connection::on_retransmit_timeout(uint64_t now) {
  retransmit_at_ = 0;
  ++retries_;
  // An ACK after a retransmission could belong to either copy, so the sample under way is dropped.
  rtt_timing_ = false;
  switch (state_) {
    case State::SynSent:
      // With the initial time-out of 1 s, the SYN is repeated after 1, 3, 7, 15, 31 and 63 s, and
      // the attempt fails after 123 s, the last wait being held to the 60 s limit.
      if (retries_ > kSynRetries) {
        fail(Error::TimedOut);
        return;
      }
      syn_due_ = true;
      break;
    case State::SynReceived:
      if (retries_ > kSynAckRetries) {
        fail(Error::TimedOut);  // a half-open connection gives up
        return;
      }
      syn_due_ = true;
      break;
    default: {
      if (snd_una_ == snd_max_) return;
      if (retries_ > kDataRetries) {
        abort(Error::TimedOut);
        return;
      }
      uint32_t flight = snd_max_ - snd_una_;
      ssthresh_ = larger(flight / 2, 2u * mss_);
      // A time-out is taken as heavier congestion than duplicate ACKs: sending restarts with one
      // segment and slow start up to half of what was in flight.
      cwnd_ = mss_;
      snd_nxt_ = snd_una_;  // go back and send again from the oldest unacknowledged byte
      dupacks_ = 0;
      in_recovery_ = false;
      break;
    }
  }
  rto_ = smaller(rto_ * 2, kMaxRto);
  retransmit_at_ = now + rto_;
}

void Connection::on_persist_timeout(uint64_t now) {
  if (snd_wnd_ != 0) {
    force_send_ = true;  // a small window was offered for too long: use it
  } else {
    if (++probes_ > kProbeRetries) {
      abort(Error::TimedOut);
      return;
    }
    probe_due_ = true;
  }
  // persist_backoff_ starts at rto_ and doubles up to 60 s, so a window that stays closed is
  // probed more and more rarely.
  persist_backoff_ = smaller(persist_backoff_ * 2, kMaxRto);
  persist_at_ = now + persist_backoff_;
}

// --- Segments that leave. ---

uint16_t Connection::advertised_window() {
  uint32_t edge = rcv_nxt_ + receive_window();
  // Silly-window avoidance: the offered edge moves only by a useful amount.
  if (seq_gt(edge, rcv_adv_) && edge - rcv_adv_ >= smaller<uint32_t>(kBufferBytes / 2, kOwnMss))
    rcv_adv_ = edge;
  // rcv_adv_ moves only forward, so the right edge promised to the peer is not taken back; the
  // window shrinks just by what arrives.
  uint32_t window = seq_gt(rcv_adv_, rcv_nxt_) ? rcv_adv_ - rcv_nxt_ : 0;
  return static_cast<uint16_t>(smaller<uint32_t>(window, 0xFFFF));
}

bool Connection::emit(Transmitter& t, uint32_t seq, uint8_t flags, const uint8_t* payload, uint32_t length,
                      uint16_t mss) {
  Segment s;
  s.source_address = local_.address;
  s.destination_address = remote_.address;
  s.source_port = local_.port;
  s.destination_port = remote_.port;
  s.seq = seq;
  s.ack = (flags & kAck) != 0 ? rcv_nxt_ : 0;
  s.flags = flags;
  s.window = advertised_window();
  s.mss = mss;
  s.payload = payload;
  s.length = length;
  uint8_t frame[kMaxHeaderBytes + kOwnMss];
  uint32_t n = build(s, frame, sizeof frame);
  return n != 0 && t.transmit(local_.address, remote_.address, frame, n);
}

bool Connection::fin_pending() const {
  return fin_queued_ && (state_ == State::Established || state_ == State::CloseWait || fin_in_flight(state_));
}

// Sends what the windows allow, one segment per turn; false means that the transmitter refused
// one. snd_nxt_ and the state change after emit succeeds, so a refused segment is built afresh
// next time.
bool Connection::send_data(uint64_t now, Transmitter& t) {
  uint8_t payload[kOwnMss];
  for (;;) {
    // Fast retransmit: one segment from snd_una_, leaving snd_nxt_ alone, with the FIN if it
    // directly follows that segment's data.
    if (retransmit_one_) {
      uint32_t length = smaller<uint32_t>(mss_, tx_.size());
      bool fin = fin_in_flight(state_) && length == tx_.size();
      if (length == 0 && !fin) {
        retransmit_one_ = false;
        continue;
      }
      tx_.peek(0, payload, length);
      if (!emit(t, snd_una_, static_cast<uint8_t>(kAck | (fin ? kFin : 0)), payload, length)) return false;
      retransmit_one_ = false;
      ack_now_ = false;
      if (retransmit_at_ == 0) arm_retransmit(now);
      continue;
    }
    uint32_t in_flight = snd_nxt_ - snd_una_;
    if (in_flight > tx_.size()) return true;  // only the FIN is out
    uint32_t unsent = tx_.size() - in_flight;
    // Limited transmit: each of the first two duplicate acknowledgements
    // lets one new segment out, so a loss near the end of a flight still
    // gets its three duplicates.
    uint32_t allowance = in_recovery_ ? 0 : smaller<uint32_t>(dupacks_, 2) * mss_;
    uint32_t window = smaller(snd_wnd_, cwnd_ + allowance);
    uint32_t usable = window > in_flight ? window - in_flight : 0;
    uint32_t length = smaller(smaller(unsent, usable), uint32_t{mss_});
    // The FIN goes with the last of the data and needs one number of window beyond it, hence
    // usable > length.
    bool fin = fin_pending() && length == unsent && usable > length;
    if (length == 0 && !fin) return true;
    if (!force_send_ && !fin && length < mss_) {
      // Sender-side silly-window avoidance: a small segment goes only when
      // it is the last of the data, or at least half the largest window
      // the peer offered; and with Nagle's algorithm on, only when nothing
      // else is unacknowledged.
      if (length < unsent && length < max_snd_wnd_ / 2) return true;
      if (length == unsent && !nodelay_ && in_flight > 0) return true;
    }
    if (length > 0) tx_.peek(in_flight, payload, length);
    uint8_t flags =
        static_cast<uint8_t>(kAck | (length > 0 && length == unsent ? kPsh : 0) | (fin ? kFin : 0));
    if (!emit(t, snd_nxt_, flags, payload, length)) return false;
    force_send_ = false;
    ack_now_ = false;
    // Times one segment at a time, and only numbers not sent before; in a repeat after a time-out
    // snd_nxt_ is still below snd_max_.
    if (length > 0 && !rtt_timing_ && seq_ge(snd_nxt_, snd_max_)) {
      rtt_timing_ = true;
      rtt_seq_ = snd_nxt_;
      rtt_start_ = now;
    }
    snd_nxt_ += length + (fin ? 1 : 0);
    if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
    if (fin && state_ == State::Established) set_state(State::FinWait1);
    if (fin && state_ == State::CloseWait) set_state(State::LastAck);
    if (retransmit_at_ == 0) arm_retransmit(now);
  }
}

void Connection::output(uint64_t now, Transmitter& t) {
  // Comes before the look at the state, because a connection that aborted is already CLOSED and
  // its RST still has to go out.
  if (reset_due_) {
    Segment s;
    s.source_address = local_.address;
    s.destination_address = remote_.address;
    s.source_port = local_.port;
    s.destination_port = remote_.port;
    s.seq = reset_seq_;
    s.ack = reset_ack_;
    s.flags = reset_flags_;
    s.window = (reset_flags_ & kAck) != 0 ? advertised_window() : 0;
    uint8_t frame[kHeaderBytes];
    uint32_t n = build(s, frame, sizeof frame);
    if (n == 0 || !t.transmit(local_.address, remote_.address, frame, n)) return;
    reset_due_ = false;
  }
  switch (state_) {
    case State::Closed:
    case State::Listen:
      return;
    case State::SynSent:
    case State::SynReceived:
      if (syn_due_) {
        uint8_t flags = state_ == State::SynSent ? kSyn : static_cast<uint8_t>(kSyn | kAck);
        if (!emit(t, iss_, flags, nullptr, 0, kOwnMss)) return;
        syn_due_ = false;
        ack_now_ = false;
        // Set, not added to, so a repeated SYN leaves the numbers the same.
        snd_nxt_ = iss_ + 1;
        if (seq_gt(snd_nxt_, snd_max_)) snd_max_ = snd_nxt_;
        if (retransmit_at_ == 0) arm_retransmit(now);
      }
      return;
    case State::TimeWait:
      if (ack_now_ && emit(t, snd_nxt_, kAck, nullptr, 0)) ack_now_ = false;
      return;
    case State::Established:
    case State::FinWait1:
    case State::FinWait2:
    case State::CloseWait:
    case State::Closing:
    case State::LastAck:
      break;
  }
  if (!send_data(now, t)) return;
  if (probe_due_) {
    // An old sequence number that the peer must answer with its window.
    if (!emit(t, snd_una_ - 1, kAck, nullptr, 0)) return;
    probe_due_ = false;
    ack_now_ = false;
  }
  // Any data segment or probe just sent carried the acknowledgement and cleared the flag, so a
  // bare ACK goes out only when nothing else did.
  if (ack_now_ && emit(t, snd_nxt_, kAck, nullptr, 0)) ack_now_ = false;
  // With nothing in flight and something waiting, the persist timer makes
  // sure a closed or small window is looked at again.
  uint32_t in_flight = snd_nxt_ - snd_una_;
  // snd_max_ is tested as well because after a time-out snd_nxt_ equals snd_una_ while bytes are
  // still unacknowledged; those belong to the retransmission timer.
  bool waiting = in_flight == 0 && snd_una_ == snd_max_ && (tx_.size() > 0 || fin_pending());
  if (!waiting) {
    persist_at_ = 0;
  } else if (persist_at_ == 0) {
    persist_backoff_ = rto_;
    persist_at_ = now + persist_backoff_;
  }
}

}  // namespace kernel::net::tcp
