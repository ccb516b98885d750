#pragma once

// The share of a database's reader slots that clients may hold between
// their requests: an explicit transaction keeps its reader slot from its
// first statement to its end, and a paused auto-commit read (a PULL that
// asked for fewer records than the result has) from its pause to its end,
// however long its client leaves it there. Without a bound, a few clients
// (or one) could hold every slot and every other read of the database
// would be refused. So such readers together hold at most three quarters
// of the slots and one user's at most half; past that, a transaction or a
// pause is refused at once (a transient refusal: the client may retry) and
// reads that run to their end always find a slot.
//
// Threads: any. A ticket may be released on another thread than the one
// that took it.

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/tx/tx_manager.h"

namespace server::lib {

class TransactionSlots {
  struct State {
    mutable std::mutex mutex;
    size_t total = 0;
    std::unordered_map<std::string, size_t> per_user;
  };

 public:
  static constexpr size_t kTotal = core::tx::TxManager::kMaxReaders * 3 / 4;
  static constexpr size_t kPerUser = core::tx::TxManager::kMaxReaders / 2;

  // One reader's place, given back when the ticket goes.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class TransactionSlots;
    Ticket(std::shared_ptr<State> state, std::optional<std::string> user)
        : state_(std::move(state)), user_(std::move(user)) {}
    // Null once moved from.
    std::shared_ptr<State> state_;
    std::optional<std::string> user_;
  };

  enum class Refusal { AllTaken, UserTaken };

  TransactionSlots();
  TransactionSlots(const TransactionSlots&) = delete;
  TransactionSlots& operator=(const TransactionSlots&) = delete;

  // A place for a reader of `user` (none: nobody signed in, counted in the
  // total only), or why there is none.
  [[nodiscard]] std::expected<Ticket, Refusal> take(const std::optional<std::string>& user);

  // Places taken, in all and by `user` (for tests and figures).
  [[nodiscard]] size_t taken() const;
  [[nodiscard]] size_t taken_by(std::string_view user) const;

 private:
  std::shared_ptr<State> state_;
};

// The text of a refusal, naming the database (and the user).
[[nodiscard]] std::string transaction_slots_refusal(TransactionSlots::Refusal refusal,
                                                    std::string_view database,
                                                    const std::optional<std::string>& user);

}  // namespace server::lib
