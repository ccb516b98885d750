#pragma once

// Threads with a stack of a chosen size, for work whose stack need is known
// and tested against that size (queries: cypher/query_stack.h).

#include <cstddef>
#include <expected>
#include <functional>

#include "core/util/function_ref.h"

namespace core::platform {

// Runs fn on a new thread whose stack is `stack_size` bytes (a multiple of
// the page size, at least 64 KiB; the thread's own records take a little of
// it) and returns when fn has returned. Returns 0, or the negative errno of
// the thread's creation, in which case fn never ran. fn must not throw.
//
// With `stack_used`, the stack is first filled with a pattern below the
// frame that calls fn, and *stack_used receives how many bytes below that
// frame fn used at most (the 4 KiB next to the frame are left unpainted and
// always counted): a measure for tests and tools, not for production threads.
[[nodiscard]] int run_on_thread(size_t stack_size, util::FunctionRef<void()> fn,
                                size_t* stack_used = nullptr);

// A joinable thread whose stack is `stack_size` bytes (rules as above), for
// long-lived workers that run queries. Joined when destroyed.
class Thread {
 public:
  // Starts fn on the new thread, or returns the negative errno of its
  // creation (fn then never runs). fn must not throw.
  [[nodiscard]] static std::expected<Thread, int> start(size_t stack_size, std::function<void()> fn);

  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  ~Thread();

  [[nodiscard]] bool joinable() const { return started_; }
  // Waits for fn to return; nothing when the thread was joined already.
  void join();

 private:
  unsigned long handle_ = 0;  // pthread_t
  bool started_ = false;
};

}  // namespace core::platform
