/*
 * Renders a decoded request as text for the log. A single visit over the payload appends to one
 * string, and shared helpers write the nested maps and quoted strings. What may hold a secret is
 * held back along the way: credentials entries of the login messages, query text that the filter
 * withholds, and the values of query parameters.
 */
#include "server/bolt/wire/bolt_message.h"

#include <fmt/format.h>

#include "core/util/overloaded.h"
#include "server/lib/query_timing.h"

namespace server::bolt::wire {

// Passwords and tokens never reach a log.
static constexpr std::string_view kCredentials = "credentials";

// Each alternative has its own handler and there is no generic one, so a new kind of message must
// be given its text here before this compiles.
std::string BoltMessage::debug_string() const {
  using core::util::Overloaded;
  std::string out;
  // Prints the map with no key hidden; Hello and Logon spell out the same form themselves in order
  // to pass kCredentials. Doubled braces are how fmt writes a literal one.
  const auto with_map = [&](const char* name, const char* field, const Map& map) {
    fmt::format_to(std::back_inserter(out), "{} {{ {}: ", name, field);
    append_debug_entries(out, map);
    out += " }";
  };
  std::visit(Overloaded{
                 [&](const Hello& m) {
                   out += "Hello { extra: ";
                   append_debug_entries(out, m.extra, kCredentials);
                   out += " }";
                 },
                 [&](const Logon& m) {
                   out += "Logon { auth: ";
                   append_debug_entries(out, m.auth, kCredentials);
                   out += " }";
                 },
                 [&](const Logoff&) { out += "Logoff"; },
                 [&](const Run& m) {
                   out += "Run { query: ";
                   // The filter runs before the quoting, so it sees the query itself and not its
                   // escaped form.
                   append_debug_quoted(out, lib::loggable_query_text(m.query));
                   // Parameters may carry passwords and personal data: only
                   // their names and kinds are shown.
                   out += ", parameters: [";
                   for (size_t i = 0; i < m.parameters.size(); ++i) {
                     if (i > 0) out += ", ";
                     out += '(';
                     append_debug_quoted(out, m.parameters[i].first);
                     // Takes only the kind of the value; calling append_debug here would print the
                     // value itself.
                     fmt::format_to(std::back_inserter(out), ", {})",
                                    kind_name(m.parameters[i].second.kind()));
                   }
                   out += ']';
                   out += ", extra: ";
                   append_debug_entries(out, m.extra);
                   out += " }";
                 },
                 [&](const Pull& m) { with_map("Pull", "extra", m.extra); },
                 [&](const Discard& m) { with_map("Discard", "extra", m.extra); },
                 [&](const Begin& m) { with_map("Begin", "extra", m.extra); },
                 [&](const Commit&) { out += "Commit"; },
                 [&](const Rollback&) { out += "Rollback"; },
                 [&](const Reset&) { out += "Reset"; },
                 [&](const Goodbye&) { out += "Goodbye"; },
                 [&](const Route& m) {
                   out += "Route { routing: ";
                   append_debug_entries(out, m.routing);
                   out += ", bookmarks: [";
                   for (size_t i = 0; i < m.bookmarks.size(); ++i) {
                     if (i > 0) out += ", ";
                     append_debug_quoted(out, m.bookmarks[i]);
                   }
                   out += "], db: ";
                   // Some and None keep an absent name apart from an empty one, which prints as
                   // Some("").
                   if (m.db) {
                     out += "Some(";
                     append_debug_quoted(out, *m.db);
                     out += ')';
                   } else {
                     out += "None";
                   }
                   out += " }";
                 },
                 [&](const Telemetry& m) {
                   fmt::format_to(std::back_inserter(out), "Telemetry {{ api: {} }}", m.api);
                 },
             },
             payload_);
  return out;
}

}  // namespace server::bolt::wire
