// The social-graph query benchmark: the nine queries of the shared
// workload's queries.json over the graph its gen_social.py writes.
//
//   python3 WORKLOAD/gen_social.py --scale 100k --out build/social-100k
//   python3 WORKLOAD/ref_answers.py --data build/social-100k > build/social-100k/ref.txt
//   build/bench/bench/bench_social_queries build/social-100k --ref build/social-100k/ref.txt
//
// The checksums to reproduce come from a file of ref_answers.py's output
// (--ref FILE), or from running ref_answers.py of the workload folder
// (--workload DIR, or the environment variable SKELVORN_BENCH_WORKLOAD);
// with neither the program says so and stops. --help prints the options.
//
// The graph is built through the engine, one of three ways, each step
// timed: --load bulk (the default, the fastest): the database load path,
// the CSV lines encoded as stored records in parallel and handed to the
// StoreBuilder, which builds the label sets, the index on :Person(id) and
// the adjacency; --load direct: GraphStore::create_node/create_edge per
// line, then create_index; --load csv: LOAD CSV in write transactions
// (persons, CREATE INDEX, then the relationships, their ends looked up in
// the persons collected in id order: write plans are not optimised, so a
// MATCH by id per line would scan every person).
//
// Every execution is what a server runs for an auto-commit read: a read
// transaction from the TxManager, then run_query with the parameters (parse,
// plan, execute). A query taking "ids", "emails" or "pairs" from
// meta.json runs once per value per repetition; the others once per
// repetition. One untimed repetition warms up, then --reps (default 10)
// repetitions are timed; each execution is one sample of the median and p95.
//
// The checksum of a query is the sum over its parameter values of the first
// numeric column of every row of the first timed repetition; every timed
// repetition must reproduce it, and it must equal ref_answers.py's. A wrong
// answer or a failing query is a failure: the program says so on stderr and
// exits 1.
//
// --threads 1,8 (the default) runs each thread count in a child process of
// its own (forked before any pool exists; the graph is built in each), so
// one pool size holds per process; a single count runs in this process
// (for perf). Each run reports its own peak resident memory (the checksum
// script, a child, is not counted in it). --only Q1,Q7 picks queries;
// --explain prints their plans. Writes no files.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "core/graph/rebuild.h"
#include "core/graph/store.h"
#include "core/parallel/parallel.h"
#include "core/platform/large_allocator.h"
#include "core/platform/memory.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/run_query.h"
#include "cypher/operators/load_csv/csv_reader.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using cypher::CypherValue;
using cypher::ValueMap;
using cypher::executor::QueryResult;

enum class Param { Ids, Emails, Pairs, None };

struct Query {
  std::string_view name;
  Param param;
  std::string_view text;
};

// queries.json, as given.
constexpr Query kQueries[] = {
    {"Q1_lookup_by_id", Param::Ids, "MATCH (p:Person) WHERE p.id = $id RETURN p.name AS name, p.age AS age"},
    {"Q2_lookup_by_unindexed_property", Param::Emails,
     "MATCH (p:Person) WHERE p.email = $email RETURN p.id AS id"},
    {"Q3_one_hop_count", Param::Ids,
     "MATCH (p:Person)-[:KNOWS]->(f:Person) WHERE p.id = $id RETURN count(f) AS c"},
    {"Q4_two_hop_count", Param::Ids,
     "MATCH (p:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(f:Person) WHERE p.id = $id RETURN count(f) AS paths, "
     "count(DISTINCT f) AS people"},
    {"Q5_aggregate_by_city", Param::None,
     "MATCH (p:Person) RETURN p.city AS city, count(*) AS c, avg(p.age) AS a ORDER BY c DESC, city LIMIT 10"},
    {"Q6_order_by_limit", Param::None,
     "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC, id LIMIT 10"},
    {"Q7_shortest_path", Param::Pairs,
     "MATCH (a:Person {id: $a}), (b:Person {id: $b}) MATCH p = shortestPath((a)-[:KNOWS*..12]->(b)) RETURN "
     "length(p) AS len"},
    {"Q8_var_length_1_3_count", Param::Ids,
     "MATCH (p:Person {id: $id})-[:KNOWS*1..3]->(f:Person) RETURN count(*) AS c"},
    {"Q9_count_relationships", Param::None, "MATCH (:Person)-[r:KNOWS]->(:Person) RETURN count(r) AS c"},
};

// The benchmark's targets for the medians (8 threads, 100k persons), in ms:
// the peer's figure, and whether the target is half of it or the figure
// itself.
struct Target {
  double peer_ms;
  bool half;
};
constexpr Target kTargets[] = {{0.9, true},  {3.6, true},  {0.78, true}, {2.9, true}, {5.5, false},
                               {1.9, false}, {11.7, true}, {1.6, true},  {8.9, false}};
constexpr double kPeerLoadSeconds = 0.6;

[[noreturn]] void die(std::string_view what) {
  fmt::print(stderr, "bench_social_queries: {}\n", what);
  std::exit(2);
}

