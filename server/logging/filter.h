#pragma once

// The level filter of the server's log: a list of directives, each with an
// optional target and a maximum verbosity. An event is admitted when the most
// specific directive matching its target allows its level: a directive's
// target matches the targets that begin with it, a longer target is more
// specific than a shorter one, any target is more specific than none, and of
// two directives with the same target the later one counts. An event that no
// directive matches is dropped, so a filter without directives admits
// nothing.
//
// Directive text, directives separated by "," (empty pieces ignored, blanks
// around a directive too):
//   level          off, error, warn, info, debug, trace (any letter case) or a
//                  digit 0-5 in that order: the level for every target
//   target=level   the level for targets beginning with `target`
//   target         every level for those targets
// A target is a module path: letters, digits, "_", ":", "." and "-".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/function_ref.h"

namespace server::logging {

// Levels of events, from the least to the most verbose.
enum class Level : uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level a directive admits; Off admits nothing.
enum class LevelFilter : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

[[nodiscard]] constexpr bool allows(LevelFilter filter, Level level) {
  return static_cast<uint8_t>(level) <= static_cast<uint8_t>(filter);
}

// The reason given for a level that does not parse.
inline constexpr std::string_view kBadLevelReason =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", or a number 0-5";

struct Directive {
  std::optional<std::string> target;  // none: every target
  LevelFilter max = LevelFilter::Trace;

  friend bool operator==(const Directive&, const Directive&) = default;
};

class Filter {
 public:
  // No directive: nothing is admitted.
  Filter() = default;
  explicit Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {}

  // One directive, or the reason it does not parse.
  [[nodiscard]] static std::expected<Directive, std::string> parse_directive(std::string_view text);
  // Every directive of `text`, or an error naming the first that does not
  // parse ("`{directive}`: {reason}"). The empty text is a filter without
  // directives.
  [[nodiscard]] static std::expected<Filter, std::string> parse(std::string_view text);
  // The directives of `text` that parse; each one that does not is handed to
  // `ignored` with its reason and dropped. When none remains, the filter
  // admits errors only.
  [[nodiscard]] static Filter parse_lenient(
      std::string_view text,
      core::util::FunctionRef<void(std::string_view directive, std::string_view reason)> ignored);

  [[nodiscard]] bool admits(Level level, std::string_view target) const;
  // The most verbose level any directive admits (Off without directives).
  [[nodiscard]] LevelFilter max_level() const;
  [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// "off", "error", "warn", "info", "debug", "trace" in any letter case, or a
// digit 0 to 5.
[[nodiscard]] std::optional<LevelFilter> parse_level(std::string_view text);

}  // namespace server::logging
