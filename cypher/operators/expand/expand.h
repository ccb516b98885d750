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
// query deadline when an input row arrives after every 4096th row out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/executor/expand_support.h"
#include "cypher/executor/operator.h"

namespace cypher::operators::expand {

class Expand final : public executor::Operator {
 public:
  // Names and lists are borrowed from the plan node; the child is owned.
  Expand(executor::OperatorPtr child, std::string_view from, std::string_view rel, std::string_view to,
         std::span<const std::string> types, std::span<const std::string> other_rel_variables,
         core::graph::Direction direction);

  [[nodiscard]] executor::PullResult next(core::graph::GraphAccess& graph,
                                          const executor::ExecContext& ctx) override;
  void set_limit_hint(uint64_t n) override { limit_hint_ = n; }

 private:
  struct Slots {
    std::vector<size_t> others;
    size_t from = 0;
    size_t rel = 0;
    size_t to = 0;
  };

  // Reads the relationships of the input row `row` into pending_.
  [[nodiscard]] QueryExpected<void> fill_pending(const frame::Frame& row, core::NodeId start,
                                                 const core::graph::GraphAccess& graph);
  // Reads the relationships of `start` straight from the adjacency into
  // pending_ when the types allow; false leaves it to the named read.
  [[nodiscard]] bool read_directly(core::NodeId start, const core::graph::GraphAccess& graph);

  // How the types are matched while reading the adjacency directly: every
  // type, or the one type id named; by name through the graph when there
  // are several names or the one name was unknown at the first row (so a
  // type the query creates later is still found).
  enum class TypeMatch : uint8_t { Unresolved, Any, One, ByName };

  std::optional<uint64_t> limit_hint_;
  std::vector<executor::NeighborEntry> pending_;
  std::optional<Slots> slots_;
  std::optional<frame::Frame> current_row_;
  executor::OperatorPtr child_;
  std::string_view from_;
  std::string_view rel_;
  std::string_view to_;
  std::span<const std::string> types_;
  std::span<const std::string> other_rel_variables_;
  executor::IdSet seen_;
  executor::IdSet bound_;
  size_t position_ = 0;
  uint64_t emitted_ = 0;
  core::graph::Direction direction_;
  // Only a loop (seen from both ends) can repeat, unless a type is named
  // twice: then any relationship can.
  bool repeated_types_ = false;
  TypeMatch type_match_ = TypeMatch::Unresolved;
  uint32_t type_id_ = 0;
  core::NodeId start_;
};

}  // namespace cypher::operators::expand