struct Options {
  fs::path data;
  std::vector<unsigned> threads{1, 8};
  int reps = 10;
  enum class Load { Bulk, Direct, Csv } load = Load::Bulk;
  bool explain = false;
  std::optional<fs::path> ref_file;
  std::optional<fs::path> workload;
  std::vector<bool> only = std::vector<bool>(std::size(kQueries), true);
};

std::vector<std::string> split(std::string_view text, char at) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (true) {
    const size_t end = text.find(at, begin);
    parts.emplace_back(
        text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) return parts;
    begin = end + 1;
  }
}

constexpr std::string_view kUsage =
    "usage: bench_social_queries DATA_DIR [--ref FILE | --workload DIR] [--threads 1,8] [--reps 10]\n"
    "         [--load bulk|direct|csv] [--only Q1,Q2] [--explain] [--help]\n"
    "  DATA_DIR        the graph gen_social.py wrote (persons.csv, knows.csv, meta.json)\n"
    "  --ref FILE      the checksums: ref_answers.py's output for DATA_DIR\n"
    "  --workload DIR  the shared workload folder, whose ref_answers.py is run for the checksums\n"
    "                  (default: the environment variable SKELVORN_BENCH_WORKLOAD)\n"
    "  --threads LIST  pool sizes, each in a process of its own when more than one (default 1,8)\n"
    "  --reps N        timed repetitions (default 10)\n"
    "  --load HOW      how the graph is built (default bulk)\n"
    "  --only LIST     the queries to run\n"
    "  --explain       print each query's plan";

Options parse_options(int argc, char** argv) {
  Options o;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto value = [&](size_t& i) -> std::string_view {
    if (i + 1 >= args.size()) die(fmt::format("{} needs a value", args[i]));
    return args[++i];
  };
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      fmt::print("{}\n", kUsage);
      std::exit(0);
    }
    if (args[i] == "--threads") {
      o.threads.clear();
      for (const std::string& t : split(value(i), ','))
        o.threads.push_back(static_cast<unsigned>(std::stoul(t)));
    } else if (args[i] == "--reps") {
      o.reps = std::stoi(std::string(value(i)));
    } else if (args[i] == "--load") {
      const std::string_view how = value(i);
      if (how == "bulk")
        o.load = Options::Load::Bulk;
      else if (how == "direct")
        o.load = Options::Load::Direct;
      else if (how == "csv")
        o.load = Options::Load::Csv;
      else
        die("--load takes bulk, direct or csv");
    } else if (args[i] == "--ref") {
      o.ref_file = value(i);
    } else if (args[i] == "--workload") {
      o.workload = value(i);
    } else if (args[i] == "--explain") {
      o.explain = true;
    } else if (args[i] == "--only") {
      std::fill(o.only.begin(), o.only.end(), false);
      for (const std::string& q : split(value(i), ',')) {
        const size_t n = std::stoul(q.substr(q.starts_with('Q') ? 1 : 0));
        if (n < 1 || n > std::size(kQueries)) die(fmt::format("no query {}", q));
        o.only[n - 1] = true;
      }
    } else if (o.data.empty() && !args[i].starts_with("--")) {
      o.data = args[i];
    } else {
      die(fmt::format("unknown argument {}", args[i]));
    }
  }
  if (o.data.empty() || o.threads.empty() || o.reps < 1) die(kUsage);
  if (!o.ref_file && !o.workload) {
    const char* env = std::getenv("SKELVORN_BENCH_WORKLOAD");
    if (env == nullptr || *env == '\0')
      die("no checksums to compare with: give --ref FILE (ref_answers.py's output), or the workload folder "
          "that holds ref_answers.py with --workload DIR or SKELVORN_BENCH_WORKLOAD");
    o.workload = env;
  }
  if (o.workload && !fs::is_regular_file(*o.workload / "ref_answers.py"))
    die(fmt::format("no ref_answers.py in the workload folder {}", o.workload->string()));
  return o;
}

// What ref_answers.py prints: one "name value" line per query (the hub
// line, a dict, is not a checksum).
std::map<std::string, int64_t, std::less<>> reference_answers(const Options& o) {
  std::string text;
  if (o.ref_file) {
    std::ifstream in(*o.ref_file);
    if (!in) die(fmt::format("cannot read {}", o.ref_file->string()));
    text.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    const std::string command =
        fmt::format("python3 '{}' --data '{}'", (*o.workload / "ref_answers.py").string(), o.data.string());
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) die("cannot run " + command);
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, got);
    if (::pclose(pipe) != 0) die(command + " failed");
  }
  std::map<std::string, int64_t, std::less<>> answers;
  std::istringstream lines(text);
  std::string name, number;
  while (lines >> name && std::getline(lines, number)) {
    try {
      size_t used = 0;
      const int64_t v = std::stoll(number, &used);
      if (number.find_first_not_of(" \t", used) == std::string::npos) answers[name] = v;
    } catch (const std::exception&) {
      // not a number: the hub line
    }
  }
  for (const Query& q : kQueries)
    if (!answers.contains(q.name)) die(fmt::format("the reference answers lack {}", q.name));
  return answers;
}

