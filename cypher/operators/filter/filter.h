#pragma once

// Filter: the rows of its input for which a predicate holds, in input order.
// A row is kept when the predicate's value is true or any value other than
// false and null. The predicate is compiled to bytecode once, at the first
// pull; one that does not compile is evaluated by the tree evaluator for
// every row, with the same answers. The first error (of the input or of the
// predicate) ends the pull.

#include <optional>
#include <variant>

#include "cypher/ast/ast.h"
#include "cypher/bytecode/program.h"
#include "cypher/executor/operator.h"

namespace cypher::operators::filter {

class Filter final : public executor::Operator {
 public:
  // `predicate` is borrowed from the plan node; the input is owned.
  Filter(executor::OperatorPtr input, const ast::Expr& predicate)
      : input_(std::move(input)), predicate_(predicate) {}

  [[nodiscard]] executor::PullResult next(core::graph::GraphAccess& graph,
                                          const executor::ExecContext& ctx) override;

 private:
  struct NotCompiled {};
  struct Evaluated {};  // the compiler refused the predicate
  std::variant<NotCompiled, Evaluated, bytecode::Program> program_;
  executor::OperatorPtr input_;
  const ast::Expr& predicate_;
};

// Whether a predicate's value keeps a row: everything but false and null.
[[nodiscard]] bool keeps_row(const CypherValue& value);

// Whether `predicate` holds for `row`: through `program` when there is one,
// else by evaluating the predicate. Errors are returned.
[[nodiscard]] QueryExpected<bool> predicate_holds(const bytecode::Program* program,
                                                  const ast::Expr& predicate, const frame::Frame& row,
                                                  const core::graph::GraphAccess& graph,
                                                  const executor::ExecContext& ctx);

}  // namespace cypher::operators::filter
