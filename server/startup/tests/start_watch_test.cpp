/*
 * Checks that a start-up step that lasts is reported repeatedly, and that short steps leave no
 * output. The watch writes through a sink into Lines, whose mutex lets the test poll while lines
 * arrive. Tests expecting output use 10ms intervals; those expecting silence use an hour.
 */
#include "server/startup/start_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace server::startup::tests::start_watch_test {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// The lines a watch printed, read from the test's thread.
class Lines {
 public:
  // The returned function holds `this`, so the Lines object must outlive the watch; the tests
  // declare it first for that reason.
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> now() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits (bounded: a guard, not a measure) until `pred` holds for them.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred) const {
    // now() hands over a copy, so `pred` runs without the lock and cannot hold up the sink.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pred(now())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(StartWatch, AStepThatLastsIsToldAgainAndTheNextOneByItsOwnWords) {
  Lines lines;
  StartWatch watch(lines.sink(), 10ms, 10ms);
  watch.step("loading the databases from d");
  ASSERT_TRUE(lines.wait_for([](const auto& l) { return l.size() >= 2; }));
  for (const std::string& line : lines.now())
    EXPECT_THAT(line, StartsWith("still loading the databases from d after "));
  watch.step("binding the Bolt address h:1");
  ASSERT_TRUE(lines.wait_for(
      [](const auto& l) { return l.back().starts_with("still binding the Bolt address h:1"); }));
  watch.done();
  // Counted after done(), then compared 50ms later, five times the interval: a watch still running
  // would have added lines.
  const size_t told = lines.now().size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lines.now().size(), told);
}

TEST(StartWatch, StepsShorterThanTheMomentAreNeverTold) {
  Lines lines;
  {
    StartWatch watch(lines.sink(), 1h, 1h);
    watch.step("reading the configuration");
    watch.step("loading the databases from d");
    watch.done();
  }
  // And a watch that ends mid-step (a start that failed) stops at once.
  {
    // Without done(), leaving the scope must end the watch; a destructor that sat out the hour
    // would hang the test.
    StartWatch watch(lines.sink(), 1h, 1h);
    watch.step("binding the Bolt address h:1");
  }
  EXPECT_TRUE(lines.now().empty());
}

}  // namespace
}  // namespace server::startup::tests::start_watch_test
