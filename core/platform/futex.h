#pragma once

#include <atomic>
#include <cstdint>

namespace core::platform {

// Blocks while *word == expected; returns at once when it differs, and may
// return spuriously: callers re-check their condition in a loop.
void futex_wait(std::atomic<uint32_t>* word, uint32_t expected);

// Wakes up to `count` threads blocked on `word`; returns how many were woken.
int futex_wake(std::atomic<uint32_t>* word, int count);

}  // namespace core::platform
