// scenario_runner [--optimizer off|on] [--graphs DIR] [--timeout-ms N]
//                 [--budget-mb N] PATH...
//
// Runs the scenarios of the .feature files below each PATH against the query
// engine on a fresh in-memory database each, prints one line per scenario
// that fails, then "N passed, N failed, N skipped". Exits 1 when any failed.
// --verbose also prints the skipped ones. --timeout-ms and --budget-mb give
// every query a deadline and a memory budget, as a server would (to probe
// how hostile queries end).

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "cypher/frame/memory_budget.h"
#include "cypher/tests/scenario/query_engine.h"

int main(int argc, char** argv) {
  using namespace cypher::scenario;
  QueryEngineOptions engine_options;
  RunnerOptions options;
  std::vector<std::filesystem::path> paths;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--optimizer" && i + 1 < argc) {
      const std::string_view value = argv[++i];
      if (value != "on" && value != "off") {
        fmt::print(stderr, "--optimizer takes on or off\n");
        return 2;
      }
      engine_options.optimizer = value == "on";
    } else if (arg == "--graphs" && i + 1 < argc) {
      options.graphs_dir = argv[++i];
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      engine_options.timeout = std::chrono::milliseconds(std::strtoll(argv[++i], nullptr, 10));
    } else if (arg == "--budget-mb" && i + 1 < argc) {
      cypher::frame::set_query_memory_budget(std::strtoull(argv[++i], nullptr, 10) << 20);
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg.starts_with("--")) {
      fmt::print(stderr,
                 "usage: scenario_runner [--optimizer off|on] [--graphs DIR] [--timeout-ms N] [--budget-mb "
                 "N] [--verbose] "
                 "PATH...\n");
      return 2;
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.empty()) {
    fmt::print(stderr,
               "usage: scenario_runner [--optimizer off|on] [--graphs DIR] [--timeout-ms N] [--budget-mb N] "
               "[--verbose] "
               "PATH...\n");
    return 2;
  }
  QueryEngine engine(engine_options);
  int passed = 0, failed = 0, skipped = 0;
  for (const auto& file : feature_files(paths)) {
    for (const ScenarioResult& r : run_feature_file(engine, file, options)) {
      switch (r.verdict) {
        case Verdict::Passed:
          ++passed;
          break;
        case Verdict::Failed:
          ++failed;
          fmt::print("FAILED {}:{}: {}: {}\n", r.file, r.line, r.scenario, r.reason);
          break;
        case Verdict::Skipped:
          ++skipped;
          if (verbose) fmt::print("SKIPPED {}:{}: {}: {}\n", r.file, r.line, r.scenario, r.reason);
          break;
      }
    }
  }
  fmt::print("{} passed, {} failed, {} skipped\n", passed, failed, skipped);
  return failed == 0 ? 0 : 1;
}
