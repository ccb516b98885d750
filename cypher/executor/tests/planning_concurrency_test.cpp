// Planning reads the live store through the unregistered view (names,
// index and constraint definitions, statistics, counts) while writers
// change it. Run under ThreadSanitizer (tsan_tests): a read that is not
// separated from a commit shows as a data race.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/graph/store.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/prepared_query.h"

namespace cypher::executor::tests::planning_concurrency_test {
namespace {

TEST(PlanningConcurrency, PlansWhileWritersChangeNamesIndexesAndData) {
  core::tx::TxManager manager{core::graph::GraphStore{}};
  constexpr int kRounds = 60;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      core::tx::WriteTx tx = manager.begin_write();
      // New labels and keys grow the interner while plans read it.
      const std::string label = "L" + std::to_string(i % 7);
      const std::string key = "k" + std::to_string(i);
      const std::string_view labels[] = {label};
      core::PropertyMap props;
      props.set(key, core::PropertyValue(int64_t{i}));
      EXPECT_TRUE(tx.create_node(labels, std::move(props)));
      if (i % 5 == 0) {
        EXPECT_TRUE(tx.create_index("i" + std::to_string(i), label, key));
      }
      if (i % 5 == 3) {
        EXPECT_TRUE(tx.drop_index("i" + std::to_string(i - 3)));
      }
      (void)tx.commit();
    }
    writing = false;
  });
  int planned = 0;
  while (writing || planned < kRounds) {
    auto view = manager.unregistered_view();
    const std::string query = "MATCH (a:L" + std::to_string(planned % 7) + ")-[:R]->(b) WHERE a.k" +
                              std::to_string(planned) + " = 1 RETURN a, count(b)";
    auto prepared = prepare_query(view, query, {});
    ASSERT_TRUE(prepared) << prepared.error().message();
    ++planned;
  }
  writer.join();
  EXPECT_GE(planned, kRounds);
}

}  // namespace
}  // namespace cypher::executor::tests::planning_concurrency_test
