/*
 * Turns one decoded structure into the typed request that its tag names. map_request takes the
 * value by ownership and moves strings and maps out of its fields, so big query texts and
 * parameters are not copied. A wrong outer shape, an unknown tag or a refused field ends the
 * mapping at once with an error, and route_db reads ROUTE's looser database field.
 */
#include "server/bolt/session/map_request.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "server/bolt/wire/structures.h"

namespace server::bolt::session {

using wire::BoltMap;
using wire::BoltValue;
using wire::take_field;

// The database of ROUTE's third field.
static std::optional<std::string> route_db(std::vector<BoltValue>& fields) {
  if (fields.size() < 3) return std::nullopt;
  BoltValue& field = fields[2];
  if (std::string* name = field.as_string()) return std::move(*name);
  if (BoltMap* map = field.as_map()) {
    for (auto& [key, value] : *map) {
      // The first "db" entry decides: if it is no string there is no database, even if a later
      // entry has the same key.
      if (key != "db") continue;
      if (std::string* name = value.as_string()) return std::move(*name);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

ServerResult<wire::BoltMessage> map_request(BoltValue value) {
  // The pointer leads into `value`, which this function owns, so moving parts out through it
  // disturbs no caller.
  wire::BoltStructure* s = value.as_structure();
  if (s == nullptr) return std::unexpected(ServerError::protocol("expected structure for client message"));
  std::vector<BoltValue>& fields = s->fields;
  switch (s->tag) {
    case kHelloTag:
      return wire::BoltMessage::Hello{TRY(take_field(fields, 0))};
    case kGoodbyeTag:
      return wire::BoltMessage::Goodbye{};
    case kResetTag:
      return wire::BoltMessage::Reset{};
    case kRunTag: {
      // Checked before fields[0] is touched, since indexing an empty vector is undefined.
      if (fields.empty()) return std::unexpected(ServerError::protocol("missing field"));
      std::string* query = fields[0].as_string();
      if (query == nullptr) {
        return std::unexpected(ServerError::protocol(
            fmt::format("expected string at field {}, got {}", 0, fields[0].debug_string())));
      }
      wire::BoltMessage::Run run{std::move(*query), {}, {}};
      // TRY returns the error from this function, so a bad parameter map ends the mapping before
      // the third field is looked at.
      run.parameters = TRY(take_field(fields, 1));
      run.extra = TRY(take_field(fields, 2));
      return run;
    }
    case kBeginTag:
      return wire::BoltMessage::Begin{TRY(take_field(fields, 0))};
    case kCommitTag:
      return wire::BoltMessage::Commit{};
    case kRollbackTag:
      return wire::BoltMessage::Rollback{};
    case kDiscardTag:
      return wire::BoltMessage::Discard{TRY(take_field(fields, 0))};
    case kPullTag:
      return wire::BoltMessage::Pull{TRY(take_field(fields, 0))};
    case kTelemetryTag: {
      // A missing or non-integer argument becomes 0 instead of an error, unlike the map arguments
      // of the other requests.
      const int64_t* api = fields.empty() ? nullptr : fields[0].as_int();
      return wire::BoltMessage::Telemetry{api ? *api : 0};
    }
    case kRouteTag: {
      wire::BoltMessage::Route route;
      route.routing = TRY(take_field(fields, 0));
      if (fields.size() > 1) {
        // A second field that is not a list leaves the bookmarks as they were constructed and the
        // request still succeeds.
        if (const wire::BoltList* list = fields[1].as_list()) route.bookmarks = wire::string_list(*list);
      }
      route.db = route_db(fields);
      return route;
    }
    case kLogonTag:
      return wire::BoltMessage::Logon{TRY(take_field(fields, 0))};
    case kLogoffTag:
      return wire::BoltMessage::Logoff{};
    default:
      return std::unexpected(ServerError::protocol(fmt::format("unknown message tag: 0x{:02X}", s->tag)));
  }
}

}  // namespace server::bolt::session
