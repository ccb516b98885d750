#pragma once

// Which plans run in parallel, and how: a read plan that is one chain of
// row-at-a-time operators over one node scan can run as private copies of
// its operator tree over slices of the scan's node ids (a one-shot
// pipeline, or a morsel cursor consumed in waves), the slices' rows merged
// afterwards. These functions read the chain; plan execution decides from
// them and from the number of source ids.
//
// A parallel run answers exactly the pull tree's rows, in its order: every
// slice runs the whole chain, and the merge sorts, de-duplicates and cuts
// the slices' rows again. That holds only for the chains whose sort,
// DISTINCT and limit the merge can redo (parallel_merge_is_exact); every
// other chain runs as a pull tree.

#include <cstdint>
#include <optional>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::pipeline_par {

// The operator below `node` in a chain: its only child, or null when it has
// none or several.
[[nodiscard]] const planner::LogicalPlan* input_of(const planner::LogicalPlan& node);

struct PipelineMatch {
  // The scan at the bottom: an AllNodesScan or a NodeIndexRangeScan.
  const planner::LogicalPlan* source = nullptr;
  bool sort = false;      // a Sort in the chain
  bool distinct = false;  // a DISTINCT projection in the chain
};

// The chain's source and flags, or none when the plan is no such chain (or
// expands two hops or more without de-duplicating).
[[nodiscard]] std::optional<PipelineMatch> match_pipeline(const planner::LogicalPlan& plan);

// How many expansion levels the chain has below its top: each single-hop
// expand adds one level below it; a variable-length distinct expansion
// counts its maximum hops against the part above it.
[[nodiscard]] uint64_t pipeline_depth(const planner::LogicalPlan& plan);

// The limit the merge cuts the rows to: a Limit reached from the top
// through projections that neither filter nor de-duplicate, whose count is
// an integer literal or a parameter holding a non-negative integer.
[[nodiscard]] std::optional<uint64_t> find_pipeline_limit(const planner::LogicalPlan& plan);

// The Limit node find_pipeline_limit reads, if any.
[[nodiscard]] const planner::LogicalPlan* find_pipeline_limit_node(const planner::LogicalPlan& plan);

// The items the merge sorts gathered rows by: those of the chain's Sort,
// reached from the top through Limit, Skip and at most one projection that
// does not filter. Above such a projection the rows hold its columns, so an
// item is read from the column projecting the same expression (the planner
// writes ORDER BY of a projected name as the projected expression). None
// without such a Sort, or when an item has no column.
[[nodiscard]] std::optional<std::vector<ast::SortItem>> find_sort_items(const planner::LogicalPlan& plan);

// The DISTINCT projection the merge de-duplicates by: reached from the top
// through Sort and Limit only; null when there is none.
[[nodiscard]] const planner::LogicalPlan::Projection* find_distinct_projection(
    const planner::LogicalPlan& plan);

// Whether merging the slices' rows gives exactly the pull tree's rows: at
// most one Limit (the one find_pipeline_limit reads), at most one Sort (the
// one find_sort_items reads), at most one DISTINCT projection (the one
// find_distinct_projection reads).
[[nodiscard]] bool parallel_merge_is_exact(const planner::LogicalPlan& plan, const PipelineMatch& match);

}  // namespace cypher::operators::pipeline_par
