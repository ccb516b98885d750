#pragma once
// The kernel's locks: one byte taken by compare-and-swap. Locks that
// interrupt handlers also take are held with interrupts masked (IrqSpinGuard).

#include <atomic>
#include <cstdint>

#include "kernel/arch/x86_64/cpu.h"

namespace kernel::sync {

enum class Backoff : uint8_t {
  Exponential,  // 1, 2, 4 … 256 pauses between attempts
  OnePause,     // test-and-test-and-set with one pause per probe (the heaps)
};

class SpinLock {
 public:
  constexpr explicit SpinLock(Backoff backoff = Backoff::Exponential) : backoff_(backoff) {}

  void lock() {
    uint32_t pauses = 1;
    for (;;) {
      if (try_lock()) return;
      if (backoff_ == Backoff::OnePause) {
        while (byte_.load(std::memory_order_relaxed) != 0) arch::x86_64::pause();
        continue;
      }
      for (uint32_t i = 0; i < pauses; ++i) arch::x86_64::pause();
      if (pauses < 256) pauses *= 2;
    }
  }
  [[nodiscard]] bool try_lock() {
    uint8_t expected = 0;
    return byte_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() { byte_.store(0, std::memory_order_release); }
  [[nodiscard]] bool is_locked() const { return byte_.load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<uint8_t> byte_{0};
  Backoff backoff_;
};

class SpinGuard {
 public:
  explicit SpinGuard(SpinLock& lock) : lock_(lock) { lock_.lock(); }
  ~SpinGuard() { lock_.unlock(); }
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;

 private:
  SpinLock& lock_;
};

// Masks interrupts, then takes the lock; releases in the opposite order.
class IrqSpinGuard {
 public:
  explicit IrqSpinGuard(SpinLock& lock) : flags_(arch::x86_64::interrupts_save_disable()), lock_(lock) {
    lock_.lock();
  }
  ~IrqSpinGuard() {
    lock_.unlock();
    arch::x86_64::interrupts_restore(flags_);
  }
  IrqSpinGuard(const IrqSpinGuard&) = delete;
  IrqSpinGuard& operator=(const IrqSpinGuard&) = delete;

 private:
  uint64_t flags_;
  SpinLock& lock_;
};

}  // namespace kernel::sync
