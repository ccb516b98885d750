#pragma once
// The TCP connections of the machine: handles, the listeners with their
// queues of connections waiting for accept, local ports, and the two ways
// the stack drives them (a segment arrives; time passes). A handle is a slot
// index, reused after the connection it named is freed. Not thread-safe:
// the network lock guards a Table.

#include <cstdint>

#include "kernel/lib/vector.h"
#include "kernel/net/tcp/connection.h"

namespace kernel::net::tcp {

enum class Status : uint8_t {
  Ok,
  AddressInUse,  // listen: port 0, or another listener has the port, or the socket is busy
  Refused,       // connect: the socket is open, or no address or port to go to
  NoPorts,       // connect: every port of the ephemeral range is taken
  NoMemory,
};

constexpr uint16_t kFirstEphemeralPort = 49152;
constexpr int32_t kMinBacklog = 4;
constexpr int32_t kMaxBacklog = 128;
constexpr uint32_t kMaxRedirects = 64;

class Table {
 public:
  Table() = default;
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;
  ~Table();

  // The interface's IPv4 address (host order), used as the local address
  // of outgoing connections; 0 while it has none.
  void set_local_address(uint32_t address) { local_address_ = address; }
  // Randomness for ports and initial sequence numbers.
  void seed(uint64_t seed);

  // A new CLOSED connection; false when memory ran out.
  [[nodiscard]] bool add(uint64_t& handle);
  // The connection a handle names while its owner holds it; null otherwise.
  [[nodiscard]] Connection* find(uint64_t handle);
  // The owner lets go of a handle. A connection with something left to
  // deliver (data, a FIN, a RST) stays until it is done, bounded in time
  // (Connection::orphan); a listener's unaccepted connections are reset.
  void remove(uint64_t handle, uint64_t now);

  // Opens a connection from the interface's address and a free ephemeral
  // port to remote.
  [[nodiscard]] Status connect(uint64_t handle, Endpoint remote, uint64_t now);
  // Listens on port (any local address) with room for backlog connections
  // that are being opened or wait for accept (clamped to kMinBacklog ..
  // kMaxBacklog); listening again on the same port changes the backlog.
  [[nodiscard]] Status listen(uint64_t handle, uint16_t port, int32_t backlog);
  // Connections to the ports first..last that no listener of their own
  // takes go to the listener of port `to`, keeping the port they were made
  // to; false when the table holds kMaxRedirects already.
  [[nodiscard]] bool redirect(uint16_t first, uint16_t last, uint16_t to);
  // The oldest connection of the listener's queue that finished its
  // handshake: the caller owns it from now on. False when none.
  [[nodiscard]] bool accept(uint64_t listener, uint64_t& connection);
  // Connections of the listener's queue that finished their handshake.
  [[nodiscard]] uint32_t acceptable(uint64_t listener);

  // A TCP segment (the IPv4 payload) from source to destination.
  void deliver(const uint8_t* bytes, uint32_t length, uint32_t source, uint32_t destination, uint64_t now,
               Transmitter& transmitter);
  // Runs every connection's timers and sends what is due; frees the
  // connections nobody holds that are done.
  void poll(uint64_t now, Transmitter& transmitter);

  // Moves whenever a segment reached a connection or a timer changed one's
  // state: readiness may have changed.
  [[nodiscard]] uint64_t changes() const { return changes_; }
  // Handles are below this.
  [[nodiscard]] uint64_t handle_limit() const { return slots_.size(); }
  // Connections in the table, held or lingering.
  [[nodiscard]] uint32_t count() const;
  [[nodiscard]] bool port_in_use(uint16_t port) const;
  // The count of connections per port that port_in_use answers from agrees
  // with a walk over the connections (for tests).
  [[nodiscard]] bool port_counts_agree() const;
  // A port of the ephemeral range that no connection uses, from a random
  // start; 0 when all are taken.
  [[nodiscard]] uint16_t ephemeral_port();

 private:
  uint64_t next_random();
  uint32_t initial_sequence(Endpoint local, Endpoint remote, uint64_t now);
  uint32_t queue_length(uint64_t listener) const;
  void free_slot(uint64_t handle);
  // Keeps the count of connections per local port as one moves from port
  // before to its port now. A table is therefore 256 KiB: the kernel has
  // one, static.
  void note_port(uint16_t before, const Connection& c);
  void reply_reset(const Segment& s, Transmitter& transmitter);
  void take_syn(uint64_t listener, const Segment& s, uint64_t now, Transmitter& transmitter);
  // The slot of the listener that takes a new connection to port; false
  // when none does.
  [[nodiscard]] bool listener_for(uint16_t port, uint64_t& listener) const;

  lib::Vector<Connection*> slots_;
  struct Redirect {
    uint16_t first, last, to;
  };
  Redirect redirects_[kMaxRedirects] = {};
  uint32_t redirect_count_ = 0;
  // Connections per local port.
  uint32_t port_users_[65536] = {};
  uint32_t local_address_ = 0;
  uint64_t random_ = 0x9E3779B97F4A7C15;
  uint64_t secret_ = 0;
  uint64_t accept_counter_ = 0;
  uint64_t changes_ = 0;
};

}  // namespace kernel::net::tcp
