/*
 * Counts the paths of two chained relationship hops without building a row for each path. The
 * match step accepts only aggregations whose answer depends on path counts and at most one
 * property of the far node, and records what it learned in a shape. The counting step then runs in
 * two passes: the first tallies how often each middle node is reached, the second expands each
 * distinct middle once and multiplies through that tally. Groups come out in the order their first
 * path would appear in a row by row run, so visits are replayed in their original order.
 */
#include "cypher/operators/aggregate/two_hop_count.h"

#include <algorithm>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/operators/group_key.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::operators::aggregate {

namespace {

using ast::Expr;
using core::NodeId;
using operators::GroupKey;
using operators::NeighborEntry;

// Multiplying only the first half makes the hash depend on the order of the pair, so (a, b) and
// (b, a) do not collide as a matter of course.
struct PairHash {
  size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
    return static_cast<size_t>((p.first * 0x9e3779b97f4a7c15ULL) ^ p.second);
  }
};

// A second-hop relationship from a middle node to a target that passes
// the label tests.
struct Step {
  uint64_t edge = 0;
  uint64_t weight = 0;  // the paths it stands for
  size_t group = 0;     // grouped form
};

// State kept per distinct middle node across its visits. The deferred entries are indexes into
// steps, so steps must not be reordered or shrunk after the expansion.
struct Middle {
  std::vector<Step> steps;
  bool expanded = false;
  std::vector<size_t> deferred;  // steps not listed at the first visit
};

}  // namespace

// Yields a shape only if the outer hop starts where the inner one ends, every predicate is a label
// test on the far node, and the grouping key, if there is one, is a plain property of that node.
// Anything else gives nullopt.
std::optional<TwoHopShape> match_two_hop_count(const planner::LogicalPlan::EagerAggregation& node,
                                               bool counts_only, std::span<const Expr* const> predicates,
                                               const ExpandHop& inner, const ExpandHop& outer) {
  if (!counts_only || outer.view.from != inner.view.to || !inner.view.other_rel_variables.empty())
    return std::nullopt;
  TwoHopShape shape;
  // The inner relationship is the only one the outer hop may have to differ from, because the
  // reuse tally corrects for nothing else.
  for (const std::string& other : outer.view.other_rel_variables) {
    if (other != inner.view.rel) return std::nullopt;
    shape.unique_relationships = true;
  }
  for (const Expr* predicate : predicates)
    if (!label_tests(*predicate, outer.view.to, shape.labels)) return std::nullopt;
  if (node.keys.size() > 1) return std::nullopt;
  if (node.keys.size() == 1) {
    const auto* p = node.keys[0].expr.get_if<Expr::Property>();
    const auto* v = p == nullptr ? nullptr : p->object->get_if<Expr::Variable>();
    if (v == nullptr || v->name != outer.view.to) return std::nullopt;
    // This points into the plan's own expression, so the shape must not outlive the node it was
    // matched from.
    shape.key_property = &p->key;
  }
  return shape;
}

