/*
 * Counts the places that readers hold, in total and per user, under one mutex. A successful take
 * raises the counts and returns a ticket, whose destructor lowers them again. Both reach the
 * counts through a shared pointer, so a ticket may outlive the object that issued it.
 */
#include "server/lib/transaction_slots.h"

#include <utility>

#include <fmt/format.h>

namespace server::lib {

TransactionSlots::Ticket& TransactionSlots::Ticket::operator=(Ticket&& other) noexcept {
  // The place held so far goes back with `other`'s old ticket.
  std::swap(state_, other.state_);
  std::swap(user_, other.user_);
  return *this;
}

TransactionSlots::Ticket::~Ticket() {
  // A moved-from ticket has no state and must not lower the counts a second time.
  if (!state_) return;
  const std::scoped_lock lock(state_->mutex);
  --state_->total;
  if (user_) {
    const auto it = state_->per_user.find(*user_);
    // Dropping a user at zero keeps the map to those who hold places.
    if (--it->second == 0) state_->per_user.erase(it);
  }
}

TransactionSlots::TransactionSlots() : state_(std::make_shared<State>()) {}

std::expected<TransactionSlots::Ticket, TransactionSlots::Refusal> TransactionSlots::take(
    const std::optional<std::string>& user) {
  const std::scoped_lock lock(state_->mutex);
  // Tested before the map is touched, so this refusal leaves no zero entry behind for a new user.
  if (state_->total >= kTotal) return std::unexpected(Refusal::AllTaken);
  if (user) {
    size_t& mine = state_->per_user[*user];
    if (mine >= kPerUser) return std::unexpected(Refusal::UserTaken);
    ++mine;
  }
  ++state_->total;
  return Ticket(state_, user);
}

size_t TransactionSlots::taken() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->total;
}

size_t TransactionSlots::taken_by(std::string_view user) const {
  const std::scoped_lock lock(state_->mutex);
  const auto it = state_->per_user.find(std::string(user));
  return it == state_->per_user.end() ? 0 : it->second;
}

std::string transaction_slots_refusal(TransactionSlots::Refusal refusal, std::string_view database,
                                      const std::optional<std::string>& user) {
  // Without a user there is no name to print, so the database's text is used.
  if (refusal == TransactionSlots::Refusal::UserTaken && user)
    return fmt::format(
        "user '{}' has {} transactions or paused results open on database '{}', the most one user may; try "
        "again later",
        *user, TransactionSlots::kPerUser, database);
  return fmt::format(
      "database '{}' has {} transactions or paused results open, the most it allows at once; try again later",
      database, TransactionSlots::kTotal);
}

}  // namespace server::lib