// The parameter sets of meta.json, one ValueMap per execution.
std::vector<ValueMap> parameter_sets(const fs::path& data, Param param) {
  if (param == Param::None) return {ValueMap{}};
  std::ifstream in(data / "meta.json");
  if (!in) die("no meta.json in " + data.string());
  const std::string text(std::istreambuf_iterator<char>(in), {});
  boost::system::error_code ec;
  const boost::json::value meta = boost::json::parse(text, ec);
  if (ec) die("meta.json: " + ec.message());
  const boost::json::object& params = meta.at("params").as_object();
  std::vector<ValueMap> sets;
  switch (param) {
    case Param::Ids:
      for (const auto& id : params.at("ids").as_array())
        sets.push_back(ValueMap{{"id", CypherValue(id.to_number<int64_t>())}});
      break;
    case Param::Emails:
      for (const auto& e : params.at("emails").as_array())
        sets.push_back(ValueMap{{"email", CypherValue(std::string_view(e.as_string()))}});
      break;
    case Param::Pairs:
      for (const auto& pair : params.at("pairs").as_array()) {
        const auto& ab = pair.as_array();
        sets.push_back(ValueMap{{"a", CypherValue(ab.at(0).to_number<int64_t>())},
                                {"b", CypherValue(ab.at(1).to_number<int64_t>())}});
      }
      break;
    case Param::None:
      break;
  }
  return sets;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// --- Building the graph

struct LoadReport {
  std::string how;
  std::string steps;  // "name 0.12 s, ..."
  double total_s = 0;
  uint64_t nodes = 0, relationships = 0;

  // Ends a step begun at `start` and begins the next.
  void step(std::string_view name, Clock::time_point& start) {
    const double seconds = seconds_since(start);
    steps += fmt::format("{}{} {:.2f} s", steps.empty() ? "" : ", ", name, seconds);
    total_s += seconds;
    start = Clock::now();
  }
};

void run_write(core::tx::TxManager& manager, std::string_view text, bool explain) {
  core::tx::WriteTx tx = manager.begin_write();
  if (explain) {
    auto plan = cypher::executor::run_query(tx, fmt::format("EXPLAIN {}", text), {});
    if (!plan) die(fmt::format("EXPLAIN {}\n  failed: {}", text, plan.error().message()));
    fmt::print("{}\n{}\n", text, plan->plan ? plan->plan->fmt_debug() : "(no plan)");
    std::fflush(stdout);
  }
  auto result = cypher::executor::run_query(tx, text, {});
  if (!result) die(fmt::format("{}\n  failed: {}", text, result.error().message()));
  tx.commit();
}

// Every CSV value is a string: the numbers, the score and the date are
// converted as a user's import would.
LoadReport load_by_csv(core::tx::TxManager& manager, const fs::path& data, bool explain) {
  cypher::operators::load_csv::set_import_directory(fs::absolute(data).string());
  LoadReport r{.how = "LOAD CSV"};
  auto start = Clock::now();
  run_write(manager,
            "LOAD CSV WITH HEADERS FROM 'persons.csv' AS row CREATE (:Person {id: toInteger(row.id), name: "
            "row.name, "
            "email: row.email, age: toInteger(row.age), city: row.city, score: toFloat(row.score), joined: "
            "date(row.joined)})",
            explain);
  r.step("persons", start);
  run_write(manager, "CREATE INDEX ON :Person(id)", explain);
  r.step("index", start);
  run_write(manager,
            "MATCH (p:Person) WITH p ORDER BY p.id WITH collect(p) AS ps LOAD CSV WITH HEADERS FROM "
            "'knows.csv' AS row "
            "WITH ps[toInteger(row.src)] AS a, ps[toInteger(row.dst)] AS b, toInteger(row.since) AS since "
            "CREATE (a)-[:KNOWS {since: since}]->(b)",
            explain);
  r.step("relationships", start);
  return r;
}

// The same graph through the store's own calls (the date in its stored form,
// a tagged text), then the index.
core::graph::GraphStore load_direct(const fs::path& data, LoadReport& r) {
  r.how = "direct (GraphStore::create_node/create_edge)";
  core::graph::GraphStore store;
  auto start = Clock::now();
  std::ifstream persons(data / "persons.csv");
  std::ifstream knows(data / "knows.csv");
  if (!persons || !knows) die("no persons.csv/knows.csv in " + data.string());
  std::string line;
  std::getline(persons, line);
  const std::string_view labels[] = {"Person"};
  std::vector<core::NodeId> node_of;
  while (std::getline(persons, line)) {
    const std::vector<std::string> f = split(line, ',');
    if (f.size() != 7) die("persons.csv: bad line " + line);
    const int64_t id = std::stoll(f[0]);
    core::PropertyMap props(std::vector<core::PropertyMap::Entry>{
        {"id", core::PropertyValue(id)},
        {"name", core::PropertyValue(f[1])},
        {"email", core::PropertyValue(f[2])},
        {"age", core::PropertyValue(static_cast<int64_t>(std::stoll(f[3])))},
        {"city", core::PropertyValue(f[4])},
        {"score", core::PropertyValue(std::stod(f[5]))},
        {"joined", core::PropertyValue("__cypher_date:" + f[6])}});
    auto node = store.create_node(labels, std::move(props));
    if (!node) die("create_node: " + node.error().message());
    if (id < 0) die("persons.csv: negative id");
    if (node_of.size() <= static_cast<size_t>(id)) node_of.resize(static_cast<size_t>(id) + 1);
    node_of[static_cast<size_t>(id)] = *node;
  }
  r.step("persons", start);
  if (auto made = store.create_index("idx_Person_id", "Person", "id"); !made)
    die("create_index: " + made.error().message());
  r.step("index", start);
  std::getline(knows, line);
  while (std::getline(knows, line)) {
    const std::vector<std::string> f = split(line, ',');
    if (f.size() != 3) die("knows.csv: bad line " + line);
    const size_t src = std::stoull(f[0]), dst = std::stoull(f[1]);
    if (src >= node_of.size() || dst >= node_of.size()) die("knows.csv: unknown person in " + line);
    auto edge =
        store.create_edge(node_of[src], node_of[dst], "KNOWS",
                          core::PropertyMap(std::vector<core::PropertyMap::Entry>{
                              {"since", core::PropertyValue(static_cast<int64_t>(std::stoll(f[2])))}}));
    if (!edge) die("create_edge: " + edge.error().message());
  }
  store.compact_adjacency();
  r.step("relationships", start);
  return store;
}

// About `parts` ranges of whole lines of a file, after its header line,
// found by reading around the cut points only.
using LineRanges = std::vector<std::pair<size_t, size_t>>;

LineRanges line_ranges(const fs::path& file, size_t parts) {
  std::ifstream in(file, std::ios::binary);
  if (!in) die("cannot read " + file.string());
  const size_t size = fs::file_size(file);
  // The offset just past the first '\n' at or after `at`; the size when none.
  const auto line_end = [&](size_t at) {
    char buffer[4096];
    while (at < size) {
      in.clear();
      in.seekg(static_cast<std::streamoff>(at));
      in.read(buffer, static_cast<std::streamsize>(std::min(sizeof buffer, size - at)));
      const auto got = static_cast<size_t>(in.gcount());
      if (got == 0) die("cannot read " + file.string());
      if (const void* nl = std::memchr(buffer, '\n', got))
        return at + static_cast<size_t>(static_cast<const char*>(nl) - buffer) + 1;
      at += got;
    }
    return size;
  };
  LineRanges ranges;
  size_t begin = line_end(0);
  const size_t step = std::max<size_t>(1, (size - begin) / parts);
  while (begin < size) {
    const size_t end = line_end(std::min(size, begin + step) - 1);
    ranges.emplace_back(begin, end);
    begin = end;
  }
  return ranges;
}

// A file whose ranges are read by many threads at once (pread, one
// descriptor).
class RangeFile {
 public:
  explicit RangeFile(fs::path path)
      : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) die("cannot read " + path_.string());
  }
  RangeFile(const RangeFile&) = delete;
  RangeFile& operator=(const RangeFile&) = delete;
  ~RangeFile() { ::close(fd_); }

  [[nodiscard]] const fs::path& path() const { return path_; }

  // The text of one range, in the calling thread's buffer: valid until the
  // thread reads again. The buffer is kept from one read to the next, so
  // its pages are cleared by the kernel once, not for every range.
  [[nodiscard]] std::string_view read(std::pair<size_t, size_t> range) const {
    thread_local std::string buffer;
    const size_t size = range.second - range.first;
    // The buffer only grows, so no zeros are written before most reads.
    if (buffer.size() < size) buffer.resize(size);
    for (size_t done = 0; done < size;) {
      const ssize_t got =
          ::pread(fd_, buffer.data() + done, size - done, static_cast<off_t>(range.first + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) die("cannot read " + path_.string());
      done += static_cast<size_t>(got);
    }
    const std::string_view text(buffer.data(), size);
    if (text.find('"') != std::string_view::npos)
      die(path_.string() + ": quoted fields are not read by this loader");
    return text;
  }

 private:
  fs::path path_;
  int fd_;
};