// Returns the finished rows, nullopt when the data turns out not to fit this method, or an error
// from the deadline, the memory budget or a hop. Nothing is handed out before the end, so giving
// up midway leaves no partial answer.
QueryExpected<std::optional<std::vector<frame::Frame>>> two_hop_count(
    const TwoHopShape& shape, const std::vector<frame::Frame>& rows, const ExpandHop& inner,
    const ExpandHop& outer, const planner::LogicalPlan::EagerAggregation& node,
    const core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  std::vector<uint32_t> label_ids;
  bool unknown_label = false;
  for (const std::string& label : shape.labels) {
    if (std::optional<uint32_t> id = graph.interner().lookup(label))
      label_ids.push_back(*id);
    else
      unknown_label = true;  // no node carries it: no path counts
  }
  frame::BudgetCharge charge;
  uint64_t bytes = 0;

  // First hops, in the order the general path takes them.
  std::vector<std::pair<NodeId, uint64_t>> visits;      // (middle, relationship)
  boost::unordered_flat_map<uint64_t, uint64_t> reach;  // middle -> c
  boost::unordered_flat_map<std::pair<uint64_t, uint64_t>, uint64_t, PairHash>
      reuse;  // (relationship, middle) -> k
  operators::IdSet seen;
  for (size_t i = 0; i < rows.size(); ++i) {
    const frame::Frame& row = rows[i];
    if (i % operators::kDeadlineInterval == operators::kDeadlineInterval - 1) {
      TRY(operators::check_query_deadline());
      TRY(charge.hold(bytes));
    }
    // The tallies assume both hops find their end nodes freely; a row that already binds one of
    // them ends the attempt.
    if (!row[inner.to].is_null() || !row[outer.to].is_null()) return std::nullopt;
    std::optional<std::vector<NeighborEntry>> entries = TRY(hop_entries(inner, row, graph, seen));
    if (!entries) continue;
    for (const NeighborEntry& e : *entries) {
      visits.emplace_back(e.neighbor, e.edge.value);
      // Repeats count: two rows arriving at one middle over the same relationship add two here and
      // two in reuse.
      ++reach[e.neighbor.value];
      if (shape.unique_relationships) ++reuse[{e.edge.value, e.neighbor.value}];
    }
    bytes = visits.size() * sizeof(visits[0]) + (reach.size() + reuse.size()) * 32;
  }
  TRY(charge.hold(bytes));

  // Second hops, each middle once, in the order of its first visit.
  struct Group {
    CypherValue value;
    uint64_t weight = 0;
    std::optional<size_t> order;
  };
  std::vector<Group> groups;
  boost::unordered_flat_map<GroupKey, size_t, operators::GroupKeyHash> group_of;
  std::vector<size_t> listed;  // groups in order of their first path
  uint64_t total = 0;
  boost::unordered_flat_map<uint64_t, Middle> middles;
  frame::Frame probe = frame::take_row_sized(ctx.width());
  // Gives a group its output position the first time one of its paths is met; later calls for that
  // group change nothing.
  auto list = [&](const Step& step) {
    if (shape.key_property == nullptr) return;
    Group& group = groups[step.group];
    if (group.order) return;
    group.order = listed.size();
    listed.push_back(step.group);
  };
  for (size_t v = 0; v < visits.size(); ++v) {
    if (v % operators::kDeadlineInterval == operators::kDeadlineInterval - 1)
      TRY(operators::check_query_deadline());
    const auto [m, r1] = visits[v];
    // Fetched anew on each visit, since a flat map moves its elements when it grows and an older
    // reference would dangle.
    Middle& middle = middles[m.value];
    if (!middle.expanded) {
      middle.expanded = true;
      probe[outer.from] = frame::FrameValue::from_value(CypherValue(m));
      std::optional<std::vector<NeighborEntry>> entries = TRY(hop_entries(outer, probe, graph, seen));
      const uint64_t c = reach[m.value];
      for (const NeighborEntry& e : entries ? *entries : std::vector<NeighborEntry>{}) {
        if (unknown_label) break;
        bool labelled = true;
        for (uint32_t label : label_ids) labelled = labelled && graph.node_has_label(e.neighbor, label);
        if (!labelled) continue;
        uint64_t k = 0;
        if (shape.unique_relationships)
          if (auto it = reuse.find({e.edge.value, m.value}); it != reuse.end()) k = it->second;
        // Paths that would use one relationship twice are taken off. If a, b and d each reach the
        // middle once, c is 3: a second hop over a weighs 3 - 1 = 2, one over another relationship
        // weighs 3. Each reuse count has a matching reach count, so k never exceeds c and the
        // subtraction cannot wrap.
        Step step{e.edge.value, c - k, 0};
        // With c = 1 and k = 1 no path remains, and keeping the step would create a group that
        // nothing ever lists.
        if (step.weight == 0) continue;
        total += step.weight;
        if (shape.key_property != nullptr) {
          auto value = graph.node_property(e.neighbor, *shape.key_property);
          if (!value) return std::nullopt;
          CypherValue key_value = *value ? stored_values::from_property(**value) : CypherValue();
          // The index offered is the one the new group takes when pushed next, so the map and the
          // vector must grow together. A missing property groups under null.
          auto [it, added] = group_of.try_emplace(operators::group_key_of(key_value), groups.size());
          if (added) groups.push_back(Group{std::move(key_value), 0, std::nullopt});
          step.group = it->second;
          groups[step.group].weight += step.weight;
        }
        middle.steps.push_back(step);
      }
      bytes += middle.steps.size() * sizeof(Step) + sizeof(Middle) + groups.size() * sizeof(Group);
      TRY(charge.hold(bytes));
      for (size_t s = 0; s < middle.steps.size(); ++s) {
        // The first visit came over this very relationship, so that path does not exist; the
        // step's group must wait for an arrival over a different one. A positive weight guarantees
        // such a visit.
        if (shape.unique_relationships && middle.steps[s].edge == r1)
          middle.deferred.push_back(s);
        else
          list(middle.steps[s]);
      }
      continue;
    }
    // A later visit lists what the first one had to leave out.
    std::erase_if(middle.deferred, [&](size_t s) {
      if (middle.steps[s].edge == r1) return false;
      list(middle.steps[s]);
      return true;
    });
  }

  std::vector<std::optional<size_t>> count_slots;
  for (const ast::ProjectionItem& item : node.aggregations)
    count_slots.push_back(ctx.slot_of(ast::projection_column_name(item)));
  // Every aggregation column receives the same number, which is why only counts are accepted by
  // the match.
  auto row_of = [&](uint64_t count) {
    frame::Frame row = frame::take_row_sized(ctx.width());
    for (const std::optional<size_t>& slot : count_slots)
      if (slot) row[*slot] = frame::FrameValue::from_value(CypherValue(static_cast<int64_t>(count)));
    return row;
  };
  std::vector<frame::Frame> out;
  // Without a key there is exactly one row, with count 0 if no path was found; with a key, no
  // paths means no rows.
  if (shape.key_property == nullptr) {
    out.push_back(row_of(total));
    return out;
  }
  const std::optional<size_t> key_slot = ctx.slot_of(ast::projection_column_name(node.keys[0]));
  for (size_t g : listed) {
    frame::Frame row = row_of(groups[g].weight);
    if (key_slot) row[*key_slot] = frame::FrameValue::from_value(groups[g].value);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace cypher::operators::aggregate
