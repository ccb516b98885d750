/*
 * Offers the machine's one table of TCP connections as calls on integer handles, most of which
 * return a result or a negated errno value. Apart from tcp_wait_word(), the calls hold NetGuard
 * while they use the table. Incoming segments and timers reach it through receive() and poll(),
 * which install_tcp() registers with the IPv4 layer; poll() then tells waiters what changed. A
 * call that cannot proceed yet returns -kEAGAIN or -kEINPROGRESS instead of waiting, and its
 * caller can sleep on the connection's wait word and try again.
 */
#include "kernel/net/tcp_socket.h"

#include <atomic>
#include <new>

#include "kernel/fd/file_object.h"
#include "kernel/fd/records.h"
#include "kernel/net/net_state.h"
#include "kernel/net/tcp/table.h"

namespace kernel::net::socket {

namespace {

using tcp::Connection;
using tcp::State;

// The connections of the machine; the network lock guards them.
tcp::Table the_table;
std::atomic<bool> installed{false};
uint64_t changes_seen = 0;

class Ipv4Transmitter final : public tcp::Transmitter {
 public:
  explicit Ipv4Transmitter(PollContext& context) : context_(context) {}
  bool transmit(uint32_t source, uint32_t destination, const uint8_t* segment, uint32_t length) override {
    Bytes part{segment, length};
    // Any result but Sent is reported to the table as a segment that did not go out.
    return context_.send_ipv4(Ipv4Address{source}, Ipv4Address{destination}, tcp::kProtocol, &part, 1) ==
           SendResult::Sent;
  }

