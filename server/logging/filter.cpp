/*
 * Turns directive text into filters and decides which events they admit. Both parsers split the
 * text at commas and give each piece to parse_directive; the strict one returns the first failure,
 * while the lenient one reports failures and keeps the rest. The directives stay in the order
 * written, which admits relies on to let the later of two equal targets win.
 */
#include "server/logging/filter.h"

#include <array>

#include <fmt/format.h>

namespace server::logging {

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool is_target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '.' || c == '-';
}

std::optional<std::string> check_target(std::string_view target) {
  if (target.empty()) return "a directive with \"=\" needs a target before it";
  // These characters would fail the check below as well; testing them first gives a more exact
  // reason.
  if (target.find_first_of("[{") != std::string_view::npos)
    return "span and field selectors are not supported";
  for (const char c : target)
    if (!is_target_char(c))
      return fmt::format("invalid target `{}`: a target is a module path such as skelvorn_server::connection",
                         target);
  return std::nullopt;
}

// Calls `piece` for each non-empty, trimmed directive of `text`.
template <typename F>
void for_each_directive(std::string_view text, F&& piece) {
  while (true) {
    const size_t comma = text.find(',');
    // Without a further comma, the count is npos and substr takes the whole rest, so the last
    // piece is handled before the loop returns.
    const std::string_view one = trim_blanks(text.substr(0, comma));
    if (!one.empty()) piece(one);
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<LevelFilter> parse_level(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kNames = {"off",  "error", "warn",
                                                             "info", "debug", "trace"};
  // A digit is the enum's own value, and kNames stands in the same order, so "3" and "info" both
  // give LevelFilter::Info.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<LevelFilter>(text[0] - '0');
  for (size_t i = 0; i < kNames.size(); ++i) {
    const std::string_view name = kNames[i];
    if (text.size() != name.size()) continue;
    bool same = true;
    for (size_t j = 0; j < name.size() && same; ++j) {
      const char c = text[j] >= 'A' && text[j] <= 'Z' ? static_cast<char>(text[j] - 'A' + 'a') : text[j];
      same = c == name[j];
    }
    if (same) return static_cast<LevelFilter>(i);
  }
  return std::nullopt;
}

std::expected<Directive, std::string> Filter::parse_directive(std::string_view text) {
  text = trim_blanks(text);
  // Only the first "=" splits, so "a=b=info" is refused for its level "b=info". Blanks beside the
  // "=" are not trimmed: "a = info" fails on the target "a ".
  if (const size_t eq = text.find('='); eq != std::string_view::npos) {
    const std::string_view target = text.substr(0, eq);
    if (auto problem = check_target(target)) return std::unexpected(std::move(*problem));
    const auto level = parse_level(text.substr(eq + 1));
    if (!level) return std::unexpected(std::string(kBadLevelReason));
    return Directive{std::string(target), *level};
  }
  // A level is tried before a target, so a bare "debug" sets the level for every target;
  // "debug=info" is needed to name a target called debug.
  if (const auto level = parse_level(text)) return Directive{std::nullopt, *level};
  if (auto problem = check_target(text)) return std::unexpected(std::move(*problem));
  return Directive{std::string(text), LevelFilter::Trace};
}

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  std::optional<std::string> failure;
  for_each_directive(text, [&](std::string_view piece) {
    // The walk over the pieces cannot be stopped, so later ones are skipped here and the first
    // failure is kept.
    if (failure) return;
    auto directive = parse_directive(piece);
    if (!directive)
      failure = fmt::format("`{}`: {}", piece, directive.error());
    else
      directives.push_back(std::move(*directive));
  });
  if (failure) return std::unexpected(std::move(*failure));
  return Filter(std::move(directives));
}

Filter Filter::parse_lenient(std::string_view text,
                             core::util::FunctionRef<void(std::string_view, std::string_view)> ignored) {
  std::vector<Directive> directives;
  for_each_directive(text, [&](std::string_view piece) {
    auto directive = parse_directive(piece);
    if (!directive)
      ignored(piece, directive.error());
    else
      directives.push_back(std::move(*directive));
  });
  // Empty text ends here too, whereas parse turns it into a filter that admits nothing.
  if (directives.empty()) directives.push_back(Directive{std::nullopt, LevelFilter::Error});
  return Filter(std::move(directives));
}

bool Filter::admits(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  size_t best_length = 0;
  for (const Directive& d : directives_) {
    if (d.target) {
      if (!target.starts_with(*d.target)) continue;
      // With ">=" a later directive of the same length wins; as both are prefixes of one target,
      // equal length means equal text. For "a=info,a::b=debug" and the target "a::b::c", lengths 1
      // and 4 let debug win.
      if (best == nullptr || !best->target || d.target->size() >= best_length) {
        best = &d;
        best_length = d.target->size();
      }
    } else if (best == nullptr || !best->target) {
      best = &d;
    }
  }
  return best != nullptr && allows(best->max, level);
}

// This is an upper bound over all targets: "info,a=trace" gives Trace, although most targets stop
// at Info.
LevelFilter Filter::max_level() const {
  LevelFilter most = LevelFilter::Off;
  for (const Directive& d : directives_)
    if (static_cast<uint8_t>(d.max) > static_cast<uint8_t>(most)) most = d.max;
  return most;
}

}  // namespace server::logging
