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
// The ends of a new relationship may be looked up through an index between
// the rows and the write (`MATCH (a:P {id: row.src}), (b:P {id: row.dst})`,
// each an Unwind of a node index seek): creating relationships changes no
// node, label or property, so each lookup finds what it finds on the
// materialised road, and it fans the row out as the Unwind does. Once the
// rows outnumber an eighth of the label's nodes, integers are looked up in
// a table of the index made then (where the index holds no other number,
// and charged to the query's budget; without room, the index it is): the
// values of a file come in no order, and each lookup's walk down the
// index's tree missed the caches.
//
// Where the rows only read, the records are read on a thread of their own,
// a few workers make their rows, project them and (where the properties
// cannot see the writes) evaluate the writes' properties, and the calling
// thread creates them in record order a batch at a time: the same writes,
// counters and error as above.

#include <optional>
#include <vector>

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
  // The index lookups of a relationship's ends over the rows, the one
  // nearest the rows first.
  std::vector<const planner::LogicalPlan::Unwind*> seeks;
};

// The streamed form of `plan` when its root is such a write, over LOAD CSV
// or a WITH (not DISTINCT) straight over one, for a relationship with
// index lookups of its ends over them, with nothing in the url, the
// projection, its filter or the looked-up values that could see the
// writes; none otherwise.
// Only for a plan whose rows nobody reads.
[[nodiscard]] std::optional<StreamedLoad> streamed_load(const planner::LogicalPlan& plan);

// Runs it to its end, with the slots of `ctx`; `rows` is the operator of
// load.rows, which the caller builds (the LOAD CSV hands its rows out as
// they are read).
[[nodiscard]] QueryExpected<void> run_streamed_load(const StreamedLoad& load, operators::Operator& rows,
                                                    core::graph::GraphAccess& graph,
                                                    const operators::ExecContext& ctx);

}  // namespace cypher::operators::write
