/*
 * Turns a snapshot of one database into the JSON schema answer. The coroutine settles which name
 * to look up, then hands the blocking part to the pool, where the entry is found, a read
 * transaction is opened and the text is built. One JsonWriter fills a single string and is passed
 * by reference through nested helpers, so each helper has to close every array and object it opens
 * before it returns.
 */
#include "server/http/routes/schema.h"

#include <fmt/format.h>

#include "core/format/json_writer.h"
#include "server/http/routes/query_params.h"
#include "server/lib/graph_schema.h"
#include "server/runtime/runtime.h"

namespace server::http::routes {

namespace {

using core::format::JsonWriter;

void write_names(JsonWriter& w, const std::vector<std::string>& names) {
  w.begin_array();
  for (const std::string& name : names) w.string(name);
  w.end_array();
}

void write_key_types(JsonWriter& w, const std::vector<lib::KeyType>& keys) {
  w.begin_array();
  for (const auto& [name, type] : keys) {
    w.begin_object();
    w.key("name");
    w.string(name);
    w.key("type");
    w.string(type);
    w.end_object();
  }
  w.end_array();
}

void write_details(JsonWriter& w, const std::vector<core::graph::SchemaItem>& items) {
  w.begin_array();
  for (const core::graph::SchemaItem& item : items) {
    w.begin_object();
    w.key("name");
    w.string(item.name);
    w.key("properties");
    write_key_types(w, item.properties);
    w.end_object();
  }
  w.end_array();
}

// The shared pointer is held for the whole loop, so the set stays alive while its items are read.
// A null set gives an empty array, not a missing member.
void write_constraints(JsonWriter& w, const core::graph::GraphAccess& graph) {
  const core::Interner& interner = graph.interner();
  const std::shared_ptr<const core::graph::ConstraintSet> constraints = graph.constraints();
  w.begin_array();
  if (constraints) {
    for (const core::graph::Constraint& c : constraints->list()) {
      // A name the interner never issued cannot be shown; the store never
      // keeps one, but the list comes from a file.
      if (c.label >= interner.size() || c.key >= interner.size()) continue;
      w.begin_object();
      w.key("label");
      w.string(interner.name_of(c.label));
      w.key("name");
      w.string(c.name);
      w.key("property");
      w.string(interner.name_of(c.key));
      w.key("type");
      w.string(c.kind == core::graph::ConstraintKind::Unique ? "unique" : "exists");
      w.end_object();
    }
  }
  w.end_array();
}

void write_indexes(JsonWriter& w, const core::graph::GraphAccess& graph) {
  const core::Interner& interner = graph.interner();
  const std::shared_ptr<const core::graph::NodeIndexDefs> defs = graph.node_indexes();
  const lib::IndexEntryCounts counts = lib::index_entry_counts(graph, defs.get(), nullptr);
  w.begin_array();
  // Counts and definitions are paired by position, so a skipped definition must still advance i.
  // The bound comes from the counts, which means defs is not dereferenced when there are none.
  for (size_t i = 0; i < counts.node.size(); ++i) {
    const core::graph::NodeIndexDef& def = (*defs)[i];
    // Ids run from 0 to size() - 1: with 5 names issued, id 5 is already skipped. The check stands
    // before begin_object so that a skipped definition leaves no half-written object.
    if (def.label >= interner.size() || def.key >= interner.size()) continue;
    w.begin_object();
    w.key("entries");
    w.integer(counts.node[i]);
    w.key("label");
    w.string(interner.name_of(def.label));
    w.key("name");
    w.string(def.name);
    w.key("property");
    w.string(interner.name_of(def.key));
    w.end_object();
  }
  w.end_array();
}

}  // namespace

// The order of these calls gives the answer its byte order, so a new key has to be put at its
// sorted place by hand. "labels" comes before "labels_detail" because a prefix sorts first.
std::string schema_text(const core::graph::GraphAccess& graph) {
  const lib::GraphSchema schema = lib::read_schema(graph);
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("constraints");
  write_constraints(w, graph);
  w.key("indexes");
  write_indexes(w, graph);
  w.key("labels");
  write_names(w, schema.labels);
  w.key("labels_detail");
  write_details(w, schema.label_details);
  w.key("property_keys");
  write_key_types(w, schema.property_keys);
  w.key("relationship_types");
  write_names(w, schema.relationship_types);
  w.key("relationship_types_detail");
  write_details(w, schema.relationship_type_details);
  w.end_object();
  return out;
}

Response answer_schema(const AppState& state, std::string_view name) {
  // Declared before the transaction and so destroyed after it: the shared pointer keeps the entry
  // and its manager alive while the snapshot is read.
  const std::shared_ptr<registry::DatabaseEntry> entry = state.registry->get(name);
  if (!entry) return Response::error(404, fmt::format("database '{}' not found", name));
  auto tx = entry->tx_manager->begin_read();
  // Every reader slot taken is a moment's state: the client may try again.
  if (!tx)
    return tx.error().is<core::StorageError::TooManyReaders>() ? Response::transient(tx.error().message())
                                                               : Response::error(500, tx.error().message());
  return Response::json(200, schema_text(*tx));
}

boost::asio::awaitable<Response> schema(const AppState& state, Request& request) {
  auto param = database_param(request);
  if (!param) co_return std::move(param).error();
  // The parameter is an optional inside an expected: the first star reaches the optional, the
  // second the name.
  std::string name = param->has_value() ? std::move(**param) : state.registry->default_name();
  // The closure owns the name because answer_schema takes only a view of it. The state is held by
  // reference and must outlive the awaited work.
  auto work = [&state, name = std::move(name)] { return answer_schema(state, name); };
  co_return co_await runtime::run_blocking(*state.pool, std::move(work));
}

}  // namespace server::http::routes
