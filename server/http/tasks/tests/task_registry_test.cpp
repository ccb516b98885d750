/*
 * Checks the registry's ids, its JSON form and its discarding of old tasks, on clocks the test
 * sets by hand. Clocked hands the registry a monotonic clock that reads a plain field and a wall
 * clock that never changes. The tests create tasks, finish some, step the field forward and look
 * at what get() still finds.
 */
#include "server/http/tasks/task_registry.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace server::http::tasks::tests::task_registry_test {
namespace {

constexpr uint64_t kMinute = 60ull * 1'000'000'000ull;

// A registry whose clocks the test moves.
struct Clocked {
  uint64_t now = 1'000 * kMinute;
  // The lambda reads now through this, so adding to now is enough to move the registry's time.
  TaskRegistry tasks{
      TaskRegistry::Clocks{.monotonic_nanos = [this] { return now; },
                           .wall_text = [] { return std::string("2025-03-01T09:30:12+00:00"); }}};
};

TEST(TaskRegistry, IdsAndTheJsonForm) {
  Clocked c;
  const std::string id = c.tasks.create("save");
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 4), "tsk_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << id;
  EXPECT_NE(c.tasks.create("save"), id);
  EXPECT_EQ(task_json(*c.tasks.get(id)),
            R"j({"createdAt":"2025-03-01T09:30:12+00:00","error":null,"finishedAt":null,"id":")j" + id +
                R"j(","operation":"save","result":null,"status":"running"})j");
  c.tasks.complete(id, R"j({"status":"ok"})j");
  EXPECT_EQ(
      task_json(*c.tasks.get(id)),
      R"j({"createdAt":"2025-03-01T09:30:12+00:00","error":null,"finishedAt":"2025-03-01T09:30:12+00:00","id":")j" +
          id + R"j(","operation":"save","result":{"status":"ok"},"status":"completed"})j");
  const std::string failed = c.tasks.create("drop");
  c.tasks.fail(failed, "cannot drop \"x\"");
  // Parsed rather than compared as text, so the quotes in the message must survive escaping and
  // reading back.
  const auto json = boost::json::parse(task_json(*c.tasks.get(failed)));
  EXPECT_EQ(json.at("error"), "cannot drop \"x\"");
  EXPECT_EQ(json.at("status"), "failed");
  EXPECT_TRUE(json.at("result").is_null());
  // Unknown ids change nothing.
  c.tasks.complete("tsk_0000000000000000", "{}");
  EXPECT_FALSE(c.tasks.get("tsk_0000000000000000"));
}

// A finished task goes at the first creation an hour after its own
// creation, not its end; a running one never.
TEST(TaskRegistry, FinishedTasksAreDiscardedAnHourAfterTheyWereCreated) {
  Clocked c;
  const std::string done = c.tasks.create("save");
  const std::string running = c.tasks.create("load");
  c.now += 59 * kMinute;
  c.tasks.complete(done, "{}");
  // The age of `done` is now an hour less one nanosecond, so the next create() must keep it; one
  // more nanosecond makes the hour exact.
  c.now += kMinute - 1;
  static_cast<void>(c.tasks.create("save"));
  EXPECT_TRUE(c.tasks.get(done));
  c.now += 1;
  // Reading does not discard.
  EXPECT_TRUE(c.tasks.get(done));
  // `done` ended only about a minute ago, so its removal here shows that age counts from creation.
  static_cast<void>(c.tasks.create("save"));
  EXPECT_FALSE(c.tasks.get(done));
  c.now += 100 * kMinute;
  static_cast<void>(c.tasks.create("save"));
  EXPECT_TRUE(c.tasks.get(running));
}

}  // namespace
}  // namespace server::http::tasks::tests::task_registry_test
