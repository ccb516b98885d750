// scenario_runner [--optimizer off|on|both] [--graphs DIR] [--expect FILE]
//                 [--timeout-ms N] [--budget-mb N] [--verbose]
//                 [--folders A,B...] [--driver BRIDGE [--node PROGRAM]]
//                 [--measure] PATH...
//
// Runs the scenarios of the .feature files below each PATH against the query
// engine on a fresh in-memory database each, prints one line per scenario
// that fails, the figures of each folder, then "N passed, N failed, N
// skipped". Exits 1 when any failed. --verbose also prints the skipped ones.
// --timeout-ms and --budget-mb give every query a deadline and a memory
// budget, as a server would (to probe how hostile queries end).
// --measure prints a line for each query under test: its wall time, the
// process's resident memory before it and its peak while it ran, and how it
// ended.
//
// --optimizer both runs every scenario with the optimizer off and on; a
// scenario whose two runs end differently (verdict or reason) fails.
//
// --expect FILE gates the run on an expectations file (expectations.h) whose
// keys are paths below the PATH given: it exits 1 on any scenario that does
// not pass and is not listed, on any listed scenario that passes, and on any
// listed scenario that no longer exists; listed failures print only with
// --verbose.
//
// --folders A,B runs only the files in those folders just below each PATH
// (clauses,useCases of the suite's features/); listed scenarios elsewhere
// are then not looked for.
//
// --driver BRIDGE runs the scenarios against a running server instead,
// through the driver bridge BRIDGE under node (PROGRAM, by default the
// node on the PATH; driver_engine.h); the server's own settings then stand
// for --optimizer, --timeout-ms and --budget-mb. Scenarios that need what a
// server cannot be asked for (a declared test procedure, a restart) are
// counted apart and are no problem for the gate.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cypher/frame/memory_budget.h"
#include "cypher/tests/scenario/driver_engine.h"
#include "cypher/tests/scenario/expectations.h"
#include "cypher/tests/scenario/query_engine.h"

namespace {

using namespace cypher::scenario;

constexpr std::string_view kUsage =
    "usage: scenario_runner [--optimizer off|on|both] [--graphs DIR] [--expect FILE] [--timeout-ms N] "
    "[--budget-mb N] [--verbose] [--folders A,B...] [--driver BRIDGE [--node PROGRAM]] [--measure] PATH...\n";

struct Counts {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  int listed = 0;        // not passing, and listed
  int not_in_scope = 0;  // of those listed, out of scope
  int unreachable = 0;   // skipped: the engine cannot be asked for what they need
};

const char* verdict_name(Verdict v) {
  switch (v) {
    case Verdict::Passed:
      return "passed";
    case Verdict::Failed:
      return "failed";
    case Verdict::Skipped:
      return "skipped";
  }
  return "?";
}

// The second run's result folded into the first: a difference fails.
void agree(ScenarioResult& off, const ScenarioResult& on) {
  if (off.verdict == on.verdict && off.reason == on.reason) return;
  off.reason = fmt::format("optimizer off and on disagree: off {} ({}), on {} ({})",
                           verdict_name(off.verdict), off.reason, verdict_name(on.verdict), on.reason);
  off.verdict = Verdict::Failed;
}

// The first folder of a key or relative path ("clauses" of
// "clauses/match/Match1.feature:12").
std::string_view first_folder(std::string_view key) { return key.substr(0, key.find('/')); }

}  // namespace

