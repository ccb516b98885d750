#pragma once

#include <cstdint>

namespace core::storage {

// Where a record lives in a database file: page index and slot number.
struct RecordLocation {
  uint64_t page = 0;
  uint16_t slot = 0;
  friend bool operator==(const RecordLocation&, const RecordLocation&) = default;
};

}  // namespace core::storage
