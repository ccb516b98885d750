#pragma once

// One relationship hop of the fast aggregation, listed exactly as the
// Expand operator lists it for an input row: the start node's
// relationships of the hop's types in type order (all types without any),
// or only those to the end node when the row already binds it; a loop seen
// from both sides or a type named twice once; none that another
// relationship variable of the pattern holds.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/operators/expand/expand_chain.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/operator.h"

namespace cypher::operators::aggregate {

struct ExpandHop {
  expand::ExpandView view;
  size_t from = 0;  // slots
  size_t rel = 0;
  size_t to = 0;
  std::vector<size_t> others;
  std::optional<std::vector<uint32_t>> type_ids;  // filled by resolve_types
  bool repeated_types = false;
};

// The hop of an Expand node without a hop range whose variables all have
// slots; none for anything else.
[[nodiscard]] std::optional<ExpandHop> expand_hop(const planner::LogicalPlan& node,
                                                  const operators::ExecContext& ctx);

// Appends the labels of `e` when it is a conjunction of label tests of
// `variable` (x:A:B, x:A AND x:B); false otherwise, with `labels` then
// holding part of them.
[[nodiscard]] bool label_tests(const ast::Expr& e, const std::string& variable,
                               std::vector<std::string>& labels);

// Looks the hop's type names up, as the Expand operator does when it runs.
void resolve_types(ExpandHop& hop, const core::graph::GraphAccess& graph);

// The relationships of the hop from `row`, in the Expand operator's order;
// none when the row's start is null (it expands to nothing). A start that
// is not a node is the Expand operator's error. `seen` is scratch space.
[[nodiscard]] QueryExpected<std::optional<std::vector<operators::NeighborEntry>>> hop_entries(
    const ExpandHop& hop, const frame::Frame& row, const core::graph::GraphAccess& graph,
    operators::IdSet& seen);

// The relationships of one hop for a block of rows, read from the adjacency
// in one call instead of one list per row: for every row it answers, the
// entries hop_entries gives, in its order. It answers the rows whose start
// is an existing node, whose end is not bound and whose other relationship
// variables hold nothing; hop_entries answers the rest (null starts,
// errors, bound ends). Hops of several types are never read this way:
// their order is type by type, not the adjacency's.
class HopBlock {
 public:
  // `hop` after resolve_types; it must outlive the block.
  explicit HopBlock(const ExpandHop& hop) : hop_(hop) {}

  [[nodiscard]] static bool serves(const ExpandHop& hop) { return hop.view.types.size() <= 1; }

  // Reads the relationships of `rows`, or with `count_only` only their
  // number; earlier answers are dropped.
  void read(std::span<const frame::Frame> rows, const core::graph::GraphAccess& graph, bool count_only);

  // The relationships of rows[i] of the last read (not count_only); none
  // when hop_entries must answer for that row.
  [[nodiscard]] std::optional<std::span<const operators::NeighborEntry>> entries(size_t i) const;
  // Their number (after any read); none when hop_entries must answer.
  [[nodiscard]] std::optional<size_t> count(size_t i) const;

 private:
  static constexpr size_t kUnanswered = SIZE_MAX;

  const ExpandHop& hop_;
  std::vector<core::NodeId> ids_;
  std::vector<size_t> row_of_;  // the row of each id
  // Per row: the range of its entries in entries_, or (0, count).
  std::vector<std::pair<size_t, size_t>> ranges_;
  bool count_only_ = false;
  std::vector<operators::NeighborEntry> entries_;
};

}  // namespace cypher::operators::aggregate
