/*
 * Writes commit stamps as bookmark text and reads them back. parse_bookmark splits the text at the
 * first colon after the prefix and leaves each half to parse_part, which accepts plain digits
 * within a given maximum. check_bookmark runs a client's text through the same parser and compares
 * the stamp with the store's last commit, with log lines as its sole result.
 */
#include "server/bolt/session/bookmarks.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "server/bolt/session/bolt_connection_loop.h"
#include "server/logging/log.h"

namespace server::bolt::session {

namespace {

constexpr std::string_view kPrefix = "FB:";

// An unsigned decimal of at most `max`, with one optional leading "+".
std::optional<uint64_t> parse_part(std::string_view text, uint64_t max) {
  // One sign is dropped at most: "+5" reads as 5, while "++5" leaves "+5", which the digit loop
  // refuses.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond 64 bits fails in from_chars; 4294967296 fits there but exceeds the 32-bit
  // maximum passed for the logical part.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

std::string stamp_debug(core::tx::HybridTimestamp stamp) {
  return fmt::format("HybridTimestamp {{ physical: {}, logical: {} }}", stamp.physical, stamp.logical);
}

}  // namespace

std::string format_bookmark(core::tx::HybridTimestamp stamp) {
  return fmt::format("FB:{}:{}", stamp.physical, stamp.logical);
}

std::optional<core::tx::HybridTimestamp> parse_bookmark(std::string_view text) {
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  // A second colon stays in the logical part: "FB:12:3:4" splits into "12" and "3:4", and the
  // latter fails as a number.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto physical = parse_part(text.substr(0, colon), std::numeric_limits<uint64_t>::max());
  const auto logical = parse_part(text.substr(colon + 1), std::numeric_limits<uint32_t>::max());
  if (!physical || !logical) return std::nullopt;
  return core::tx::HybridTimestamp{*physical, static_cast<uint32_t>(*logical)};
}

void check_bookmark(std::string_view text, uint64_t last_commit) {
  if (!text.starts_with(kPrefix)) {
    SKV_DEBUG(kLogTarget, "ignoring non-skelvorn bookmark: {}", text);
    return;
  }
  const std::optional<core::tx::HybridTimestamp> stamp = parse_bookmark(text);
  if (!stamp) {
    SKV_DEBUG(kLogTarget, "malformed bookmark ignored: {}", text);
    return;
  }
  const core::tx::HybridTimestamp store = core::tx::HybridTimestamp::from_packed(last_commit);
  // Zero means there is no commit to compare with. A stamp ahead of the store is still logged as
  // validated below.
  if (last_commit != 0 && *stamp > store)
    SKV_DEBUG(kLogTarget, "bookmark {} (ts={}) is ahead of store (ts={})", text, stamp_debug(*stamp),
              stamp_debug(store));
  SKV_DEBUG(kLogTarget, "bookmark validated: {}", text);
}

}  // namespace server::bolt::session
