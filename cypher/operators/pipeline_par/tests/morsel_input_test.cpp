#include "cypher/operators/pipeline_par/morsel_input.h"

#include <thread>

#include <gtest/gtest.h>

namespace cypher::operators::pipeline_par {
namespace {

using core::NodeId;

TEST(MorselInput, ASliceIsTakenOnceAndStaysOnItsThread) {
  EXPECT_FALSE(take_morsel_input().has_value());
  set_morsel_input({NodeId{3}, NodeId{9}});
  set_morsel_input({NodeId{3}, NodeId{9}, NodeId{12}});  // replaces the first

  std::optional<std::vector<NodeId>> seen_elsewhere{std::vector<NodeId>{}};
  std::thread([&] { seen_elsewhere = take_morsel_input(); }).join();
  EXPECT_FALSE(seen_elsewhere.has_value());

  EXPECT_EQ(take_morsel_input(), (std::vector<NodeId>{NodeId{3}, NodeId{9}, NodeId{12}}));
  EXPECT_FALSE(take_morsel_input().has_value());

  // An empty slice is a slice: the scan yields nothing instead of the graph.
  set_morsel_input({});
  EXPECT_EQ(take_morsel_input(), std::vector<NodeId>{});
}

}  // namespace
}  // namespace cypher::operators::pipeline_par
