#pragma once

// Expand: a pattern of one relationship, streamed. For each input row it
// reads the relationships of the node bound to the start variable in its
// direction and of its types, and returns one copy of the row per
// relationship with the relationship variable (an EdgeRef) and the end
// variable (a NodeRef) bound. When the end variable already holds a node,
// only relationships to that node count. A relationship is returned once per
// input row (a loop seen from both sides, a type named twice) and never when
// another relationship variable of the pattern holds it. A null start node
// gives no rows; any other non-node start is a type error.
//
// It holds one input row and that row's relationships at a time, stops
// (without pulling its input) once a limit hint is used up, and checks the
// query deadline when an input row arrives after every 4096th row out. Over
// a node scan under a read-only handle it also holds the relationships of
// the next nodes of the scan, read in one call (a window of at most
// kAheadNodes nodes, cut after the node that passes kAheadEntries entries):
// the input is still pulled one row at a time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/frame/deadline_meter.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/operator.h"
#include "cypher/operators/scan/id_list_scan.h"

namespace cypher::operators::expand {

class Expand final : public operators::Operator {
 public:
  // Names and lists are borrowed from the plan node; the child is owned.
  Expand(operators::OperatorPtr child, std::string_view from, std::string_view rel, std::string_view to,
         std::span<const std::string> types, std::span<const std::string> other_rel_variables,
         core::graph::Direction direction);

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;
  void set_limit_hint(uint64_t n) override { limit_hint_ = n; }

 private:
  struct Slots {
    std::vector<size_t> others;
    size_t from = 0;
    size_t rel = 0;
    size_t to = 0;
  };

  // Pulls input rows until one is taken as current_row_ with its
  // relationships in pending_ (true), or the input ends (false). A row
  // whose start is null is skipped.
  [[nodiscard]] QueryExpected<bool> next_input(core::graph::GraphAccess& graph,
                                               const operators::ExecContext& ctx);
  // Reads the relationships of the input row `row` into pending_.
  [[nodiscard]] QueryExpected<void> fill_pending(const frame::Frame& row, core::NodeId start,
                                                 const core::graph::GraphAccess& graph);
  // Reads the relationships of `start` straight from the adjacency into
  // pending_ when the types allow; false leaves it to the named read.
  [[nodiscard]] bool read_directly(core::NodeId start, const core::graph::GraphAccess& graph);

  // The one type id the direct read admits; none for every type.
  [[nodiscard]] std::optional<uint32_t> admitted_type() const {
    return type_match_ == TypeMatch::Any ? std::nullopt : std::optional<uint32_t>(type_id_);
  }
  // read_directly for an input that is a node scan: the lists of the start
  // node and of the nodes the scan hands out next, read in one call.
  [[nodiscard]] bool read_ahead(core::NodeId start, const core::graph::GraphAccess& graph);

  // How the types are matched while reading the adjacency directly: every
  // type, or the one type id named; by name through the graph when there
  // are several names or the one name was unknown at the first row (so a
  // type the query creates later is still found).
  enum class TypeMatch : uint8_t { Unresolved, Any, One, ByName };

  std::optional<uint64_t> limit_hint_;
  std::vector<operators::NeighborEntry> pending_;
  std::optional<Slots> slots_;
  std::optional<frame::Frame> current_row_;
  operators::OperatorPtr child_;
  std::string_view from_;
  std::string_view rel_;
  std::string_view to_;
  std::span<const std::string> types_;
  std::span<const std::string> other_rel_variables_;
  operators::IdSet seen_;
  operators::IdSet bound_;
  size_t position_ = 0;
  uint64_t emitted_ = 0;
  frame::DeadlineMeter inputs_meter_;  // times the input rows, whatever they yield
  core::graph::Direction direction_;
  // Only a loop (seen from both ends) can repeat, unless a type is named
  // twice: then any relationship can.
  bool repeated_types_ = false;
  TypeMatch type_match_ = TypeMatch::Unresolved;
  uint32_t type_id_ = 0;
  core::NodeId start_;

  // The lists read ahead: for each node, in the scan's order, whether the
  // handle holds it and its entries' range in ahead_entries_.
  struct AheadNode {
    core::NodeId id;
    bool visited = false;
    size_t begin = 0;
    size_t end = 0;
  };
  static constexpr size_t kAheadNodes = 256;
  static constexpr size_t kAheadEntries = 4096;
  const core::graph::GraphAccess* road_graph_ = nullptr;
  scan::IdListScan* scan_ = nullptr;
  std::vector<core::NodeId> ahead_ids_;
  std::vector<AheadNode> ahead_;
  std::vector<operators::NeighborEntry> ahead_entries_;
  size_t ahead_next_ = 0;
  size_t ahead_window_ = 2;
};

}  // namespace cypher::operators::expand
