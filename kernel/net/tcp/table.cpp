/*
 * Owns the connections in an array of slots whose index is the handle, and routes segments and
 * clock ticks to them. deliver looks for a connection with both endpoints, then for a listener,
 * for which take_syn creates a child; accept hands that child over by clearing its parent. deliver
 * and poll free finished connections that nobody holds, once no reset is due. port_users_ mirrors
 * the connections' local ports, so a port change has to be followed by note_port, and a deletion
 * goes through free_slot.
 */
#include "kernel/net/tcp/table.h"

#include <new>

namespace kernel::net::tcp {

namespace {

// Each step can be undone, so different inputs give different outputs; 0 maps to 0.
uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9;
  x ^= x >> 27;
  x *= 0x94D049BB133111EB;
  return x ^ (x >> 31);
}

}  // namespace

Table::~Table() {
  for (Connection* c : slots_) delete c;
}

// before must be read ahead of the call that changes the port. Port 0 means none and is not
// counted: a move from 0 to 80 only raises the count of 80.
void Table::note_port(uint16_t before, const Connection& c) {
  uint16_t now = c.local().port;
  if (now == before) return;
  if (before != 0) --port_users_[before];
  if (now != 0) ++port_users_[now];
}

void Table::seed(uint64_t seed) {
  random_ = mix(seed) | 1;
  // Drawn from the generator seeded just above, so the order of the two lines matters.
  secret_ = next_random();
}

uint64_t Table::next_random() {
  // The step is odd, so the state runs through all 2^64 values before it repeats.
  random_ += 0x9E3779B97F4A7C15;
  return mix(random_);
}

// A clock-driven part that moves every 4 µs plus a keyed hash of the
// addresses and ports: numbers are hard to guess and a new incarnation of a
// connection starts above the old one.
uint32_t Table::initial_sequence(Endpoint local, Endpoint remote, uint64_t now) {
  uint64_t key = mix(secret_ ^ (uint64_t{local.address} << 32 | remote.address)) ^
                 mix(secret_ + (uint64_t{local.port} << 16 | remote.port));
  // Wraps modulo 2^32. The same endpoints and secret give the same key, so a call one second later
  // returns a number 250,000 higher.
  return static_cast<uint32_t>(now / 4) + static_cast<uint32_t>(key);
}

bool Table::add(uint64_t& handle) {
  auto* c = new (std::nothrow) Connection;
  if (c == nullptr) return false;
  // The lowest empty slot is taken first, so a freed handle soon names another connection.
  for (uint64_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i] == nullptr) {
      slots_[i] = c;
      handle = i;
      return true;
    }
  }
  if (!slots_.push_back(c)) {
    delete c;
    return false;
  }
  handle = slots_.size() - 1;
  return true;
}

Connection* Table::find(uint64_t handle) {
  if (handle >= slots_.size()) return nullptr;
  Connection* c = slots_[handle];
  // A child still in a listener's queue stays hidden until accept clears its parent; code that
  // needs it earlier reads slots_ directly.
  return c == nullptr || c->orphaned() || c->parent != 0 ? nullptr : c;
}

// The slot must be occupied. It is set to null rather than erased, because removing it would shift
// the handles behind it.
void Table::free_slot(uint64_t handle) {
  if (slots_[handle]->local().port != 0) --port_users_[slots_[handle]->local().port];
  delete slots_[handle];
  slots_[handle] = nullptr;
}

void Table::remove(uint64_t handle, uint64_t now) {
  Connection* c = find(handle);
  if (c == nullptr) return;
  if (c->state() == State::Listen) {
    for (uint64_t i = 0; i < slots_.size(); ++i) {
      Connection* child = slots_[i];
      // parent holds the listener's handle plus 1, so that 0 can mean no parent.
      if (child == nullptr || child->parent != handle + 1) continue;
      child->abort(Error::None);
      child->orphan(now);
      // The slot of the listener may be reused; a child still pointing there would join the queue
      // of the next listener. poll later frees the child.
      child->parent = 0;
    }
  }
  c->orphan(now);
  // With a reset still due the connection stays, and poll sends it before freeing the slot.
  if (c->finished() && !c->reset_due()) free_slot(handle);
}

uint32_t Table::count() const {
  uint32_t n = 0;
  for (const Connection* c : slots_) n += c != nullptr ? 1 : 0;
  return n;
}

bool Table::port_in_use(uint16_t port) const { return port_users_[port] != 0; }

