#pragma once

// A LOAD CSV whose every row becomes one new node, or one new relationship,
// and whose rows nobody reads after the write runs as a stream: each row is
// written and dropped as the LOAD CSV hands it out, where the write
// operator held every row before its first write and after its last (a
// bulk load of millions of records held gigabytes of rows it never gave
// anyone).
//
// It does what the materialising operators do, in the same order: the
// LOAD CSV's input is drained before the first write, the rows are written
// in record order (the same ids), the same counters, and the same error.
// The materialised road reads every record before its first write, so an
// error of the input wins over an error of a write: after a failed write
// the stream reads on, writing nothing, and answers the input's error if
// one comes, else the write's. What changed before an error is the write
// transaction's to undo, as on the other road. No row is held, so none is
// charged to the query's memory budget.
//
// The rows must not be able to see the writes. They are made from the
// input rows, drained before any write, and from the records; the only
// expressions that could see a new node or relationship are those that
// look at which ones exist (patterns, pattern comprehensions, subqueries),
// and a url, a projection or a filter holding one keeps the statement on
// the materialised road. Creating changes nothing already there.
//
// Where the rows only read, the records are read on a thread of their own,
// a few workers make their rows, project them and (where the properties
// cannot see the writes) evaluate the writes' properties, and the calling
// thread creates them in record order a batch at a time: the same writes,
// counters and error as above.

#include <optional>

#include "core/graph/graph_access.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"
#include "cypher/query_error.h"

namespace cypher::operators::write {

// The parts of a plan that runs as a stream; they borrow the plan.
struct StreamedLoad {
  // The node the rows come from: the LOAD CSV, or the WITH over it.
  const planner::LogicalPlan* rows = nullptr;
  // Exactly one of the two.
  const planner::LogicalPlan::CreateNode* create_node = nullptr;
  const planner::LogicalPlan::CreateRelationship* create_relationship = nullptr;
};

// The streamed form of `plan` when its root is such a write, over LOAD CSV
// or a WITH (not DISTINCT) straight over one, with nothing in the url, the
// projection or its filter that could see the writes; none otherwise.
// Only for a plan whose rows nobody reads.
[[nodiscard]] std::optional<StreamedLoad> streamed_load(const planner::LogicalPlan& plan);

// Runs it to its end, with the slots of `ctx`; `rows` is the operator of
// load.rows, which the caller builds (the LOAD CSV hands its rows out as
// they are read).
[[nodiscard]] QueryExpected<void> run_streamed_load(const StreamedLoad& load, operators::Operator& rows,
                                                    core::graph::GraphAccess& graph,
                                                    const operators::ExecContext& ctx);

}  // namespace cypher::operators::write
