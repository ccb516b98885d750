/*
 * Reads a feature file line by line into scenarios ready to run. The parser keeps a current
 * section, which decides where steps and table rows go, and one open scenario, which is expanded
 * when the next scenario header or the end of the text arrives. Expansion passes a plain scenario
 * on and turns an outline into one scenario per example row, with placeholders filled in the name,
 * step texts, doc strings and tables. The first error ends the parse.
 */
#include "cypher/tests/scenario/gherkin.h"

#include <fmt/format.h>

#include <optional>

namespace cypher::scenario {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The text after `keyword:` when the line starts with it.
std::optional<std::string_view> after_keyword(std::string_view line, std::string_view keyword) {
  // The colon must follow the keyword directly, so "Scenario" does not match "Scenario Outline: x"
  // and the two headers can be tested independently.
  if (!line.starts_with(keyword)) return std::nullopt;
  line.remove_prefix(keyword.size());
  if (line.empty() || line.front() != ':') return std::nullopt;
  return trim(line.substr(1));
}

// A cell is stored only when its closing '|' is reached, so text after the last bar is dropped.
// The row must start with '|', which both callers have checked. The row "| a \| b | c |" gives "a
// | b" and "c".
std::vector<std::string> table_cells(std::string_view row) {
  std::vector<std::string> cells;
  row = trim(row);
  row.remove_prefix(1);  // the leading '|'
  std::string cell;
  for (size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (c == '\\' && i + 1 < row.size()) {
      const char next = row[i + 1];
      if (next == '|' || next == '\\') {
        cell += next;
        ++i;
        continue;
      }
      if (next == 'n') {
        cell += '\n';
        ++i;
        continue;
      }
    }
    if (c == '|') {
      cells.emplace_back(trim(cell));
      cell.clear();
      continue;
    }
    cell += c;
  }
  return cells;
}

// Fills the placeholders one column at a time. The search resumes after the inserted value, so a
// value that contains its own placeholder, such as "<a>" for column a, does not loop for ever.
// Columns for which a short row has no value keep their placeholder.
std::string substitute(std::string_view text, const std::vector<std::string>& names,
                       const std::vector<std::string>& values) {
  std::string out(text);
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    const std::string placeholder = "<" + names[i] + ">";
    for (size_t at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + values[i].size()))
      out.replace(at, placeholder.size(), values[i]);
  }
  return out;
}

struct Outline {
  Scenario scenario;
  bool is_outline = false;
  std::vector<std::vector<std::string>> examples;  // header row first, then rows
};

// Moves the scenario out of a plain entry, so the caller must not read it afterwards; the parser
// replaces it or returns.
void expand(Outline& o, Feature& feature) {
  if (!o.is_outline) {
    feature.scenarios.push_back(std::move(o.scenario));
    return;
  }
  if (o.examples.size() < 2) return;  // an outline without example rows runs nothing
  const auto& names = o.examples.front();
  // Row 0 holds the column names, so r counts examples from 1, and example 0 is left to mean a
  // plain scenario.
  for (size_t r = 1; r < o.examples.size(); ++r) {
    const auto& values = o.examples[r];
    Scenario s;
    s.name = fmt::format("{} [example {}]", substitute(o.scenario.name, names, values), r);
    s.line = o.scenario.line;
    s.example = static_cast<int>(r);
    s.tags = o.scenario.tags;
    for (const Step& step : o.scenario.steps) {
      Step copy = step;
      copy.text = substitute(step.text, names, values);
      copy.doc_string = substitute(step.doc_string, names, values);
      for (auto& row : copy.table)
        for (auto& cell : row) cell = substitute(cell, names, values);
      s.steps.push_back(std::move(copy));
    }
    feature.scenarios.push_back(std::move(s));
  }
}

}  // namespace