// Every port's count against the connections that have it (in a small
// table; a large one checks the total and that no used port counts 0).
bool Table::port_counts_agree() const {
  uint64_t total = 0, counted = 0;
  for (uint32_t p = 1; p < 65536; ++p) counted += port_users_[p];
  for (const Connection* c : slots_) {
    if (c == nullptr || c->local().port == 0) continue;
    ++total;
    uint16_t port = c->local().port;
    if (port_users_[port] == 0) return false;
    // The inner walk makes the check quadratic, so it stops at 256 slots, or 65,536 comparisons.
    if (slots_.size() > 256) continue;
    uint32_t same = 0;
    for (const Connection* d : slots_) same += d != nullptr && d->local().port == port ? 1 : 0;
    if (same != port_users_[port]) return false;
  }
  // Equal totals rule out a count left behind on a port that no connection has.
  return total == counted && port_users_[0] == 0;
}

uint16_t Table::ephemeral_port() {
  constexpr uint32_t kRange = 65536 - kFirstEphemeralPort;
  uint32_t start = static_cast<uint32_t>(next_random() % kRange);
  for (uint32_t i = 0; i < kRange; ++i) {
    // kRange is 16384. A start of 16383 tries 65535 first, then wraps to 49152, so each port is
    // tried once.
    auto port = static_cast<uint16_t>(kFirstEphemeralPort + (start + i) % kRange);
    if (!port_in_use(port)) return port;
  }
  return 0;
}

Status Table::connect(uint64_t handle, Endpoint remote, uint64_t now) {
  Connection* c = find(handle);
  if (c == nullptr || c->state() != State::Closed || remote.address == 0 || remote.port == 0 ||
      local_address_ == 0)
    return Status::Refused;
  uint16_t port = ephemeral_port();
  if (port == 0) return Status::NoPorts;
  Endpoint local{local_address_, port};
  uint16_t before = c->local().port;
  bool opened = c->open_active(local, remote, initial_sequence(local, remote, now), now);
  // Runs after a failed open too, since the count must follow whatever port the connection has
  // now.
  note_port(before, *c);
  return opened ? Status::Ok : Status::NoMemory;
}

Status Table::listen(uint64_t handle, uint16_t port, int32_t backlog) {
  Connection* c = find(handle);
  if (c == nullptr || port == 0) return Status::AddressInUse;
  // Listening again on the same port skips the checks and changes only the backlog.
  bool same = c->state() == State::Listen && c->local().port == port;
  if (!same) {
    if (c->state() != State::Closed && c->state() != State::TimeWait) return Status::AddressInUse;
    if (port_in_use(port)) {
      // Use by connections that are not listening does not block the port; only another listener
      // does.
      for (const Connection* other : slots_)
        if (other != nullptr && other->state() == State::Listen && other->local().port == port)
          return Status::AddressInUse;
    }
    uint16_t before = c->local().port;
    c->listen(port);
    note_port(before, *c);
  }
  c->backlog = backlog < kMinBacklog ? kMinBacklog : (backlog > kMaxBacklog ? kMaxBacklog : backlog);
  return Status::Ok;
}

// Counts half-open children as well as those waiting for accept, so both take up backlog.
uint32_t Table::queue_length(uint64_t listener) const {
  uint32_t n = 0;
  for (const Connection* c : slots_) n += c != nullptr && c->parent == listener + 1 ? 1 : 0;
  return n;
}

uint32_t Table::acceptable(uint64_t listener) {
  uint32_t n = 0;
  for (const Connection* c : slots_)
    n += c != nullptr && c->parent == listener + 1 && c->accept_order != 0 ? 1 : 0;
  return n;
}

bool Table::accept(uint64_t listener, uint64_t& connection) {
  Connection* l = find(listener);
  if (l == nullptr || l->state() != State::Listen) return false;
  Connection* best = nullptr;
  for (uint64_t i = 0; i < slots_.size(); ++i) {
    Connection* c = slots_[i];
    if (c == nullptr || c->parent != listener + 1 || c->accept_order == 0) continue;
    // Slots are reused, so slot order says nothing about age; the smallest accept_order finished
    // its handshake first.
    if (best == nullptr || c->accept_order < best->accept_order) {
      best = c;
      connection = i;
    }
  }
  if (best == nullptr) return false;
  // Gives the place in the queue back and makes the connection visible to find.
  best->parent = 0;
  return true;
}

void Table::reply_reset(const Segment& s, Transmitter& transmitter) {
  // Answering a reset with a reset could go back and forth without end.
  if (s.has(kRst)) return;
  Segment r;
  r.source_address = s.destination_address;
  r.destination_address = s.source_address;
  r.source_port = s.destination_port;
  r.destination_port = s.source_port;
  // The reply takes numbers the peer will accept: an ACK of 777 draws a reset with seq 777, while
  // a SYN at 1000 with 3 bytes of data draws one with ack 1004.
  if (s.has(kAck)) {
    r.seq = s.ack;
    r.flags = kRst;
  } else {
    r.ack = s.seq + s.sequence_length();
    r.flags = kRst | kAck;
  }
  uint8_t frame[kHeaderBytes];
  uint32_t n = build(r, frame, sizeof frame);
  if (n != 0) (void)transmitter.transmit(r.source_address, r.destination_address, frame, n);
}

