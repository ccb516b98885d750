#pragma once

// One notification as a result summary carries it: the map of the
// "notifications" list of the final PULL SUCCESS.

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/bolt/wire/bolt_value.h"

namespace server::bolt::session {

// Where in the query text a notification points.
struct NotificationPosition {
  uint32_t offset = 0;
  uint32_t line = 0;
  uint32_t column = 0;
};

// Keys in this order: "code", "title", "description", "severity",
// "category", "position" ({"offset", "line", "column"}, when there is one),
// and from Bolt 5.6 "diagnostic_record" (the six-key map of
// bolt_status::diagnostic_record with the notification's severity and
// category).
[[nodiscard]] wire::BoltMap notification_map(std::string_view code, std::string_view title,
                                             std::string_view description, std::string_view severity,
                                             std::string_view category,
                                             const std::optional<NotificationPosition>& position,
                                             uint8_t version_major, uint8_t version_minor);

}  // namespace server::bolt::session
