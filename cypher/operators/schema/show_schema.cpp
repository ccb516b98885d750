/*
 * Lists the graph's indexes and constraints as rows of five strings. The first pull copies every
 * definition into rows_, with ids turned into names, and later pulls walk that list by next_row_,
 * so a change made between pulls does not alter a listing already begun.
 */
#include "cypher/operators/schema/show_schema.h"

#include <array>
#include <string>

namespace cypher::operators::schema {

namespace {

using core::graph::GraphAccess;
using operators::ExecContext;

// The order is tied to the value lists given to make_row, which pairs the two by position.
constexpr std::array<std::string_view, 5> kColumns = {"name", "type", "entityType", "labelsOrTypes",
                                                      "properties"};

std::string name_or(const core::Interner& interner, uint32_t id, std::string_view placeholder) {
  // Ids run below size(): with 3 names known, id 2 is looked up and id 3 gives the placeholder.
  return std::string(id < interner.size() ? interner.name_of(id) : placeholder);
}

frame::Frame make_row(const ExecContext& ctx, std::array<std::string, 5> values) {
  frame::Frame row = frame::take_row_sized(ctx.width());
  // A column without a slot in this context is left out and its value dropped.
  for (size_t i = 0; i < kColumns.size(); ++i)
    if (std::optional<size_t> slot = ctx.slot_of(kColumns[i]))
      row[*slot] = frame::FrameValue::from_value(CypherValue(values[i]));
  return row;
}

// Rows are built on the first pull that finds them not built; with nothing
// to list, every pull looks again and finds nothing.
operators::PullResult hand_out(std::vector<frame::Frame>& rows, size_t& next_row) {
  if (next_row >= rows.size()) return std::nullopt;
  // A clone goes out and the original stays, so rows_ keeps its size for the end test: with 2
  // rows, the third pull finds next_row 2 and ends.
  return rows[next_row++].clone();
}

}  // namespace

operators::PullResult ShowIndexes::next(GraphAccess& graph, const ExecContext& ctx) {
  if (rows_.empty() && next_row_ == 0) {
    const core::Interner& interner = graph.interner();
    for (const core::graph::NodeIndexDef& index : *graph.node_indexes())
      rows_.push_back(make_row(ctx, {index.name, "BTREE", "NODE", name_or(interner, index.label, "?"),
                                     name_or(interner, index.key, "?")}));
    // An index without a key covers the relationship type alone: it shows as LOOKUP with "-" for
    // its property.
    for (const core::graph::EdgeIndexDef& index : *graph.edge_indexes())
      rows_.push_back(make_row(ctx, {index.name, index.key ? "BTREE" : "LOOKUP", "RELATIONSHIP",
                                     name_or(interner, index.rel_type, "?"),
                                     index.key ? name_or(interner, *index.key, "-") : std::string("-")}));
  }
  return hand_out(rows_, next_row_);
}

operators::PullResult ShowConstraints::next(GraphAccess& graph, const ExecContext& ctx) {
  if (rows_.empty() && next_row_ == 0) {
    const core::Interner& interner = graph.interner();
    for (const core::graph::Constraint& constraint : graph.constraints()->list())
      rows_.push_back(make_row(
          ctx,
          {constraint.name, constraint.kind == core::graph::ConstraintKind::Unique ? "UNIQUE" : "NOT NULL",
           "NODE", name_or(interner, constraint.label, "?"), name_or(interner, constraint.key, "?")}));
  }
  // Reached on every pull, so the pull that builds the rows also returns the first one.
  return hand_out(rows_, next_row_);
}

}  // namespace cypher::operators::schema
