#include "cypher/row_interpreter/var_length_path.h"

#include "core/graph/id_hash.h"
#include "core/util/try.h"
#include "cypher/operators/operator.h"

namespace cypher::row_interpreter {

namespace {

using core::graph::AdjacentEdge;
using core::graph::GraphAccess;

// The relationships that may extend the path at `node`, in the order the
// graph reports them for the type names in turn.
QueryExpected<std::vector<AdjacentEdge>> extensions(const GraphAccess& graph, core::NodeId node,
                                                    core::graph::Direction direction,
                                                    std::span<const std::string> types) {
  if (types.empty()) return TRY(graph.adjacent_edges(node, direction, std::nullopt));
  std::vector<AdjacentEdge> out;
  for (const std::string& type : types) {
    std::vector<AdjacentEdge> some = TRY(graph.adjacent_edges(node, direction, type));
    out.insert(out.end(), some.begin(), some.end());
  }
  return out;
}

// The paths taken from one node: its extensions, tried from the back.
struct Level {
  std::vector<AdjacentEdge> candidates;
  size_t left;
};

constexpr uint64_t kDeadlineSteps = 4096;

}  // namespace

QueryExpected<std::vector<VarLengthPath>> expand_var_length(const GraphAccess& graph, core::NodeId start,
                                                            core::graph::Direction direction,
                                                            std::span<const std::string> types, uint64_t min,
                                                            uint64_t max) {
  std::vector<VarLengthPath> out;
  if (min > max) return out;
  std::vector<AdjacentEdge> path;
  core::graph::IdSet<core::EdgeId> used;
  std::vector<Level> stack;
  uint64_t steps = 0;

  // Emits the current path when long enough and opens its extensions.
  auto visit = [&](core::NodeId node) -> QueryExpected<void> {
    if (path.size() >= min) out.push_back(VarLengthPath{node, path});
    if (path.size() < max) {
      std::vector<AdjacentEdge> next = TRY(extensions(graph, node, direction, types));
      const size_t n = next.size();
      stack.push_back(Level{std::move(next), n});
    }
    return {};
  };

  TRY(visit(start));
  while (!stack.empty()) {
    if (++steps % kDeadlineSteps == 0) TRY(operators::check_query_deadline());
    Level& level = stack.back();
    if (level.left == 0) {
      // Every level but the start's was opened by the step that led to it.
      stack.pop_back();
      if (!path.empty()) {
        used.erase(path.back().edge);
        path.pop_back();
      }
      continue;
    }
    const AdjacentEdge step = level.candidates[--level.left];
    if (used.contains(step.edge)) continue;
    const size_t depth = stack.size();
    used.insert(step.edge);
    path.push_back(step);
    TRY(visit(step.neighbor));
    if (stack.size() == depth) {
      // A path of length max opens no level: step back at once.
      used.erase(step.edge);
      path.pop_back();
    }
  }
  return out;
}

}  // namespace cypher::row_interpreter
