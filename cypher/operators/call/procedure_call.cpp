/*
 * The first pull does all the work: it drains the input, looks the procedure up by name, pairs
 * each input row with the result rows its arguments select, and stores the output frames in
 * `rows_`. Later pulls only move those frames out, with `position_` as the cursor. `rows_` is set
 * last, so an error on the way leaves it empty and a further pull would start again from the
 * drain.
 */
#include "cypher/operators/call/procedure_call.h"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/eval/query_state.h"
#include "cypher/procedure/procedure_registry.h"
#include "cypher/value_order.h"

namespace cypher::operators::call {

namespace {

using Kind = CypherValue::Kind;

// Other kinds, null included, come back unchanged, so the null test in argument_matches still sees
// them.
CypherValue as_float(const CypherValue& v) {
  return v.kind() == Kind::Integer ? CypherValue(static_cast<double>(v.as_int())) : v;
}

}  // namespace

bool argument_matches(const CypherValue& argument, const CypherValue& stored, bool float_argument) {
  const CypherValue a = float_argument ? as_float(argument) : argument;
  const CypherValue b = float_argument ? as_float(stored) : stored;
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  // With `float_argument`, integer 2 against a stored 2.0 arrives here as 2.0 == 2.0 and matches.
  if (a.kind() == Kind::Float && b.kind() == Kind::Float) return a.as_float() == b.as_float();
  return values_equal(a, b);
}

operators::PullResult ProcedureCall::next(core::graph::GraphAccess& graph,
                                          const operators::ExecContext& ctx) {
  if (!rows_) {
    std::vector<frame::Frame> input = TRY(input_.drain(graph, ctx));
    const std::optional<procedure::ProcedureSignature> signature =
        procedure::lookup_signature(node_.procedure);
    // Tested before any row is looked at, so an unknown name fails even when the input is empty.
    if (!signature)
      return std::unexpected(
          QueryError::semantic(fmt::format("ProcedureNotFound: procedure {} not found", node_.procedure))
              .with_kind(QueryError::Kind::EntityNotFound));
    // (output field, slot) of each value to bind.
    std::vector<std::pair<std::string_view, std::optional<size_t>>> binds;
    if (node_.yield_items.empty())
      for (const procedure::ProcedureOutput& o : signature->outputs)
        binds.emplace_back(o.name, ctx.slot_of(o.name));
    else
      for (const planner::YieldColumn& y : node_.yield_items)
        binds.emplace_back(y.name, ctx.slot_of(y.alias));
    // A built-in procedure reads the graph once, after its input is made.
    std::vector<ValueMap> produced;
    if (signature->produce && !input.empty()) produced = TRY(signature->produce(graph));
    const std::vector<ValueMap>& results = signature->produce ? produced : signature->rows;
    std::vector<frame::Frame> out;
    for (frame::Frame& row : input) {
      std::vector<CypherValue> args;
      if (node_.args) {
        for (const ast::Expr& e : *node_.args) args.push_back(TRY(eval::eval_expr(e, row, graph, ctx)));
      } else {
        for (const procedure::ProcedureArg& a : signature->args)
          args.push_back(eval::get_param(a.name).value_or(CypherValue()));
      }
      // The arguments are already evaluated here, so an error in one still fails a procedure
      // without outputs.
      if (signature->outputs.empty()) {
        out.push_back(std::move(row));
        continue;
      }
      for (const ValueMap& result : results) {
        bool selected = true;
        // Only positions present on both sides are compared: one argument against two declared
        // ones tests the first column alone, and no arguments select every result row.
        for (size_t i = 0; i < std::min(args.size(), signature->args.size()) && selected; ++i) {
          const procedure::ProcedureArg& declared = signature->args[i];
          const auto it = result.find(declared.name);
          selected = argument_matches(args[i], it == result.end() ? CypherValue() : it->second,
                                      declared.type == procedure::ArgType::Float);
        }
        if (!selected) continue;
        frame::Frame copy = row.clone();
        for (const auto& [field, slot] : binds) {
          // An output without a slot in this context is skipped, not an error.
          if (!slot) continue;
          const auto it = result.find(field);
          copy[*slot] = frame::FrameValue::from_value(it == result.end() ? CypherValue() : it->second);
        }
        out.push_back(std::move(copy));
      }
    }
    rows_ = std::move(out);
  }
  if (position_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[position_++]);
}

}  // namespace cypher::operators::call
