/*
 * Folds a list of clauses into one logical plan: each clause's operator takes the plan built so
 * far as its input, so the last clause ends up outermost. The set of bound names travels along and
 * tells each clause which names to reuse and which to introduce. The MATCH and MERGE planners read
 * that set before adding their own names, and this order must hold. A second set, of nullable
 * names, is consulted before a clause is planned and updated after it.
 */
#include "cypher/planner/clause_planner.h"

#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/planner/generated_names.h"
#include "cypher/planner/match_planner.h"
#include "cypher/planner/null_starts.h"
#include "cypher/planner/pattern_chain.h"
#include "cypher/planner/predicate_placement.h"
#include "cypher/planner/variables.h"

namespace cypher::planner {

using ast::Expr;
using L = LogicalPlan;

namespace {

void insert_all(NameSet& names, std::vector<std::string> added) {
  for (std::string& name : added) names.insert(std::move(name));
}

// The pattern's names join `bound` last, because plan_match must see only what earlier clauses
// bound. If it fails, TRY returns before `bound` changes. The WHERE filter sits above the match so
// that it can refer to the names the pattern introduces.
QueryExpected<LogicalPlan> plan_match_clause(const ast::MatchClause& match, LogicalPlan plan, NameSet& bound,
                                             const IndexCatalog& catalog) {
  plan = TRY(plan_match(match.pattern.parts, std::move(plan), bound, catalog));
  if (match.where_clause) plan = L::Filter{*match.where_clause, PlanBox(std::move(plan))};
  insert_all(bound, pattern_variable_names(match.pattern.parts));
  return plan;
}

// A part that is one node bound before the clause tests that node: not
// null, its labels, its properties.
std::optional<Expr> bound_node_test(const ast::PatternPart& part, const NameSet& bound) {
  // Anything beyond a lone, already bound node, such as a hop, a path variable, a shortest path or
  // an unbound or unnamed node, yields nullopt, and the caller plans the part as an ordinary
  // pattern.
  const ast::NodePattern& node = part.element.node;
  if (!part.element.chain.empty() || part.variable || part.shortest_path != ast::ShortestPathKind::None ||
      !node.variable || !bound.contains(*node.variable))
    return std::nullopt;
  std::vector<Expr> tests;
  // Added unconditionally, so the conjunction has at least one term. With n bound, `(n:A {k: 1})`
  // gives the null test, then the label test for A, then the property test.
  tests.emplace_back(Expr::IsNotNull{ast::Box<Expr>(Expr::Variable{*node.variable})});
  for (const std::string& label : node.labels) tests.push_back(has_label_predicate(*node.variable, label));
  // The property map comes back as two predicates, and either may be trivially true, in which case
  // it is dropped.
  auto [own, others] = property_map_predicates(*node.variable, node.properties);
  for (Expr* test : {&own, &others})
    if (!is_true_predicate(*test)) tests.push_back(std::move(*test));
  return conjunction(std::move(tests));
}

// The optional branch is planned from the names bound before it, with the
// index starts and per-row index seeks a MATCH there gets: the operator runs
// it once per input row with that row's bindings, and a name bound to null
// must match nothing rather than be taken for one still to bind. A part
// that is only a bound node becomes a test of that node rather than a scan
// per row; an indexed equality of its WHERE gives its node the start the
// same equality written in the node's map gives.
QueryExpected<LogicalPlan> plan_optional_match(const ast::MatchClause& match, LogicalPlan plan,
                                               NameSet& bound, const IndexCatalog& catalog) {
  // Copies of the parts that still need matching. They are a local list because the WHERE step
  // below may move equalities into them.
  std::vector<ast::PatternPart> parts;
  std::vector<Expr> node_tests;
  for (const ast::PatternPart& part : match.pattern.parts) {
    if (std::optional<Expr> test = bound_node_test(part, bound))
      node_tests.push_back(std::move(*test));
    else
      parts.push_back(part);
  }
  std::optional<Expr> where;
  // Has to run before plan_match, which picks each node's start from the parts as they stand then.
  if (match.where_clause) where = move_indexed_equalities(parts, *match.where_clause, bound, catalog);
  // The branch grows from EmptyRow instead of the incoming plan. The two meet only in
  // OptionalExpand, which holds the incoming plan as its first input.
  LogicalPlan optional = TRY(plan_match(parts, L::EmptyRow{}, bound, catalog));
  if (!node_tests.empty())
    optional = L::Filter{conjunction(std::move(node_tests)), PlanBox(std::move(optional))};
  // The filter belongs inside the branch. Placed above OptionalExpand it would discard input rows
  // whose optional part found nothing, where OPTIONAL MATCH keeps them with nulls.
  if (where) optional = L::Filter{std::move(*where), PlanBox(std::move(optional))};
  // Taken from the written pattern, so parts that turned into node tests are included. The list is
  // copied into the operator because it is still needed for `bound`.
  std::vector<std::string> names = pattern_variable_names(match.pattern.parts);
  plan = L::OptionalExpand{PlanBox(std::move(plan)), PlanBox(std::move(optional)), names};
  insert_all(bound, std::move(names));
  return plan;
}

// Walks each part from left to right, wrapping the plan once per new element, so both end nodes
// exist beneath the relationship that joins them. With a bound, `(a)-[:R]->(b)` adds CreateNode
// for b and then CreateRelationship from a to b.
LogicalPlan plan_create(const ast::CreateClause& create, LogicalPlan plan, NameSet& bound) {
  // A node not bound yet is created under its variable or a generated name.
  auto node = [&](const ast::NodePattern& pattern) {
    std::string name = pattern.variable ? *pattern.variable : anon_create_name();
    if (!bound.contains(name)) {
      plan = L::CreateNode{name, pattern.labels, pattern.properties, PlanBox(std::move(plan))};
      // Inserted at once, so a name repeated later in the same clause refers to this node and does
      // not create a second one.
      bound.insert(name);
    }
    return name;
  };
  for (const ast::PatternPart& part : create.pattern.parts) {
    std::string previous = node(part.element.node);
    for (const ast::PatternChain& hop : part.element.chain) {
      std::string target = node(hop.node);
      const ast::RelPattern& rel = hop.rel;
      if (!rel.types.empty() && !rel.types[0].empty()) {
        // `(a)<-[:R]-(b)` is stored as running from b to a. Any other direction, Both included,
        // runs from the left node to the right one.
        const bool incoming = rel.direction == ast::Direction::Incoming;
        plan = L::CreateRelationship{incoming ? target : previous,
                                     incoming ? previous : target,
                                     rel.types[0],
                                     rel.variable,
                                     rel.properties,
                                     PlanBox(std::move(plan))};
      }
      // The right node of this hop is the left node of the next. The move must follow the code
      // above, which still reads `target`.
      previous = std::move(target);
    }
  }
  return plan;
}

// Works on a copy of the parts so that missing names can be filled in. Merge goes directly on the
// incoming plan, and one BindPath per named path is stacked above it, since a path can be
// assembled only after its elements have values.
LogicalPlan plan_merge(const ast::MergeClause& merge, LogicalPlan plan, NameSet& bound) {
  std::vector<ast::PatternPart> parts = merge.pattern.parts;
  const bool named_path = std::any_of(parts.begin(), parts.end(),
                                      [](const ast::PatternPart& p) { return p.variable.has_value(); });
  // A path needs a name for every element it is made of.
  if (named_path) {
    // One named path is enough to have the elements of all parts named, including parts without a
    // path variable.
    for (ast::PatternPart& part : parts) {
      if (!part.element.node.variable) part.element.node.variable = merge_name();
      for (ast::PatternChain& hop : part.element.chain) {
        if (!hop.rel.variable) hop.rel.variable = merge_name();
        if (!hop.node.variable) hop.node.variable = merge_name();
      }
    }
  }
  // Keeps an absent ON CREATE or ON MATCH distinct from one with an empty item list.
  auto items = [](const std::optional<ast::SetClause>& clause) {
    return clause ? std::optional<std::vector<ast::SetItem>>(clause->items) : std::nullopt;
  };
  // Collected before the pattern's own names enter `bound`; otherwise nodes this MERGE introduces
  // would be listed as already bound. After `MATCH (a)`, `MERGE (a)-[:R]->(b)` lists only a.
  std::vector<std::string> bound_nodes;
  for (const ast::PatternPart& part : parts) {
    auto note = [&](const ast::NodePattern& node) {
      if (node.variable && bound.contains(*node.variable)) bound_nodes.push_back(*node.variable);
    };
    note(part.element.node);
    for (const ast::PatternChain& hop : part.element.chain) note(hop.node);
  }
  plan = L::Merge{ast::Pattern{parts}, items(merge.on_create), items(merge.on_match),
                  PlanBox(std::move(plan)), std::move(bound_nodes)};
  insert_all(bound, pattern_variable_names(parts));
  for (const ast::PatternPart& part : parts) {
    if (!part.variable) continue;
    // The dereferences here and in the loop rely on the naming pass above, which ran because this
    // part has a variable. The lists stay in path order, with one more node than relationships.
    std::vector<std::string> nodes{*part.element.node.variable};
    std::vector<std::string> rels;
    for (const ast::PatternChain& hop : part.element.chain) {
      rels.push_back(*hop.rel.variable);
      nodes.push_back(*hop.node.variable);
    }
    plan = L::BindPath{*part.variable, std::move(nodes), std::move(rels), PlanBox(std::move(plan))};
    bound.insert(*part.variable);
  }
  return plan;
}

// Only an explicit YIELD list fills the columns; otherwise they stay empty and no name is bound. A
// column is bound under its alias, so `YIELD x AS y` makes y visible, not x, and an item without
// an alias keeps its own name.
LogicalPlan plan_call(const ast::CallClause& call, LogicalPlan plan, NameSet& bound) {
  std::vector<YieldColumn> columns;
  if (call.yield_items)
    if (const auto* items = std::get_if<ast::YieldItems::Explicit>(&call.yield_items->value))
      for (const ast::YieldItem& item : items->items)
        columns.push_back({item.name, item.alias.value_or(item.name)});
  for (const YieldColumn& column : columns) bound.insert(column.alias);
  return L::ProcedureCall{call.procedure_name, call.args, std::move(columns), PlanBox(std::move(plan))};
}

}  // namespace

// Updates `bound` and `nullable` in place for the caller. An empty clause list returns the plan
// unchanged, and the first error ends the loop, leaving the names gathered so far in both sets.
QueryExpected<LogicalPlan> plan_clause(const std::vector<ast::Clause>& clauses, LogicalPlan plan,
                                       NameSet& bound, NameSet& nullable, const IndexCatalog& catalog) {
  using C = ast::Clause;
  for (const ast::Clause& written : clauses) {
    // Planning uses the guarded copy, while the bookkeeping at the end of the loop is given the
    // clause as written.
    const ast::Clause clause = guard_null_starts(written, nullable);
    // A snapshot, since the handlers below extend `bound` while bind_clause_names needs the names
    // from before this clause.
    const NameSet bound_before = bound;
    // Moves the plan out, so a handler may call it only once. The result of the visit then refills
    // `plan`.
    auto input = [&]() { return PlanBox(std::move(plan)); };
    // std::visit needs one return type from all handlers, so those that cannot fail still declare
    // QueryExpected, and TRY unwraps them alike.
    plan = TRY(std::visit(
        core::util::Overloaded{
            [&](const C::Match& x) { return plan_match_clause(x.clause, std::move(plan), bound, catalog); },
            [&](const C::OptionalMatch& x) {
              return plan_optional_match(x.clause, std::move(plan), bound, catalog);
            },
            [&](const C::Create& x) -> QueryExpected<LogicalPlan> {
              return plan_create(x.clause, std::move(plan), bound);
            },
            [&](const C::Merge& x) -> QueryExpected<LogicalPlan> {
              return plan_merge(x.clause, std::move(plan), bound);
            },
            [&](const C::Delete& x) -> QueryExpected<LogicalPlan> {
              return L::Delete{x.clause.exprs, x.clause.detach, input()};
            },
            [&](const C::Set& x) -> QueryExpected<LogicalPlan> {
              return L::SetProperty{x.clause.items, input()};
            },
            [&](const C::Remove& x) -> QueryExpected<LogicalPlan> {
              return L::Remove{x.clause.items, input()};
            },
            [&](const C::Unwind& x) -> QueryExpected<LogicalPlan> {
              bound.insert(x.clause.alias);
              return L::Unwind{x.clause.expr, x.clause.alias, input()};
            },
            [&](const C::LoadCsv& x) -> QueryExpected<LogicalPlan> {
              bound.insert(x.clause.row_alias);
              return L::LoadCsv{x.clause.url, x.clause.row_alias, x.clause.with_headers,
                                x.clause.field_terminator, input()};
            },
            [&](const C::Call& x) -> QueryExpected<LogicalPlan> {
              return plan_call(x.clause, std::move(plan), bound);
            },
        },
        clause.value));
    bind_clause_names(written, bound_before, nullable);
  }
  return plan;
}

}  // namespace cypher::planner
