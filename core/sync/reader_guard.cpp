/*
 * Slow paths of the handshake between readers and exclusive sections. A section takes the mutex,
 * raises the writer flag and drains the slots in turn. Readers held back spin on the flag, then
 * mark it 2 and sleep until the section's end clears it.
 */
#include "core/sync/reader_guard.h"

#include <climits>

#include "core/platform/cpu.h"
#include "core/platform/futex.h"
#include "core/util/assert.h"

namespace core::sync {

namespace {

// Sections are short (one change of the graph): spin this long before
// sleeping.
constexpr int kReaderSpins = 2000;
// Reader operations can be long scans: yield between polls after this many.
constexpr int kWriterSpins = 1000;

}  // namespace

void ReaderGuard::bad_slot() { VERIFY_NOT_REACHED(); }

void ReaderGuard::set_owner(size_t slot, bool calling_thread) {
  VERIFY(slot < kReaderSlots);
  slots_[slot].owner.store(calling_thread ? thread_id() : 0, std::memory_order_relaxed);
}

void ReaderGuard::wait_for_writer() {
  for (int i = 0; i < kReaderSpins; ++i) {
    if (writer_active_.load(std::memory_order_seq_cst) == 0) return;
    platform::cpu_relax();
  }
  uint32_t v = writer_active_.load(std::memory_order_seq_cst);
  while (v != 0) {
    // A failed exchange reloads v, so the loop judges the fresh value. Without the 2,
    // end_exclusive would wake nobody.
    if (v == 1 && !writer_active_.compare_exchange_weak(v, 2, std::memory_order_seq_cst)) continue;
    platform::futex_wait(&writer_active_, 2);
    v = writer_active_.load(std::memory_order_seq_cst);
  }
}

void ReaderGuard::begin_exclusive() {
  section_mutex_.lock();
  writer_active_.store(1, std::memory_order_seq_cst);
  // One pass is enough: the flag is already up, so a reader entering a slot passed earlier backs
  // out.
  for (ReaderSlot& s : slots_) {
    for (int spins = 0;
         s.active.load(std::memory_order_seq_cst) != 0 || s.owner_inside.load(std::memory_order_seq_cst) != 0;
         ++spins) {
      if (spins < kWriterSpins)
        platform::cpu_relax();
      else
        platform::yield_thread();
    }
  }
}

void ReaderGuard::end_exclusive() {
  if (writer_active_.exchange(0, std::memory_order_seq_cst) == 2)
    platform::futex_wake(&writer_active_, INT_MAX);
  // Released last: otherwise the exchange above could clear the flag of the next section.
  section_mutex_.unlock();
}

}  // namespace core::sync