template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Calls fn(fields) for each line of [begin, end); the first failure's text.
template <typename F>
std::string for_each_line(std::string_view text, size_t want_fields, F&& fn) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    fields.clear();
    for (size_t at = 0;;) {
      const size_t comma = line.find(',', at);
      fields.push_back(
          line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    if (fields.size() != want_fields || !fn(fields)) return fmt::format("bad line: {}", line);
  }
  return {};
}

// The number of records for_each_line would read in each of ranges
// [first, last), read and counted in parallel.
std::vector<size_t> count_records(const RangeFile& file, const LineRanges& ranges, size_t first,
                                  size_t last) {
  std::vector<size_t> counts(last - first);
  core::parallel::parallel_for(first, last, 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const std::string_view text = file.read(ranges[i]);
      for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const size_t length = end - pos - (end > pos && text[end - 1] == '\r' ? 1 : 0);
        if (length > 0) ++counts[i - first];
        pos = end + 1;
      }
    }
  });
  return counts;
}

// A list of decoded records. Its room comes in large pages, and a wave's
// pieces are refilled by a later wave: fresh pages cost a load most of its
// time where page faults are slow.
template <typename Record>
using Piece = std::vector<Record, core::platform::LargeAllocator<Record>>;

// The records of each of ranges [first, last) into pieces[0, last - first),
// read and parsed in parallel: parse(fields, records) adds a line's
// record, false when the line is bad. `counts` holds each range's records
// (count_records), so that every piece is allocated at most once; a piece
// keeps its room from an earlier use.
template <typename Record, typename F>
void parse_ranges(const RangeFile& file, const LineRanges& ranges, size_t first, size_t last,
                  std::span<const size_t> counts, size_t fields, F&& parse,
                  std::vector<Piece<Record>>& pieces) {
  pieces.resize(last - first);
  std::vector<std::string> failures(last - first);
  core::parallel::parallel_for(0, last - first, 1, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      pieces[i].clear();
      pieces[i].reserve(counts[i]);
      failures[i] = for_each_line(file.read(ranges[first + i]), fields,
                                  [&](const auto& f) { return parse(f, pieces[i]); });
    }
  });
  for (const std::string& failure : failures)
    if (!failure.empty()) die(fmt::format("{}: {}", file.path().string(), failure));
}