 private:
  PollContext& context_;
};

// Blocking callers sleep on the word of their handle; connections share
// words, so a wake may be for a neighbour (the caller looks and sleeps
// again), but a change never wakes them all.
constexpr uint64_t kWaitWords = 64;
uint32_t wait_words[kWaitWords] = {};

// Waits for readiness look again once segments or timers changed a
// connection, and the sleepers of the connections that changed wake.
void announce() {
  // The table-wide counter spares the scan over all handles when nothing has changed since the
  // last announcement.
  if (the_table.changes() == changes_seen) return;
  changes_seen = the_table.changes();
  // One bit for each wait word, so connections that share a word cause a single wake: handles 6
  // and 70 both set bit 6. The mask has room for exactly kWaitWords = 64 bits.
  uint64_t moved = 0;
  for (uint64_t h = 0; h < the_table.handle_limit(); ++h) {
    Connection* c = the_table.find(h);
    if (c == nullptr || c->events == c->events_announced) continue;
    c->events_announced = c->events;
    moved |= uint64_t{1} << (h % kWaitWords);
  }
  for (uint64_t w = 0; w < kWaitWords; ++w) {
    if ((moved & (uint64_t{1} << w)) == 0) continue;
    // The word changes before the wake, so a caller that read the old value and is not yet asleep
    // can see that it missed a change.
    __atomic_fetch_add(&wait_words[w], 1, __ATOMIC_SEQ_CST);
    if (machine().wake != nullptr) machine().wake(&wait_words[w]);
  }
  fd::notify_readiness();
}

// Changes made here are not announced until the next poll(), so the segments delivered between two
// polls share one scan.
void receive(PollContext& context, const Ipv4Header& header) {
  Ipv4Transmitter transmitter(context);
  the_table.deliver(header.payload.data, static_cast<uint32_t>(header.payload.size), header.source.value,
                    header.destination.value, context.now_us, transmitter);
}

void poll(PollContext& context) {
  Ipv4Transmitter transmitter(context);
  the_table.poll(context.now_us, transmitter);
  announce();
}

// Sends what a call made due (data, a window update, a FIN) now rather
// than at the next poll.
void flush(NetState& s, Connection& c) {
  // Calls come from outside the poll loop and need a context of their own. The interface and
  // device pointers are dereferenced, so callers check up() first.
  PollContext context(*s.interface, *s.device, s.sockets, now_us());
  Ipv4Transmitter transmitter(context);
  c.output(context.now_us, transmitter);
}

// 0 means that no error is pending; callers then choose their own fallback.
int32_t errno_of(tcp::Error e) {
  switch (e) {
    case tcp::Error::None:
      return 0;
    case tcp::Error::Refused:
      return fd::kECONNREFUSED;
    case tcp::Error::Reset:
      return fd::kECONNRESET;
    case tcp::Error::TimedOut:
      return fd::kETIMEDOUT;
  }
  return 0;
}

bool synchronising(State s) { return s == State::SynSent || s == State::SynReceived; }

uint32_t network_order(uint32_t host) { return Ipv4Address{host}.to_network(); }

}  // namespace

void install_tcp() {
  bool was = false;
  // Only the caller that turns the flag from false to true registers the protocol and seeds the
  // table; later calls return here.
  if (!installed.compare_exchange_strong(was, true)) return;
  set_ipv4_protocol(tcp::kProtocol, Ipv4Protocol{receive, poll});
  uint64_t seed = machine().random != nullptr ? machine().random() : 0;
  NetGuard s;
  the_table.seed(seed);
}

int32_t tcp_create(uint64_t* handle) {
  // Comes before the guard is taken, because install_tcp() takes the same guard itself on its
  // first run.
  install_tcp();
  NetGuard s;
  if (!s->up()) return -fd::kENFILE;
  return the_table.add(*handle) ? 0 : -fd::kENOMEM;
}

void tcp_release(uint64_t handle) {
  NetGuard s;
  if (!s->up()) return;
  the_table.remove(handle, now_us());
}

int32_t tcp_connect(uint64_t handle, uint32_t address, uint16_t port) {
  NetGuard s;
  if (!s->up()) return -fd::kENXIO;
  Connection* c = the_table.find(handle);
  if (c == nullptr) return -fd::kEBADF;
  Ipv4Address remote = Ipv4Address::from_network(address);
  // The source address depends on the remote, so it is set before connect() opens the connection.
  the_table.set_local_address(s->interface->source_for(remote).value);
  switch (the_table.connect(handle, tcp::Endpoint{remote.value, port}, now_us())) {
    case tcp::Status::Ok:
      // Sends the SYN now. The 0 returned means only that the attempt has begun;
      // tcp_connect_result() tells how it ended.
      flush(*s, *c);
      return 0;
    case tcp::Status::NoPorts:
      return -fd::kEADDRNOTAVAIL;
    case tcp::Status::NoMemory:
      return -fd::kENOMEM;
    case tcp::Status::AddressInUse:
    case tcp::Status::Refused:
      return -fd::kECONNREFUSED;
  }
  return -fd::kECONNREFUSED;
}

int32_t tcp_connect_result(uint64_t handle) {
  NetGuard s;
  if (!s->up()) return -fd::kENXIO;
  poll_if_due(*s);
  // Looked up after poll_if_due(), so that the pointer and the state reflect whatever that call
  // changed.
  Connection* c = the_table.find(handle);
  if (c == nullptr) return -fd::kEBADF;
  if (synchronising(c->state())) return -fd::kEINPROGRESS;
  // Any state past the handshake counts as success, even CloseWait, where the peer connected and
  // has already finished sending.
  if (c->state() != State::Closed) return 0;
  int32_t e = errno_of(c->take_error());
  return e != 0 ? -e : -fd::kECONNREFUSED;
}

int32_t tcp_listen(uint64_t handle, uint16_t port, int32_t backlog) {
  NetGuard s;
  if (!s->up()) return -fd::kENXIO;
  return the_table.listen(handle, port, backlog) == tcp::Status::Ok ? 0 : -fd::kEADDRINUSE;
}

int32_t tcp_listen_ephemeral(uint64_t handle, int32_t backlog, uint16_t* port) {
  NetGuard s;
  if (!s->up()) return -fd::kENXIO;
  uint16_t chosen = the_table.ephemeral_port();
  // Port 0 means that none was available. *port is written only on success.
  if (chosen == 0 || the_table.listen(handle, chosen, backlog) != tcp::Status::Ok) return -fd::kEADDRINUSE;
  *port = chosen;
  return 0;
}

bool tcp_redirect(uint16_t first, uint16_t last, uint16_t to) {
  NetGuard s;
  return the_table.redirect(first, last, to);
}

int32_t tcp_accept(uint64_t listener, uint64_t* connection) {
  NetGuard s;
  if (!s->up()) return -fd::kENXIO;
  poll_if_due(*s);
  return the_table.accept(listener, *connection) ? 0 : -fd::kEAGAIN;
}

int64_t tcp_send(uint64_t handle, const void* buffer, uint64_t length) {
  NetGuard s;
  if (!s->up()) return -fd::kENXIO;
  poll_if_due(*s);
  Connection* c = the_table.find(handle);
  if (c == nullptr) return -fd::kEBADF;
  switch (c->state()) {
    case State::Listen:
      return -fd::kENOTCONN;
    case State::SynSent:
    case State::SynReceived:
      return -fd::kEAGAIN;
    // A recorded error such as a reset is reported ahead of the plain kEPIPE.
    case State::Closed: {
      int32_t e = errno_of(c->take_error());
      return e != 0 ? -e : -fd::kEPIPE;
    }
    case State::Established:
    case State::CloseWait:
      break;
    case State::FinWait1:
    case State::FinWait2:
    case State::Closing:
    case State::LastAck:
    case State::TimeWait:
      return -fd::kEPIPE;
  }
  if (!c->may_send()) return -fd::kEPIPE;  // shut for writing
  // Answered before the buffer is tried, since a count of 0 from send() is taken below to mean a
  // full buffer.
  if (length == 0) return 0;
  // The length is capped before it is narrowed; a bare cast would turn 2^32 + 5 into 5. The count
  // returned may be smaller than asked, and the caller sends the rest.
  uint32_t n = c->send(static_cast<const uint8_t*>(buffer),
                       length < tcp::kBufferBytes ? static_cast<uint32_t>(length) : tcp::kBufferBytes);
  if (n == 0) return -fd::kEAGAIN;
  flush(*s, *c);
  return n;
}

int64_t tcp_recv(uint64_t handle, void* buffer, uint64_t length) {
  NetGuard s;
  if (!s->up()) return -fd::kENXIO;
  poll_if_due(*s);
  Connection* c = the_table.find(handle);
  if (c == nullptr) return -fd::kEBADF;
  if (c->state() == State::Listen) return -fd::kENOTCONN;
  // Buffered bytes come first, so data that arrived before a reset or FIN can still be read. Only
  // then is an error reported, and 0 for the end of the stream comes last.
  if (c->readable_bytes() > 0) {
    uint32_t n =
        c->recv(static_cast<uint8_t*>(buffer),
                length < tcp::kBufferBytes ? static_cast<uint32_t>(length) : tcp::kBufferBytes, now_us());
    // Reading frees buffer space, which can make a window update due.
    flush(*s, *c);
    return n;
  }
  if (int32_t e = errno_of(c->take_error()); e != 0) return -e;
  if (c->peer_may_send() || synchronising(c->state())) return -fd::kEAGAIN;
  return 0;
}

int32_t tcp_shutdown(uint64_t handle, int32_t how) {
  NetGuard s;
  if (!s->up()) return -fd::kENXIO;
  Connection* c = the_table.find(handle);
  if (c == nullptr) return -fd::kEBADF;
  if (how < 0 || how > 2) return -fd::kEINVAL;
  // 0 shuts reading, 1 shuts writing, and 2 passes both tests and shuts both.
  if (how != 1) c->shutdown_read();
  if (how != 0) c->shutdown_write();
  flush(*s, *c);
  return 0;
}

int16_t tcp_poll(uint64_t handle, int16_t events) {
  NetGuard s;
  if (!s->up()) return 0;
  poll_if_due(*s);
  Connection* c = the_table.find(handle);
  if (c == nullptr) return fd::kPOLLNVAL;
  State st = c->state();
  bool error = c->error() != tcp::Error::None;
  // A connection has ended when both directions are shut, even if its state is not yet Closed.
  bool ended = st == State::Closed || st == State::TimeWait || (!c->peer_may_send() && c->write_shut());
  int16_t out = 0;
  // Readable means that tcp_recv() would not answer -kEAGAIN, so an error or the end of the stream
  // counts as well as data. The handshake states are left out because tcp_recv() still answers
  // -kEAGAIN there.
  if ((events & fd::kPOLLIN) != 0 &&
      (c->readable_bytes() > 0 || error || (!c->peer_may_send() && !synchronising(st))))
    out |= fd::kPOLLIN;
  if ((events & fd::kPOLLOUT) != 0 && ((c->may_send() && c->writable_bytes() > 0) || error))
    out |= fd::kPOLLOUT;
  // kPOLLERR and kPOLLHUP are reported whether or not the caller asked for them. error() is used
  // here and not take_error(), which is left to the calls that report the error.
  if (error) out |= fd::kPOLLERR;
  if (ended && !synchronising(st)) out |= fd::kPOLLHUP;
  return out;
}

int16_t tcp_listener_poll(uint64_t handle, int16_t events) {
  NetGuard s;
  if (!s->up()) return 0;
  poll_if_due(*s);
  return (events & fd::kPOLLIN) != 0 && the_table.acceptable(handle) > 0 ? fd::kPOLLIN : 0;
}

uint64_t tcp_event_sequence(uint64_t handle) {
  NetGuard s;
  Connection* c = s->up() ? the_table.find(handle) : nullptr;
  // This is the counter announce() compares with events_announced. An unknown handle gives 0.
  return c != nullptr ? c->events : 0;
}

// Needs no lock: the array is static and the modulo keeps any handle within it.
const uint32_t* tcp_wait_word(uint64_t handle) { return &wait_words[handle % kWaitWords]; }

int32_t tcp_take_error(uint64_t handle) {
  NetGuard s;
  if (!s->up()) return 0;
  Connection* c = the_table.find(handle);
  return c != nullptr ? errno_of(c->take_error()) : 0;
}

bool tcp_local_endpoint(uint64_t handle, uint32_t* address, uint16_t* port) {
  NetGuard s;
  Connection* c = s->up() ? the_table.find(handle) : nullptr;
  // A listener has no endpoint to report here, nor has a connection without a local port. The
  // outputs are then left untouched; otherwise the address is given in network order and the port
  // as stored.
  if (c == nullptr || c->state() == State::Listen || c->local().port == 0) return false;
  *address = network_order(c->local().address);
  *port = c->local().port;
  return true;
}

bool tcp_remote_endpoint(uint64_t handle, uint32_t* address, uint16_t* port) {
  NetGuard s;
  Connection* c = s->up() ? the_table.find(handle) : nullptr;
  if (c == nullptr || c->remote().port == 0) return false;
  *address = network_order(c->remote().address);
  *port = c->remote().port;
  return true;
}

void tcp_set_nodelay(uint64_t handle, bool on) {
  NetGuard s;
  if (Connection* c = s->up() ? the_table.find(handle) : nullptr) c->set_nodelay(on);
}

void tcp_set_keepalive(uint64_t handle, bool on) {
  NetGuard s;
  if (Connection* c = s->up() ? the_table.find(handle) : nullptr) c->set_keepalive(on, now_us());
}

void tcp_reset_for_tests() {
  NetGuard s;
  the_table.~Table();
  new (&the_table) tcp::Table;
  // Lets the next tcp_create() register the protocol and seed the new table; changes_seen starts
  // over along with that table's counter.
  installed.store(false);
  changes_seen = 0;
}

}  // namespace kernel::net::socket
