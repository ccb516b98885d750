/*
 * Runs scenario queries through a child process that speaks one line of JSON per request and per
 * answer over two pipes. The constructor spawns the child; execute() encodes the parameters, sends
 * them through ask() and decodes the answer's cells with value_from_bridge(), which calls itself
 * again through tagged_value() for nested values. state() is built on execute(), so the graph is
 * read by the same path as a scenario's own queries. Decoding errors travel up as std::expected,
 * and at the top a broken bridge or an unreadable cell ends the whole process, since that says
 * nothing about the scenario. finish() closes the pipes before it waits for the child.
 */
#include "cypher/tests/scenario/driver_engine.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/operators/write/property_values.h"
#include "cypher/tests/scenario/tck_value.h"

// POSIX leaves this declaration to the program; the child is spawned with the parent's
// environment.
extern char** environ;

namespace cypher::scenario {

namespace json = boost::json;

namespace {

// Exits with 2 rather than throwing, so a broken bridge is not counted as a failed scenario.
// std::exit does not unwind the stack, so an engine held in a local variable is not finished on
// this path.
[[noreturn]] void give_up(std::string_view why) {
  fmt::print(stderr, "the driver bridge failed: {}\n", why);
  std::exit(2);
}

// Encodes a parameter for the bridge. Kinds that JSON cannot tell apart are wrapped in an object
// with one "$" key, the form value_from_bridge() reads back.
json::value to_json(const CypherValue& value) {
  switch (value.kind()) {
    case CypherValue::Kind::Null:
      return nullptr;
    case CypherValue::Kind::Bool:
      return value.as_bool();
    case CypherValue::Kind::Integer:
      // Sent as decimal text because a JavaScript number holds integers exactly only up to 2^53:
      // 9007199254740993 would arrive as 9007199254740992.
      return json::object{{"$int", std::to_string(value.as_int())}};
    case CypherValue::Kind::Float: {
      // The bridge reads the text with Number(), which takes these forms.
      const double f = value.as_float();
      // A finite value is written in fmt's shortest form that reads back as the same double. The
      // tag keeps a whole number such as 2.0 a float, whatever its text looks like.
      std::string text = std::isnan(f)   ? "NaN"
                         : std::isinf(f) ? (f < 0 ? "-Infinity" : "Infinity")
                                         : fmt::format("{}", f);
      return json::object{{"$float", std::move(text)}};
    }
    case CypherValue::Kind::String:
      return json::string(value.as_string());
    case CypherValue::Kind::List: {
      json::array items;
      for (const CypherValue& item : value.as_list()) items.push_back(to_json(item));
      return items;
    }
    case CypherValue::Kind::Map: {
      json::object entries;
      for (const auto& [k, item] : value.as_map()) entries[k] = to_json(item);
      // The wrapper keeps a user's map apart from a tag: a plain {"$int": ...} map would otherwise
      // be taken for an integer.
      return json::object{{"$map", std::move(entries)}};
    }
    default:
      // The scenario notation has no parameters of other kinds (to_cypher).
      give_up(fmt::format("a parameter of kind {} cannot be sent", static_cast<int>(value.kind())));
  }
}

// Reads a field that carries an integer as text. A missing field, or a JSON number in its place,
// is an error and not a zero.
std::expected<int64_t, std::string> integer_field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::unexpected(fmt::format("no integer '{}'", key));
  const json::string& s = v->get_string();
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars reports empty text and overflow through ec, but it stops quietly at the first
  // character that is no digit; the pointer check is what refuses "12x".
  if (ec != std::errc() || ptr != s.data() + s.size())
    return std::unexpected(fmt::format("'{}' is not an integer: {}", key, std::string_view(s)));
  return out;
}

// The fields are read as plain integers, and from_ymd decides whether they name a real day.
std::expected<CalendarDate, std::string> date_of(const json::object& o) {
  const int64_t year = TRY(integer_field(o, "year"));
  const int64_t month = TRY(integer_field(o, "month"));
  const int64_t day = TRY(integer_field(o, "day"));
  auto date = CalendarDate::from_ymd(year, month, day);
  if (!date) return std::unexpected(fmt::format("no date {}-{}-{}", year, month, day));
  return *date;
}

// Folds a time of day into one count: 01:02:03 and 4 nanoseconds give (1 * 60 + 2) * 60 + 3 = 3723
// seconds, times kNanosPerSecond, plus 4.
std::expected<uint64_t, std::string> nanos_of_day(const json::object& o) {
  const int64_t hour = TRY(integer_field(o, "hour"));
  const int64_t minute = TRY(integer_field(o, "minute"));
  const int64_t second = TRY(integer_field(o, "second"));
  const int64_t nano = TRY(integer_field(o, "nanosecond"));
  // The ranges are checked before the casts to unsigned below, where a negative field would turn
  // into a huge count. A second of 60 is refused.
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || nano < 0 ||
      nano >= static_cast<int64_t>(kNanosPerSecond))
    return std::unexpected(fmt::format("no time {}:{}:{}.{}", hour, minute, second, nano));
  return static_cast<uint64_t>(((hour * 60 + minute) * 60 + second)) * kNanosPerSecond +
         static_cast<uint64_t>(nano);
}

