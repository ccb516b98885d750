#pragma once

#include <atomic>
#include <cstdint>

namespace core::platform {

// Blocks while *word == expected; returns at once when it differs, and may
// return spuriously: callers re-check their condition in a loop.
void futex_wait(std::atomic<uint32_t>* word, uint32_t expected);

// futex_wait for at most `nanoseconds` (relative, on the monotonic clock);
// also returns when the time is up. Callers re-check their condition and
// the clock.
void futex_wait_for(std::atomic<uint32_t>* word, uint32_t expected, uint64_t nanoseconds);

// Wakes up to `count` threads blocked on `word`; returns how many were woken.
int futex_wake(std::atomic<uint32_t>* word, int count);

}  // namespace core::platform
