#include "cypher/operators/var_length_paths.h"

#include "core/util/try.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/operator.h"

namespace cypher::operators {

QueryExpected<std::vector<NeighborEntry>> neighbor_entries(const core::graph::GraphAccess& graph,
                                                           core::NodeId node,
                                                           core::graph::Direction direction,
                                                           std::span<const std::string> types) {
  std::vector<NeighborEntry> entries;
  if (types.empty()) {
    entries = TRY(graph.adjacent_edges(node, direction, std::nullopt));
  } else {
    for (const std::string& type : types) {
      std::vector<NeighborEntry> of_type = TRY(graph.adjacent_edges(node, direction, type));
      entries.insert(entries.end(), of_type.begin(), of_type.end());
    }
  }
  // A loop read from both sides, or a type named twice, lists one
  // relationship twice; a pattern matches it once.
  if (direction == core::graph::Direction::Both || types.size() > 1) {
    IdSet seen;
    std::erase_if(entries, [&](const NeighborEntry& e) { return !seen.insert(e.edge.value).second; });
  }
  return entries;
}

namespace {

// The relationships that may extend the path at one node, tried from the
// back.
struct Level {
  std::vector<NeighborEntry> candidates;
  size_t left;
};

}  // namespace

QueryExpected<std::vector<VarLengthMatch>> var_length_paths(const core::graph::GraphAccess& graph,
                                                            core::NodeId start,
                                                            core::graph::Direction direction,
                                                            std::span<const std::string> types,
                                                            uint64_t lower, uint64_t upper) {
  std::vector<VarLengthMatch> out;
  if (lower > upper) return out;
  // One current path with the set of its relationships, and a level of
  // candidates per node on it: what the walk holds grows with the path's
  // length, not with the number of paths explored.
  std::vector<NeighborEntry> path;
  IdSet used;
  std::vector<Level> stack;
  // The paths found and the candidates read are held until the walk
  // returns: a dense graph has more of them than the budget allows.
  frame::BudgetCharge charge;
  frame::ChargeSteps held(&charge);
  uint64_t steps = 0;

  // Emits the current path when long enough and opens its extensions.
  auto visit = [&](core::NodeId node) -> QueryExpected<void> {
    if (path.size() >= lower) {
      out.push_back(VarLengthMatch{node, path});
      TRY(held.add_bytes(sizeof(VarLengthMatch) + path.size() * sizeof(NeighborEntry)));
    }
    if (path.size() < upper) {
      std::vector<NeighborEntry> next = TRY(neighbor_entries(graph, node, direction, types));
      TRY(held.add_bytes(sizeof(Level) + next.size() * sizeof(NeighborEntry)));
      const size_t n = next.size();
      stack.push_back(Level{std::move(next), n});
    }
    return {};
  };

  TRY(visit(start));
  while (!stack.empty()) {
    if (++steps % kDeadlineInterval == 0) TRY(check_query_deadline());
    Level& level = stack.back();
    if (level.left == 0) {
      // Every level but the start's was opened by the step that led to it.
      stack.pop_back();
      if (!path.empty()) {
        used.erase(path.back().edge.value);
        path.pop_back();
      }
      continue;
    }
    const NeighborEntry step = level.candidates[--level.left];
    if (used.contains(step.edge.value)) continue;
    const size_t depth = stack.size();
    used.insert(step.edge.value);
    path.push_back(step);
    TRY(visit(step.neighbor));
    if (stack.size() == depth) {
      // A path of length `upper` opens no level: step back at once.
      used.erase(step.edge.value);
      path.pop_back();
    }
  }
  return out;
}

}  // namespace cypher::operators
