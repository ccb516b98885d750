#pragma once

// The places of a listener's connections: at most a total number and a
// number per client address are served at once. A connection marks itself
// idle while it may give its place away (HTTP: waiting for a request of
// which no byte has come yet; Bolt: not signed in). A new client that finds
// a cap reached takes the place of the oldest idle connection (of its own
// address when that address is at its cap, else of any), which is then
// closed; when none is idle the client is refused, and its transport
// decides what that means (HTTP leaves it in the backlog at the total cap,
// Bolt closes it).
//
// Threads: every member may be called from any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace server::lib {

class ConnectionPlaces;

// One served connection's place; destroying it gives the place back.
class PlaceTicket {
 public:
  PlaceTicket(std::shared_ptr<ConnectionPlaces> table, std::string address);
  ~PlaceTicket();
  PlaceTicket(const PlaceTicket&) = delete;
  PlaceTicket& operator=(const PlaceTicket&) = delete;

  // Idle from now until busy(); a repeated call keeps the first time. While
  // idle the place may be given away: `evict` is then called once, on the
  // thread of the newcomer's admission and under the table's lock, and
  // must make the connection end (post to the connection's strand; the
  // connection may have gone by then).
  void idle(std::function<void()> evict);
  void busy();
  // Idle, but not to be given away until release() (a Bolt connection
  // whose sign-in is being checked: it tried, and is no longer one of those
  // that never do); it keeps its place in line. At most kHeldPerAddress of
  // an address, and half of all places, are held at once (past that it
  // stays as before), so that no address's sign-ins, nor many addresses'
  // together, keep every place from a newcomer. False when the place was
  // given away already.
  [[nodiscard]] bool hold();
  void release();
  // Whether the place was given away; the connection must then end. Once
  // busy() returned, it cannot be given away before the next idle().
  [[nodiscard]] bool evicted() const;

 private:
  friend class ConnectionPlaces;
  std::shared_ptr<ConnectionPlaces> table_;
  std::string address_;
  // Not held any more. Under the table's lock.
  void unhold();
  // Under the table's lock.
  uint64_t idle_since_ = 0;  // 0: busy
  bool held_ = false;
  bool evicted_ = false;
  std::function<void()> evict_;
};

// Why a client found no place.
enum class PlaceRefusal : uint8_t {
  Address,  // its address holds its cap, none of them idle
  Total,    // every place is taken, none idle
};

class ConnectionPlaces : public std::enable_shared_from_this<ConnectionPlaces> {
 public:
  static constexpr size_t kHeldPerAddress = 8;

  ConnectionPlaces(size_t total, size_t per_address);

  // A place for a connection from `address` (an address text without
  // port). At the address's cap the oldest idle connection of that address
  // gives its place; at the total cap the oldest idle one of any address.
  [[nodiscard]] std::expected<std::shared_ptr<PlaceTicket>, PlaceRefusal> admit(const std::string& address);

  [[nodiscard]] size_t served() const;
  [[nodiscard]] size_t per_address() const { return per_address_cap_; }

 private:
  friend class PlaceTicket;
  // Gives the place of the oldest idle connection not held (of `address`
  // unless empty) away; false when there is none. Under the lock.
  bool evict_oldest(const std::string* address);
  void give_back(PlaceTicket& ticket);

  const size_t total_cap_;
  const size_t per_address_cap_;
  // Places held at once at most, and held now.
  const size_t held_cap_;
  size_t held_ = 0;
  mutable std::mutex mutex_;
  size_t served_ = 0;
  std::unordered_map<std::string, size_t> by_address_;
  std::unordered_map<std::string, size_t> held_by_address_;
  // Idle connections by the order they became idle.
  std::map<uint64_t, PlaceTicket*> idle_;
  uint64_t next_idle_ = 1;
};

}  // namespace server::lib
