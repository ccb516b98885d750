/*
 * Checks the counter tables: that each row of kCounters reads a field of its own, that a non-empty
 * http_name is the bolt_name with dashes turned to underscores, and that kHttpCounters gives its
 * names in a fixed order.
 */
#include "server/statement/counters.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace server::statement::tests::counters_test {
namespace {

TEST(Counters, EachCounterHasOneRowAndOneSpellingPerTransport) {
  // Every field read by exactly one row: each field set to its own value.
  Stats stats;
  uint64_t next = 1;
  // Rows sharing a field would overwrite each other: if the first two did, both would read 2 and
  // the second insert below would fail.
  for (const Counter& c : kCounters) stats.*c.value = next++;
  std::set<uint64_t> seen;
  for (const Counter& c : kCounters) EXPECT_TRUE(seen.insert(stats.*c.value).second) << c.bolt_name;
  EXPECT_EQ(seen.size(), std::size(kCounters));
  for (const Counter& c : kCounters) {
    if (c.http_name.empty()) continue;
    std::string snake(c.bolt_name);
    for (char& ch : snake)
      if (ch == '-') ch = '_';
    EXPECT_EQ(c.http_name, snake);
  }
}

TEST(Counters, HttpListsTheDataCountersByName) {
  std::vector<std::string_view> names;
  for (const Counter& c : kHttpCounters) names.push_back(c.http_name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"labels_added", "labels_removed", "nodes_created",
                                                  "nodes_deleted", "properties_set", "relationships_created",
                                                  "relationships_deleted"}));
}

}  // namespace
}  // namespace server::statement::tests::counters_test
