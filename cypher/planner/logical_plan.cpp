/*
 * Copies, compares and releases plan trees without recursing down them, and reports a node's
 * children and the names a subtree binds. The first box operation of a kind on a thread puts its
 * local work list in a thread-local slot; boxes met while it handles one node append their
 * subtrees there and return, and the outer loop drains the list. Copying, comparing and releasing
 * use separate slots, so one can start inside another. The child listing and the name walk have a
 * handler for each kind and no catch-all, so a new kind must be added to both.
 */
#include "cypher/planner/logical_plan.h"

#include <utility>

#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/name_set.h"
#include "cypher/planner/pattern_chain.h"

namespace cypher::planner {

namespace {

// While a box is copied, compared or released, the boxes met inside the
// nodes it reaches hand their work to the outermost box's work list instead
// of recursing; each list is owned by that outermost call on this thread.
thread_local std::vector<std::pair<const LogicalPlan*, LogicalPlan*>>* copy_work = nullptr;
thread_local std::vector<std::pair<const LogicalPlan*, const LogicalPlan*>>* compare_work = nullptr;
thread_local std::vector<LogicalPlan*>* release_work = nullptr;

// Publishes a list in a slot for one outermost call and clears the slot on every way out, early
// returns included, so later calls on the thread cannot append to a dead list. It resets to null,
// not to a former value, so it may be opened only while the slot is null, which its users test
// first. It must be declared after the list, so that it is destroyed before it.
template <typename T>
class WorkScope {
 public:
  WorkScope(T*& slot, T& list) : slot_(slot) { slot_ = &list; }
  ~WorkScope() { slot_ = nullptr; }
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

 private:
  T*& slot_;
};

}  // namespace

// The switch is generated from the kind table, so names follow the enumerators. The views refer to
// string literals and stay valid for the whole run.
std::string_view plan_kind_name(PlanKind kind) {
  switch (kind) {
#define SKELVORN_PLAN_KIND_NAME(kind, number, name) \
  case PlanKind::kind:                              \
    return name;
    SKELVORN_PLAN_KINDS(SKELVORN_PLAN_KIND_NAME)
#undef SKELVORN_PLAN_KIND_NAME
  }
  VERIFY_NOT_REACHED();
}

// Two results depend on a node's fields and not on its kind alone, so the kind cannot be recovered
// from this name: an Unwind shown as NodeIndexSeek still has kind Unwind.
std::string_view LogicalPlan::display_name() const {
  if (const auto* s = get_if<ShortestPath>(); s != nullptr && s->all) return "AllShortestPaths";
  if (const auto* u = get_if<Unwind>(); u != nullptr && node_index_seek_parts(*u)) return "NodeIndexSeek";
  return plan_kind_name(kind());
}

PlanBox::PlanBox(LogicalPlan plan) : ptr_(new LogicalPlan(std::move(plan))) {}

PlanBox::PlanBox(const PlanBox& other) {
  if (copy_work != nullptr) {
    // A nested copy gets a placeholder node at once, and the list records the address of that
    // node, not of the box. The box can then be moved along with the node around it, and the outer
    // loop still fills the right target.
    ptr_ = new LogicalPlan(LogicalPlan::EmptyRow{});
    copy_work->emplace_back(other.ptr_, ptr_);
    return;
  }
  std::vector<std::pair<const LogicalPlan*, LogicalPlan*>> work;
  // Opened before the root is copied, because that copy already meets the root's child boxes. For
  // a Limit over a Filter over an EmptyRow, the root copy queues the Filter, the first turn of the
  // loop queues the EmptyRow, and the second queues nothing.
  WorkScope scope(copy_work, work);
  ptr_ = new LogicalPlan(*other.ptr_);
  while (!work.empty()) {
    // The pair is copied out and popped first, since the assignment appends to the same list and
    // may reallocate it.
    auto [source, target] = work.back();
    work.pop_back();
    *target = *source;
  }
}

PlanBox& PlanBox::operator=(const PlanBox& other) {
  if (this != &other) {
    // The copy is complete before the old subtree is let go, so the source may lie inside that
    // subtree, and a copy that throws leaves this box as it was. The old subtree is released with
    // the local box.
    PlanBox copy(other);
    std::swap(ptr_, copy.ptr_);
  }
  return *this;
}

PlanBox::~PlanBox() {
  // A moved-from box owns nothing.
  if (ptr_ == nullptr) return;
  if (release_work != nullptr) {
    release_work->push_back(ptr_);
    return;
  }
  std::vector<LogicalPlan*> work{ptr_};
  WorkScope scope(release_work, work);
  while (!work.empty()) {
    LogicalPlan* plan = work.back();
    work.pop_back();
    // Deleting a node destroys its child boxes, which only append their pointers to the list. A
    // Union of two scans takes three turns: the Union, then each scan.
    delete plan;
  }
}

bool operator==(const PlanBox& a, const PlanBox& b) {
  if (compare_work != nullptr) {
    compare_work->emplace_back(a.ptr_, b.ptr_);
    // True here means only that the pair is queued. It lets the enclosing node go on comparing its
    // other fields; the outermost loop gives the verdict.
    return true;
  }
  std::vector<std::pair<const LogicalPlan*, const LogicalPlan*>> work{{a.ptr_, b.ptr_}};
  WorkScope scope(compare_work, work);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // Compares the kinds and the nodes' own fields, while child boxes queue themselves. The first
    // difference settles the answer, and the pairs still queued are dropped.
    if (!(x->node == y->node)) return false;
  }
  return true;
}

