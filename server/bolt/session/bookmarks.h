#pragma once

// Bookmarks: "FB:{physical}:{logical}", the stamp of a commit, handed to
// clients after every commit of theirs. Bookmarks that clients send back are
// only checked and logged: they never delay, refuse or change a request.

#include <optional>
#include <string>
#include <string_view>

#include "core/tx/hybrid_clock.h"

namespace server::bolt::session {

// "FB:{}:{}" with both parts in decimal.
[[nodiscard]] std::string format_bookmark(core::tx::HybridTimestamp stamp);

// The stamp of a text "FB:<physical>:<logical>": an unsigned 64-bit and an
// unsigned 32-bit decimal number, each with at most one leading "+"; none
// for anything else (an empty part, a sign "-", a second colon, a value out
// of range, another prefix).
[[nodiscard]] std::optional<core::tx::HybridTimestamp> parse_bookmark(std::string_view text);

// Logs at DEBUG what a bookmark a client sent says against the database's
// last commit (`last_commit`, packed; 0 before the first): "malformed
// bookmark ignored: {}", "bookmark {} (ts={}) is ahead of store (ts={})"
// then "bookmark validated: {}", or "ignoring non-skelvorn bookmark: {}".
void check_bookmark(std::string_view text, uint64_t last_commit);

}  // namespace server::bolt::session
