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

// One reader's cache line: its operation counters, the thread that owns the
// slot, and the snapshot word that the transaction manager keeps for the
// slot's transaction (0 while free).
//
// The owner's operations take the cheaper road: one exchange to enter and a
// plain store to leave, on a flag no other thread writes. Other threads
// (the workers of a parallel query sharing the transaction, or a thread the
// transaction moved to) count themselves in `active`.
struct alignas(64) ReaderSlot {
  std::atomic<uint32_t> active{0};
  std::atomic<uint32_t> owner_inside{0};
  std::atomic<uint64_t> owner{0};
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
  inline void enter(size_t slot);
  inline void exit(size_t slot);

  // Serialises with other sections, raises the writer flag and waits until
  // every slot's operations have left. No thread may hold a slot while it
  // begins a section.
  void begin_exclusive();
  void end_exclusive();

  // Makes the calling thread the slot's owner (0: none), before the
  // operations it is to speed up; the slot must have none in progress.
  void set_owner(size_t slot, bool calling_thread);

  // A number for the calling thread, never 0, and distinct from that of
  // every other thread alive.
  [[nodiscard]] static uint64_t thread_id() {
    thread_local char tag;
    return reinterpret_cast<uintptr_t>(&tag);
  }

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
  [[noreturn]] static void bad_slot();

  std::array<ReaderSlot, kReaderSlots + 1> slots_;
  // 0: no section; 1: a section runs; 2: a section runs and readers sleep on
  // the word.
  alignas(64) std::atomic<uint32_t> writer_active_{0};
  FutexMutex section_mutex_;
};

// Both sides use sequentially consistent operations on two different words
// (the reader: its flag or counter up, then the writer flag; the writer: the
// writer flag up, then every reader's words), so at least one of them sees
// the other's write: either the writer waits for the reader, or the reader
// backs off. An operation never enters on the strength of another
// operation's count alone: that one may itself be about to back off while a
// section is already running.
inline void ReaderGuard::enter(size_t slot) {
  if (slot > kSharedSlot) [[unlikely]]
    bad_slot();
  ReaderSlot& s = slots_[slot];
  if (s.owner.load(std::memory_order_relaxed) == thread_id()) {
    for (;;) {
      s.owner_inside.exchange(1, std::memory_order_seq_cst);
      if (writer_active_.load(std::memory_order_seq_cst) == 0) [[likely]]
        return;
      s.owner_inside.store(0, std::memory_order_seq_cst);
      wait_for_writer();
    }
  }
  for (;;) {
    s.active.fetch_add(1, std::memory_order_seq_cst);
    if (writer_active_.load(std::memory_order_seq_cst) == 0) [[likely]]
      return;
    s.active.fetch_sub(1, std::memory_order_seq_cst);
    wait_for_writer();
  }
}

inline void ReaderGuard::exit(size_t slot) {
  if (slot > kSharedSlot) [[unlikely]]
    bad_slot();
  ReaderSlot& s = slots_[slot];
  if (s.owner.load(std::memory_order_relaxed) == thread_id())
    s.owner_inside.store(0, std::memory_order_release);
  else
    s.active.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace core::sync