// Hands out pointers to the boxes inside this node, so a caller can replace a child in place. They
// dangle once the node is destroyed or given another kind. Slots past the count stay null.
LogicalPlan::Children LogicalPlan::children() {
  Children c;
  auto one = [&](PlanBox& input) {
    c.items[0] = &input;
    c.count = 1;
  };
  auto two = [&](PlanBox& first, PlanBox& second) {
    c.items[0] = &first;
    c.items[1] = &second;
    c.count = 2;
  };
  auto none = [](const auto&) {};
  std::visit(core::util::Overloaded{
                 [&](AllNodesScan& x) { none(x); },
                 [&](ScanFilterProject& x) { none(x); },
                 [&](ExpandAll& x) { one(x.input); },
                 [&](ExpandInto& x) { one(x.input); },
                 [&](ExpandBoth& x) { one(x.input); },
                 [&](DistinctExpand& x) { one(x.input); },
                 [&](Filter& x) { one(x.input); },
                 [&](Projection& x) { one(x.input); },
                 [&](Sort& x) { one(x.input); },
                 [&](Limit& x) { one(x.input); },
                 [&](Skip& x) { one(x.input); },
                 [&](EagerAggregation& x) { one(x.input); },
                 [&](Union& x) { two(x.left, x.right); },
                 [&](Unwind& x) { one(x.input); },
                 [&](LoadCsv& x) { one(x.input); },
                 [&](CreateNode& x) { one(x.input); },
                 [&](CreateRelationship& x) { one(x.input); },
                 [&](SetProperty& x) { one(x.input); },
                 [&](Remove& x) { one(x.input); },
                 [&](Delete& x) { one(x.input); },
                 [&](Merge& x) { one(x.input); },
                 [&](OptionalExpand& x) { two(x.input, x.optional); },
                 [&](CartesianProduct& x) { two(x.left, x.right); },
                 [&](HashJoin& x) { two(x.left, x.right); },
                 [&](BindPath& x) { one(x.input); },
                 [&](BindPathEndpoints& x) { one(x.input); },
                 [&](ProcedureCall& x) { one(x.input); },
                 [&](EmptyRow& x) { none(x); },
                 [&](NodeIndexScan& x) { none(x); },
                 [&](NodeIndexRangeScan& x) { none(x); },
                 [&](CreateIndex& x) { none(x); },
                 [&](DropIndex& x) { none(x); },
                 [&](AnalyzeGraph& x) { none(x); },
                 [&](CreateConstraint& x) { none(x); },
                 [&](DropConstraint& x) { none(x); },
                 [&](CreateEdgeIndex& x) { none(x); },
                 [&](DropEdgeIndex& x) { none(x); },
                 [&](ShowIndexes& x) { none(x); },
                 [&](ShowConstraints& x) { none(x); },
                 [&](WeightedShortestPath& x) { one(x.input); },
                 [&](ShortestPath& x) { one(x.input); },
             },
             node);
  return c;
}

LogicalPlan::ConstChildren LogicalPlan::children() const {
  // The cast is sound because the other overload only takes addresses and writes nothing; the
  // result exposes them as const again.
  const Children c = const_cast<LogicalPlan*>(this)->children();
  return ConstChildren{{c.items[0], c.items[1]}, c.count};
}