int main(int argc, char** argv) {
  QueryEngineOptions engine_options;
  RunnerOptions options;
  std::vector<std::filesystem::path> paths;
  std::optional<std::filesystem::path> expect_path;
  bool verbose = false;
  bool both = false;
  std::optional<std::filesystem::path> bridge;
  std::filesystem::path node = "node";
  std::set<std::string, std::less<>> only_folders;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--optimizer" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (value != "on" && value != "off" && value != "both") {
        fmt::print(stderr, "--optimizer takes on, off or both\n");
        return 2;
      }
      engine_options.optimizer = value == "on";
      both = value == "both";
    } else if (arg == "--graphs" && i + 1 < argc) {
      options.graphs_dir = argv[++i];
    } else if (arg == "--expect" && i + 1 < argc) {
      expect_path = argv[++i];
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      engine_options.timeout = std::chrono::milliseconds(std::strtoll(argv[++i], nullptr, 10));
    } else if (arg == "--budget-mb" && i + 1 < argc) {
      cypher::frame::set_query_memory_budget(std::strtoull(argv[++i], nullptr, 10) << 20);
    } else if (arg == "--driver" && i + 1 < argc) {
      bridge = argv[++i];
    } else if (arg == "--node" && i + 1 < argc) {
      node = argv[++i];
    } else if (arg == "--folders" && i + 1 < argc) {
      std::string_view list = argv[++i];
      while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        if (comma > 0) only_folders.emplace(list.substr(0, comma));
        list.remove_prefix(std::min(comma + 1, list.size()));
      }
    } else if (arg == "--measure") {
      options.measure = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg.starts_with("--")) {
      fmt::print(stderr, "{}", kUsage);
      return 2;
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.empty()) {
    fmt::print(stderr, "{}", kUsage);
    return 2;
  }
  std::map<std::string, Expectation> expected;
  if (expect_path) {
    std::ifstream in(*expect_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = in ? parse_expectations(text.str()) : std::unexpected(std::string("cannot read it"));
    if (!parsed) {
      fmt::print(stderr, "{}: {}\n", expect_path->string(), parsed.error());
      return 2;
    }
    expected = std::move(*parsed);
  }

  if (both) engine_options.optimizer = false;
  QueryEngine in_process(engine_options);
  QueryEngine engine_on(QueryEngineOptions{.optimizer = true, .timeout = engine_options.timeout});
  std::optional<DriverEngine> driver;
  if (bridge) {
    driver.emplace(node, *bridge);
    if (!driver->started()) {
      fmt::print(stderr, "cannot start {} {}\n", node.string(), bridge->string());
      return 2;
    }
    both = false;
  }
  Engine& engine = driver ? static_cast<Engine&>(*driver) : in_process;
  std::map<std::string, Counts> folders;
  Counts total;
  std::set<std::string> seen;
  int problems = 0;
  for (const auto& path : paths) {
    std::error_code ec;
    const std::filesystem::path root = std::filesystem::is_directory(path, ec) ? path : path.parent_path();
    for (const auto& file : feature_files({path})) {
      const std::filesystem::path relative = file.lexically_relative(root);
      if (!only_folders.empty() && !only_folders.contains(first_folder(relative.generic_string()))) continue;
      const std::string folder = relative.has_parent_path() ? relative.parent_path().generic_string() : ".";
      std::vector<ScenarioResult> results = run_feature_file(engine, file, options);
      // What one engine declared must not outlive its file.
      engine.reset();
      if (both) {
        const std::vector<ScenarioResult> on = run_feature_file(engine_on, file, options);
        engine_on.reset();
        for (size_t i = 0; i < results.size() && i < on.size(); ++i) agree(results[i], on[i]);
      }
      for (const ScenarioResult& r : results) {
        const std::string key = scenario_key(relative.generic_string(), r.line, r.example);
        seen.insert(key);
        Counts& counts = folders[folder];
        const auto listed = expected.find(key);
        switch (r.verdict) {
          case Verdict::Passed:
            ++counts.passed;
            if (listed != expected.end()) {
              ++problems;
              fmt::print("PASSES BUT LISTED {}: {} (expectations line {})\n", key, r.scenario,
                         listed->second.line);
            }
            continue;
          case Verdict::Failed:
            ++counts.failed;
            break;
          case Verdict::Skipped:
            if (driver && r.engine_cannot) {
              ++counts.unreachable;
              if (verbose) fmt::print("NOT RUN {}: {}: {}\n", key, r.scenario, r.reason);
              continue;
            }
            ++counts.skipped;
            break;
        }
        const char* label = r.verdict == Verdict::Failed ? "FAILED" : "SKIPPED";
        if (listed != expected.end()) {
          ++counts.listed;
          if (listed->second.kind == "not-in-scope") ++counts.not_in_scope;
          if (verbose)
            fmt::print("{} (listed {}) {}: {}: {}\n", label, listed->second.kind, key, r.scenario, r.reason);
        } else if (expect_path) {
          ++problems;
          fmt::print("{} {} ({}:{}): {}: {}\n", label, key, r.file, r.line, r.scenario, r.reason);
        } else if (r.verdict == Verdict::Failed || verbose) {
          fmt::print("{} {}:{}: {}: {}\n", label, r.file, r.line, r.scenario, r.reason);
        }
      }
    }
  }
  for (const auto& [key, e] : expected) {
    if (seen.contains(key)) continue;
    if (!only_folders.empty() && !only_folders.contains(first_folder(key))) continue;
    ++problems;
    fmt::print("LISTED BUT NOT FOUND {} (expectations line {})\n", key, e.line);
  }
  auto in_scope_rate = [](const Counts& c) {
    const int in_scope = c.passed + c.failed + c.skipped - c.not_in_scope;
    return in_scope == 0 ? 100.0 : 100.0 * c.passed / in_scope;
  };
  for (const auto& [folder, c] : folders) {
    fmt::print("  {:<40} {:>4} passed, {:>3} failed, {:>3} skipped", folder, c.passed, c.failed, c.skipped);
    if (expect_path)
      fmt::print(", {:>3} listed ({} not in scope), {:.1f}% of in-scope pass", c.listed, c.not_in_scope,
                 in_scope_rate(c));
    if (c.unreachable > 0) fmt::print(", {} not run", c.unreachable);
    fmt::print("\n");
    total.passed += c.passed;
    total.failed += c.failed;
    total.skipped += c.skipped;
    total.listed += c.listed;
    total.not_in_scope += c.not_in_scope;
    total.unreachable += c.unreachable;
  }
  if (driver) {
    if (total.unreachable > 0)
      fmt::print("{} not run: they need a declared procedure or a restart, which a server is not asked for\n",
                 total.unreachable);
    // The server's sanitizers report when it stops.
    if (!driver->finish()) {
      fmt::print("the server or its bridge failed (see its output above)\n");
      ++problems;
      ++total.failed;
    }
  }
  fmt::print("{} passed, {} failed, {} skipped\n", total.passed, total.failed, total.skipped);
  if (!expect_path) return total.failed == 0 ? 0 : 1;
  fmt::print("{} listed ({} not in scope), {:.1f}% of in-scope scenarios pass, {} problems\n", total.listed,
             total.not_in_scope, in_scope_rate(total), problems);
  return problems == 0 ? 0 : 1;
}
