#pragma once

// ReaderGuard: the handshake between the readers of one graph and its writer.
//
// A reader wraps every operation in enter(slot) / exit(slot) on a slot of its
// own. A writer changes the graph only inside an exclusive section
// (begin_exclusive / end_exclusive), which first waits until no reader
// operation is in progress and holds new ones back until it ends. So every
// reader operation runs wholly before or wholly after each exclusive section,
// and whatever a section wrote is visible to the operations after it.
//
// Readers never block one another: an operation touches only its slot's
// cache line and reads the writer flag, which changes only when a section
// begins or ends. Several threads may use one slot at once (a parallel query
// shares its read transaction); each of their operations enters by itself.
// A thread must not enter a slot it is already inside: if a section were
// waiting for that slot, the inner entry would wait for the section and the
// section for the outer operation.
//
// Exclusive sections are serialised by a mutex of their own, so the holder of
// a database's writer lock and a reader that must record versions for it
// (the transaction manager does that) never run sections at the same time.
//
// Slots kReaderSlots (one per open read transaction; the transaction manager
// hands them out) plus one shared slot, kSharedSlot, which every unregistered
// view enters.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/sync/futex_mutex.h"

namespace core::sync {

// One reader's cache line: its operation counter, and the snapshot word that
// the transaction manager keeps for the slot's transaction (0 while free).
struct alignas(64) ReaderSlot {
  std::atomic<uint32_t> active{0};
  std::atomic<uint64_t> snapshot{0};
};
static_assert(sizeof(ReaderSlot) == 64);

class ReaderGuard {
 public:
  static constexpr size_t kReaderSlots = 64;
  static constexpr size_t kSharedSlot = kReaderSlots;

  ReaderGuard() = default;
  ReaderGuard(const ReaderGuard&) = delete;
  ReaderGuard& operator=(const ReaderGuard&) = delete;

  // Waits while an exclusive section runs (spinning, then sleeping), then
  // counts the operation in. Slots above kSharedSlot are a programming error.
  void enter(size_t slot);
  void exit(size_t slot);

  // Serialises with other sections, raises the writer flag and waits until
  // every slot's operations have left. No thread may hold a slot while it
  // begins a section.
  void begin_exclusive();
  void end_exclusive();

  [[nodiscard]] ReaderSlot& slot(size_t i) { return slots_[i]; }
  [[nodiscard]] const ReaderSlot& slot(size_t i) const { return slots_[i]; }

  // enter/exit for a scope.
  class Entered {
   public:
    Entered(const ReaderGuard& guard, size_t slot) : guard_(const_cast<ReaderGuard&>(guard)), slot_(slot) {
      guard_.enter(slot_);
    }
    ~Entered() { guard_.exit(slot_); }
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;

   private:
    ReaderGuard& guard_;
    size_t slot_;
  };

  // begin_exclusive/end_exclusive for a scope.
  class Exclusive {
   public:
    explicit Exclusive(ReaderGuard& guard) : guard_(guard) { guard_.begin_exclusive(); }
    ~Exclusive() { guard_.end_exclusive(); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    ReaderGuard& guard_;
  };

 private:
  void wait_for_writer();

  std::array<ReaderSlot, kReaderSlots + 1> slots_;
  // 0: no section; 1: a section runs; 2: a section runs and readers sleep on
  // the word.
  alignas(64) std::atomic<uint32_t> writer_active_{0};
  FutexMutex section_mutex_;
};

}  // namespace core::sync
