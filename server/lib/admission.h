#pragma once

// The process's gate for client work that reads or changes a database: a
// statement, a transaction's BEGIN and COMMIT, an import. The work holds a
// ticket while it runs. Shutdown seals the gate (no new ticket: the
// transport answers a transient refusal that drivers retry elsewhere or
// later), waits a bounded time for the tickets out to come back, marks the
// final save and only then saves. A ticket that comes back after the mark
// is not "in time": its work may have committed after the save took its
// copy, so the transport must not acknowledge it (it answers the same
// refusal). So nothing answered as done is missing from the saved files.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace server::lib {

// The refusal's text, Bolt's and HTTP's.
inline constexpr std::string_view kShuttingDownText = "the server is shutting down; try again later";

class Admission {
 public:
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // Whether the work done so far under the ticket comes before the final
    // save's copy: true until the final save is marked. Ask once the work
    // is done, right before acknowledging it.
    [[nodiscard]] bool in_time() const;

   private:
    friend class Admission;
    explicit Ticket(Admission& gate) : gate_(&gate) {}
    Admission* gate_;
  };

  Admission() = default;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // A ticket, or nothing once sealed.
  [[nodiscard]] std::optional<Ticket> enter();
  // No ticket is handed out from now on.
  void seal();
  [[nodiscard]] bool sealed() const;
  // Waits until no ticket is out or `bound` has passed; true when none is.
  [[nodiscard]] bool drain(std::chrono::steady_clock::duration bound);
  // From now on no ticket is in time. Call right before the final save.
  void mark_final_save();
  // Admits work again (for tests that stop a server in this process).
  void reopen();
  // Tickets out now (for logs and tests).
  [[nodiscard]] uint64_t out() const;

 private:
  friend class Ticket;
  void leave();

  // Bit 63: sealed; bit 62: the final save is marked; below, tickets out.
  static constexpr uint64_t kSealed = uint64_t{1} << 63;
  static constexpr uint64_t kSaving = uint64_t{1} << 62;
  static constexpr uint64_t kCount = kSaving - 1;
  std::atomic<uint64_t> state_{0};
  // drain sleeps here; leave wakes it once sealed.
  std::mutex mutex_;
  std::condition_variable drained_;
};

// The one gate of the process.
[[nodiscard]] Admission& admission();

}  // namespace server::lib
