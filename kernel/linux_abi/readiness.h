#pragma once
// Waiting for I/O: one generation counter that objects move whenever their
// readiness may have changed (fd::notify_readiness); a wait for readiness
// sleeps on it as on a futex word. Take the generation before looking at
// the objects, then wait with it: a change in between ends the wait at once.

#include <cstdint>

namespace kernel::linux_abi {

[[nodiscard]] uint32_t readiness_generation();

enum class WaitEnd : uint8_t { Changed, TimedOut, Interrupted };

// Until the generation is no longer seen, the monotonic deadline (ns;
// UINT64_MAX for none) or a signal the caller can take.
WaitEnd wait_readiness(uint32_t seen, uint64_t deadline_ns);

// Boot: objects' notifications reach the waits.
void install_readiness_notifier();

// The monotonic time timeout_ms from now; UINT64_MAX for a negative one.
[[nodiscard]] uint64_t deadline_after_ms(int64_t timeout_ms);

}  // namespace kernel::linux_abi
