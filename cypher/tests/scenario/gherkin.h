#pragma once

// The subset of Gherkin that scenario files use: one Feature with Scenarios
// and Scenario Outlines (expanded here, one Scenario per Examples row), an
// optional Background, steps with doc strings ("""…""") and tables
// (| a | b |). Tags, comments and blank lines are read past.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace cypher::scenario {

struct Step {
  std::string keyword;  // "Given", "When", "Then", "And", "But"
  std::string text;     // the rest of the line, trimmed
  std::string doc_string;
  bool has_doc_string = false;
  std::vector<std::vector<std::string>> table;  // cells trimmed, rows in order
  int line = 0;
};

struct Scenario {
  std::string name;
  int line = 0;
  int example = 0;  // the Examples row of an outline, from 1; 0 for a plain scenario
  std::vector<std::string> tags;
  std::vector<Step> steps;  // the Background's first
};

struct Feature {
  std::string name;
  std::vector<Scenario> scenarios;
};

// A parse failure names the line ("line 12: …").
[[nodiscard]] std::expected<Feature, std::string> parse_feature(std::string_view text);

}  // namespace cypher::scenario
