/*
 * Turns the text of an expectations file into a map from scenario key to entry, and builds keys of
 * the same form for scenarios that were run, so that one can be looked up by the other. Each entry
 * loses its first two words as key and kind, and what remains is the reason. Parsing stops at the
 * first bad line and returns only its message.
 */
#include "cypher/tests/scenario/expectations.h"

#include <fmt/format.h>

namespace cypher::scenario {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The first word of `s` (up to a blank), removed from it.
std::string_view take_word(std::string_view& s) {
  s = trim(s);
  size_t end = s.find_first_of(" \t");
  if (end == std::string_view::npos) end = s.size();
  const std::string_view word = s.substr(0, end);
  s.remove_prefix(end);
  return word;
}

}  // namespace

std::string scenario_key(std::string_view file, int line, int example) {
  return example == 0 ? fmt::format("{}:{}", file, line) : fmt::format("{}:{}#{}", file, line, example);
}

std::expected<std::map<std::string, Expectation>, std::string> parse_expectations(std::string_view text) {
  std::map<std::string, Expectation> out;
  int line_no = 0;
  while (!text.empty()) {
    ++line_no;
    const size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // The last line may lack a newline; end + 1 would then wrap round to 0, and the loop would
    // never finish.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::string_view key = take_word(line);
    const std::string_view kind = take_word(line);
    const std::string_view reason = trim(line);
    if (key.find(':') == std::string_view::npos)
      return std::unexpected(fmt::format("line {}: '{}' is not <file>:<line>", line_no, key));
    if (kind != "by-design" && kind != "not-in-scope" && kind != "bug")
      return std::unexpected(
          fmt::format("line {}: the kind is by-design, not-in-scope or bug, not '{}'", line_no, kind));
    if (reason.empty()) return std::unexpected(fmt::format("line {}: no reason given", line_no));
    // try_emplace leaves an existing entry alone, so it still holds the line of the first listing
    // for the message.
    auto [it, added] =
        out.try_emplace(std::string(key), Expectation{std::string(kind), std::string(reason), line_no});
    if (!added)
      return std::unexpected(
          fmt::format("line {}: {} is listed already on line {}", line_no, key, it->second.line));
  }
  return out;
}

}  // namespace cypher::scenario
