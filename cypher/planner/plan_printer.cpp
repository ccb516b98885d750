/*
 * Renders a logical plan as text, one line per node, with children indented below their parent.
 * print_plan walks the tree and calls describe_node for each line, which joins the node's display
 * name to the details describe_fields picks for its type. Expressions, patterns and names go
 * through the ast text functions, so they read like query text, and small helpers draw the parts
 * that several node types share, such as hops and bracketed lists.
 */
#include "cypher/planner/plan_printer.h"

#include <fmt/format.h>

#include "core/format/debug_text.h"
#include "core/util/overloaded.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/ast/query_text.h"
#include "cypher/planner/pattern_chain.h"

namespace cypher::planner {

using L = LogicalPlan;

namespace {

std::string name(const std::string& n) { return ast::query_name(n); }

template <typename T>
std::string joined(const std::vector<T>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    // Strings are taken as names, anything else as syntax to be written out. The choice is made at
    // compile time, so query_text need not accept a plain string.
    if constexpr (std::is_same_v<T, std::string>)
      out += name(items[i]);
    else
      out += ast::query_text(items[i]);
  }
  return out;
}

std::string bracketed(const std::string& text) { return "[" + text + "]"; }

std::string hop_range(const std::optional<ast::HopRange>& range) {
  if (!range) return "";
  // An exact length is written once: min 2 and max 2 give *2. Otherwise the dots mark which bound
  // is missing: 1 and 3 give *1..3, min 2 alone gives *2.., max 3 alone gives *..3, and a range
  // with neither bound is a bare *.
  if (range->min && range->max && *range->min == *range->max) return fmt::format("*{}", *range->min);
  std::string out = "*";
  if (range->min || range->max) {
    if (range->min) out += std::to_string(*range->min);
    out += "..";
    if (range->max) out += std::to_string(*range->max);
  }
  return out;
}

// (from)-[rel:T|U*range]->(to), the arrow drawn by the direction.
std::string step(const std::string& from, const std::optional<std::string>& rel,
                 const std::vector<std::string>& types, ast::Direction direction, const std::string& range,
                 const std::string& to) {
  // Builds the text between the brackets. With rel r, types T and U and range *1..3 it becomes
  // r:T|U*1..3; without a variable it starts at the colon, and with nothing to show the brackets
  // stay empty.
  std::string detail = rel ? name(*rel) : "";
  for (size_t i = 0; i < types.size(); ++i) {
    // Appended piece by piece: g++ 12 at -O2 warns (-Wrestrict, falsely) on
    // a literal plus a temporary string here.
    detail += i == 0 ? ':' : '|';
    detail += name(types[i]);
  }
  detail += range;
  const bool incoming = direction == ast::Direction::Incoming;
  const bool outgoing = direction == ast::Direction::Outgoing;
  // The from node is written on the left whatever the direction; only the arrowhead moves. Both
  // draws no head at either end.
  return fmt::format("({}){}[{}]{}({})", name(from), incoming ? "<-" : "-", detail, outgoing ? "->" : "-",
                     name(to));
}

std::string node_with_label(const std::string& variable, const std::optional<std::string>& label) {
  return label ? name(variable) + ":" + name(*label) : name(variable);
}

std::string optional_items(const char* key, const std::optional<std::vector<ast::SetItem>>& items) {
  // An absent list prints nothing, while a present but empty one prints as key=[]. The leading
  // space lets Merge append the result directly to its pattern text.
  if (!items) return "";
  return fmt::format(" {}={}", key, bracketed(joined(*items)));
}

template <typename Expand>
std::string describe_expand(const Expand& x, ast::Direction direction) {
  // The direction comes from the caller because the node type itself implies it: ExpandAll is
  // drawn outgoing, ExpandInto incoming and ExpandBoth without an arrowhead.
  std::string out = step(x.from, x.rel, x.types, direction, hop_range(x.range), x.to);
  if (!x.bound_rels.empty()) out += " bound_rels=" + bracketed(joined(x.bound_rels));
  return out;
}

std::string describe_fields(const LogicalPlan& plan) {
  auto none = [](const auto&) { return std::string(); };
  auto schema_target = [](const std::string& label, const std::optional<std::string>& property) {
    return ":" + name(label) + (property ? "(" + name(*property) + ")" : "");
  };
  // One lambda for each node type: std::visit does not compile if an alternative has no match, so
  // a new plan node needs a case here. All cases must return std::string, which is why Union wraps
  // its literals.
  return std::visit(
      core::util::Overloaded{
          [&](const L::AllNodesScan& x) { return node_with_label(x.variable, x.label); },
          [&](const L::ScanFilterProject& x) {
            std::string out = node_with_label(x.variable, x.label);
            if (x.filter) out += " filter=" + ast::query_text(*x.filter);
            out += " items=" + bracketed(joined(x.items));
            if (x.distinct) out += " distinct";
            if (x.limit) out += fmt::format(" limit={}", *x.limit);
            return out;
          },
          [&](const L::ExpandAll& x) { return describe_expand(x, ast::Direction::Outgoing); },
          [&](const L::ExpandInto& x) { return describe_expand(x, ast::Direction::Incoming); },
          [&](const L::ExpandBoth& x) { return describe_expand(x, ast::Direction::Both); },
          [&](const L::DistinctExpand& x) {
            std::string out = step(x.from, std::nullopt, x.types, x.direction,
                                   fmt::format("*{}..{}", x.min_hops, x.max_hops), x.to);
            if (x.target_label) out += " target_label=" + name(*x.target_label);
            if (x.target_filter) out += " target_filter=" + ast::query_text(*x.target_filter);
            if (x.global_dedup) out += " global_dedup";
            return out;
          },
          [&](const L::Filter& x) { return ast::query_text(x.predicate); },
          [&](const L::Projection& x) {
            std::string out = joined(x.items);
            // The separating space is added only after earlier text, because describe_node already
            // puts one between the display name and the fields.
            if (x.distinct) out += out.empty() ? "distinct" : " distinct";
            if (x.filter) out += (out.empty() ? "filter=" : " filter=") + ast::query_text(*x.filter);
            return out;
          },
          [&](const L::Sort& x) { return joined(x.items); },
          [&](const L::Limit& x) { return ast::query_text(x.count); },
          [&](const L::Skip& x) { return ast::query_text(x.count); },
          [&](const L::EagerAggregation& x) {
            return "keys=" + bracketed(joined(x.keys)) + " aggregations=" + bracketed(joined(x.aggregations));
          },
          [&](const L::Union& x) { return std::string(x.all ? "all" : ""); },
          [&](const L::Unwind& x) {
            // A per-row index seek is laid out like a NodeIndexScan, as variable:label(property) =
            // value, so the internal function call does not show.
            if (const auto seek = node_index_seek_parts(x))
              return fmt::format("{}:{}({}) = {}", name(x.alias), name(*seek->label), name(*seek->property),
                                 ast::query_text(*seek->value));
            return ast::query_text(x.expr) + " AS " + name(x.alias);
          },
          [&](const L::LoadCsv& x) {
            std::string out = ast::query_text(x.url) + " AS " + name(x.row_alias);
            if (x.with_headers) out += " with_headers";
            if (x.field_terminator) {
              out += " field_terminator=";
              core::format::append_debug_char(out, *x.field_terminator);
            }
            return out;
          },
          [&](const L::CreateNode& x) {
            // Rebuilds the pattern from copies of the node's fields so that query_text can write
            // it as a query would. The plan is const and stays untouched.
            ast::NodePattern node{x.variable, x.labels, x.properties};
            return ast::query_text(ast::PatternPart{std::nullopt, ast::PatternElement{std::move(node), {}}});
          },
          [&](const L::CreateRelationship& x) {
            ast::RelPattern rel;
            rel.variable = x.variable;
            rel.direction = ast::Direction::Outgoing;
            rel.types = {x.rel_type};
            rel.properties = x.properties;
            // The end nodes carry only their names, without labels or properties, since this plan
            // node holds nothing more about them.
            ast::PatternElement element{ast::NodePattern{x.from, {}, std::nullopt}, {}};
            element.chain.push_back(
                ast::PatternChain{std::move(rel), ast::NodePattern{x.to, {}, std::nullopt}});
            return ast::query_text(ast::PatternPart{std::nullopt, std::move(element)});
          },
          [&](const L::SetProperty& x) { return joined(x.items); },
          [&](const L::Remove& x) { return joined(x.items); },
          [&](const L::Delete& x) { return joined(x.exprs) + (x.detach ? " detach" : ""); },
          [&](const L::Merge& x) {
            return joined(x.pattern.parts) + optional_items("on_create", x.on_create) +
                   optional_items("on_match", x.on_match);
          },
          [&](const L::OptionalExpand& x) {
            return "optional_variables=" + bracketed(joined(x.optional_variables));
          },
          [&](const L::CartesianProduct& x) { return none(x); },
          [&](const L::HashJoin& x) {
            return "left_keys=" + bracketed(joined(x.left_keys)) +
                   " right_keys=" + bracketed(joined(x.right_keys));
          },
          [&](const L::BindPath& x) {
            return name(x.variable) + " nodes=" + bracketed(joined(x.nodes)) +
                   " rels=" + bracketed(joined(x.rels));
          },
          [&](const L::BindPathEndpoints& x) { return step(x.from, x.rel, {}, x.direction, "", x.to); },
          [&](const L::ProcedureCall& x) {
            std::string out = x.procedure;
            // Absent arguments print no parentheses, whereas an empty argument list prints ().
            if (x.args) out += "(" + joined(*x.args) + ")";
            if (!x.yield_items.empty()) {
              std::vector<std::string> columns;
              for (const YieldColumn& c : x.yield_items)
                columns.push_back(c.name == c.alias ? name(c.name) : name(c.name) + " AS " + name(c.alias));
              out += " yield=[";
              // Joined by hand because the entries are finished text, some with AS in them;
              // joined() would pass each through name() again as if it were a single name.
              for (size_t i = 0; i < columns.size(); ++i) out += (i > 0 ? ", " : "") + columns[i];
              out += "]";
            }
            return out;
          },
          [&](const L::EmptyRow& x) { return none(x); },
          [&](const L::NodeIndexScan& x) {
            return fmt::format("{}:{}({}) = {}", name(x.variable), name(x.label), name(x.property),
                               ast::query_text(x.value));
          },
          [&](const L::NodeIndexRangeScan& x) {
            return fmt::format("{}:{}({}) {} {}", name(x.variable), name(x.label), name(x.property),
                               ast::operator_symbol(x.op), ast::query_text(x.value));
          },
          [&](const L::CreateIndex& x) { return name(x.name) + " " + schema_target(x.label, x.property); },
          [&](const L::DropIndex& x) { return name(x.name); },
          [&](const L::AnalyzeGraph& x) { return joined(x.labels); },
          [&](const L::CreateConstraint& x) {
            return name(x.name) + " " + schema_target(x.label, x.property) + " " + x.kind;
          },
          [&](const L::DropConstraint& x) { return name(x.name); },
          [&](const L::CreateEdgeIndex& x) {
            return name(x.name) + " " + schema_target(x.rel_type, x.property);
          },
          [&](const L::DropEdgeIndex& x) { return name(x.name); },
          [&](const L::ShowIndexes& x) { return none(x); },
          [&](const L::ShowConstraints& x) { return none(x); },
          [&](const L::WeightedShortestPath& x) {
            std::string out = x.path_variable ? name(*x.path_variable) + " = " : "";
            out += step(x.from, x.rel_variable, x.types, x.direction, "*", x.to);
            out += " weight=" + name(x.weight);
            if (x.cost_variable) out += " cost=" + name(*x.cost_variable);
            return out;
          },
          [&](const L::ShortestPath& x) {
            std::string out = x.path_variable ? name(*x.path_variable) + " = " : "";
            // With path p, relationship r, type T and hops 1 to 3 going out from a to b, this
            // reads p = (a)-[r:T*1..3]->(b).
            return out + step(x.from, x.rel_variable, x.types, x.direction,
                              fmt::format("*{}..{}", x.min_hops, x.max_hops), x.to);
          },
      },
      plan.node);
}

}  // namespace

// A node without fields to show, such as EmptyRow, gives its display name alone, with no trailing
// space.
std::string describe_node(const LogicalPlan& plan) {
  std::string fields = describe_fields(plan);
  std::string out(plan.display_name());
  if (!fields.empty()) out += " " + fields;
  return out;
}

std::string print_plan(const LogicalPlan& plan) {
  std::string out;
  // Holds the nodes still to print with their depths. An explicit stack replaces recursion, so a
  // deeply nested plan cannot exhaust the call stack.
  std::vector<std::pair<const LogicalPlan*, size_t>> work{{&plan, 0}};
  while (!work.empty()) {
    // Copies the entry, which must happen before pop_back destroys it.
    auto [node, depth] = work.back();
    work.pop_back();
    out.append(2 * depth, ' ');
    out += describe_node(*node);
    out += '\n';
    const LogicalPlan::ConstChildren children = node->children();
    // Pushed in reverse so the first child is popped next, and its whole subtree is printed before
    // the second child.
    for (size_t i = children.count; i > 0; --i) work.emplace_back(&**children.items[i - 1], depth + 1);
  }
  return out;
}

}  // namespace cypher::planner
