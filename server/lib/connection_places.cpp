/*
 * Counts connections against a total and a per-address cap, and frees an idle one's place when a
 * cap is reached. Tickets and table share the table's mutex: idle enters the ticket in a map under
 * a rising number, and evict_oldest walks that map from its lowest. A place is uncounted once, at
 * eviction or in give_back, and evicted_ tells the two apart.
 */
#include "server/lib/connection_places.h"

#include <utility>

namespace server::lib {

PlaceTicket::PlaceTicket(std::shared_ptr<ConnectionPlaces> table, std::string address)
    : table_(std::move(table)), address_(std::move(address)) {}

PlaceTicket::~PlaceTicket() { table_->give_back(*this); }

void PlaceTicket::idle(std::function<void()> evict) {
  const std::scoped_lock lock(table_->mutex_);
  if (evicted_) return;
  evict_ = std::move(evict);
  // Already idle: keep its place in line. A control frame read while idle
  // must not make an old connection look younger than a newer idle one.
  if (idle_since_ != 0) return;
  idle_since_ = table_->next_idle_++;
  table_->idle_.emplace(idle_since_, this);
}

void PlaceTicket::busy() {
  const std::scoped_lock lock(table_->mutex_);
  // hold does not ask whether the ticket is idle, so a hold is dropped before the early return for
  // busy ones.
  unhold();
  if (idle_since_ == 0) return;
  table_->idle_.erase(idle_since_);
  idle_since_ = 0;
  evict_ = nullptr;
}

bool PlaceTicket::hold() {
  const std::scoped_lock lock(table_->mutex_);
  if (evicted_) return false;
  if (held_) return true;
  if (table_->held_ == table_->held_cap_) return true;
  // A new entry starts at 0 and is raised at once below, so no zero count stays behind.
  size_t& held = table_->held_by_address_[address_];
  if (held < ConnectionPlaces::kHeldPerAddress) {
    ++held;
    ++table_->held_;
    held_ = true;
  }
  return true;
}

void PlaceTicket::release() {
  const std::scoped_lock lock(table_->mutex_);
  unhold();
}

void PlaceTicket::unhold() {
  if (!held_) return;
  held_ = false;
  --table_->held_;
  if (--table_->held_by_address_[address_] == 0) table_->held_by_address_.erase(address_);
}

bool PlaceTicket::evicted() const {
  const std::scoped_lock lock(table_->mutex_);
  return evicted_;
}

ConnectionPlaces::ConnectionPlaces(size_t total, size_t per_address)
    : total_cap_(total), per_address_cap_(per_address), held_cap_(total / 2) {}

std::expected<std::shared_ptr<PlaceTicket>, PlaceRefusal> ConnectionPlaces::admit(
    const std::string& address) {
  const std::scoped_lock lock(mutex_);
  const auto it = by_address_.find(address);
  // A place freed here lowers served_ too, so the total check then passes without a second
  // eviction. The eviction may erase the entry behind it, which is why the count is looked up
  // afresh below.
  if (it != by_address_.end() && it->second >= per_address_cap_ && !evict_oldest(&address))
    return std::unexpected(PlaceRefusal::Address);
  if (served_ >= total_cap_ && !evict_oldest(nullptr)) return std::unexpected(PlaceRefusal::Total);
  ++served_;
  ++by_address_[address];
  // The ticket shares ownership of the table and so keeps it alive; the table itself must be owned
  // by a shared_ptr.
  return std::make_shared<PlaceTicket>(shared_from_this(), address);
}

size_t ConnectionPlaces::served() const {
  const std::scoped_lock lock(mutex_);
  return served_;
}

bool ConnectionPlaces::evict_oldest(const std::string* address) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    PlaceTicket& ticket = *it->second;
    if (ticket.held_ || (address && ticket.address_ != *address)) continue;
    idle_.erase(it);
    ticket.idle_since_ = 0;
    ticket.evicted_ = true;
    --served_;
    if (--by_address_[ticket.address_] == 0) by_address_.erase(ticket.address_);
    // It only posts to the connection's strand.
    if (ticket.evict_) std::exchange(ticket.evict_, nullptr)();
    return true;
  }
  return false;
}

void ConnectionPlaces::give_back(PlaceTicket& ticket) {
  const std::scoped_lock lock(mutex_);
  ticket.unhold();
  if (ticket.evicted_) return;
  if (ticket.idle_since_ != 0) idle_.erase(ticket.idle_since_);
  --served_;
  if (--by_address_[ticket.address_] == 0) by_address_.erase(ticket.address_);
}

}  // namespace server::lib