// The records of the whole file after its header line, in about `parts`
// pieces.
template <typename Record, typename F>
std::vector<Piece<Record>> parse_pieces(const fs::path& path, size_t parts, size_t fields, F&& parse) {
  const LineRanges ranges = line_ranges(path, parts);
  const RangeFile file(path);
  std::vector<Piece<Record>> pieces;
  parse_ranges<Record>(file, ranges, 0, ranges.size(), count_records(file, ranges, 0, ranges.size()), fields,
                       std::forward<F>(parse), pieces);
  return pieces;
}

// A property list encoded in one buffer and adopted at its length: pushed
// entry by entry, a list moves to a larger block a few times, and a
// million records' worth of discarded blocks spread over every thread's
// arena. Keys below 256 take one byte, so an entry is the value's header
// byte, the key, then the payload. With `check` the list is also pushed
// entry by entry and the two must be equal. None when a value cannot be
// stored.
std::optional<core::graph::CompactProps> encode_props(
    std::initializer_list<std::pair<uint32_t, core::PropertyValue>> entries, bool check) {
  thread_local std::vector<uint8_t> bytes;
  bytes.clear();
  for (const auto& [key, value] : entries) {
    const size_t at = bytes.size();
    if (key > 0xff || !core::graph::CompactProps::encode_value(bytes, value)) return std::nullopt;
    bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at) + 1, static_cast<uint8_t>(key));
  }
  core::graph::CompactProps props(bytes, static_cast<uint16_t>(entries.size()));
  if (check) {
    core::graph::CompactProps pushed;
    for (const auto& [key, value] : entries)
      if (!pushed.push(key, value)) return std::nullopt;
    if (!(pushed == props)) die("a property list encoded in one buffer differs from the one pushed");
  }
  return props;
}

