#pragma once

// How a plan runs: a pull tree on the calling thread or, for a scan chain
// over a shareable handle and enough source ids, one of the parallel modes
// (pipeline_match.h): a one-shot pipeline (with a sort or a limit to merge
// by) or a morsel cursor (without). The driver runs every query's plan
// here, and so does a general aggregation its input.
//
// Runs on the calling thread, which must be bound to the query's context.

#include <cstddef>
#include <memory>
#include <variant>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/operators/operator.h"
#include "cypher/operators/pipeline_par/morsel_cursor.h"
#include "cypher/planner/logical_plan.h"
#include "cypher/query_error.h"

namespace cypher::operators::pipeline_par {

// How far a plan ran and what it produced.
struct PlanRun {
  // Every row, in production order.
  struct Rows {
    operators::FrameList frames;
  };
  // The rows of a parallel run, one list per chunk, in chunk order; the
  // rows of the run are their concatenation.
  struct Chunks {
    std::vector<operators::FrameList> lists;
  };
  // A plain scan pipeline over many ids, whose waves have not run yet.
  struct Cursor {
    std::unique_ptr<MorselCursor> cursor;
  };
  // A pull tree built and not pulled yet (start_plan only): its rows come
  // as its root is pulled.
  struct Tree {
    operators::OperatorPtr root;
  };
  std::variant<Rows, Chunks, Cursor, Tree> outcome;
};

// A scan pipeline runs in parallel from kParallelPipelineIds source ids,
// or from kSmallPipelineIds when it expands two hops or more.
inline constexpr size_t kParallelPipelineIds = 10000;
inline constexpr size_t kSmallPipelineIds = 32;

// The turn of the one pipeline under kParallelPipelineIds ids that may fan
// out: taken when free (by one compare-exchange, never waited for) and given
// back at destruction. A caller that finds it taken runs its plan as a pull
// tree instead.
class SmallPipelineTurn {
 public:
  SmallPipelineTurn();
  ~SmallPipelineTurn();
  SmallPipelineTurn(const SmallPipelineTurn&) = delete;
  SmallPipelineTurn& operator=(const SmallPipelineTurn&) = delete;
  [[nodiscard]] bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

// The deepest plan that runs: operators pull through one another
// recursively, so a deeper tree (a statement of thousands of clauses) is
// refused before anything runs rather than exhausting the stack.
inline constexpr size_t kMaxPlanDepth = 1024;

// Refuses a plan deeper than kMaxPlanDepth, with a semantic error of kind
// Semantic: planning checks it, so the refusal comes before anything runs
// and leaves a transaction as it was.
[[nodiscard]] QueryExpected<void> check_plan_depth(const planner::LogicalPlan& plan);

// Runs as much of `plan` as its execution mode runs at once, with the slots
// of `ctx` (filled by collect_variable_slots): a pull tree on the calling
// thread; for a scan pipeline over a shareable handle and enough source
// ids, a one-shot parallel pipeline (with a sort or a limit to merge by) or
// a morsel cursor (without). Of the pipelines under kParallelPipelineIds,
// one runs in parallel at a time in the process; the others run as pull
// trees rather than wait.
// With `charge`, a pull tree charges the rows it drains to it as they come
// (a caller that holds them all, such as a general aggregation, stops at
// the budget instead of after it).
[[nodiscard]] QueryExpected<PlanRun> run_plan(const planner::LogicalPlan& plan,
                                              core::graph::GraphAccess& graph,
                                              const operators::ExecContext& ctx,
                                              frame::BudgetCharge* charge = nullptr);

// As run_plan without a charge, for a plan whose rows nobody reads: a pull
// tree is pulled to its end and each row dropped as it comes (the outcome
// is then empty Rows), so a write over millions of input rows never holds
// them all.
[[nodiscard]] QueryExpected<PlanRun> run_plan_dropping_rows(const planner::LogicalPlan& plan,
                                                            core::graph::GraphAccess& graph,
                                                            const operators::ExecContext& ctx);

// As run_plan without a charge, but a plan that would run as a pull tree is
// only built (PlanRun::Tree), for a caller that pulls its rows as it needs
// them; its operators borrow `plan`.
[[nodiscard]] QueryExpected<PlanRun> start_plan(const planner::LogicalPlan& plan,
                                                core::graph::GraphAccess& graph,
                                                const operators::ExecContext& ctx);

// Runs every remaining wave of `cursor` (`graph` must give a shareable
// handle) and answers their rows, one list per morsel in order.
[[nodiscard]] QueryExpected<PlanRun::Chunks> drain_cursor(MorselCursor& cursor,
                                                          const core::graph::GraphAccess& graph);

}  // namespace cypher::operators::pipeline_par
