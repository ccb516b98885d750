#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>

#include "core/platform/thread.h"

namespace core::platform::tests::thread_test {
namespace {

// Recursion whose frames the compiler cannot fold away. Every byte of each
// frame's array is written, so the stack it uses is at least the arrays'
// size whatever else the optimiser does with the frame. Not instrumented:
// AddressSanitizer may move the arrays to a stack of its own.
__attribute__((noinline, no_sanitize("address"))) size_t burn(size_t levels) {
  volatile char frame[1024];
  for (auto& byte : frame) byte = static_cast<char>(levels);
  if (levels == 0) return frame[0];
  return burn(levels - 1) + frame[0];
}

TEST(ThreadTest, RunsOnAThreadOfTheGivenStack) {
  size_t result = 0;
  size_t used = 0;
  ASSERT_EQ(run_on_thread(
                size_t{1} << 20, [&] { result = burn(100); }, &used),
            0);
  EXPECT_GT(result, 0u);
  // A hundred and one arrays of a kibibyte, within the megabyte.
  EXPECT_GE(used, size_t{100} << 10);
  EXPECT_LT(used, size_t{1} << 20);
  size_t idle = 0;
  ASSERT_EQ(run_on_thread(
                size_t{1} << 20, [] {}, &idle),
            0);
  EXPECT_LT(idle, used);
  EXPECT_EQ(run_on_thread(1, [] {}), -EINVAL);
}

TEST(ThreadTest, AJoinableThreadRunsOnItsOwnStackUntilJoined) {
  size_t result = 0;
  auto thread = Thread::start(size_t{4} << 20, [&] { result = burn(2000); });
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->joinable());
  thread->join();
  EXPECT_FALSE(thread->joinable());
  // Two thousand frames of a kibibyte, within the four mebibytes asked for.
  EXPECT_GT(result, 0u);
  const auto refused = Thread::start(1, [] {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), -EINVAL);
}

}  // namespace
}  // namespace core::platform::tests::thread_test
