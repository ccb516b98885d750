/*
 * Keeps a 64-bit counter that write adds to and read empties, both without locks. After a change
 * each bumps sequence_ and then calls notify_readiness, in that order, so a woken waiter finds the
 * new state.
 */
#include "kernel/fd/event_fd.h"

namespace kernel::fd {

int64_t EventFdObject::read(void* buffer, uint64_t length) {
  if (length < 8) return -kEINVAL;
  uint64_t old = counter_.exchange(0);
  auto* out = static_cast<uint8_t*>(buffer);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(old >> (8 * i));
  if (old != 0) {
    sequence_.fetch_add(1);
    notify_readiness();
  }
  return 8;
}

int64_t EventFdObject::write(const void* buffer, uint64_t length) {
  if (length < 8) return -kEINVAL;
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t{in[i]} << (8 * i);
  uint64_t current = counter_.load();
  do {
    // Tested by subtraction, as the sum itself could wrap; a failed exchange reloads current, so
    // the test runs again on the new value.
    if (value > UINT64_MAX - current) return -kEAGAIN;
  } while (!counter_.compare_exchange_weak(current, current + value));
  sequence_.fetch_add(1);
  notify_readiness();
  return 8;
}

int16_t EventFdObject::poll(int16_t events) {
  int16_t ready = 0;
  if ((events & kPOLLIN) != 0 && counter_.load() != 0) ready |= kPOLLIN;
  if ((events & kPOLLOUT) != 0) ready |= kPOLLOUT;
  return ready;
}

}  // namespace kernel::fd
