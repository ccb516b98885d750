/*
 * Interprets parsed scenarios one step at a time against an engine and turns what happens into a
 * verdict with a reason. Each scenario gets its own ScenarioRun, which carries the parameters, the
 * last query's outcome and the graph states around it; the assertion steps read only those, so a
 * query step has to come first. The first step that fails or is skipped ends its scenario, and one
 * whose steps all pass keeps the default Passed. Result cells are compared as canonical texts.
 * Around this, feature files are found and parsed, and procedure declarations are decoded.
 */
#include "cypher/tests/scenario/scenario_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "core/util/try.h"

#include "cypher/tests/scenario/error_details.h"
#include "cypher/tests/scenario/tck_value.h"

namespace cypher::scenario {

namespace {

std::string trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

struct Failure {
  std::string reason;
};

// Only a file that cannot be opened gives nullopt; an empty file gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string row_text(const std::vector<std::string>& cells) {
  std::string out = "|";
  for (const auto& c : cells) out += " " + c + " |";
  return out;
}

// Prints at most 20 rows: 23 rows give 20 lines and "… 3 more". Each line begins with a line
// break, so the text can follow a heading directly.
std::string rows_text(const std::vector<std::vector<std::string>>& rows) {
  constexpr size_t kShown = 20;
  std::string out;
  for (size_t i = 0; i < rows.size() && i < kShown; ++i) out += "\n      " + row_text(rows[i]);
  if (rows.size() > kShown) out += fmt::format("\n      … {} more", rows.size() - kShown);
  if (rows.empty()) out += "\n      (no rows)";
  return out;
}

// A figure of /proc/self/status ("VmRSS", "VmHWM") in MiB; 0 if unread.
double status_mib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon check keeps a key from matching a longer field name that begins with it. For "VmRSS:
  // 204800 kB" strtoull skips the blanks, stops before kB, and 204800 / 1024 gives 200.
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return static_cast<double>(std::strtoull(line.c_str() + key.size() + 1, nullptr, 10)) / 1024.0;
  return 0;
}

// The peak resident size starts again from what is resident now.
void restart_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string outcome_text(const QueryOutcome& outcome) {
  if (!outcome.error) return fmt::format("answered {} rows", outcome.rows.size());
  return fmt::format("{} error: {}", kind_info(outcome.error->kind()).name,
                     outcome.error->message().substr(0, 120));
}

// Holds what one scenario's steps pass on to each other. The engine and the options are references
// and must outlive the run.
class ScenarioRun {
 public:
  ScenarioRun(Engine& engine, const RunnerOptions& options) : engine_(engine), options_(options) {}

