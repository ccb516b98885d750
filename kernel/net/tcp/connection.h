#pragma once
// One TCP connection: its state, sequence numbers, buffers and timers, and
// what it does with a segment that arrives, with the passing of time and
// with what its owner asks. It sends nothing by itself: output hands the
// segments that are due to a Transmitter. A Table (table.h) owns the
// connections, finds the one a segment is for and drives them; callers
// hold the network lock around all of it. Times are microseconds.

#include <cstdint>

#include "kernel/net/tcp/byte_ring.h"
#include "kernel/net/tcp/segment.h"

namespace kernel::net::tcp {

enum class State : uint8_t {
  Closed,
  Listen,
  SynSent,
  SynReceived,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
};

// Why a connection ended before its time (what SO_ERROR reports).
enum class Error : uint8_t { None, Refused, Reset, TimedOut };

struct Endpoint {
  uint32_t address = 0;  // host order
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// Where a connection's segments go: the IPv4 layer below.
class Transmitter {
 public:
  // Sends one finished segment (checksum included) from source to
  // destination; false when it cannot go now (it is offered again later).
  virtual bool transmit(uint32_t source, uint32_t destination, const uint8_t* segment, uint32_t length) = 0;

 protected:
  ~Transmitter() = default;
};

constexpr uint32_t kBufferBytes = 65535;     // each of the two rings
constexpr uint16_t kOwnMss = 1460;           // an Ethernet frame's worth
constexpr uint16_t kDefaultMss = 536;        // a peer that names none
constexpr uint64_t kInitialRto = 1'000'000;  // before the first measured round trip
constexpr uint64_t kMinRto = 200'000;
constexpr uint64_t kMaxRto = 60'000'000;
constexpr uint32_t kSynRetries = 6;     // SYN sent 7 times over about two minutes
constexpr uint32_t kSynAckRetries = 5;  // a half-open connection lives about a minute
constexpr uint32_t kDataRetries = 12;
constexpr uint32_t kProbeRetries = 15;         // window probes without an answer
constexpr uint64_t kTimeWait = 60'000'000;     // twice the segment lifetime
constexpr uint64_t kOrphanLimit = 60'000'000;  // a closed connection's time to deliver what it holds
constexpr uint64_t kKeepaliveIdle = 7200'000'000;
constexpr uint64_t kKeepaliveInterval = 75'000'000;
constexpr uint32_t kKeepaliveProbes = 9;
constexpr uint32_t kOutOfOrderRanges = 8;

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // --- Opening. ---
  // Sends a SYN from local to remote with initial sequence number iss;
  // false when the buffers could not be allocated (nothing changed).
  [[nodiscard]] bool open_active(Endpoint local, Endpoint remote, uint32_t iss, uint64_t now);
  // Answers syn (which arrived at a listener) with a SYN-ACK: SYN-RECEIVED.
  void open_passive(Endpoint local, const Segment& syn, uint32_t iss, uint64_t now);
  void listen(uint16_t port);

  // --- The wire and the clock. ---
  // A segment for this connection (its ports and addresses already matched).
  void receive(const Segment& segment, uint64_t now);
  // Runs the timers that are due.
  void tick(uint64_t now);
  // Hands every segment that is due to transmitter, until it refuses one.
  void output(uint64_t now, Transmitter& transmitter);
  // The earliest time at which tick has something to do; 0 when no timer runs.
  [[nodiscard]] uint64_t next_deadline() const;

  // --- The owner's calls. ---
  // Copies up to length bytes into the transmit buffer; returns how many.
  uint32_t send(const uint8_t* bytes, uint32_t length);
  // Takes up to length bytes from the receive buffer; returns how many.
  uint32_t recv(uint8_t* out, uint32_t length, uint64_t now);
  // Sends FIN once the transmit buffer is out (a no-op once queued).
  void shutdown_write();
  // Reads give end of stream from now on; data that arrives is dropped.
  void shutdown_read();
  // The owner lets go: buffered data and the FIN still go out, for at most
  // kOrphanLimit; unread received data, or data that arrives later, resets
  // the connection instead, as nobody will read it.
  void orphan(uint64_t now);
  // Ends the connection at once with a RST (when synchronised).
  void abort(Error error);
  // A SYN for this connection's addresses and ports while it waits in
  // TIME-WAIT, with a higher sequence number than this incarnation used,
  // starts a new one: the connection closes and true tells the caller to
  // hand the SYN to the listener.
  [[nodiscard]] bool yield_to_new_syn(const Segment& syn);
  void set_nodelay(bool on) { nodelay_ = on; }
  void set_keepalive(bool on, uint64_t now);

  // --- What the owner reads. ---
  [[nodiscard]] State state() const { return state_; }
  [[nodiscard]] Endpoint local() const { return local_; }
  [[nodiscard]] Endpoint remote() const { return remote_; }
  [[nodiscard]] Error error() const { return error_; }
  Error take_error() {
    Error e = error_;
    error_ = Error::None;
    return e;
  }
  [[nodiscard]] bool orphaned() const { return orphaned_; }
  [[nodiscard]] bool nodelay() const { return nodelay_; }
  [[nodiscard]] bool keepalive() const { return keepalive_; }
  [[nodiscard]] uint32_t readable_bytes() const { return rx_.size(); }
  [[nodiscard]] uint32_t writable_bytes() const { return tx_.allocated() && !fin_queued_ ? tx_.free() : 0; }
  // The peer may still send (ESTABLISHED, FIN-WAIT-1, FIN-WAIT-2) and reads were not shut.
  [[nodiscard]] bool peer_may_send() const;
  // ESTABLISHED or CLOSE-WAIT, and writes were not shut.
  [[nodiscard]] bool may_send() const;
  // The owner shut the connection for writing (its FIN is queued or out).
  [[nodiscard]] bool write_shut() const { return fin_queued_; }
  // Nothing left to do: CLOSED (the table frees an orphan then).
  [[nodiscard]] bool finished() const { return state_ == State::Closed; }
  // A RST waits to be sent.
  [[nodiscard]] bool reset_due() const { return reset_due_; }

