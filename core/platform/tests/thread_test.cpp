#include <gtest/gtest.h>

#include <cerrno>

#include "core/platform/thread.h"

namespace core::platform {
namespace {

// Recursion whose frames the compiler cannot fold away.
__attribute__((noinline)) size_t burn(size_t levels) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(levels);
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
  // A hundred frames of a kibibyte and more, within the megabyte.
  EXPECT_GE(used, size_t{100} << 10);
  EXPECT_LT(used, size_t{1} << 20);
  size_t idle = 0;
  ASSERT_EQ(run_on_thread(
                size_t{1} << 20, [] {}, &idle),
            0);
  EXPECT_LT(idle, used);
  EXPECT_EQ(run_on_thread(1, [] {}), -EINVAL);
}

}  // namespace
}  // namespace core::platform