  // Empty when the step passed; a failure, or a skip with its reason.
  std::optional<ScenarioResult> step(const Step& s, ScenarioResult& result) {
    // Steps are recognised by their text alone; the keyword appears only in the message for an
    // unsupported one. Branches are tried in order and each returns, so a new step whose text fits
    // an earlier pattern would not reach its own branch.
    const std::string& t = s.text;
    // Fills in the caller's result, which already names the scenario, and returns a copy; a
    // non-empty return is what ends the scenario.
    auto fail = [&](std::string reason) {
      result.verdict = Verdict::Failed;
      result.reason = fmt::format("line {}: {}", s.line, reason);
      return result;
    };
    auto skip = [&](std::string reason) {
      result.verdict = Verdict::Skipped;
      result.reason = fmt::format("line {}: {}", s.line, reason);
      return result;
    };

    if (t == "an empty graph" || t == "any graph") {
      // A reset also ends the limits and procedures declared so far, so a graph step belongs
      // before them. Parameters survive, as they live in this object.
      engine_.reset();
      return std::nullopt;
    }
    if (t.starts_with("the ") && t.ends_with(" graph")) {
      // 10 is the length of "the " plus " graph": "the binary-tree-1 graph" has 23 characters, and
      // the 13 from position 4 are the name.
      const std::string name = t.substr(4, t.size() - 10);
      engine_.reset();
      if (options_.graphs_dir.empty()) return skip("no graphs folder for the " + name + " graph");
      auto script = read_file(options_.graphs_dir / name / (name + ".cypher"));
      if (!script) return skip("graph '" + name + "' not found");
      // The script runs as one query without the scenario's parameters. A script that cannot be
      // read skips the scenario, while one that ends in an error fails it.
      QueryOutcome setup = engine_.execute(*script, {});
      if (setup.error) return fail("building graph '" + name + "' failed: " + setup.error->message());
      return std::nullopt;
    }
    if (t == "having executed:") {
      if (!s.has_doc_string) return fail("a setup step without a query");
      // The outcome stays local: setup does not set executed_, and its changes are not counted as
      // side effects, because before_ is taken later.
      QueryOutcome setup = engine_.execute(s.doc_string, params_);
      if (setup.error) return fail("setup query failed: " + setup.error->message());
      return std::nullopt;
    }
    if (t == "parameters are:") {
      // Starts from the parameters already set, so a second such step adds to the first. params_
      // changes only once the whole table has been read.
      std::vector<CypherMap::Entry> entries(params_.begin(), params_.end());
      for (const auto& row : s.table) {
        if (row.size() != 2) return fail("a parameter row needs a name and a value");
        auto parsed = parse_tck_value(row[1]);
        if (!parsed) return fail("parameter " + row[0] + ": " + parsed.error());
        auto value = to_cypher(*parsed);
        if (!value) return fail("parameter " + row[0] + ": " + value.error());
        entries.emplace_back(row[0], std::move(*value));
      }
      params_ = CypherMap(std::move(entries));
      return std::nullopt;
    }
    if (t == "executing query:" || t == "executing control query:") {
      if (!s.has_doc_string) return fail("a query step without a query");
      // Both states are read outside the timed part, so their cost does not enter the measurement.
      // A further query step overwrites them and the outcome, so assertions refer to the latest
      // query.
      before_ = engine_.state();
      if (options_.measure) {
        // Without this, VmHWM after the query could still show a higher peak reached by an earlier
        // one.
        restart_peak_resident();
        const double resident = status_mib("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        outcome_ = engine_.execute(s.doc_string, params_);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        fmt::print("MEASURE line {}: {:.0f} ms, resident {:.0f} MiB before, peak {:.0f} MiB: {}\n", s.line,
                   ms, resident, status_mib("VmHWM"), outcome_text(outcome_));
        std::fflush(stdout);
      } else {
        outcome_ = engine_.execute(s.doc_string, params_);
      }
      after_ = engine_.state();
      executed_ = true;
      return std::nullopt;
    }
    // "the query deadline is 1000 ms", "the query memory budget is 64 MiB"
    if (t.starts_with("the query deadline is ") || t.starts_with("the query memory budget is ")) {
      const bool deadline = t.starts_with("the query deadline is ");
      // 22 and 27 are the lengths of the two prefixes. For "the query memory budget is 64 MiB"
      // from_chars reads 64, the remainder must be exactly " MiB", and 64 << 20 gives 67108864
      // bytes.
      const std::string_view rest = std::string_view(t).substr(deadline ? 22 : 27);
      const std::string_view unit = deadline ? " ms" : " MiB";
      uint64_t n = 0;
      const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec != std::errc() || std::string_view(end, rest.data() + rest.size()) != unit)
        return fail("a limit step reads 'the query deadline is N ms' or 'the query memory budget is N MiB'");
      const bool limited = deadline ? engine_.limit_queries(std::chrono::milliseconds(n), std::nullopt)
                                    : engine_.limit_queries(std::nullopt, n << 20);
      if (!limited) {
        result.engine_cannot = true;
        return skip("the engine cannot limit its queries");
      }
      return std::nullopt;
    }
    if (t.starts_with("there exists a procedure ")) {
      auto signature = parse_procedure_step(t, s.table);
      if (!signature) return fail(signature.error());
      if (!engine_.declare_procedure(*signature)) {
        result.engine_cannot = true;
        return skip("the engine cannot declare procedures");
      }
      return std::nullopt;
    }
    if (t == "the database restarts after a crash" || t == "the database restarts") {
      if (!engine_.restart(t.ends_with("crash"))) {
        result.engine_cannot = true;
        return skip("the engine cannot restart");
      }
      return std::nullopt;
    }
    if (t.starts_with("the result should be")) {
      if (!executed_) return fail("no query was executed");
      if (outcome_.error) return fail("the query failed: " + outcome_.error->message());
      if (t == "the result should be empty") {
        if (!outcome_.rows.empty())
          return fail(
              fmt::format("expected no rows, got {}:{}", outcome_.rows.size(), rows_text(actual_rows({}))));
        return std::nullopt;
      }
      const bool in_order = t.find("in order") != std::string::npos;
      const bool unordered_lists = t.find("ignoring element order for lists") != std::string::npos;
      if (s.table.empty()) return fail("expected rows need a header");
      return compare_rows(s, in_order, unordered_lists, fail);
    }
    if (t.find(" should be raised at ") != std::string::npos) {
      if (!executed_) return fail("no query was executed");
      // "a SyntaxError should be raised at compile time: InvalidArgument"
      const size_t cls_start = t.find(' ') + 1;
      // For the text above, cls is "SyntaxError", phase is "compile time" and detail is
      // "InvalidArgument".
      const std::string cls = t.substr(cls_start, t.find(' ', cls_start) - cls_start);
      const size_t phase_start = t.find(" at ") + 4;
      const size_t colon = t.find(':', phase_start);
      const std::string phase = t.substr(phase_start, colon - phase_start);
      // Without a colon any detail is accepted, the same as writing "*".
      const std::string detail = colon == std::string::npos ? "*" : trimmed(t.substr(colon + 1));
      if (!outcome_.error) return fail(fmt::format("expected a {} at {}, the query succeeded", cls, phase));
      // Only these two phases are checked; with any other phase text the error may come from
      // either.
      if (phase == "compile time" && !outcome_.failed_at_compile_time)
        return fail("expected the error at compile time, it came at run time: " + outcome_.error->message());
      if (phase == "runtime" && outcome_.failed_at_compile_time)
        return fail("expected the error at run time, it came at compile time: " + outcome_.error->message());
      // Returns a complaint, or nothing on a match. The expected class may be either the one
      // classify_error gives or the name of the error's kind.
      auto check = [&](const QueryError& error) -> std::optional<std::string> {
        const ErrorClassAndDetail got = classify_error(error);
        if (cls != got.error_class && cls != kind_info(error.kind()).name)
          return fmt::format("expected a {}, got a {}: {}", cls, got.error_class, error.message());
        if (detail != "*" && detail != got.detail)
          return fmt::format("expected the detail {}, got {}: {}", detail,
                             got.detail.empty() ? "none" : got.detail, error.message());
        return std::nullopt;
      };
      // The first reading's complaint is the one shown when none matches.
      std::optional<std::string> mismatch = check(*outcome_.error);
      // One matching alternative clears the complaint, and check is not called again after that.
      // The phase was settled above for the outcome as a whole.
      for (const QueryError& other : outcome_.alternatives)
        if (mismatch && !check(other)) mismatch.reset();
      if (mismatch) return fail(*mismatch);
      return std::nullopt;
    }
    if (t == "no side effects" || t == "the side effects should be:") {
      if (!executed_) return fail("no query was executed");
      std::map<std::string, int64_t> expected;
      for (const auto& row : s.table) {
        if (row.size() != 2) return fail("a side-effect row needs a key and a count");
        expected[row[0]] = std::stoll(row[1]);
      }
      std::map<std::string, int64_t> actual;
      // Zero counts are dropped on both sides, so a counter left out of the table has to be zero:
      // a table with only "+nodes" at 1 fails when "+labels" is 1 too, and a step without a table
      // needs no change at all.
      for (auto& [k, n] : side_effects(before_, after_))
        if (n != 0) actual[k] = n;
      std::erase_if(expected, [](const auto& e) { return e.second == 0; });
      if (expected != actual) {
        auto text = [](const std::map<std::string, int64_t>& m) {
          std::string out;
          for (const auto& [k, n] : m) out += fmt::format(" {}={}", k, n);
          return out.empty() ? std::string(" none") : out;
        };
        return fail("side effects: expected" + text(expected) + ", got" + text(actual));
      }
      return std::nullopt;
    }
    // A step that no branch knows says nothing about the engine, so it ends as a skip and not as a
    // failure.
    return skip("unsupported step '" + s.keyword + " " + t + "'");
  }

 private:
  // The result's rows as canonical cell texts, columns in `order` (or as
  // the result gives them when `order` is empty).
  std::vector<std::vector<std::string>> actual_rows(const std::vector<size_t>& order,
                                                    bool unordered = false) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& row : outcome_.rows) {
      std::vector<std::string> cells;
      const size_t n = order.empty() ? row.size() : order.size();
      for (size_t i = 0; i < n; ++i) {
        const size_t c = order.empty() ? i : order[i];
        // A row shorter than the column list gets a visible mark instead of a read past its end.
        cells.push_back(c < row.size() ? canonical_text(from_cypher(row[c]), unordered) : "<missing>");
      }
      rows.push_back(std::move(cells));
    }
    return rows;
  }

  // Turns both sides into canonical texts in the header's column order and compares those. The
  // failure callback is a template parameter because it is a lambda, whose type has no name.
  template <typename Fail>
  std::optional<ScenarioResult> compare_rows(const Step& s, bool in_order, bool unordered_lists, Fail& fail) {
    const auto& header = s.table.front();
    std::vector<size_t> order;
    // The table may list columns in another order than the result: for result columns a, b and
    // header b, a this yields {1, 0}, which actual_rows uses to pick cells.
    for (const auto& name : header) {
      auto it = std::find(outcome_.columns.begin(), outcome_.columns.end(), name);
      if (it == outcome_.columns.end())
        return fail(fmt::format("no column '{}' in the result (columns: {})", name,
                                fmt::join(outcome_.columns, ", ")));
      order.push_back(static_cast<size_t>(it - outcome_.columns.begin()));
    }
    // Each header name has been found by now, so this catches columns the result has beyond the
    // header: header a against columns a, b is 1 against 2.
    if (outcome_.columns.size() != header.size())
      return fail(fmt::format("expected columns {}, got {}", fmt::join(header, ", "),
                              fmt::join(outcome_.columns, ", ")));
    std::vector<std::vector<std::string>> expected;
    // Row 0 is the header, so a table with nothing else expects no rows.
    for (size_t r = 1; r < s.table.size(); ++r) {
      std::vector<std::string> cells;
      for (const auto& cell : s.table[r]) {
        auto parsed = parse_tck_value(cell);
        if (!parsed) return fail("expected cell: " + parsed.error());
        cells.push_back(canonical_text(*parsed, unordered_lists));
      }
      expected.push_back(std::move(cells));
    }
    auto actual = actual_rows(order, unordered_lists);
    // These copies keep the original order for the failure message, since the sort below
    // rearranges the compared ones.
    auto shown_expected = expected;
    auto shown_actual = actual;
    if (!in_order) {
      // Sorting makes the comparison ignore order but still count duplicates: rows 1, 1, 2 differ
      // from rows 1, 2, 2.
      std::sort(expected.begin(), expected.end());
      std::sort(actual.begin(), actual.end());
    }
    if (expected != actual)
      return fail(fmt::format("rows differ{}\n    expected:{}\n    actual:{}", in_order ? " (in order)" : "",
                              rows_text(shown_expected), rows_text(shown_actual)));
    return std::nullopt;
  }

  Engine& engine_;
  const RunnerOptions& options_;
  CypherMap params_;
  QueryOutcome outcome_;
  GraphState before_;
  GraphState after_;
  // Set only by a query step. Without this flag a default outcome, with no error and no rows,
  // would pass for an empty result.
  bool executed_ = false;
};