// Names are only added, so whatever the caller's set already holds stays there.
void LogicalPlan::bound_variables(NameSet& names) const {
  // Which children are walked differs from children(): a Union binds its
  // left side's names only, an aggregation none of its input's, and an
  // OptionalExpand lists its branch's names instead of walking the branch.
  std::vector<const LogicalPlan*> work{this};
  auto add = [&](const std::string& name) { names.insert(name); };
  auto add_optional = [&](const std::optional<std::string>& name) {
    if (name) names.insert(*name);
  };
  auto walk = [&](const PlanBox& child) { work.push_back(&*child); };
  // An item without an alias adds nothing: for an item n AS m only m is added here, and n comes
  // from the input if that binds it.
  auto add_aliases = [&](const std::vector<ast::ProjectionItem>& items) {
    for (const ast::ProjectionItem& item : items) add_optional(item.alias);
  };
  // Takes the column name even where no alias was written, because an aggregation's columns are
  // all it contributes.
  auto add_columns = [&](const std::vector<ast::ProjectionItem>& items) {
    for (const ast::ProjectionItem& item : items) names.insert(ast::projection_column_name(item));
  };
  auto expand = [&](const auto& x) {
    walk(x.input);
    add(x.from);
    add(x.rel);
    add(x.to);
  };
  auto nothing = [](const auto&) {};
  while (!work.empty()) {
    // Last in, first out: the right side of a join is visited before the left, so names are not
    // added in written order.
    const LogicalPlan* plan = work.back();
    work.pop_back();
    std::visit(core::util::Overloaded{
                   [&](const AllNodesScan& x) { add(x.variable); },
                   [&](const ScanFilterProject& x) {
                     // This kind has no input to walk, so it adds the scan's variable and the item
                     // aliases itself, the same names a separate scan under a projection would
                     // give.
                     add(x.variable);
                     add_aliases(x.items);
                   },
                   [&](const ExpandAll& x) { expand(x); },
                   [&](const ExpandInto& x) { expand(x); },
                   [&](const ExpandBoth& x) { expand(x); },
                   [&](const DistinctExpand& x) {
                     // There is no relationship name to add, as this kind yields the nodes reached
                     // and not the paths.
                     walk(x.input);
                     add(x.from);
                     add(x.to);
                   },
                   [&](const Filter& x) { walk(x.input); },
                   [&](const Projection& x) {
                     // Names from below the projection are added too, even when no item carries
                     // them on.
                     walk(x.input);
                     add_aliases(x.items);
                   },
                   [&](const Sort& x) { walk(x.input); },
                   [&](const Limit& x) { walk(x.input); },
                   [&](const Skip& x) { walk(x.input); },
                   [&](const EagerAggregation& x) {
                     // The input is not pushed, so the walk ends here and a name from below counts
                     // only if a column has it too.
                     add_columns(x.keys);
                     add_columns(x.aggregations);
                   },
                   [&](const Union& x) { walk(x.left); },
                   [&](const Unwind& x) {
                     walk(x.input);
                     add(x.alias);
                   },
                   [&](const LoadCsv& x) {
                     walk(x.input);
                     add(x.row_alias);
                   },
                   [&](const CreateNode& x) {
                     walk(x.input);
                     add_optional(x.variable);
                   },
                   [&](const CreateRelationship& x) {
                     // Only the relationship's own variable is added; the end names are left to
                     // the input.
                     walk(x.input);
                     add_optional(x.variable);
                   },
                   [&](const SetProperty& x) { walk(x.input); },
                   [&](const Remove& x) { walk(x.input); },
                   [&](const Delete& x) { walk(x.input); },
                   [&](const Merge& x) { walk(x.input); },
                   [&](const OptionalExpand& x) {
                     walk(x.input);
                     for (const std::string& name : x.optional_variables) add(name);
                   },
                   [&](const CartesianProduct& x) {
                     walk(x.left);
                     walk(x.right);
                   },
                   [&](const HashJoin& x) {
                     walk(x.left);
                     walk(x.right);
                   },
                   [&](const BindPath& x) {
                     walk(x.input);
                     // Adds the path's name alone; the node and relationship names listed in it
                     // are left to the input.
                     add(x.variable);
                   },
                   [&](const BindPathEndpoints& x) {
                     walk(x.input);
                     add(x.from);
                     add(x.to);
                   },
                   [&](const ProcedureCall& x) {
                     walk(x.input);
                     // The variable counts, not the procedure's field name: a field a yielded as b
                     // adds b. A call without a YIELD list adds nothing.
                     for (const YieldColumn& column : x.yield_items) add(column.alias);
                   },
                   [&](const EmptyRow& x) { nothing(x); },
                   [&](const NodeIndexScan& x) { add(x.variable); },
                   [&](const NodeIndexRangeScan& x) { add(x.variable); },
                   [&](const CreateIndex& x) { nothing(x); },
                   [&](const DropIndex& x) { nothing(x); },
                   [&](const AnalyzeGraph& x) { nothing(x); },
                   [&](const CreateConstraint& x) { nothing(x); },
                   [&](const DropConstraint& x) { nothing(x); },
                   [&](const CreateEdgeIndex& x) { nothing(x); },
                   [&](const DropEdgeIndex& x) { nothing(x); },
                   [&](const ShowIndexes& x) { nothing(x); },
                   [&](const ShowConstraints& x) { nothing(x); },
                   [&](const WeightedShortestPath& x) {
                     walk(x.input);
                     add(x.from);
                     add(x.to);
                     // Path, relationship and cost names are each optional, and an absent one adds
                     // nothing.
                     add_optional(x.path_variable);
                     add_optional(x.rel_variable);
                     add_optional(x.cost_variable);
                   },
                   [&](const ShortestPath& x) {
                     walk(x.input);
                     add(x.from);
                     add(x.to);
                     add_optional(x.path_variable);
                     add_optional(x.rel_variable);
                   },
               },
               plan->node);
  }
}

}  // namespace cypher::planner
