/*
 * Assembles the map that describes one notification to a client, copying the texts so that the
 * result does not depend on the caller's views. Entries are appended in the order clients are to
 * see them, and the last one depends on the protocol version, by the same test that bolt_status
 * applies to failures.
 */
#include "server/bolt/session/notification_map.h"

#include <string>

#include "server/bolt/session/bolt_status.h"

namespace server::bolt::session {

wire::BoltMap notification_map(std::string_view code, std::string_view title, std::string_view description,
                               std::string_view severity, std::string_view category,
                               const std::optional<NotificationPosition>& position, uint8_t version_major,
                               uint8_t version_minor) {
  using wire::BoltMap;
  using wire::BoltValue;
  BoltMap out;
  out.emplace_back("code", std::string(code));
  out.emplace_back("title", std::string(title));
  out.emplace_back("description", std::string(description));
  out.emplace_back("severity", std::string(severity));
  out.emplace_back("category", std::string(category));
  // Without a position the key is absent, not Null. The 32-bit unsigned parts widen to 64-bit
  // signed, so no value can turn negative.
  if (position)
    out.emplace_back("position", BoltMap{{"offset", BoltValue(int64_t{position->offset})},
                                         {"line", BoltValue(int64_t{position->line})},
                                         {"column", BoltValue(int64_t{position->column})}});
  if (bolt_status::has_diagnostic_record(version_major, version_minor))
    out.emplace_back("diagnostic_record", bolt_status::diagnostic_record(severity, category));
  return out;
}

}  // namespace server::bolt::session
