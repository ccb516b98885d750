#pragma once

#include <cstdint>

namespace core::storage {

// Where a record lives in a database file: page index and slot number, in
// 8 bytes (the location maps hold one per record). Page indexes of a file
// held in memory stay far below 2^48.
struct RecordLocation {
  uint64_t page : 48 = 0;
  uint64_t slot : 16 = 0;
  friend bool operator==(const RecordLocation&, const RecordLocation&) = default;
};
static_assert(sizeof(RecordLocation) == 8);

}  // namespace core::storage
