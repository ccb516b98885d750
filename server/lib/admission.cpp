/*
 * Keeps the seal, the save mark and the ticket count in one atomic word, so enter tests the seal
 * and counts itself in as one step. The mutex serves only to let the last leave wake drain.
 */
#include "server/lib/admission.h"

namespace server::lib {

Admission::Ticket::~Ticket() {
  if (gate_ != nullptr) gate_->leave();
}

bool Admission::Ticket::in_time() const { return (gate_->state_.load() & kSaving) == 0; }

std::optional<Admission::Ticket> Admission::enter() {
  uint64_t state = state_.load();
  do {
    // A failed exchange reloads state, so the seal is tested again before each retry.
    if ((state & kSealed) != 0) return std::nullopt;
  } while (!state_.compare_exchange_weak(state, state + 1));
  return Ticket(*this);
}

void Admission::leave() {
  const uint64_t before = state_.fetch_sub(1);
  if ((before & kSealed) == 0) return;
  // Under the lock: a drain that has just found a ticket out is asleep
  // before this wakes it.
  const std::lock_guard lock(mutex_);
  drained_.notify_all();
}

void Admission::seal() { state_.fetch_or(kSealed); }

bool Admission::sealed() const { return (state_.load() & kSealed) != 0; }

bool Admission::drain(std::chrono::steady_clock::duration bound) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, bound, [this] { return (state_.load() & kCount) == 0; });
}

void Admission::mark_final_save() { state_.fetch_or(kSealed | kSaving); }

// Clears both flags but keeps the count, since tickets still out will subtract themselves later.
void Admission::reopen() { state_.fetch_and(kCount); }

uint64_t Admission::out() const { return state_.load() & kCount; }

Admission& admission() {
  static Admission gate;
  return gate;
}

}  // namespace server::lib
