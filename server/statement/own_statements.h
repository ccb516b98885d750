#pragma once

// The statements the Bolt session answers itself, without the engine: the
// schema information statements. Here they are recognised and their rows
// built from a read view of the graph; the session (bolt_session.h) begins
// that view, stages the rows and answers failures. Pure but for the graph
// reads.
//
// Statement forms are matched against the statement key: the trimmed query
// upper-cased with full Unicode case mapping, then trimmed of White_Space
// again (upper-casing "ß" gives "SS", so keys may grow).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/executor/query_result.h"

namespace server::statement {

[[nodiscard]] std::string statement_key(std::string_view trimmed);

// True when `key` is `form`, or `form` followed by exactly one ";".
[[nodiscard]] bool exact_form(std::string_view key, std::string_view form);

// The tail of a prefix form: the rest of `key` after its first `words`
// bytes, trimmed, its final run of ";" dropped, trimmed again (so "x ; ;"
// keeps its first ";").
[[nodiscard]] std::string_view prefix_tail(std::string_view key, std::string_view words);

// The offset of the first `upper_word` (ASCII upper case) in `text`,
// comparing ASCII letters without regard to case; npos when absent.
[[nodiscard]] size_t find_ascii_folded(std::string_view text, std::string_view upper_word);

struct StatementRows {
  std::vector<std::string> fields;
  std::vector<cypher::executor::Record> rows;
};

// "index type", "label", "property", "count": one row per property and
// type index of `graph`, with the number of entries each property index
// holds in that snapshot, ordered by sort_rows.
[[nodiscard]] StatementRows index_info(const core::graph::GraphAccess& graph);

// "constraint type", "label", "properties", "data_type": one row per
// constraint in creation order.
[[nodiscard]] StatementRows constraint_info(const core::graph::GraphAccess& graph);

// A stable sort by the text of the first column, then of the second, both
// compared byte by byte (a prefix first). Columns that are not strings
// compare as empty.
void sort_rows(std::vector<cypher::executor::Record>& rows);

}  // namespace server::statement