// The offset is in seconds, at most 18 hours (64800) either way with both ends allowed, so the
// narrowing to 32 bits loses nothing.
std::expected<int32_t, std::string> offset_of(const json::object& o) {
  const int64_t offset = TRY(integer_field(o, "offset"));
  if (offset < -18 * 3600 || offset > 18 * 3600) return std::unexpected(fmt::format("offset {}", offset));
  return static_cast<int32_t>(offset);
}

// Takes each property from the bridge's form to a CypherValue and then to the stored form. One
// that cannot be stored fails the whole entity; an empty "props" object is fine, a missing one is
// not.
std::expected<core::PropertyMap, std::string> properties_of(const json::object& entity) {
  const json::value* props = entity.if_contains("props");
  if (props == nullptr || !props->is_object()) return std::unexpected(std::string("no properties"));
  std::vector<core::PropertyMap::Entry> entries;
  for (const auto& [k, item] : props->get_object()) {
    const CypherValue value = TRY(value_from_bridge(item));
    auto stored = operators::write::value_to_property(value);
    if (!stored) return std::unexpected(fmt::format("property {} cannot be stored", std::string_view(k)));
    entries.emplace_back(std::string(k), std::move(*stored));
  }
  return core::PropertyMap(std::move(entries));
}

// Expects the value with its "$node" wrapper still on, as the elements of a path come.
std::expected<CypherNode, std::string> node_of(const json::value& json) {
  const json::object* wrapper = json.if_object();
  const json::value* body = wrapper ? wrapper->if_contains("$node") : nullptr;
  if (body == nullptr || !body->is_object()) return std::unexpected(std::string("a path holds a non-node"));
  const json::object& o = body->get_object();
  CypherNode node;
  node.id = core::NodeId{static_cast<uint64_t>(TRY(integer_field(o, "id")))};
  // Labels are optional here, unlike the id and the properties: without an array the node simply
  // has none.
  if (const json::value* labels = o.if_contains("labels"); labels != nullptr && labels->is_array())
    for (const json::value& l : labels->get_array())
      if (l.is_string()) node.labels.emplace_back(l.get_string());
  node.properties = TRY(properties_of(o));
  return node;
}

// The counterpart of node_of() for "$rel". The two ends are carried as ids, so the edge does not
// need its nodes at hand.
std::expected<CypherEdge, std::string> edge_of(const json::value& json) {
  const json::object* wrapper = json.if_object();
  const json::value* body = wrapper ? wrapper->if_contains("$rel") : nullptr;
  if (body == nullptr || !body->is_object())
    return std::unexpected(std::string("a path holds a non-relationship"));
  const json::object& o = body->get_object();
  CypherEdge edge;
  edge.id = core::EdgeId{static_cast<uint64_t>(TRY(integer_field(o, "id")))};
  if (const json::value* type = o.if_contains("type"); type != nullptr && type->is_string())
    edge.edge_type = std::string(type->get_string());
  edge.source = core::NodeId{static_cast<uint64_t>(TRY(integer_field(o, "start")))};
  edge.target = core::NodeId{static_cast<uint64_t>(TRY(integer_field(o, "end")))};
  edge.properties = TRY(properties_of(o));
  return edge;
}

