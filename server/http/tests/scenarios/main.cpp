// http_scenario_runner: the scenario files through POST /api/query.
//
//   http_scenario_runner [--graphs DIR] [--verbose] PATH...
//
// Serves the HTTP API in this process on 127.0.0.1 (an ephemeral port, an
// in-memory data directory) and runs every scenario of the .feature files
// below each PATH twice at once: on the scenario runner's in-process engine,
// which gives the verdicts, and over a keep-alive HTTP/1.1 connection on a
// fresh database of the server. Each query's HTTP answer must be what the
// in-process outcome looks like in the API's JSON form: the same columns,
// the same rows (the first 10,000, with total_rows and truncated), or a 400
// with the same error text. Before and after each scenario's query the two
// graphs are compared too. Prints one line per scenario whose HTTP answers
// differ, the failed scenarios with --verbose, then the counts; exits 1 when
// any answer differed.
//
// The verdicts themselves stay in process: the JSON form carries neither an
// error's kind nor the type of a temporal value, so a verdict computed from
// the HTTP answers alone would differ by design, not by fault.

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/format/json_writer.h"
#include "core/storage/memory_file_system.h"
#include "cypher/tests/scenario/query_engine.h"
#include "server/http/listener/serve_http.h"
#include "server/http/routes/build_router.h"
#include "server/http/routes/json_values.h"
#include "server/http/routes/query.h"
#include "server/runtime/runtime.h"
#include "server/startup/logging_setup.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using cypher::CypherMap;
using cypher::CypherValue;
using namespace cypher::scenario;

namespace {

// One keep-alive HTTP/1.1 connection, opened again when the server closed it.
class Client {
 public:
  explicit Client(uint16_t port) : endpoint_(asio::ip::make_address("127.0.0.1"), port) {}

  struct Answer {
    unsigned status = 0;
    std::string body;
  };

  Answer post(const std::string& target, std::string body) {
    beast::http::request<beast::http::string_body> request(beast::http::verb::post, target, 11);
    request.set(beast::http::field::host, "127.0.0.1");
    request.set(beast::http::field::content_type, "application/json");
    request.body() = std::move(body);
    request.prepare_payload();
    for (int attempt = 0;; ++attempt) {
      beast::error_code ec;
      if (!stream_.socket().is_open()) stream_.connect(endpoint_, ec);
      if (!ec) beast::http::write(stream_, request, ec);
      beast::http::response_parser<beast::http::string_body> parser;
      parser.body_limit(boost::none);
      if (!ec) beast::http::read(stream_, buffer_, parser, ec);
      if (!ec) {
        Answer answer{parser.get().result_int(), std::move(parser.get().body())};
        if (!parser.get().keep_alive()) close();
        return answer;
      }
      close();
      if (attempt == 1) return Answer{0, "no answer: " + ec.message()};
    }
  }

 private:
  void close() {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    buffer_.clear();
  }

  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buffer_;
  asio::ip::tcp::endpoint endpoint_;
};

std::string json_text(const CypherValue& value) {
  std::string out;
  core::format::JsonWriter w(out);
  server::http::routes::cypher_value_to_json(w, value);
  return out;
}

// What the endpoint must answer for `outcome`, in the members compared.
boost::json::value expected_answer(const QueryOutcome& outcome) {
  if (outcome.error) {
    boost::json::object error;
    error["error"] = outcome.error->message();
    return error;
  }
  cypher::CypherList columns;
  for (const std::string& c : outcome.columns) columns.emplace_back(c);
  cypher::CypherList rows;
  const size_t shown = std::min(outcome.rows.size(), server::http::routes::kMaxRows);
  for (size_t i = 0; i < shown; ++i) rows.emplace_back(cypher::CypherList(outcome.rows[i]));
  boost::json::object answer;
  answer["columns"] = boost::json::parse(json_text(CypherValue(std::move(columns))));
  answer["rows"] = boost::json::parse(json_text(CypherValue(std::move(rows))));
  answer["total_rows"] = outcome.rows.size();
  answer["truncated"] = outcome.rows.size() > server::http::routes::kMaxRows;
  return answer;
}

// The members of an HTTP answer that expected_answer gives.
boost::json::value compared_part(const Client::Answer& answer) {
  if (answer.status == 0) return boost::json::value(answer.body);
  boost::system::error_code ec;
  boost::json::value body = boost::json::parse(answer.body, ec);
  if (ec || !body.is_object()) return boost::json::value(answer.body);
  boost::json::object part;
  for (const char* key : {"columns", "rows", "total_rows", "truncated", "error"})
    if (const auto* member = body.as_object().if_contains(key)) part[key] = *member;
  if (answer.status != (part.contains("error") ? 400u : 200u))
    part["status"] = static_cast<uint64_t>(answer.status);
  return part;
}

// The in-process engine, which answers the runner, and the server on a
// database of its own per scenario, whose answers are compared with it.
class TwinEngine final : public Engine {
 public:
  TwinEngine(server::registry::DatabaseRegistry& registry, uint16_t port)
      : registry_(registry), client_(port) {
    reset();
  }

