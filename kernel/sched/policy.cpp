/*
 * Pure functions that work from their arguments and constants alone: they take no lock and keep no
 * state, so a result is only as fresh as the counts and masks passed in.
 */
#include "kernel/sched/policy.h"

namespace kernel::sched {

uint64_t stack_pages_for(uint64_t requested_bytes) {
  if (requested_bytes == 0) return 256;
  if (requested_bytes <= 16384) return 4;
  // Adding the remainder's page separately cannot overflow, unlike rounding up by addition first;
  // 16385 bytes give 4 + 1 = 5 pages.
  return requested_bytes / kStackPageSize + (requested_bytes % kStackPageSize != 0 ? 1 : 0);
}

uint32_t choose_core(int32_t requested, uint32_t core_count, const uint32_t* ready_counts,
                     const bool* present) {
  if (requested >= 0 && static_cast<uint32_t>(requested) < core_count)
    return static_cast<uint32_t>(requested);
  if (core_count <= 1) return 0;
  uint32_t best = 0;
  bool found = false;
  for (uint32_t i = 0; i < core_count; ++i) {
    if (!present[i]) continue;
    // The strict comparison keeps the lowest index on a tie: counts 2, 1, 1 choose core 1. Until
    // found is set, best may name an absent core; if none is present, 0 is returned.
    if (!found || ready_counts[i] < ready_counts[best]) best = i;
    found = true;
  }
  return best;
}

SignalDefault signal_default(uint32_t signal) {
  using D = SignalDefault;
  // Indexed by signal number, so the order matters: 9 terminates, 17 is ignored, 19 stops.
  static constexpr D table[32] = {D::None,          D::Terminate,     D::Terminate,     D::TerminateCore,
                                  D::TerminateCore, D::TerminateCore, D::TerminateCore, D::TerminateCore,
                                  D::TerminateCore, D::Terminate,     D::Terminate,     D::TerminateCore,
                                  D::Terminate,     D::Terminate,     D::Terminate,     D::Terminate,
                                  D::Terminate,     D::Ignore,        D::Ignore,        D::Stop,
                                  D::Stop,          D::Stop,          D::Stop,          D::Ignore,
                                  D::Terminate,     D::Terminate,     D::Terminate,     D::Terminate,
                                  D::Ignore,        D::Terminate,     D::Terminate,     D::TerminateCore};
  return signal < 32 ? table[signal] : D::None;
}

int32_t next_deliverable(uint64_t pending, uint64_t blocked) {
  uint64_t deliverable = pending & ~blocked & 0xFFFFFFFFu;
  // The count of trailing zeros is undefined for 0. Pending 0x14 with 0x4 blocked leaves 0x10,
  // signal 4.
  if (deliverable == 0) return -1;
  return __builtin_ctzll(deliverable);
}

}  // namespace kernel::sched
