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

// Both sides use sequentially consistent operations on two different words
// (the reader: counter up, then flag; the writer: flag up, then counters), so
// at least one of them sees the other's write: either the writer waits for
// the reader, or the reader backs off. An operation never enters on the
// strength of another operation's count alone: that one may itself be about
// to back off while a section is already running.
void ReaderGuard::enter(size_t slot) {
  VERIFY(slot <= kSharedSlot);
  std::atomic<uint32_t>& active = slots_[slot].active;
  for (;;) {
    active.fetch_add(1, std::memory_order_seq_cst);
    if (writer_active_.load(std::memory_order_seq_cst) == 0) return;
    active.fetch_sub(1, std::memory_order_seq_cst);
    wait_for_writer();
  }
}

void ReaderGuard::exit(size_t slot) {
  VERIFY(slot <= kSharedSlot);
  slots_[slot].active.fetch_sub(1, std::memory_order_seq_cst);
}

void ReaderGuard::wait_for_writer() {
  for (int i = 0; i < kReaderSpins; ++i) {
    if (writer_active_.load(std::memory_order_seq_cst) == 0) return;
    platform::cpu_relax();
  }
  uint32_t v = writer_active_.load(std::memory_order_seq_cst);
  while (v != 0) {
    if (v == 1 && !writer_active_.compare_exchange_weak(v, 2, std::memory_order_seq_cst)) continue;
    platform::futex_wait(&writer_active_, 2);
    v = writer_active_.load(std::memory_order_seq_cst);
  }
}

void ReaderGuard::begin_exclusive() {
  section_mutex_.lock();
  writer_active_.store(1, std::memory_order_seq_cst);
  for (ReaderSlot& s : slots_) {
    for (int spins = 0; s.active.load(std::memory_order_seq_cst) != 0; ++spins) {
      if (spins < kWriterSpins)
        platform::cpu_relax();
      else
        platform::yield_thread();
    }
  }
}

void ReaderGuard::end_exclusive() {
  if (writer_active_.exchange(0, std::memory_order_seq_cst) == 2) platform::futex_wake(&writer_active_, INT_MAX);
  section_mutex_.unlock();
}

}  // namespace core::sync