// Decodes the body under a tag. The tags handled before the object check have bodies that are
// text, or do their own checking; those after it share the check and read named fields.
std::expected<CypherValue, std::string> tagged_value(std::string_view tag, const json::value& body) {
  if (tag == "$int") {
    if (!body.is_string()) return std::unexpected(std::string("$int without digits"));
    int64_t out = 0;
    const json::string& s = body.get_string();
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || ptr != s.data() + s.size())
      return std::unexpected("bad integer " + std::string(s));
    return CypherValue(out);
  }
  if (tag == "$float") {
    if (!body.is_string()) return std::unexpected(std::string("$float without text"));
    const std::string s(body.get_string());
    if (s == "NaN") return CypherValue(std::numeric_limits<double>::quiet_NaN());
    char* end = nullptr;
    const double f = std::strtod(s.c_str(), &end);
    // strtod stops at the first character it cannot use, so text left over, as in "1.5x", is an
    // error. It reads "Infinity" and "-Infinity" by itself.
    if (end != s.c_str() + s.size()) return std::unexpected("bad float " + s);
    return CypherValue(f);
  }
  if (tag == "$path") {
    const json::object* o = body.if_object();
    const json::value* nodes = o ? o->if_contains("nodes") : nullptr;
    const json::value* rels = o ? o->if_contains("rels") : nullptr;
    // Two relationships need three nodes, and a lone node with no relationships is the shortest
    // path. An empty node list is refused, as 0 is never one more than a size.
    if (nodes == nullptr || rels == nullptr || !nodes->is_array() || !rels->is_array() ||
        nodes->get_array().size() != rels->get_array().size() + 1)
      return std::unexpected(std::string("a path needs one node more than relationships"));
    CypherPath path;
    for (const json::value& n : nodes->get_array()) path.nodes.push_back(CypherValue(TRY(node_of(n))));
    for (const json::value& r : rels->get_array()) path.edges.push_back(CypherValue(TRY(edge_of(r))));
    return CypherValue(std::move(path));
  }
  // The body is put back under its tag because node_of() and edge_of() look for the wrapper
  // themselves.
  if (tag == "$node") return CypherValue(TRY(node_of(json::object{{"$node", body}})));
  if (tag == "$rel") return CypherValue(TRY(edge_of(json::object{{"$rel", body}})));
  if (tag == "$other")
    return std::unexpected("a value of a kind the bridge does not know: " + json::serialize(body));
  const json::object* o = body.if_object();
  if (o == nullptr) return std::unexpected(fmt::format("{} without fields", tag));
  if (tag == "$map") {
    std::vector<CypherMap::Entry> entries;
    for (const auto& [k, item] : *o) entries.emplace_back(std::string(k), TRY(value_from_bridge(item)));
    return CypherValue(CypherMap(std::move(entries)));
  }
  if (tag == "$date") return CypherValue(CypherDate{TRY(date_of(*o))});
  if (tag == "$localtime") return CypherValue(CypherLocalTime{TRY(nanos_of_day(*o))});
  if (tag == "$time") return CypherValue(CypherTime{TRY(nanos_of_day(*o)), TRY(offset_of(*o))});
  if (tag == "$localdatetime")
    return CypherValue(CypherLocalDateTime{TRY(date_of(*o)), TRY(nanos_of_day(*o))});
  // The offset is required even when a zone is named; a missing zone leaves a default ZoneName.
  if (tag == "$datetime") {
    const json::value* zone = o->if_contains("zone");
    ZoneName name =
        zone != nullptr && zone->is_string() ? ZoneName(std::string_view(zone->get_string())) : ZoneName();
    return CypherValue(
        CypherDateTime(TRY(date_of(*o)), TRY(nanos_of_day(*o)), TRY(offset_of(*o)), std::move(name)));
  }
  // Seconds and nanoseconds become one signed 64-bit count, while months and days stay apart. 2
  // seconds and 5 nanoseconds give 2 * kNanosPerSecond + 5.
  if (tag == "$duration") {
    const int64_t seconds = TRY(integer_field(*o, "seconds"));
    const int64_t nanos = TRY(integer_field(*o, "nanoseconds"));
    auto whole = core::util::checked_mul(seconds, static_cast<int64_t>(kNanosPerSecond));
    // An overflow in the multiplication skips the addition and leaves total empty, so one check
    // covers both steps.
    auto total = whole ? core::util::checked_add(*whole, nanos) : std::nullopt;
    if (!total) return std::unexpected(fmt::format("a duration of {} seconds does not fit", seconds));
    return CypherValue(
        CypherDuration{TRY(integer_field(*o, "months")), TRY(integer_field(*o, "days")), *total});
  }
  return std::unexpected(fmt::format("unknown value tag {}", tag));
}

}  // namespace