void Table::take_syn(uint64_t listener, const Segment& s, uint64_t now, Transmitter& transmitter) {
  // A full queue drops the SYN: the peer sends it again a little later,
  // by when accept may have made room.
  if (queue_length(listener) >= static_cast<uint32_t>(slots_[listener]->backlog)) return;
  uint64_t handle = 0;
  if (!add(handle)) return;
  Connection* c = slots_[handle];
  Endpoint local{s.destination_address, s.destination_port};
  Endpoint remote{s.source_address, s.source_port};
  c->parent = static_cast<uint32_t>(listener + 1);
  c->open_passive(local, s, initial_sequence(local, remote, now), now);
  note_port(0, *c);
  c->output(now, transmitter);
}

void Table::deliver(const uint8_t* bytes, uint32_t length, uint32_t source, uint32_t destination,
                    uint64_t now, Transmitter& transmitter) {
  Segment s;
  // A segment that does not parse is dropped without a reset.
  if (!parse(bytes, length, source, destination, s) || s.source_port == 0 || s.destination_port == 0) return;
  Endpoint local{destination, s.destination_port};
  Endpoint remote{source, s.source_port};
  for (uint64_t i = 0; i < slots_.size(); ++i) {
    Connection* c = slots_[i];
    if (c == nullptr || c->state() == State::Closed || c->state() == State::Listen) continue;
    if (!(c->local() == local) || !(c->remote() == remote)) continue;
    // The old connection gives way, and the SYN goes on to the listener below. The slot is freed
    // only when no owner still holds the handle.
    if (c->yield_to_new_syn(s)) {
      if (c->orphaned()) free_slot(i);
      break;
    }
    c->receive(s, now);
    ++changes_;
    ++c->events;
    // Checked after receive, which may just have completed the handshake. A nonzero accept_order
    // keeps the child from being queued twice.
    if (c->parent != 0 && c->accept_order == 0 && c->state() != State::SynReceived && !c->finished()) {
      c->accept_order = ++accept_counter_;
      if (Connection* listener = slots_[c->parent - 1]) ++listener->events;
    }
    // Comes before the test for freeing, so that a reset caused by this segment can still go out.
    c->output(now, transmitter);
    if (c->finished() && !c->reset_due() && (c->orphaned() || c->parent != 0)) free_slot(i);
    return;
  }
  uint64_t listener = 0;
  if (!listener_for(s.destination_port, listener)) {
    reply_reset(s, transmitter);
    return;
  }
  if (s.has(kRst)) return;
  // Comes before the SYN test: a SYN with an ACK that matches no connection is reset, not opened.
  if (s.has(kAck)) {
    reply_reset(s, transmitter);
    return;
  }
  if (s.has(kSyn)) take_syn(listener, s, now, transmitter);
  ++changes_;
}

bool Table::redirect(uint16_t first, uint16_t last, uint16_t to) {
  if (redirect_count_ == kMaxRedirects) return false;
  redirects_[redirect_count_++] = Redirect{first, last, to};
  return true;
}

bool Table::listener_for(uint16_t port, uint64_t& listener) const {
  auto listening_on = [&](uint16_t p) {
    for (uint64_t i = 0; i < slots_.size(); ++i) {
      const Connection* c = slots_[i];
      if (c != nullptr && c->state() == State::Listen && c->local().port == p) {
        listener = i;
        return true;
      }
    }
    return false;
  };
  if (listening_on(port)) return true;
  for (uint32_t r = 0; r < redirect_count_; ++r) {
    const Redirect& d = redirects_[r];
    // The first range that holds the port decides, even if nobody listens on its target; later
    // ranges are not tried.
    if (port >= d.first && port <= d.last && d.to != port) return listening_on(d.to);
  }
  return false;
}

void Table::poll(uint64_t now, Transmitter& transmitter) {
  for (uint64_t i = 0; i < slots_.size(); ++i) {
    Connection* c = slots_[i];
    if (c == nullptr) continue;
    // Taken before tick and output, so a state change made by either one is reported.
    State before = c->state();
    c->tick(now);
    c->output(now, transmitter);
    if (c->state() != before) {
      ++changes_;
      ++c->events;
    }
    // A finished connection with an owner is kept, so its handle stays valid until remove.
    if (c->finished() && !c->reset_due() && (c->orphaned() || c->parent != 0)) free_slot(i);
  }
}

}  // namespace kernel::net::tcp
