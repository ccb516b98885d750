// One counter, incremented by explicit transactions (read at the snapshot,
// write on the first change, retried on a conflict) and by plain write
// transactions at once: no increment may be lost, and an explicit
// transaction's reads never change under it. Meant for ThreadSanitizer as
// much as for the count.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/tx/explicit_tx.h"
#include "core/tx/tests/tx_test_support.h"

namespace core::tx::tests::counter_stress_test {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr int kExplicitWriters = 3;
constexpr int kPlainWriters = 3;
constexpr int kIncrementsPerWriter = 150;
constexpr NodeId kCounter{0};

int64_t count_in(const graph::GraphAccess& g) {
  const std::optional<PropertyValue> v = g.node_property(kCounter, "count").value();
  const int64_t* n = v ? v->get_if<int64_t>() : nullptr;
  return n ? *n : -1;
}

class CounterStress : public TxFixture {
 protected:
  void explicit_writer() {
    int done = 0;
    while (done < kIncrementsPerWriter) {
      auto begun = ExplicitTx::begin(manager, 5s);
      if (!begun) {
        ADD_FAILURE() << begun.error().message();
        return;
      }
      std::unique_ptr<ExplicitTx> tx = std::move(*begun);
      const int64_t seen = count_in(*tx);
      // Let the others commit in between now and then.
      if (done % 3 == 0) std::this_thread::yield();
      if (count_in(*tx) != seen) {
        ADD_FAILURE() << "the snapshot changed under a transaction";
        return;
      }
      auto set = tx->set_node_properties(kCounter, props({{"count", PropertyValue(seen + 1)}}));
      if (!set) {
        if (!set.error().is<StorageError::WriteConflict>()) {
          ADD_FAILURE() << set.error().message();
          return;
        }
        conflicts.fetch_add(1);
        continue;  // dropped: rolled back, then retried
      }
      if (count_in(*tx) != seen + 1) ADD_FAILURE() << "the transaction does not read its own change";
      if (!tx->commit()) {
        ADD_FAILURE() << "a commit after a granted change failed";
        return;
      }
      ++done;
    }
  }

  // Begins as a writer (the lock first, its snapshot after): never refused.
  void writing_first_writer() {
    for (int done = 0; done < kIncrementsPerWriter; ++done) {
      auto begun = ExplicitTx::begin_writing(manager, 5s);
      if (!begun) {
        ADD_FAILURE() << begun.error().message();
        return;
      }
      std::unique_ptr<ExplicitTx> tx = std::move(*begun);
      const int64_t seen = count_in(*tx);
      std::this_thread::yield();
      auto set = tx->set_node_properties(kCounter, props({{"count", PropertyValue(seen + 1)}}));
      if (!set) {
        ADD_FAILURE() << "a transaction that began as the writer was refused: " << set.error().message();
        return;
      }
      if (!tx->commit()) {
        ADD_FAILURE() << "a commit of a transaction that began as the writer failed";
        return;
      }
    }
  }

  void plain_writer() {
    for (int done = 0; done < kIncrementsPerWriter;) {
      auto w = manager->begin_write_within(5s);
      if (!w) continue;
      const int64_t seen = count_in(*w);
      ok(w->set_node_properties(kCounter, props({{"count", PropertyValue(seen + 1)}})));
      w->commit();
      ++done;
    }
  }

  std::atomic<uint64_t> conflicts{0};
};

TEST_F(CounterStress, NoIncrementIsLost) {
  write([](WriteTx& w) { node(w, {"Counter"}, props({{"count", i(0)}})); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kExplicitWriters; ++t) threads.emplace_back([this] { explicit_writer(); });
  for (int t = 0; t < kPlainWriters; ++t) threads.emplace_back([this] { plain_writer(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count_in(read()), int64_t{(kExplicitWriters + kPlainWriters) * kIncrementsPerWriter});
  EXPECT_EQ(manager->active_readers(), 0u);
  EXPECT_THAT(live_problems(), ::testing::IsEmpty());
  // Not a figure to hold the test to, only a sign that the race was run.
  RecordProperty("conflicts", static_cast<int>(conflicts.load()));
}

// Transactions that begin as the writer, beside plain writers and the
// explicit ones that read first: every increment lands, and none of the
// first kind ever conflicts.
TEST_F(CounterStress, TransactionsThatBeginAsTheWriterNeverConflict) {
  write([](WriteTx& w) { node(w, {"Counter"}, props({{"count", i(0)}})); });
  std::vector<std::thread> threads;
  for (int t = 0; t < kExplicitWriters; ++t) threads.emplace_back([this] { writing_first_writer(); });
  threads.emplace_back([this] { explicit_writer(); });
  for (int t = 0; t < kPlainWriters; ++t) threads.emplace_back([this] { plain_writer(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(count_in(read()), int64_t{(kExplicitWriters + 1 + kPlainWriters) * kIncrementsPerWriter});
  EXPECT_EQ(manager->active_readers(), 0u);
  EXPECT_THAT(live_problems(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace core::tx::tests::counter_stress_test