// Null, booleans, strings and arrays stand for themselves; other kinds come as an object with a
// single tag as its key.
std::expected<CypherValue, std::string> value_from_bridge(const json::value& json) {
  switch (json.kind()) {
    case json::kind::null:
      return CypherValue();
    case json::kind::bool_:
      return CypherValue(json.get_bool());
    case json::kind::string:
      return CypherValue(std::string_view(json.get_string()));
    case json::kind::array: {
      CypherList items;
      for (const json::value& item : json.get_array()) items.push_back(TRY(value_from_bridge(item)));
      return CypherValue(std::move(items));
    }
    case json::kind::object: {
      const json::object& o = json.get_object();
      // A map also arrives under a tag, so an object with no key or with several is malformed.
      if (o.size() != 1) return std::unexpected("an untagged object: " + json::serialize(json));
      return tagged_value(o.begin()->key(), o.begin()->value());
    }
    // A bare number does not say whether it was an integer or a float, so it falls through to the
    // error below.
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      break;
  }
  return std::unexpected("an untagged number: " + json::serialize(json));
}

// Walks the kinds by number, which needs them to run from 0 to kKindCount - 1 without gaps. A code
// that no kind has gives an empty list.
std::vector<QueryError::Kind> kinds_of_status_code(std::string_view code) {
  std::vector<QueryError::Kind> kinds;
  for (int k = 0; k < QueryError::kKindCount; ++k) {
    const auto kind = static_cast<QueryError::Kind>(k);
    if (kind_info(kind).status_code == code) kinds.push_back(kind);
  }
  return kinds;
}