// The load path of a database file: records encoded here, in parallel, and
// handed in pieces to the StoreBuilder, which builds the label sets, the
// index on :Person(id) and the adjacency (in parallel too).
core::graph::GraphStore load_bulk(const fs::path& data, LoadReport& r) {
  r.how = "bulk (the database load path: StoreBuilder, index built with the nodes)";
  enum : uint32_t { kPerson, kKnows, kId, kName, kEmail, kAge, kCity, kScore, kJoined, kSince };
  std::vector<std::string> names{"Person", "KNOWS", "id",    "name",   "email",
                                 "age",    "city",  "score", "joined", "since"};
  const size_t parts = 4 * std::max(1u, core::parallel::current_concurrency());

  auto start = Clock::now();
  auto node_pieces = parse_pieces<core::graph::NodeRecord>(
      data / "persons.csv", parts, 7, [](const auto& f, Piece<core::graph::NodeRecord>& out) {
        int64_t id = 0, age = 0;
        double score = 0;
        if (!parse_number(f[0], id) || !parse_number(f[3], age) || !parse_number(f[5], score) || id < 0 ||
            static_cast<uint64_t>(id) >= core::graph::GraphStore::kIdLimit)
          return false;
        // The first record of a piece is also built entry by entry.
        std::optional<core::graph::CompactProps> props =
            encode_props({{kId, core::PropertyValue(id)},
                          {kName, core::PropertyValue(std::string(f[1]))},
                          {kEmail, core::PropertyValue(std::string(f[2]))},
                          {kAge, core::PropertyValue(age)},
                          {kCity, core::PropertyValue(std::string(f[4]))},
                          {kScore, core::PropertyValue(score)},
                          {kJoined, core::PropertyValue(fmt::format("__cypher_date:{}", f[6]))}},
                         out.empty());
        if (!props) return false;
        out.emplace_back(
            core::graph::NodeRecord{core::NodeId{static_cast<uint64_t>(id)}, {kPerson}, std::move(*props)});
        return true;
      });
  size_t node_count = 0;
  uint64_t next_node_id = 0;
  for (const auto& piece : node_pieces)
    for (const auto& node : piece) {
      ++node_count;
      next_node_id = std::max(next_node_id, node.id.value + 1);
    }
  std::vector<bool> present(next_node_id, false);
  for (const auto& piece : node_pieces)
    for (const auto& node : piece) {
      if (present[node.id.value]) die(fmt::format("persons.csv: id {} twice", node.id.value));
      present[node.id.value] = true;
    }
  // Relationships are read and decoded a wave of pieces at a time, each
  // wave handed to the builder before the next is read, as a database
  // file's load does: the file's text, the decoded records and the
  // finished table are never whole at once (each thread reads the one
  // range it decodes). The records are counted first (the builder sizes
  // its tables by them, and each piece is allocated once).
  const RangeFile knows(data / "knows.csv");
  const LineRanges edge_ranges = line_ranges(knows.path(), 2 * parts);
  const size_t wave = std::max(1u, core::parallel::current_concurrency());
  const std::vector<size_t> edge_counts = count_records(knows, edge_ranges, 0, edge_ranges.size());
  const uint64_t edge_count = std::accumulate(edge_counts.begin(), edge_counts.end(), uint64_t{0});
  r.step("reading and encoding the persons", start);
  core::graph::StoreBuilder builder(std::move(names), next_node_id, edge_count, node_count, edge_count);
  for (auto& piece : node_pieces) builder.add_nodes(std::span(piece));
  node_pieces = {};
  // The persons' text and pieces are freed in many small blocks over every
  // thread's arena: hand them back before the relationships need room.
  core::platform::mem::release_free_pages();
  r.step("nodes", start);
  const auto parse_edge = [&](const auto& f, Piece<core::graph::LoadedEdge>& out) {
    uint64_t src = 0, dst = 0;
    int64_t since = 0;
    if (!parse_number(f[0], src) || !parse_number(f[1], dst) || !parse_number(f[2], since) ||
        src >= next_node_id || dst >= next_node_id || !present[src] || !present[dst])
      return false;
    core::graph::LoadedEdge& edge = out.emplace_back(
        core::graph::LoadedEdge{{core::EdgeId{0}, core::NodeId{src}, core::NodeId{dst}, kKnows, {}}, false});
    return static_cast<bool>(edge.record.properties.push(kSince, core::PropertyValue(since)));
  };
  // The label set, presence bits and index are built while the
  // relationships come in, as a database file's load builds them.
  const core::graph::NamedNodeIndex index{"idx_Person_id", "Person", "id"};
  uint64_t next_edge_id = 0;
  std::array<std::vector<Piece<core::graph::LoadedEdge>>, 2> turns;
  core::parallel::join(
      [&] { builder.finish_nodes(std::span(&index, 1), {}); },
      [&] {
        // Each wave is decoded while the one before it goes into the builder, so
        // that the builder's one-thread part overlaps the decoding. Ids follow
        // the file's order: a piece's first id is the count of the records
        // before it. Two sets of pieces take turns: a wave is decoded into the
        // set the builder took the wave before last from.
        for (size_t first = 0, turn = 0;; first += wave, turn ^= 1) {
          const size_t last = std::min(first + wave, edge_ranges.size());
          std::vector<Piece<core::graph::LoadedEdge>>& decoded = turns[turn];
          std::vector<Piece<core::graph::LoadedEdge>>& ready = turns[turn ^ 1];
          core::parallel::join(
              [&] {
                for (auto& piece : ready) builder.add_edges(std::span(piece));
              },
              [&] {
                if (first >= last) return;
                parse_ranges<core::graph::LoadedEdge>(knows, edge_ranges, first, last,
                                                      std::span(edge_counts).subspan(first, last - first), 3,
                                                      parse_edge, decoded);
                core::parallel::parallel_for(0, decoded.size(), 1, [&](size_t lo, size_t hi) {
                  uint64_t id = next_edge_id;
                  for (size_t i = first; i < first + lo; ++i) id += edge_counts[i];
                  for (size_t i = lo; i < hi; ++i)
                    for (core::graph::LoadedEdge& edge : decoded[i]) edge.record.id = core::EdgeId{id++};
                });
                for (const auto& piece : decoded) next_edge_id += piece.size();
              });
          if (first >= last) break;
        }
      });
  r.step("label set and index, beside the relationships", start);
  // The pieces' room goes back before the adjacency needs room.
  turns = {};
  core::platform::mem::release_free_pages();
  if (next_edge_id != edge_count) die("knows.csv: the records counted are not the records read");
  core::graph::GraphStore store = builder.finish({}, std::nullopt, {});
  r.step("adjacency", start);
  return store;
}

// --- Running the queries

struct Outcome {
  double median_ms = 0, p95_ms = 0, plan_median_ms = 0;
  int64_t checksum = 0;
  size_t samples = 0;
  std::string error;  // empty: every execution ran
};

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  if (q == 0.5) return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::max<size_t>(rank, 1) - 1];
}

