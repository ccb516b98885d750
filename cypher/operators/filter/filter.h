#pragma once

// Filter: the rows of its input for which a predicate holds, in input order.
// A row is kept when the predicate's value is true or any value other than
// false and null. The predicate is compiled to bytecode once, at the first
// pull; one that does not compile is evaluated by the tree evaluator for
// every row, with the same answers. The first error (of the input or of the
// predicate) ends the pull.
//
// A compiled predicate right over a node scan, on a handle that cannot
// change the graph, takes the scan's ids a block at a time and tests them
// together (bytecode/node_filter.h); only the nodes kept become rows. With
// nothing able to change what a later node reads, reading ahead gives the
// same rows in the same order, and an error of the block is returned once
// the rows kept before it have been passed on.

#include <optional>
#include <variant>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/eval/bytecode/program.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/operators/operator.h"
#include "cypher/operators/scan/id_list_scan.h"

namespace cypher::operators::filter {

class Filter final : public operators::Operator {
 public:
  // `predicate` is borrowed from the plan node; the input is owned.
  Filter(operators::OperatorPtr input, const ast::Expr& predicate)
      : input_(std::move(input)), predicate_(predicate) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  // The next kept node of the scan below, testing its next blocks as needed.
  [[nodiscard]] operators::PullResult next_of_scan(scan::IdListScan& scan,
                                                   const eval::bytecode::Program& program,
                                                   core::graph::GraphAccess& graph,
                                                   const operators::ExecContext& ctx);

  struct NotCompiled {};
  struct Evaluated {};  // the compiler refused the predicate
  std::variant<NotCompiled, Evaluated, eval::bytecode::Program> program_;
  operators::OperatorPtr input_;
  const ast::Expr& predicate_;
  // The scan below when its ids are tested in blocks on road_graph_.
  const core::graph::GraphAccess* road_graph_ = nullptr;
  scan::IdListScan* scan_ = nullptr;
  // The kept nodes of the block being handed out, and the error that ended
  // the block, returned after them.
  std::vector<core::NodeId> kept_;
  size_t kept_position_ = 0;
  std::optional<QueryError> pending_;
  // Times the rows tested: a predicate that drops them all passes nothing
  // up to be timed.
  frame::DeadlineMeter meter_;
};

// Whether a predicate's value keeps a row: everything but false and null.
[[nodiscard]] bool keeps_row(const CypherValue& value);

// Whether `predicate` holds for `row`: through `program` when there is one,
// else by evaluating the predicate. Errors are returned.
[[nodiscard]] QueryExpected<bool> predicate_holds(const eval::bytecode::Program* program,
                                                  const ast::Expr& predicate, const frame::Frame& row,
                                                  const core::graph::GraphAccess& graph,
                                                  const operators::ExecContext& ctx);

}  // namespace cypher::operators::filter