// For {1, 2, 3} against {2} this gives 2, and with the arguments swapped 0, which is how
// side_effects separates additions from removals.
int64_t count_only_in(const auto& a, const auto& b) {
  int64_t n = 0;
  for (const auto& x : a)
    if (!b.contains(x)) ++n;
  return n;
}

// "name :: TYPE?" items separated by commas; empty for "".
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> typed_names(
    std::string_view list) {
  std::vector<std::pair<std::string, std::string>> out;
  // For "a :: INTEGER?, b :: STRING" the pairs are (a, INTEGER) and (b, STRING). A trailing comma
  // is accepted, because only blank text is left after it.
  while (!trimmed(list).empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    const size_t sep = item.find("::");
    if (sep == std::string_view::npos) return std::unexpected(fmt::format("'{}' has no type", item));
    std::string type = trimmed(item.substr(sep + 2));
    if (type.ends_with('?')) type.pop_back();
    out.emplace_back(trimmed(item.substr(0, sep)), std::move(type));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace

std::expected<procedure::ProcedureSignature, std::string> parse_procedure_step(
    std::string_view text, const std::vector<std::vector<std::string>>& table) {
  constexpr std::string_view kPrefix = "there exists a procedure ";
  if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
  // Each forward search starts where the last one ended, so the "::" inside the argument list is
  // passed over. In "p(a :: STRING) :: (b :: STRING):" close_out is the last bracket, which leaves
  // the final colon out. A failed find hands npos on to the next, so one check below covers them.
  const size_t open = text.find('(');
  const size_t close = text.find(')', open);
  const size_t arrow = text.find("::", close);
  const size_t open_out = text.find('(', arrow);
  const size_t close_out = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || arrow == std::string_view::npos ||
      open_out == std::string_view::npos || close_out < open_out)
    return std::unexpected(fmt::format("cannot read the procedure signature '{}'", text));
  procedure::ProcedureSignature signature;
  signature.name = trimmed(text.substr(0, open));
  auto args = TRY(typed_names(text.substr(open + 1, close - open - 1)));
  auto outputs = TRY(typed_names(text.substr(open_out + 1, close_out - open_out - 1)));
  for (auto& [name, type] : args) {
    procedure::ArgType code;
    if (type == "STRING") {
      code = procedure::ArgType::String;
    } else if (type == "INTEGER") {
      code = procedure::ArgType::Integer;
    } else if (type == "FLOAT") {
      code = procedure::ArgType::Float;
    } else if (type == "NUMBER") {
      code = procedure::ArgType::Number;
    } else {
      return std::unexpected(fmt::format("argument type {} is not supported", type));
    }
    signature.args.push_back({std::move(name), code});
  }
  // Outputs must name a type, or typed_names reports an error, but unlike an argument's type it is
  // not kept.
  for (auto& [name, type] : outputs) signature.outputs.push_back({std::move(name), 0});
  // A table of one empty cell stands for no columns.
  const bool no_columns = table.empty() || (table.front().size() == 1 && table.front()[0].empty());
  if (no_columns) return signature;
  const std::vector<std::string>& header = table.front();
  for (size_t r = 1; r < table.size(); ++r) {
    if (table[r].size() != header.size())
      return std::unexpected(
          fmt::format("procedure row {} has {} cells for {} columns", r, table[r].size(), header.size()));
    ValueMap row;
    for (size_t c = 0; c < header.size(); ++c) {
      auto parsed = parse_tck_value(table[r][c]);
      if (!parsed) return std::unexpected("procedure row: " + parsed.error());
      auto value = to_cypher(*parsed);
      if (!value) return std::unexpected("procedure row: " + value.error());
      // Values are keyed by the header's names, so the table's columns need not follow the
      // signature's order.
      row.insert_or_assign(header[c], std::move(*value));
    }
    signature.rows.push_back(std::move(row));
  }
  return signature;
}

// The states are sets, so a property changed from 1 to 2 counts once under "+properties" and once
// under "-properties". A label counts only when it comes into use or goes out of use in the whole
// graph.
std::vector<std::pair<std::string, int64_t>> side_effects(const GraphState& before, const GraphState& after) {
  return {
      {"+nodes", count_only_in(after.nodes, before.nodes)},
      {"-nodes", count_only_in(before.nodes, after.nodes)},
      {"+relationships", count_only_in(after.relationships, before.relationships)},
      {"-relationships", count_only_in(before.relationships, after.relationships)},
      {"+labels", count_only_in(after.labels, before.labels)},
      {"-labels", count_only_in(before.labels, after.labels)},
      {"+properties", count_only_in(after.properties, before.properties)},
      {"-properties", count_only_in(before.properties, after.properties)},
  };
}

ScenarioResult run_scenario(Engine& engine, const Scenario& scenario, const RunnerOptions& options) {
  ScenarioResult result;
  result.scenario = scenario.name;
  result.line = scenario.line;
  result.example = scenario.example;
  // Clears what the previous scenario left, even when this one has no graph step.
  engine.reset();
  ScenarioRun run(engine, options);
  for (const Step& s : scenario.steps)
    if (auto ended = run.step(s, result)) return *ended;
  return result;
}

std::vector<ScenarioResult> run_feature_file(Engine& engine, const std::filesystem::path& file,
                                             const RunnerOptions& options) {
  std::vector<ScenarioResult> results;
  auto text = read_file(file);
  // A file that cannot be read takes the same shape as a parse error, so both end in the single
  // failed result below.
  auto feature = text ? parse_feature(*text) : std::unexpected(std::string("cannot read the file"));
  if (!feature) {
    ScenarioResult r;
    r.file = file.string();
    r.verdict = Verdict::Failed;
    r.reason = feature.error();
    results.push_back(std::move(r));
    return results;
  }
  for (const Scenario& scenario : feature->scenarios) {
    ScenarioResult r = run_scenario(engine, scenario, options);
    r.file = file.string();
    r.feature = feature->name;
    results.push_back(std::move(r));
  }
  return results;
}

std::vector<std::filesystem::path> feature_files(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::filesystem::path> files;
  for (const auto& p : paths) {
    std::error_code ec;
    // A path that does not exist is no directory and so stays in the list, where run_feature_file
    // reports it as a failure. A file named directly is taken whatever its extension.
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(p, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".feature") files.push_back(entry.path());
    } else {
      files.push_back(p);
    }
  }
  // Directory iteration promises no order, so sorting keeps the sequence of files the same from
  // run to run. A file reached through two paths is listed twice.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace cypher::scenario
