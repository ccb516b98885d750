/*
 * Runs procedure-call plans through build_operator against procedures that exist only while a test
 * runs. A Registered object puts three of them into the shared registry, so it has to stay alive
 * until the rows are drained. call() builds a plan from argument texts, drain or drain_rows pulls
 * its rows, and values() turns one slot of them into text to compare. One test covers which table
 * rows the arguments select; the other covers procedures without outputs, an empty result table,
 * failing arguments and unknown names.
 */
#include "cypher/operators/call/procedure_call.h"

#include <gtest/gtest.h>

#include "cypher/frame/query_context.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/tests/operator_fixture.h"
#include "cypher/procedure/procedure_registry.h"

namespace cypher::operators::call::tests::procedure_call_test {
namespace {

using namespace operators::testing;
using core::graph::GraphStore;
using planner::LogicalPlan;
using planner::PlanBox;

// db.lookup(k FLOAT) -> (v): rows {k: 1.0, v: 'one'}, {k: 2, v: 'two'},
// {v: 'none'} (no k).
struct Registered {
  Registered() {
    procedure::ProcedureSignature s;
    s.name = "db.lookup";
    s.args = {{"k", procedure::ArgType::Float}};
    s.outputs = {{"v", 0}};
    ValueMap one, two, none;
    one.emplace("k", CypherValue(1.0));
    one.emplace("v", CypherValue("one"));
    two.emplace("k", CypherValue(int64_t{2}));
    two.emplace("v", CypherValue("two"));
    none.emplace("v", CypherValue("none"));
    s.rows = {one, two, none};
    procedure::registry().add(s);
    // Neither this procedure nor db.empty has any rows. db.silent declares no outputs and is
    // expected to pass its input rows on, while db.empty declares one and is expected to drop
    // them.
    procedure::ProcedureSignature silent{"db.silent", {{"x", procedure::ArgType::Integer}}, {}, {}};
    procedure::registry().add(silent);
    procedure::ProcedureSignature empty{"db.empty", {}, {{"v", 0}}, {}};
    procedure::registry().add(empty);
  }
  // Takes the names out again, so a later test in the same process does not find them in the
  // registry.
  ~Registered() {
    procedure::registry().remove("db.lookup");
    procedure::registry().remove("db.silent");
    procedure::registry().remove("db.empty");
  }
};

// An absent args stays absent in the plan and is not the same as an empty list: for db.lookup the
// first takes k from the query's parameters and selects one row, the second sets no condition and
// selects all three. The default input is a single empty row, so the call is made for one row.
LogicalPlan call(std::string name, std::optional<std::vector<const char*>> args,
                 std::vector<planner::YieldColumn> yield = {},
                 LogicalPlan input = LogicalPlan(LogicalPlan::EmptyRow{})) {
  std::optional<std::vector<ast::Expr>> exprs;
  if (args) {
    exprs.emplace();
    for (const char* a : *args) exprs->push_back(parse_expr(a));
  }
  return LogicalPlan::ProcedureCall{std::move(name), std::move(exprs), std::move(yield),
                                    PlanBox(std::move(input))};
}

// UNWIND [1, 2, 3] AS v
LogicalPlan three_rows() {
  return LogicalPlan(LogicalPlan::Unwind{parse_expr("[1, 2, 3]"), "v", PlanBox(LogicalPlan::EmptyRow{})});
}

// The debug text carries the type as well as the value, so Integer(1) and String("1") would not
// compare equal.
std::vector<std::string> values(const std::vector<frame::Frame>& rows, size_t slot) {
  std::vector<std::string> out;
  for (const frame::Frame& row : rows) out.push_back(row[slot].to_value().fmt_debug());
  return out;
}

TEST(ProcedureCall, SelectsResultRowsByTheirArguments) {
  Registered r;
  GraphStore g;
  // v is slot 0 and w is slot 1; the slot numbers given to values() and the row indexes below
  // depend on this order.
  const ExecContext ctx = layout_of({"v", "w"});
  struct Case {
    std::optional<std::vector<const char*>> args;
    std::vector<std::string> want;
  };
  ValueMap params;
  params.emplace("k", CypherValue(int64_t{2}));
  // The scope has to last through the drains below, since the case without an argument list reads
  // $k from it. With k = 2 that case selects 'two'.
  frame::QueryContextScope scope(std::make_shared<frame::QueryContext>(std::move(params)));
  const Case cases[] = {
      {std::vector<const char*>{"1"}, {"String(\"one\")"}},      // an integer selects the equal float
      {std::vector<const char*>{"2.0"}, {"String(\"two\")"}},    // and a float the equal integer
      {std::vector<const char*>{"null"}, {"String(\"none\")"}},  // null selects rows without the column
      {std::vector<const char*>{"3"}, {}},
      {std::vector<const char*>{}, {"String(\"one\")", "String(\"two\")", "String(\"none\")"}},
      {std::vector<const char*>{"1", "'extra'"}, {"String(\"one\")"}},
      {std::nullopt, {"String(\"two\")"}},  // from the parameter $k
  };
  // No YIELD list is given here, so the output v lands in the slot of its own name, slot 0.
  for (const Case& c : cases)
    EXPECT_EQ(values(drain(*operators::build_operator(call("db.lookup", c.args)), g, ctx), 0), c.want);
  // YIELD v AS w binds w; a field no row has binds null.
  const auto rows = drain(
      *operators::build_operator(call("db.lookup", std::vector<const char*>{"1"}, {{"v", "w"}})), g, ctx);
  EXPECT_EQ(values(rows, 1), (std::vector<std::string>{"String(\"one\")"}));
  EXPECT_TRUE(rows[0][0].is_null());
}

TEST(ProcedureCall, NoOutputsPassRowsUnknownNamesFail) {
  Registered r;
  GraphStore g;
  const ExecContext ctx = layout_of({"v"});
  // The default input is one empty row, and a procedure without outputs gives that one row back.
  EXPECT_EQ(
      drain(*operators::build_operator(call("db.silent", std::vector<const char*>{"1"})), g, ctx).size(), 1u);
  // Every input row once, unchanged; an empty result table keeps none.
  const LogicalPlan silent_plan = call("db.silent", std::vector<const char*>{"v"}, {}, three_rows());
  EXPECT_EQ(values(drain(*operators::build_operator(silent_plan), g, ctx), 0),
            (std::vector<std::string>{"Integer(1)", "Integer(2)", "Integer(3)"}));
  const LogicalPlan empty_plan = call("db.empty", std::vector<const char*>{}, {}, three_rows());
  EXPECT_TRUE(drain(*operators::build_operator(empty_plan), g, ctx).empty());
  // An unknown name is its own error, whatever its arguments would do.
  const LogicalPlan unknown_failing = call("db.nothing", std::vector<const char*>{"1 / 0"}, {}, three_rows());
  auto refused = operators::drain_rows(*operators::build_operator(unknown_failing), g, ctx);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "semantic error: ProcedureNotFound: procedure db.nothing not found");
  // With a known name the same argument is evaluated, and its failure reaches the caller although
  // db.silent has no rows to match it against.
  const LogicalPlan failing_plan = call("db.silent", std::vector<const char*>{"1 / 0"});
  auto failing = operators::build_operator(failing_plan);
  EXPECT_FALSE(operators::drain_rows(*failing, g, ctx).has_value());
  // An operator can be built for an unknown name; the error appears when rows are pulled.
  const LogicalPlan unknown_plan = call("db.nothing", std::vector<const char*>{});
  auto unknown = operators::build_operator(unknown_plan);
  auto result = operators::drain_rows(*unknown, g, ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "semantic error: ProcedureNotFound: procedure db.nothing not found");
}

}  // namespace
}  // namespace cypher::operators::call::tests::procedure_call_test