  void reset() override {
    local_.reset();
    database_ = fmt::format("scenario{}", ++databases_);
    if (auto created = registry_.create_database(database_); !created) {
      fmt::print(stderr, "cannot create database {}: {}\n", database_, created.error());
      std::exit(2);
    }
  }

  QueryOutcome execute(std::string_view query, const CypherMap& params) override {
    QueryOutcome outcome = local_.execute(query, params);
    ++queries_;
    compare(query, params, expected_answer(outcome));
    return outcome;
  }

  GraphState state() override {
    // Both graphs, entity by entity, as a client sees them.
    for (std::string_view dump : {"MATCH (n) RETURN n", "MATCH ()-[r]->() RETURN r"})
      compare(dump, {}, expected_answer(local_.execute(dump, {})));
    return local_.state();
  }

  // The first difference of the scenario since the last call, if any.
  std::optional<std::string> take_difference() { return std::exchange(difference_, std::nullopt); }
  [[nodiscard]] uint64_t queries() const { return queries_; }

 private:
  void compare(std::string_view query, const CypherMap& params, const boost::json::value& expected) {
    boost::json::object request;
    request["query"] = query;
    request["database"] = database_;
    if (!params.empty()) request["parameters"] = boost::json::parse(json_text(CypherValue(params)));
    const Client::Answer answer = client_.post("/api/query", boost::json::serialize(request));
    const boost::json::value got = compared_part(answer);
    if (got == expected || difference_) return;
    difference_ = fmt::format("{}\n    in process: {}\n    over HTTP:  {}", query,
                              boost::json::serialize(expected), boost::json::serialize(got));
  }

  server::registry::DatabaseRegistry& registry_;
  Client client_;
  QueryEngine local_{QueryEngineOptions{}};
  std::string database_;
  uint64_t databases_ = 0;
  uint64_t queries_ = 0;
  std::optional<std::string> difference_;
};

[[noreturn]] void usage() {
  fmt::print(stderr, "usage: http_scenario_runner [--graphs DIR] [--verbose] PATH...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  RunnerOptions options;
  std::vector<std::filesystem::path> paths;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--graphs" && i + 1 < argc) {
      options.graphs_dir = argv[++i];
    } else if (arg == "--verbose") {
      verbose = true;
    } else if (arg.starts_with("--")) {
      usage();
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.empty()) usage();
  server::startup::init_logging(*server::logging::Filter::parse("warn"),
                                server::logging::FormatSettings{.color = false});

  core::storage::MemoryFileSystem fs;
  auto loaded = server::registry::DatabaseRegistry::load_data_dir(fs, "data", "skelvorn", std::nullopt);
  if (!loaded) {
    fmt::print(stderr, "cannot set up the databases: {}\n", loaded.error());
    return 2;
  }
  std::shared_ptr<server::registry::DatabaseRegistry> registry = std::move(*loaded);

  server::runtime::Runtime runtime(server::runtime::Runtime::Options{.io_threads = 2});
  asio::ip::tcp::acceptor acceptor(runtime.io_context(),
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  server::http::AppState state;
  state.registry = registry;
  state.pool = &runtime.blocking_pool();
  auto router = server::http::routes::build_router(std::move(state));
  auto serving = [router](asio::ip::tcp::acceptor owned) -> asio::awaitable<void> {
    (void)co_await server::http::listener::serve_connections(owned, router, nullptr, {});
  };
  server::runtime::spawn(runtime.io_context(), serving(std::move(acceptor)));

  int passed = 0, failed = 0, skipped = 0, differing = 0;
  {
    TwinEngine engine(*registry, port);
    for (const auto& file : feature_files(paths)) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      auto feature = parse_feature(text.str());
      if (!in || !feature) {
        ++failed;
        fmt::print("FAILED {}: {}\n", file.string(), feature ? "cannot read the file" : feature.error());
        continue;
      }
      // Scenario by scenario, so each difference is told with its scenario.
      for (const Scenario& scenario : feature->scenarios) {
        const ScenarioResult r = run_scenario(engine, scenario, options);
        if (auto difference = engine.take_difference()) {
          ++differing;
          fmt::print("DIFFERS {}:{}: {}: {}\n", file.string(), r.line, r.scenario, *difference);
        }
        switch (r.verdict) {
          case Verdict::Passed:
            ++passed;
            break;
          case Verdict::Failed:
            ++failed;
            if (verbose) fmt::print("FAILED {}:{}: {}: {}\n", file.string(), r.line, r.scenario, r.reason);
            break;
          case Verdict::Skipped:
            ++skipped;
            break;
        }
      }
    }
    fmt::print("{} passed, {} failed, {} skipped in process; {} queries over HTTP, {} scenarios differ\n",
               passed, failed, skipped, engine.queries(), differing);
  }
  runtime.shutdown();
  return differing == 0 ? 0 : 1;
}
