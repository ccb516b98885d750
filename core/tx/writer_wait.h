#pragma once

// The WriteConflict a bounded wait for the writer lock ends with: its text
// is this followed by the wait ("{} ms"). It is no conflict of changes but a
// lock wait that ran out, and servers tell it to clients as such.

#include <string_view>

namespace core::tx {

inline constexpr std::string_view kWriterWaitText =
    "the database: another transaction kept it for writing longer than ";

}  // namespace core::tx