// The first numeric column of each row, summed; floats count by their value
// (the reference answers are integers, so a float that is not one fails).
std::variant<int64_t, std::string> checksum_of(const QueryResult& result) {
  int64_t sum = 0;
  for (const auto& row : result.rows) {
    for (const CypherValue& v : row) {
      if (v.kind() == CypherValue::Kind::Integer) {
        sum += v.as_int();
        break;
      }
      if (v.kind() == CypherValue::Kind::Float) {
        const double f = v.as_float();
        if (f != std::floor(f)) return fmt::format("a float first numeric column: {}", f);
        sum += static_cast<int64_t>(f);
        break;
      }
    }
  }
  return sum;
}

Outcome run_one(core::tx::TxManager& manager, const Query& q, const std::vector<ValueMap>& sets, int reps) {
  Outcome out;
  std::vector<double> times, plan_times;
  for (int rep = -1; rep < reps; ++rep) {
    int64_t sum = 0;
    for (const ValueMap& params : sets) {
      const auto start = Clock::now();
      auto tx = manager.begin_read();
      if (!tx) return Outcome{.error = "begin_read: " + tx.error().message()};
      auto result = cypher::executor::run_query_timed(*tx, q.text, params);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!result) return Outcome{.error = result.error().message()};
      auto part = checksum_of(result->result);
      if (auto* bad = std::get_if<std::string>(&part)) return Outcome{.error = *bad};
      sum += std::get<int64_t>(part);
      if (rep >= 0) {
        times.push_back(ms);
        plan_times.push_back(
            std::chrono::duration<double, std::milli>(result->parse_time + result->plan_time).count());
      }
    }
    if (rep == 0) out.checksum = sum;
    if (rep > 0 && sum != out.checksum)
      return Outcome{.error =
                         fmt::format("repetition {} gave checksum {}, the first {}", rep, sum, out.checksum)};
  }
  out.median_ms = percentile(times, 0.5);
  out.p95_ms = percentile(times, 0.95);
  out.plan_median_ms = percentile(plan_times, 0.5);
  out.samples = times.size();
  return out;
}

void explain(core::tx::TxManager& manager, const Query& q, const std::vector<ValueMap>& sets) {
  auto tx = manager.begin_read();
  if (!tx) die("begin_read: " + tx.error().message());
  auto result = cypher::executor::run_query(*tx, fmt::format("EXPLAIN {}", q.text), sets.front());
  if (!result) {
    fmt::print("{}: EXPLAIN failed: {}\n", q.name, result.error().message());
    return;
  }
  fmt::print("{}:\n{}\n", q.name, result->plan ? result->plan->fmt_debug() : "(no plan)");
}

// A size line of /proc/self/status in MB (0 where there is none).
uint64_t status_megabytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) / 1024;
  return 0;
}

// One thread count in this process: configures the pool, builds the graph,
// runs the queries. Lines for the parent go to `report`: "load ..." then one
// "query ..." line per query.
void run_thread_count(const Options& o, unsigned threads, std::FILE* report) {
  core::parallel::configure_global_pool(threads);
  LoadReport load;
  std::optional<core::tx::TxManager> manager;
  switch (o.load) {
    case Options::Load::Bulk:
      manager.emplace(load_bulk(o.data, load));
      break;
    case Options::Load::Direct:
      manager.emplace(load_direct(o.data, load));
      break;
    case Options::Load::Csv:
      manager.emplace(core::graph::GraphStore{});
      load = load_by_csv(*manager, o.data, o.explain);
      break;
  }
  manager->inspect_store([&](const core::graph::GraphStore& s) {
    load.nodes = s.node_count();
    load.relationships = s.edge_count();
    std::string figures;
    for (const core::graph::MemoryFigure& f : s.memory_report())
      if (f.bytes >= 1 << 20)
        figures += fmt::format("{}{} {}", figures.empty() ? "" : ", ", f.name, f.bytes >> 20);
    load.steps += fmt::format("; the store's estimates in MB: {}", figures);
  });
  load.steps += fmt::format("; resident after the load {} MB, at most {} MB so far",
                            status_megabytes("VmRSS"), status_megabytes("VmHWM"));
  fmt::print(report, "load {} {} {} {}|{}\n", load.total_s, load.nodes, load.relationships, load.how,
             load.steps);
  std::fflush(report);
  for (size_t i = 0; i < std::size(kQueries); ++i) {
    if (!o.only[i]) continue;
    const Query& q = kQueries[i];
    const std::vector<ValueMap> sets = parameter_sets(o.data, q.param);
    if (o.explain) explain(*manager, q, sets);
    const Outcome r = run_one(*manager, q, sets, o.reps);
    fmt::print(report, "query {} {} {} {} {} {} {}\n", q.name, r.median_ms, r.p95_ms, r.plan_median_ms,
               r.checksum, r.samples, r.error);
    std::fflush(report);
  }
  fmt::print(report, "peak {}\n", status_megabytes("VmHWM"));
}

