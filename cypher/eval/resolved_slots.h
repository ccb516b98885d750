#pragma once

// The slots of one expression's variables, looked up once for an
// expression evaluated over many rows of one layout (a projection over a
// LOAD CSV's records, the property map of a CREATE per row). The evaluator
// otherwise hashes and compares each variable's name against the layout at
// every read: for `ps[toInteger(row.src)]` over millions of records that
// was a third of the reading.
//
// A variable is known by the address of its name in the tree, so the
// expression must outlive the ResolvedSlots, and the layout must be the one
// the expression is evaluated against. Slots never move once declared, so
// a name resolved here reads the slot the layout would answer; a name the
// layout did not know yet is left to the layout at each read.
//
// Immutable once built: any thread may read it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"
#include "cypher/query_error.h"

namespace cypher::eval {

class ResolvedSlots {
 public:
  ResolvedSlots() = default;
  // The variables of `expr` (those bound by its comprehensions, quantifiers
  // and reduces too) as `layout` places them; subqueries and pattern
  // comprehensions run on rows of their own and are not entered.
  ResolvedSlots(const ast::Expr& expr, const frame::FrameLayout& layout);

  // The slot of the variable named by `name`, a string of the tree; none
  // when it was not resolved here.
  [[nodiscard]] std::optional<size_t> find(const std::string& name) const {
    for (const auto& [at, slot] : slots_)
      if (at == &name) return slot;
    return std::nullopt;
  }

 private:
  void add(const ast::Expr& expr, const frame::FrameLayout& layout, size_t depth);
  void resolve(const std::string& name, const frame::FrameLayout& layout);

  // Few per expression: a scan of addresses beats a hash of the name. Past
  // this many, the rest are left to the layout, so a long scan never costs
  // more than the lookup it saves.
  static constexpr size_t kMaxResolved = 16;
  std::vector<std::pair<const std::string*, size_t>> slots_;
};

// eval_expr (eval_expr.h) with the variables read through `slots`, which
// were resolved for `expr` and `layout`: the same value or error.
[[nodiscard]] QueryExpected<CypherValue> eval_expr(const ast::Expr& expr, const frame::Frame& row,
                                                   const core::graph::GraphAccess& graph,
                                                   const frame::FrameLayout& layout,
                                                   const ResolvedSlots& slots);

}  // namespace cypher::eval