// On each early return pid_ stays -1 and both streams stay null, so started() is false and
// finish() has nothing to wait for.
DriverEngine::DriverEngine(const std::filesystem::path& node, const std::filesystem::path& bridge) {
  int in[2];
  int out[2];
  if (pipe(in) != 0) return;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // The originals are closed in the child after the copies are made. A child that kept in[1] would
  // hold its own input open and never see it end.
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  const std::string node_text = node.string();
  const std::string bridge_text = bridge.string();
  char* argv[] = {const_cast<char*>(node_text.c_str()), const_cast<char*>(bridge_text.c_str()), nullptr};
  pid_t pid = -1;
  // The "p" form searches PATH when the program's name has no slash. argv points into the two
  // strings above, which must outlive this call.
  const int spawned = posix_spawnp(&pid, node_text.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. Were out[1] left open here, ask() would wait forever on a
  // dead bridge instead of reading EOF.
  close(in[0]);
  close(out[1]);
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  pid_ = pid;
  to_bridge_ = fdopen(in[1], "w");
  from_bridge_ = fdopen(out[0], "r");
}

// The verdict is lost here, so a caller who needs it calls finish() first; the second call then
// finds nothing left to do.
DriverEngine::~DriverEngine() { (void)finish(); }

bool DriverEngine::finish() {
  // Closing the request pipe gives the bridge its end of input. It has to come before waitpid(),
  // or the two processes could wait for each other.
  if (to_bridge_ != nullptr) std::fclose(to_bridge_);
  to_bridge_ = nullptr;
  if (from_bridge_ != nullptr) std::fclose(from_bridge_);
  from_bridge_ = nullptr;
  // Nothing was started, or an earlier call has already waited.
  if (pid_ < 0) return true;
  int status = 0;
  const bool waited = waitpid(pid_, &status, 0) == pid_;
  pid_ = -1;
  // A child killed by a signal counts as a failure, like a nonzero exit status.
  return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Strictly one request, then one answer. Serialised JSON escapes line breaks inside strings, so a
// query of several lines still makes one line.
json::value DriverEngine::ask(const json::value& request) {
  if (!started()) give_up("it is not running");
  const std::string line = json::serialize(request) + "\n";
  // A stream on a pipe is buffered: without the flush the request could stay here while both sides
  // wait.
  if (std::fwrite(line.data(), 1, line.size(), to_bridge_) != line.size() || std::fflush(to_bridge_) != 0)
    give_up("it stopped reading");
  std::string answer;
  for (int c = std::fgetc(from_bridge_); c != '\n'; c = std::fgetc(from_bridge_)) {
    if (c == EOF) give_up("it ended before answering");
    answer += static_cast<char>(c);
  }
  boost::system::error_code ec;
  // The suite's literals nest lists deeper than the parser's default of 32.
  json::parse_options options;
  options.max_depth = 4096;
  json::value parsed = json::parse(answer, ec, {}, options);
  if (ec) give_up("an answer that is not JSON: " + answer);
  if (const json::object* o = parsed.if_object())
    if (const json::value* fatal = o->if_contains("fatal")) give_up(json::serialize(*fatal));
  return parsed;
}

// The answer holds nothing of use, but waiting for it puts the reset before the next query.
void DriverEngine::reset() { (void)ask(json::object{{"op", "reset"}}); }

QueryOutcome DriverEngine::execute(std::string_view query, const CypherMap& params) {
  json::object encoded;
  for (const auto& [k, v] : params) encoded[k] = to_json(v);
  const json::value answer =
      ask(json::object{{"op", "run"}, {"query", json::string(query)}, {"params", std::move(encoded)}});
  QueryOutcome outcome;
  const json::object& o = answer.as_object();
  if (const json::value* error = o.if_contains("error")) {
    const json::object& e = error->as_object();
    const std::string code(e.at("code").as_string());
    const std::string message(e.at("message").as_string());
    outcome.failed_at_compile_time = e.at("compile").as_bool();
    const std::vector<QueryError::Kind> kinds = kinds_of_status_code(code);
    // A status code the engine has no kind for is kept as Internal, with the code in the message
    // so that a failure shows it.
    if (kinds.empty()) {
      outcome.error =
          QueryError::runtime(fmt::format("{}: {}", code, message)).with_kind(QueryError::Kind::Internal);
      return outcome;
    }
    // The first kind is the error itself and the rest are alternatives: for kinds A, B and C, the
    // error is A and the alternatives are B and C.
    outcome.error = QueryError::runtime(message).with_kind(kinds.front());
    for (size_t i = 1; i < kinds.size(); ++i)
      outcome.alternatives.push_back(QueryError::runtime(message).with_kind(kinds[i]));
    return outcome;
  }
  for (const json::value& c : o.at("columns").as_array()) outcome.columns.emplace_back(c.as_string());
  for (const json::value& r : o.at("rows").as_array()) {
    std::vector<CypherValue> row;
    for (const json::value& cell : r.as_array()) {
      auto value = value_from_bridge(cell);
      if (!value) give_up(value.error());
      row.push_back(std::move(*value));
    }
    outcome.rows.push_back(std::move(row));
  }
  return outcome;
}

// Property texts start with the entity's letter, so node 3 and relationship 3 stay apart:
// "n3.name=..." and "r3.name=...". Labels are pooled over the nodes, not kept for each one.
GraphState DriverEngine::state() {
  GraphState state;
  auto property_texts = [&](char entity, uint64_t id, const core::PropertyMap& props) {
    for (const auto& [k, value] : props)
      state.properties.insert(
          fmt::format("{}{}.{}={}", entity, id, k, canonical_text(from_stored(value), false)));
  };
  QueryOutcome nodes = execute("MATCH (n) RETURN n", {});
  if (nodes.error) give_up("reading the nodes: " + nodes.error->message());
  for (const auto& row : nodes.rows) {
    const CypherNode& n = row.at(0).as_node();
    state.nodes.insert(n.id.value);
    state.labels.insert(n.labels.begin(), n.labels.end());
    property_texts('n', n.id.value, n.properties);
  }
  // The arrow matters: a pattern without direction would match a relationship once from each end.
  QueryOutcome edges = execute("MATCH ()-[r]->() RETURN r", {});
  if (edges.error) give_up("reading the relationships: " + edges.error->message());
  for (const auto& row : edges.rows) {
    const CypherEdge& e = row.at(0).as_edge();
    state.relationships.insert(e.id.value);
    property_texts('r', e.id.value, e.properties);
  }
  return state;
}

}  // namespace cypher::scenario