  // Listener bookkeeping, kept by the Table.
  uint32_t parent = 0;        // handle + 1 of the listener that made it; 0 = none
  uint64_t accept_order = 0;  // when it became acceptable (lower first)
  int32_t backlog = 0;        // a listener's queue limit
  // Moves whenever a segment reached the connection or a timer changed its
  // state, and on a listener when a connection became acceptable: the
  // owner's readiness may have changed (edge-triggered waits look at it).
  uint64_t events = 0;
  uint64_t events_announced = 0;  // what the owner's sleepers were last woken for

 private:
  struct Range {
    uint32_t begin, end;
  };

  void set_state(State state);
  void enter_time_wait(uint64_t now);
  void fail(Error error);
  void receive_syn_sent(const Segment& s, uint64_t now);
  [[nodiscard]] bool acceptable(const Segment& s) const;
  void receive_reset(const Segment& s);
  [[nodiscard]] bool process_ack(const Segment& s, uint64_t now);
  void update_window(const Segment& s);
  void take_data(const Segment& s, uint64_t now);
  void take_fin(const Segment& s, uint64_t now);
  void store_out_of_order(uint32_t seq, const uint8_t* bytes, uint32_t length);
  void merge_out_of_order();
  void on_acked(uint32_t ack, uint64_t now);
  void arm_retransmit(uint64_t now);
  void on_retransmit_timeout(uint64_t now);
  void on_persist_timeout(uint64_t now);
  [[nodiscard]] uint32_t receive_window() const;
  [[nodiscard]] uint16_t advertised_window();
  [[nodiscard]] bool fin_pending() const;
  [[nodiscard]] bool fin_acknowledged() const;
  [[nodiscard]] bool emit(Transmitter& t, uint32_t seq, uint8_t flags, const uint8_t* payload,
                          uint32_t length, uint16_t mss = 0);
  [[nodiscard]] bool send_data(uint64_t now, Transmitter& t);
  void queue_reset(uint32_t seq, uint32_t ack, uint8_t flags);

  State state_ = State::Closed;
  Error error_ = Error::None;
  Endpoint local_, remote_;

  // Send side: snd_una_ is the oldest unacknowledged number, snd_nxt_ the
  // next to send, snd_max_ the highest sent (snd_nxt_ falls back to
  // snd_una_ on a time-out). The transmit ring holds the data from snd_una_ on.
  uint32_t iss_ = 0, snd_una_ = 0, snd_nxt_ = 0, snd_max_ = 0;
  uint32_t snd_wnd_ = 0, max_snd_wnd_ = 0, snd_wl1_ = 0, snd_wl2_ = 0;
  uint16_t mss_ = kDefaultMss;
  bool fin_queued_ = false;
  bool syn_due_ = false;  // the SYN (or SYN-ACK) is to be sent
  ByteRing tx_;

  // Receive side: the ring holds in-order data; segments that came early
  // are written past it and listed in ranges_ until the gap fills.
  uint32_t irs_ = 0, rcv_nxt_ = 0, rcv_adv_ = 0;
  bool read_shut_ = false;
  Range ranges_[kOutOfOrderRanges] = {};
  uint32_t range_count_ = 0;
  ByteRing rx_;

  // Round-trip estimate and the retransmission timer (Karn: only segments
  // sent once are timed).
  uint64_t rto_ = kInitialRto, srtt_ = 0, rttvar_ = 0;
  bool rtt_valid_ = false, rtt_timing_ = false;
  uint32_t rtt_seq_ = 0;
  uint64_t rtt_start_ = 0;
  uint64_t retransmit_at_ = 0;
  uint32_t retries_ = 0;

  // Congestion window with slow start, congestion avoidance and fast
  // retransmit with recovery after three duplicate acknowledgements.
  uint32_t cwnd_ = 0, ssthresh_ = 0xFFFFFFFF, dupacks_ = 0, recover_ = 0;
  bool in_recovery_ = false, retransmit_one_ = false;

  // Zero-window probes and the timer that overrides sender-side silly
  // window avoidance.
  uint64_t persist_at_ = 0, persist_backoff_ = 0;
  uint32_t probes_ = 0;
  bool probe_due_ = false, force_send_ = false;

  bool keepalive_ = false;
  uint64_t keepalive_at_ = 0;
  uint32_t keepalive_sent_ = 0;

  uint64_t time_wait_at_ = 0;
  uint64_t orphan_at_ = 0;
  bool orphaned_ = false;
  bool nodelay_ = false;
  bool ack_now_ = false;

  // A RST answering a segment that did not fit (sent before anything else).
  bool reset_due_ = false;
  uint32_t reset_seq_ = 0, reset_ack_ = 0;
  uint8_t reset_flags_ = 0;
};

}  // namespace kernel::net::tcp
