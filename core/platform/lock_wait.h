#pragma once

// Waits for another process's advisory lock (syscalls::lock_file) made
// known while they last: which process holds the lock, as far as the system
// tells, and a notice the program installs. A start or a save held up by
// another process then says so at once instead of after its whole patience.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::platform {

struct LockHolder {
  int64_t pid = 0;
  std::string name;  // the process's command name; empty when unknown
};

// The process holding an advisory lock on the file at `path`, read from the
// system's table of locks (/proc/locks); nullopt when the file is not
// locked, or the system does not tell.
[[nodiscard]] std::optional<LockHolder> lock_holder(std::string_view path);

// "process 1234 (name)", or "another process" when nothing is known.
[[nodiscard]] std::string holder_text(const std::optional<LockHolder>& holder);

// Called once in a wait that has lasted about a second: the lock file, its
// holder, and how long the wait goes on at most (milliseconds). It runs on
// the waiting thread; it must not take the lock itself.
using LockWaitNotice = void (*)(std::string_view path, const std::optional<LockHolder>& holder,
                                uint64_t patience_left_ms);

// Installs the notice for the whole process (nullptr: none). Any thread.
void set_lock_wait_notice(LockWaitNotice notice);

}  // namespace core::platform
