/*
 * Converts between typed messages and generic PackStream values. On the way out, a response
 * variant becomes one tagged structure; on the way in, a decoded request's fields are picked apart
 * into maps and string lists. The functions share no mutable state.
 */
#include "server/bolt/wire/structures.h"

#include <fmt/format.h>

#include "core/util/overloaded.h"

namespace server::bolt::wire {

// The visitor takes its alternatives by mutable reference so it can move out of the by-value
// response. Adding the field with emplace_back moves it, where a braced list would copy.
BoltValue response_structure(BoltResponse response) {
  using core::util::Overloaded;
  return std::visit(Overloaded{
                        [](BoltResponse::Success& s) {
                          std::vector<BoltValue> fields;
                          fields.emplace_back(std::move(s.metadata));
                          return BoltValue::structure(kSuccessTag, std::move(fields));
                        },
                        [](BoltResponse::Failure& f) {
                          std::vector<BoltValue> fields;
                          fields.emplace_back(std::move(f.metadata));
                          return BoltValue::structure(kFailureTag, std::move(fields));
                        },
                        [](BoltResponse::Ignored&) { return BoltValue::structure(kIgnoredTag, {}); },
                        [](BoltResponse::Record& r) {
                          std::vector<BoltValue> fields;
                          // The whole row goes in as one value, so three columns still make one
                          // field.
                          fields.emplace_back(std::move(r.fields));
                          return BoltValue::structure(kRecordTag, std::move(fields));
                        },
                    },
                    response.payload());
}

ServerResult<BoltMap> take_field(std::vector<BoltValue>& fields, size_t index) {
  if (index >= fields.size()) return BoltMap{};
  BoltValue value = std::exchange(fields[index], BoltValue());
  if (value.is_null()) return BoltMap{};
  if (BoltMap* map = value.as_map()) return std::move(*map);
  // as_map found no map and nothing was moved, so the debug text shows the value whole.
  return std::unexpected(
      ServerError::protocol(fmt::format("expected map at field {}, got {}", index, value.debug_string())));
}

std::vector<std::string> string_list(const std::vector<BoltValue>& items) {
  std::vector<std::string> out;
  for (const BoltValue& item : items) {
    if (const std::string* s = item.as_string()) out.push_back(*s);
  }
  return out;
}

}  // namespace server::bolt::wire
