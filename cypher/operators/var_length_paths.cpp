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

QueryExpected<std::vector<VarLengthMatch>> var_length_paths(const core::graph::GraphAccess& graph,
                                                            core::NodeId start,
                                                            core::graph::Direction direction,
                                                            std::span<const std::string> types,
                                                            uint64_t lower, uint64_t upper) {
  // Every partial path is a step in this arena pointing back at the path it
  // extends; the stack holds arena indexes.
  struct Step {
    NeighborEntry entry;
    size_t parent;  // kRoot for a path of one relationship
    uint64_t length;
  };
  constexpr size_t kRoot = SIZE_MAX;
  std::vector<Step> arena;
  std::vector<size_t> stack;
  std::vector<VarLengthMatch> out;
  // The search holds its arena, its stack and the paths found until it
  // returns: a dense graph has more of them than the budget allows.
  frame::BudgetCharge charge;
  frame::ChargeSteps held(&charge);

  auto uses = [&](size_t at, uint64_t edge) {
    for (; at != kRoot; at = arena[at].parent)
      if (arena[at].entry.edge.value == edge) return true;
    return false;
  };
  auto extend = [&](core::NodeId node, size_t parent, uint64_t length) -> QueryExpected<void> {
    const std::vector<NeighborEntry> entries = TRY(neighbor_entries(graph, node, direction, types));
    for (const NeighborEntry& entry : entries) {
      if (parent != kRoot && uses(parent, entry.edge.value)) continue;
      arena.push_back(Step{entry, parent, length + 1});
      stack.push_back(arena.size() - 1);
      TRY(held.add_bytes(sizeof(Step) + sizeof(size_t)));
    }
    return {};
  };

  if (lower == 0) out.push_back(VarLengthMatch{start, {}});
  if (upper > 0) TRY(extend(start, kRoot, 0));
  uint64_t steps = 0;
  while (!stack.empty()) {
    if (++steps % kDeadlineInterval == 0) TRY(check_query_deadline());
    const size_t at = stack.back();
    stack.pop_back();
    const Step step = arena[at];
    if (step.length >= lower) {
      VarLengthMatch path{step.entry.neighbor, std::vector<NeighborEntry>(step.length)};
      size_t i = step.length;
      for (size_t s = at; s != kRoot; s = arena[s].parent) path.relationships[--i] = arena[s].entry;
      out.push_back(std::move(path));
      TRY(held.add_bytes(sizeof(VarLengthMatch) + step.length * sizeof(NeighborEntry)));
    }
    if (step.length < upper) TRY(extend(step.entry.neighbor, at, step.length));
  }
  return out;
}

}  // namespace cypher::operators
