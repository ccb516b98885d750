#pragma once

// Operator: one node of a running plan. Plans run as trees of operators, one
// per plan node, each pulling rows from its children; the execution driver
// builds the tree (build_operator.h) and pulls its root to the end with
// drain_rows.
//
// Ownership. An operator owns its child operators, its buffered rows and its
// own tables, and releases them when destroyed. It never owns the plan node
// it was built from: it refers to the node (or to names and expressions in
// it), so the plan must outlive the operator tree.
//
// Rows (Frames) move and are never shared: a row returned by next() belongs
// to the caller. Rows are as wide as the query's ExecContext.
//
// Threads. A tree is pulled by one thread at a time. The query's context
// (parameters, deadline, update counters) is the one bound to the pulling
// thread (cypher/frame/query_context.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/query_error.h"

namespace cypher::operators {

// The slots of a query's rows: every variable and result column of the plan
// has one (collect_variable_slots). Built once per run, read-only while the
// plan runs.
using ExecContext = frame::FrameLayout;

// Rows in the order produced.
using FrameList = std::vector<frame::Frame>;

// The outcome of one pull: a row, the end of the rows (nullopt), or an
// error.
using PullResult = QueryExpected<std::optional<frame::Frame>>;

class Operator {
 public:
  virtual ~Operator() = default;
  Operator(const Operator&) = delete;
  Operator& operator=(const Operator&) = delete;

  // The next row. After the end or an error the caller pulls no more; an
  // operator pulled again after its end answers the end again.
  [[nodiscard]] virtual PullResult next(core::graph::GraphAccess& graph, const ExecContext& ctx) = 0;

  // The caller will take at most `n` rows; an operator may stop producing
  // early. The default ignores the hint.
  virtual void set_limit_hint(uint64_t n);

 protected:
  Operator() = default;
};

using OperatorPtr = std::unique_ptr<Operator>;

// Pulls `op` to its end and returns every row in the order produced. Every
// kDeadlineInterval rows it checks the deadline of the query bound to the
// calling thread: once it has passed, the rows collected so far are released
// and the timeout error returned. A pull error is returned unchanged, the
// rows collected so far released. With a `charge`, the rows are charged to
// it as they come (in steps, frame/row_bytes.h); a charge the budget
// refuses ends the drain with its error.
[[nodiscard]] QueryExpected<FrameList> drain_rows(Operator& op, core::graph::GraphAccess& graph,
                                                  const ExecContext& ctx,
                                                  frame::BudgetCharge* charge = nullptr);

inline constexpr uint64_t kDeadlineInterval = 4096;

// The timeout error once the deadline of the query bound to the calling
// thread has passed; ok without a bound query or without a deadline. Reads
// the clock only when there is a deadline.
[[nodiscard]] QueryExpected<void> check_query_deadline();

}  // namespace cypher::operators