std::expected<Feature, std::string> parse_feature(std::string_view text) {
  Feature feature;
  std::vector<Step> background;
  std::optional<Outline> current;
  std::vector<std::string> pending_tags;
  // Where table rows go: the last step's table or the current Examples.
  enum class Section { None, Background, Scenario, Examples } section = Section::None;

  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  // Null before any section and within Examples, where steps are refused, so callers must test it
  // before use.
  auto steps_of_section = [&]() -> std::vector<Step>* {
    if (section == Section::Background) return &background;
    if (section == Section::Scenario && current) return &current->scenario.steps;
    return nullptr;
  };

  for (size_t i = 0; i < lines.size(); ++i) {
    const int line_no = static_cast<int>(i) + 1;
    const std::string_view raw = lines[i];
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '@') {
      size_t at = 0;
      while (at < line.size()) {
        size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        if (end > at) pending_tags.emplace_back(line.substr(at, end - at));
        at = end + 1;
      }
      continue;
    }
    if (auto name = after_keyword(line, "Feature")) {
      feature.name = std::string(*name);
      // Tags above the Feature line are dropped here; otherwise the first scenario would get them.
      pending_tags.clear();
      continue;
    }
    if (after_keyword(line, "Background")) {
      section = Section::Background;
      continue;
    }
    auto scenario_name = after_keyword(line, "Scenario");
    auto outline_name = after_keyword(line, "Scenario Outline");
    if (!outline_name) outline_name = after_keyword(line, "Scenario Template");
    if (scenario_name || outline_name) {
      if (current) expand(*current, feature);
      current.emplace();
      current->is_outline = outline_name.has_value();
      current->scenario.name = std::string(outline_name ? *outline_name : *scenario_name);
      current->scenario.line = line_no;
      current->scenario.tags = std::move(pending_tags);
      pending_tags.clear();
      // The background is copied when the scenario opens, so it holds only the background steps
      // read by then, each with its own line number.
      current->scenario.steps = background;
      section = Section::Scenario;
      continue;
    }
    if (after_keyword(line, "Examples") || after_keyword(line, "Scenarios")) {
      if (!current || !current->is_outline)
        return std::unexpected(fmt::format("line {}: Examples outside an outline", line_no));
      section = Section::Examples;
      current->examples.clear();
      continue;
    }
    if (line.front() == '|') {
      if (section == Section::Examples) {
        current->examples.push_back(table_cells(line));
        continue;
      }
      std::vector<Step>* steps = steps_of_section();
      if (steps == nullptr || steps->empty())
        return std::unexpected(fmt::format("line {}: a table row outside a step", line_no));
      steps->back().table.push_back(table_cells(line));
      continue;
    }
    if (line.starts_with("\"\"\"")) {
      std::vector<Step>* steps = steps_of_section();
      if (steps == nullptr || steps->empty())
        return std::unexpected(fmt::format("line {}: a doc string outside a step", line_no));
      // Content lines lose as much leading white space as the opening
      // delimiter has.
      const size_t indent = raw.find('"');
      std::string doc;
      bool closed = false;
      // Advances the outer index, so the outer loop goes on after the closing delimiter and does
      // not read the content as steps or comments.
      for (++i; i < lines.size(); ++i) {
        std::string_view content = lines[i];
        if (trim(content).starts_with("\"\"\"")) {
          closed = true;
          break;
        }
        // Only blanks are dropped, at most as many as stand before the opening quotes: with 4
        // there, a line indented by 6 keeps 2 and one indented by 2 keeps none.
        size_t drop = 0;
        while (drop < indent && drop < content.size() && (content[drop] == ' ' || content[drop] == '\t'))
          ++drop;
        content.remove_prefix(drop);
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        // Blank lines before the first text are left out, since doc is still empty then.
        if (!doc.empty() || !trim(content).empty() || closed) {
          if (!doc.empty()) doc += '\n';
          doc += content;
        }
      }
      if (!closed) return std::unexpected(fmt::format("line {}: a doc string is not closed", line_no));
      while (!doc.empty() && (doc.back() == '\n' || doc.back() == ' ')) doc.pop_back();
      steps->back().doc_string = std::move(doc);
      steps->back().has_doc_string = true;
      continue;
    }
    bool is_step = false;
    for (std::string_view keyword : {"Given", "When", "Then", "And", "But"}) {
      // The blank is required, so a description line starting with "Android" is not taken for an
      // And step.
      if (line.starts_with(keyword) && line.size() > keyword.size() && line[keyword.size()] == ' ') {
        std::vector<Step>* steps = steps_of_section();
        if (steps == nullptr)
          return std::unexpected(fmt::format("line {}: a step outside a scenario", line_no));
        Step step;
        step.keyword = std::string(keyword);
        step.text = std::string(trim(line.substr(keyword.size())));
        step.line = line_no;
        steps->push_back(std::move(step));
        is_step = true;
        break;
      }
    }
    if (is_step) continue;
    // Free text under the feature or a scenario (a description) is allowed
    // before the first step.
    std::vector<Step>* steps = steps_of_section();
    // The scenario began with a copy of the background steps, so equal sizes mean it has none of
    // its own yet: after 2 background steps, text is accepted at size 2 and refused at 3.
    if (steps != nullptr && !steps->empty() &&
        !(section == Section::Scenario && steps->size() == background.size()))
      return std::unexpected(fmt::format("line {}: unexpected text '{}'", line_no, line));
  }
  // No later header closes the last scenario, so it is expanded here.
  if (current) expand(*current, feature);
  return feature;
}

}  // namespace cypher::scenario