struct ThreadResults {
  LoadReport load;
  uint64_t peak_mb = 0;  // this process's peak resident memory
  std::map<std::string, Outcome, std::less<>> queries;
};

ThreadResults parse_report(const std::string& text) {
  ThreadResults t;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string kind;
    f >> kind;
    if (kind == "load") {
      f >> t.load.total_s >> t.load.nodes >> t.load.relationships;
      std::getline(f >> std::ws, t.load.how, '|');
      std::getline(f, t.load.steps);
    } else if (kind == "query") {
      std::string name;
      Outcome r;
      f >> name >> r.median_ms >> r.p95_ms >> r.plan_median_ms >> r.checksum >> r.samples;
      std::getline(f >> std::ws, r.error);
      t.queries[name] = r;
    } else if (kind == "peak") {
      f >> t.peak_mb;
    }
  }
  return t;
}

// Runs one thread count in a child process and returns what it reported.
std::optional<ThreadResults> run_child(const Options& o, unsigned threads) {
  int fds[2];
  if (::pipe(fds) != 0) die("pipe failed");
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    std::FILE* report = ::fdopen(fds[1], "w");
    run_thread_count(o, threads, report);
    std::fclose(report);
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "bench_social_queries: the run at {} threads failed (status {:#x})\n", threads,
               status);
    return std::nullopt;
  }
  return parse_report(text);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  const auto expected = reference_answers(o);

  std::vector<std::pair<unsigned, ThreadResults>> runs;
  bool failed = false;
  for (unsigned threads : o.threads) {
    std::optional<ThreadResults> r;
    if (o.threads.size() == 1) {
      char* text = nullptr;
      size_t size = 0;
      std::FILE* report = ::open_memstream(&text, &size);
      run_thread_count(o, threads, report);
      std::fclose(report);
      r = parse_report(std::string(text, size));
      std::free(text);
    } else {
      r = run_child(o, threads);
    }
    if (!r) {
      failed = true;
      continue;
    }
    runs.emplace_back(threads, std::move(*r));
  }
  if (runs.empty()) return 1;

  fmt::print("data {}: {} persons, {} relationships; {} hardware threads; {} timed repetitions\n",
             o.data.string(), runs.front().second.load.nodes, runs.front().second.load.relationships,
             std::thread::hardware_concurrency(), o.reps);
  for (const auto& [threads, r] : runs)
    fmt::print("load at {} threads, {}: {:.2f} s ({}; the peer at 100k: {} s); peak resident {} MB\n",
               threads, r.load.how, r.load.total_s, r.load.steps, kPeerLoadSeconds, r.peak_mb);

  const ThreadResults& judged_run =
      std::max_element(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
        return a.first < b.first;
      })->second;
  fmt::print(
      "\ntimes per execution in ms (median / p95; plan: median of the parse and planning part, at the most "
      "threads; target: 100k persons, the most threads)\n");
  fmt::print("{:<34}", "query");
  for (const auto& [threads, r] : runs) fmt::print(" {:>22}", fmt::format("{} thr median/p95", threads));
  fmt::print(" {:>8} {:>10} {:>8}  {}\n", "plan", "checksum", "target", "");
  for (size_t i = 0; i < std::size(kQueries); ++i) {
    if (!o.only[i]) continue;
    const Query& q = kQueries[i];
    const int64_t want = expected.find(q.name)->second;
    const double target = kTargets[i].half ? kTargets[i].peer_ms / 2 : kTargets[i].peer_ms;
    std::string verdicts;
    fmt::print("{:<34}", q.name);
    for (const auto& [threads, r] : runs) {
      const auto it = r.queries.find(q.name);
      if (it == r.queries.end() || !it->second.error.empty()) {
        fmt::print(" {:>22}", "FAILED");
        failed = true;
        verdicts += fmt::format(" [{} thr: {}]", threads,
                                it == r.queries.end() ? std::string("no result") : it->second.error);
        continue;
      }
      const Outcome& out = it->second;
      fmt::print(" {:>22}", fmt::format("{:.3f} / {:.3f}", out.median_ms, out.p95_ms));
      if (out.checksum != want) {
        failed = true;
        verdicts += fmt::format(" [{} thr: WRONG checksum {}, expected {}]", threads, out.checksum, want);
      }
    }
    // The target is judged at the largest thread count.
    const auto judged = judged_run.queries.find(q.name);
    const bool ran = judged != judged_run.queries.end() && judged->second.error.empty();
    fmt::print(" {:>8.3f} {:>10} {:>8.3f}  {}{}\n", ran ? judged->second.plan_median_ms : 0.0,
               verdicts.empty() ? fmt::format("{}", want) : "WRONG", target,
               !verdicts.empty()                    ? ""
               : judged->second.median_ms <= target ? "met"
                                                    : "missed",
               verdicts);
  }
  if (failed) {
    fmt::print(
        stderr,
        "\n*** bench_social_queries: FAILURE: a query failed or gave a wrong answer (see the table) ***\n");
    return 1;
  }
  return 0;
}
