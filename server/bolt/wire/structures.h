#pragma once

// Moving between messages and PackStream structures: responses to the
// structure that is encoded (SUCCESS 0x70, RECORD 0x71, IGNORED 0x7E, FAILURE
// 0x7F), and typed fields out of decoded request structures.

#include <cstddef>
#include <string>
#include <vector>

#include "server/bolt/wire/bolt_response.h"
#include "server/bolt/wire/bolt_value.h"
#include "server/server_error.h"

namespace server::bolt::wire {

inline constexpr uint8_t kSuccessTag = 0x70;
inline constexpr uint8_t kRecordTag = 0x71;
inline constexpr uint8_t kIgnoredTag = 0x7E;
inline constexpr uint8_t kFailureTag = 0x7F;

// The structure of a response, its metadata or values moved into its one
// field (IGNORED has none).
[[nodiscard]] BoltValue response_structure(BoltResponse response);

// Field `index` of a request structure read as a map, moved out (Null stays
// in its place, whatever the field held). A missing or Null field is the
// empty map; another kind fails with Protocol "expected map at field {index},
// got {debug text}".
[[nodiscard]] ServerResult<BoltMap> take_field(std::vector<BoltValue>& fields, size_t index);

// Copies of the String items of `items`, in order; other items are skipped.
[[nodiscard]] std::vector<std::string> string_list(const std::vector<BoltValue>& items);

}  // namespace server::bolt::wire
