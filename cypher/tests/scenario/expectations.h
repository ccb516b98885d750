#pragma once

// The expectations file of a scenario suite run as a gate: every scenario
// that does not pass, one line each,
//
//   <file>:<line>[#<example>] <kind> <reason>
//
// where <file> is the feature file's path below the suite's folder, <line>
// the line of its Scenario (or Scenario Outline, with the Examples row
// counted from 1), <kind> one of "by-design" (the system answers otherwise by
// design), "not-in-scope" (the scenario needs what the system does not have)
// or "bug", and <reason> one line saying which. Blank lines and lines
// starting with '#' are comments.

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace cypher::scenario {

struct Expectation {
  std::string kind;  // "by-design", "not-in-scope" or "bug"
  std::string reason;
  int line = 0;  // in the expectations file
};

// Keyed by scenario key. A malformed line, an unknown kind, a missing reason
// or a key listed twice is an error naming the line.
[[nodiscard]] std::expected<std::map<std::string, Expectation>, std::string> parse_expectations(
    std::string_view text);

// "<file>:<line>" or "<file>:<line>#<example>".
[[nodiscard]] std::string scenario_key(std::string_view file, int line, int example);

}  // namespace cypher::scenario
