/*
 * Checks the map built for one notification: which keys it has, in what order, and what values
 * they carry, across protocol versions and with or without a source position. A table of cases
 * drives one loop, which builds the expected key list from the case's flags and compares it before
 * any value is read by index.
 */
#include "server/bolt/session/notification_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::bolt::session::tests::notification_map_test {
namespace {

using wire::BoltMap;
using wire::BoltValue;

std::vector<std::string> keys(const BoltMap& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

// The keys by version and position; the diagnostic record carries the
// notification's own severity and category.
TEST(NotificationMapTest, KeysByVersionAndPosition) {
  const std::vector<std::string> base = {"code", "title", "description", "severity", "category"};
  struct Case {
    uint8_t major;
    uint8_t minor;
    // An input: whether a position is passed in. The flag below is an expectation, which in these
    // cases follows from the version alone.
    bool position;
    bool diagnostic;
  };
  const std::vector<Case> cases = {
      {4, 4, false, false}, {5, 4, true, false}, {5, 5, false, false},
      {5, 6, false, true},  {5, 8, true, true},  {6, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int{c.major} << "." << int{c.minor} << " position=" << c.position);
    std::optional<NotificationPosition> at;
    if (c.position) at = NotificationPosition{7, 1, 8};
    const BoltMap map = notification_map("Neo.ClientNotification.Statement.CartesianProductWarning", "T", "D",
                                         "WARNING", "PERFORMANCE", at, c.major, c.minor);
    // Optional keys follow the five fixed ones, position first: {5, 8, true, true} expects seven
    // keys, with position at index 5 and diagnostic_record at index 6.
    std::vector<std::string> expected = base;
    if (c.position) expected.push_back("position");
    if (c.diagnostic) expected.push_back("diagnostic_record");
    ASSERT_EQ(keys(map), expected);
    EXPECT_EQ(*map[0].second.as_string(), "Neo.ClientNotification.Statement.CartesianProductWarning");
    EXPECT_EQ(*map[3].second.as_string(), "WARNING");
    if (c.position) {
      const BoltMap* p = map[5].second.as_map();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(keys(*p), (std::vector<std::string>{"offset", "line", "column"}));
      EXPECT_EQ(*(*p)[0].second.as_int(), 7);
      EXPECT_EQ(*(*p)[2].second.as_int(), 8);
    }
    if (c.diagnostic) {
      // Taken from the back because its index is 5 without a position and 6 with one.
      const BoltMap* d = map.back().second.as_map();
      ASSERT_NE(d, nullptr);
      ASSERT_EQ(keys(*d), (std::vector<std::string>{"OPERATION", "OPERATION_CODE", "CURRENT_SCHEMA",
                                                    "_status_parameters", "_severity", "_classification"}));
      EXPECT_EQ(*(*d)[4].second.as_string(), "WARNING");
      EXPECT_EQ(*(*d)[5].second.as_string(), "PERFORMANCE");
    }
  }
}

}  // namespace
}  // namespace server::bolt::session::tests::notification_map_test
