#pragma once

// LogicalPlan: the tree the planner builds from a checked statement, the
// optimizer rewrites and the execution driver turns into operators. Each
// node is one of 41 kinds whose numbers (the index of the alternative, 0 to
// 40) are fixed: classification, the optimizer and the driver select kinds
// by number, so never reorder or insert kinds.
//
// Ownership: every node owns its children exclusively, each in its own heap
// box (PlanBox), and owns deep copies of every name, expression, item and
// pattern it holds; no node refers to its parent, to the statement tree or
// to the query text. Copies are deep and share nothing with their source.
//
// Plans are chains as long as the statement has clauses and pattern hops,
// which nothing bounds, so copying, comparing and releasing a plan work
// with explicit work lists rather than recursion.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "cypher/ast/ast.h"

namespace cypher {
class NameSet;
}  // namespace cypher

namespace cypher::planner {

struct LogicalPlan;

// A child plan in its own allocation. Copying copies the whole subtree;
// comparing compares the subtrees by structure. A moved-from box holds
// nothing: it may only be destroyed or assigned to.
class PlanBox {
 public:
  explicit PlanBox(LogicalPlan plan);
  PlanBox(const PlanBox& other);
  PlanBox(PlanBox&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  PlanBox& operator=(const PlanBox& other);
  PlanBox& operator=(PlanBox&& other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~PlanBox();

  LogicalPlan& operator*() { return *ptr_; }
  const LogicalPlan& operator*() const { return *ptr_; }
  LogicalPlan* operator->() { return ptr_; }
  const LogicalPlan* operator->() const { return ptr_; }

  friend bool operator==(const PlanBox& a, const PlanBox& b);

 private:
  LogicalPlan* ptr_;
};

// A procedure output bound to a variable.
struct YieldColumn {
  std::string name;   // the procedure's output field
  std::string alias;  // the variable it is bound to
  bool operator==(const YieldColumn&) const = default;
};

// X(kind, number, display name) in kind-number order. The numbers are fixed:
// classification, the optimizer and the driver select kinds by them.
#define SKELVORN_PLAN_KINDS(X)                        \
  X(AllNodesScan, 0, "AllNodesScan")                  \
  X(ScanFilterProject, 1, "ScanFilterProject")        \
  X(ExpandAll, 2, "Expand(All)")                      \
  X(ExpandInto, 3, "Expand(Into)")                    \
  X(ExpandBoth, 4, "Expand(Both)")                    \
  X(DistinctExpand, 5, "DistinctExpand")              \
  X(Filter, 6, "Filter")                              \
  X(Projection, 7, "Projection")                      \
  X(Sort, 8, "Sort")                                  \
  X(Limit, 9, "Limit")                                \
  X(Skip, 10, "Skip")                                 \
  X(EagerAggregation, 11, "EagerAggregation")         \
  X(Union, 12, "Union")                               \
  X(Unwind, 13, "Unwind")                             \
  X(LoadCsv, 14, "LoadCsv")                           \
  X(CreateNode, 15, "CreateNode")                     \
  X(CreateRelationship, 16, "CreateRelationship")     \
  X(SetProperty, 17, "SetProperty")                   \
  X(Remove, 18, "Remove")                             \
  X(Delete, 19, "Delete")                             \
  X(Merge, 20, "Merge")                               \
  X(OptionalExpand, 21, "OptionalExpand")             \
  X(CartesianProduct, 22, "CartesianProduct")         \
  X(HashJoin, 23, "HashJoin")                         \
  X(BindPath, 24, "BindPath")                         \
  X(BindPathEndpoints, 25, "BindPathEndpoints")       \
  X(ProcedureCall, 26, "ProcedureCall")               \
  X(EmptyRow, 27, "EmptyRow")                         \
  X(NodeIndexScan, 28, "NodeIndexScan")               \
  X(NodeIndexRangeScan, 29, "NodeIndexRangeScan")     \
  X(CreateIndex, 30, "CreateIndex")                   \
  X(DropIndex, 31, "DropIndex")                       \
  X(AnalyzeGraph, 32, "AnalyzeGraph")                 \
  X(CreateConstraint, 33, "CreateConstraint")         \
  X(DropConstraint, 34, "DropConstraint")             \
  X(CreateEdgeIndex, 35, "CreateEdgeIndex")           \
  X(DropEdgeIndex, 36, "DropEdgeIndex")               \
  X(ShowIndexes, 37, "ShowIndexes")                   \
  X(ShowConstraints, 38, "ShowConstraints")           \
  X(WeightedShortestPath, 39, "WeightedShortestPath") \
  X(ShortestPath, 40, "ShortestPath")

enum class PlanKind : uint8_t {
#define SKELVORN_PLAN_KIND(kind, number, name) kind = number,
  SKELVORN_PLAN_KINDS(SKELVORN_PLAN_KIND)
#undef SKELVORN_PLAN_KIND
};

inline constexpr int kPlanKindCount = 41;

// "Expand(All)", "EmptyRow", ...: the operator names of plan descriptions.
[[nodiscard]] std::string_view plan_kind_name(PlanKind kind);

// The three expansions differ only in direction, and a variable-length step
// is an expansion with a range: absent means exactly one hop; present, an
// absent minimum means 1 and an absent maximum 30 to the operator.
template <PlanKind K>
struct ExpandOf {
  std::string from;
  std::string rel;
  std::string to;
  std::vector<std::string> types;       // empty for any type
  std::vector<std::string> bound_rels;  // relationships bound earlier in the pattern
  std::optional<ast::HopRange> range;
  PlanBox input;
  bool operator==(const ExpandOf&) const = default;
};

struct LogicalPlan {
  // 0: every node, or every node carrying `label`, bound to `variable`.
  struct AllNodesScan {
    std::string variable;
    std::optional<std::string> label;
    bool operator==(const AllNodesScan&) const = default;
  };
  // 1: a fused scan, filter, projection, de-duplication and cut.
  struct ScanFilterProject {
    std::string variable;
    std::optional<std::string> label;
    std::optional<ast::Expr> filter;
    std::vector<ast::ProjectionItem> items;
    bool distinct = false;
    std::optional<uint64_t> limit;
    bool operator==(const ScanFilterProject&) const = default;
  };
  // 2, 3, 4: relationships leaving, entering, or touching the `from` node.
  using ExpandAll = ExpandOf<PlanKind::ExpandAll>;
  using ExpandInto = ExpandOf<PlanKind::ExpandInto>;
  using ExpandBoth = ExpandOf<PlanKind::ExpandBoth>;
  // 5: the nodes reached by a variable-length expansion, not the paths.
  struct DistinctExpand {
    std::string from;
    std::string to;
    std::vector<std::string> types;
    ast::Direction direction = ast::Direction::Outgoing;
    uint64_t min_hops = 1;
    uint64_t max_hops = 1;
    std::optional<std::string> target_label;
    std::optional<ast::Expr> target_filter;
    bool global_dedup = false;  // never emit a node id twice over all input rows
    PlanBox input;
    bool operator==(const DistinctExpand&) const = default;
  };
  // 6
  struct Filter {
    ast::Expr predicate;
    PlanBox input;
    bool operator==(const Filter&) const = default;
  };
  // 7: `filter` carries the WHERE of a WITH, applied after the projection.
  struct Projection {
    std::vector<ast::ProjectionItem> items;
    bool distinct = false;
    std::optional<ast::Expr> filter;
    PlanBox input;
    bool operator==(const Projection&) const = default;
  };
  // 8
  struct Sort {
    std::vector<ast::SortItem> items;
    PlanBox input;
    bool operator==(const Sort&) const = default;
  };
  // 9
  struct Limit {
    ast::Expr count;
    PlanBox input;
    bool operator==(const Limit&) const = default;
  };
  // 10
  struct Skip {
    ast::Expr count;
    PlanBox input;
    bool operator==(const Skip&) const = default;
  };
  // 11
  struct EagerAggregation {
    std::vector<ast::ProjectionItem> keys;
    std::vector<ast::ProjectionItem> aggregations;
    PlanBox input;
    bool operator==(const EagerAggregation&) const = default;
  };
  // 12: `left` is the earlier query of the text.
  struct Union {
    PlanBox left;
    PlanBox right;
    bool all = false;
    bool operator==(const Union&) const = default;
  };
  // 13
  struct Unwind {
    ast::Expr expr;
    std::string alias;
    PlanBox input;
    bool operator==(const Unwind&) const = default;
  };
  // 14
  struct LoadCsv {
    ast::Expr url;
    std::string row_alias;
    bool with_headers = false;
    std::optional<char32_t> field_terminator;
    PlanBox input;
    bool operator==(const LoadCsv&) const = default;
  };
  // 15
  struct CreateNode {
    std::optional<std::string> variable;
    std::vector<std::string> labels;
    std::optional<ast::Expr> properties;
    PlanBox input;
    bool operator==(const CreateNode&) const = default;
  };
  // 16
  struct CreateRelationship {
    std::string from;
    std::string to;
    std::string rel_type;
    std::optional<std::string> variable;
    std::optional<ast::Expr> properties;
    PlanBox input;
    bool operator==(const CreateRelationship&) const = default;
  };
  // 17
  struct SetProperty {
    std::vector<ast::SetItem> items;
    PlanBox input;
    bool operator==(const SetProperty&) const = default;
  };
  // 18
  struct Remove {
    std::vector<ast::RemoveItem> items;
    PlanBox input;
    bool operator==(const Remove&) const = default;
  };
  // 19
  struct Delete {
    std::vector<ast::Expr> exprs;
    bool detach = false;
    PlanBox input;
    bool operator==(const Delete&) const = default;
  };
  // 20
  struct Merge {
    ast::Pattern pattern;
    std::optional<std::vector<ast::SetItem>> on_create;
    std::optional<std::vector<ast::SetItem>> on_match;
    PlanBox input;
    // The pattern's node names that earlier clauses bound: each row must
    // hold a node there (a null is refused), the others are matched.
    std::vector<std::string> bound_nodes = {};
    bool operator==(const Merge&) const = default;
  };
  // 21: runs `optional` once per input row; `optional_variables` are the
  // names the optional pattern declares.
  struct OptionalExpand {
    PlanBox input;
    PlanBox optional;
    std::vector<std::string> optional_variables;
    bool operator==(const OptionalExpand&) const = default;
  };
  // 22
  struct CartesianProduct {
    PlanBox left;
    PlanBox right;
    bool operator==(const CartesianProduct&) const = default;
  };
  // 23: pairwise equal keys join.
  struct HashJoin {
    PlanBox left;
    PlanBox right;
    std::vector<ast::Expr> left_keys;
    std::vector<ast::Expr> right_keys;
    bool operator==(const HashJoin&) const = default;
  };
  // 24
  struct BindPath {
    std::string variable;
    std::vector<std::string> nodes;
    std::vector<std::string> rels;
    PlanBox input;
    bool operator==(const BindPath&) const = default;
  };
  // 25: binds `from` and `to` to the end nodes of what `rel` is bound to.
  struct BindPathEndpoints {
    std::string rel;
    std::string from;
    std::string to;
    ast::Direction direction = ast::Direction::Outgoing;
    PlanBox input;
    bool operator==(const BindPathEndpoints&) const = default;
  };
  // 26: `args` is absent when the call had no argument list; `yield_items`
  // is empty unless the call had an explicit YIELD list.
  struct ProcedureCall {
    std::string procedure;
    std::optional<std::vector<ast::Expr>> args;
    std::vector<YieldColumn> yield_items;
    PlanBox input;
    bool operator==(const ProcedureCall&) const = default;
  };
  // 27: exactly one row with no bindings.
  struct EmptyRow {
    bool operator==(const EmptyRow&) const = default;
  };
  // 28
  struct NodeIndexScan {
    std::string variable;
    std::string label;
    std::string property;
    ast::Expr value;
    bool operator==(const NodeIndexScan&) const = default;
  };
  // 29: `op` is Lt, Lte, Gt or Gte.
  struct NodeIndexRangeScan {
    std::string variable;
    std::string label;
    std::string property;
    ast::ComparisonOperator op = ast::ComparisonOperator::Lt;
    ast::Expr value;
    bool operator==(const NodeIndexRangeScan&) const = default;
  };
  // 30 to 38: the schema commands, with the fields of their statements.
  using CreateIndex = ast::Statement::CreateIndex;
  using DropIndex = ast::Statement::DropIndex;
  using AnalyzeGraph = ast::Statement::AnalyzeGraph;  // no labels: all labels
  using CreateConstraint = ast::Statement::CreateConstraint;
  using DropConstraint = ast::Statement::DropConstraint;
  using CreateEdgeIndex = ast::Statement::CreateEdgeIndex;
  using DropEdgeIndex = ast::Statement::DropEdgeIndex;
  using ShowIndexes = ast::Statement::ShowIndexes;
  using ShowConstraints = ast::Statement::ShowConstraints;
  // 39: the cheapest path between the bound `from` and `to`, costs read
  // from the relationship property `weight` (empty when none was written).
  struct WeightedShortestPath {
    std::string from;
    std::string to;
    std::vector<std::string> types;
    ast::Direction direction = ast::Direction::Outgoing;
    std::string weight;
    std::optional<std::string> path_variable;
    std::optional<std::string> rel_variable;
    std::optional<std::string> cost_variable;
    PlanBox input;
    bool operator==(const WeightedShortestPath&) const = default;
  };
  // 40: shortest path(s) of `min_hops` to `max_hops` relationships, all of
  // them when `all`.
  struct ShortestPath {
    std::string from;
    std::string to;
    std::vector<std::string> types;
    ast::Direction direction = ast::Direction::Outgoing;
    uint64_t min_hops = 1;
    uint64_t max_hops = 1;
    std::optional<std::string> path_variable;
    std::optional<std::string> rel_variable;
    bool all = false;
    PlanBox input;
    bool operator==(const ShortestPath&) const = default;
  };

  using Node = std::variant<AllNodesScan, ScanFilterProject, ExpandAll, ExpandInto, ExpandBoth,
                            DistinctExpand, Filter, Projection, Sort, Limit, Skip, EagerAggregation, Union,
                            Unwind, LoadCsv, CreateNode, CreateRelationship, SetProperty, Remove, Delete,
                            Merge, OptionalExpand, CartesianProduct, HashJoin, BindPath, BindPathEndpoints,
                            ProcedureCall, EmptyRow, NodeIndexScan, NodeIndexRangeScan, CreateIndex,
                            DropIndex, AnalyzeGraph, CreateConstraint, DropConstraint, CreateEdgeIndex,
                            DropEdgeIndex, ShowIndexes, ShowConstraints, WeightedShortestPath, ShortestPath>;

  Node node;

  template <typename Kind>
  requires ast::detail::is_alternative_v<std::remove_cvref_t<Kind>, Node> LogicalPlan(Kind&& kind)
      : node(std::forward<Kind>(kind)) {}

  [[nodiscard]] PlanKind kind() const { return static_cast<PlanKind>(node.index()); }
  // The kind's name; a ShortestPath with `all` set is AllShortestPaths.
  [[nodiscard]] std::string_view display_name() const;

  template <typename Kind>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<Kind>(node);
  }
  template <typename Kind>
  [[nodiscard]] const Kind* get_if() const {
    return std::get_if<Kind>(&node);
  }
  template <typename Kind>
  [[nodiscard]] Kind* get_if() {
    return std::get_if<Kind>(&node);
  }

  // The children in order: none, `input`, `left` then `right`, or `input`
  // then `optional`.
  struct Children {
    PlanBox* items[2] = {nullptr, nullptr};
    size_t count = 0;
    PlanBox** begin() { return items; }
    PlanBox** end() { return items + count; }
  };
  [[nodiscard]] Children children();
  struct ConstChildren {
    const PlanBox* items[2] = {nullptr, nullptr};
    size_t count = 0;
    const PlanBox* const* begin() const { return items; }
    const PlanBox* const* end() const { return items + count; }
  };
  [[nodiscard]] ConstChildren children() const;

  // Adds the names this subtree binds to `names` (a Union only its left
  // side's, an aggregation only its key and aggregate columns).
  void bound_variables(NameSet& names) const;

  // Classification of a finished plan (plan_classification.cpp). Each walks
  // down from this node and reads only; none fails.
  // A schema command (kinds 30 to 38, alone or under a Union).
  [[nodiscard]] bool is_schema_command() const;
  // Whether the plan changes the graph or the schema anywhere.
  [[nodiscard]] bool has_writes() const;
  // Whether the statement produces result rows (a projection, an
  // aggregation, SHOW, or a call of a registered procedure with outputs).
  [[nodiscard]] bool returns_rows() const;
  // The result column names, in order; empty when no rows are returned.
  [[nodiscard]] std::vector<std::string> output_columns() const;

  [[nodiscard]] LogicalPlan clone() const { return *this; }

  bool operator==(const LogicalPlan&) const = default;
};

#define SKELVORN_PLAN_KIND_CHECK(kind, number, name) \
  static_assert(std::is_same_v<std::variant_alternative_t<number, LogicalPlan::Node>, LogicalPlan::kind>);
SKELVORN_PLAN_KINDS(SKELVORN_PLAN_KIND_CHECK)
#undef SKELVORN_PLAN_KIND_CHECK
static_assert(std::variant_size_v<LogicalPlan::Node> == kPlanKindCount);

}  // namespace cypher::planner
