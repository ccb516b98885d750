/*
 * Holds the served API document and the router's route table against each other. Before each test
 * the fixture builds a router over an in-memory registry and parses the text of openapi_text(), so
 * both sides come from the code that serves them. The tests then compare routes with operations in
 * both directions, check each operation's own fields, follow the schema references, and last check
 * the fixed members and the version put into the template. Router methods are upper case and
 * document methods lower case, so pairs are lowered before they are compared.
 */
#include "server/http/routes/openapi.h"

#include <gtest/gtest.h>

#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/storage/memory_file_system.h"
#include "server/config/cli.h"
#include "server/http/routes/build_router.h"

namespace server::http::routes::tests::openapi_test {
namespace {

namespace json = boost::json;

// The routes that describe the API rather than belong to it.
const std::set<std::pair<std::string, std::string>> kSelf = {
    {"GET", "/api"}, {"GET", "/api/docs"}, {"GET", "/api/openapi.json"}};

// The operations that answer without the API key (methods as the document
// writes them).
const std::set<std::pair<std::string, std::string>> kPublic = {
    {"get", "/api/health"},    {"get", "/api/ready"},        {"get", "/metrics"},
    {"post", "/api/feedback"}, {"post", "/api/share-query"},
};

// Changes ASCII capitals only and leaves other bytes alone, whatever the locale: 'G' is 71, and 71
// - 65 + 97 = 103, which is 'g'.
std::string lower(std::string_view method) {
  std::string out(method);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

class OpenApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = registry::DatabaseRegistry::load_data_dir(fs_, "data", "skelvorn", std::nullopt);
    // A fatal failure here leaves SetUp before the result is dereferenced, and gtest then skips
    // the test body, so no test sees a null router_.
    ASSERT_TRUE(registry);
    AppState state;
    state.registry = std::move(*registry);
    router_ = build_router(std::move(state));
    document_ = json::parse(openapi_text()).as_object();
  }
  // Calls fn(path, method, operation) for every operation of the document.
  template <typename Fn>
  void for_each_operation(Fn&& fn) const {
    // Takes each member of a path item for a method. A key shared by a whole path, such as
    // "parameters", would reach fn as a method too and fail the routed check.
    for (const auto& [path, item] : document_.at("paths").as_object())
      for (const auto& [method, operation] : item.as_object())
        fn(std::string(path), std::string(method), operation);
  }

  // Declared first and so destroyed last, after the router built from the registry that was loaded
  // through it.
  core::storage::MemoryFileSystem fs_;
  std::shared_ptr<const Router> router_;
  json::object document_;
};

// The router's table and the document, walked together: a route added
// without its description fails here (server/README.md says how to add
// one), and so does a description left behind by a removed route.
TEST_F(OpenApiTest, DescribesEveryRouteOfTheRouterAndNoOther) {
  std::set<std::pair<std::string, std::string>> routed;
  for (const Router::Route& route : router_->routes()) {
    // Compared before lowering, because kSelf spells methods as the router does, while kPublic
    // spells them as the document does.
    if (kSelf.contains({route.method, route.path})) continue;
    routed.emplace(lower(route.method), route.path);
    // The lookup comes before at(), which throws on a missing key; a null item lets the
    // expectation below name the route instead.
    const json::object* item = document_.at("paths").as_object().if_contains(route.path)
                                   ? &document_.at("paths").at(route.path).as_object()
                                   : nullptr;
    EXPECT_TRUE(item && item->contains(lower(route.method)))
        << route.method << " " << route.path
        << " is routed but not described in server/http/routes/openapi.json";
  }
  // Counts distinct pairs without those of kSelf. It catches a route dropped from router and
  // document together, which the two walks would accept, so it changes with every route added or
  // removed.
  EXPECT_EQ(routed.size(), 38u);
  for_each_operation([&](const std::string& path, const std::string& method, const json::value&) {
    EXPECT_TRUE(routed.contains({method, path})) << method << " " << path << " is described but not routed";
  });
}

TEST_F(OpenApiTest, EveryOperationIsComplete) {
  std::set<std::string> tags;
  for (const json::value& tag : document_.at("tags").as_array()) {
    EXPECT_TRUE(tag.as_object().contains("description"));
    tags.emplace(tag.at("name").as_string());
  }
  EXPECT_EQ(tags.size(), 11u);
  std::set<std::string> operation_ids;
  for_each_operation([&](const std::string& path, const std::string& method, const json::value& v) {
    const std::string what = method + " " + path;
    const json::object& op = v.as_object();
    // A fatal assertion returns from the lambda only: the rest of this operation is skipped, and
    // the walk goes on to the next.
    ASSERT_EQ(op.at("tags").as_array().size(), 1u) << what;
    EXPECT_TRUE(tags.contains(std::string(op.at("tags").at(0).as_string()))) << what;
    EXPECT_FALSE(op.at("summary").as_string().empty()) << what;
    EXPECT_TRUE(operation_ids.emplace(op.at("operationId").as_string()).second) << what;
    // Every path parameter of the template is declared, and only those.
    std::set<std::string> in_template;
    // For "/a/{id}/b" the brace is at 3 and its partner at 6, so substr(4, 2) gives "id"; the
    // search then resumes at 4 and ends.
    for (size_t at = path.find('{'); at != std::string::npos; at = path.find('{', at + 1))
      in_template.emplace(path.substr(at + 1, path.find('}', at) - at - 1));
    std::set<std::string> declared;
    if (const json::value* params = op.if_contains("parameters"))
      for (const json::value& p : params->as_array())
        if (p.at("in").as_string() == "path") declared.emplace(p.at("name").as_string());
    EXPECT_EQ(declared, in_template) << what;
    // Public exactly where the key check lets a request through.
    const bool is_public = kPublic.contains({method, path});
    // In OpenAPI an operation's own "security" replaces the document's, and an empty list asks for
    // no key. An operation without the member inherits the document's schemes, so it has to
    // describe a 401.
    const json::value* security = op.if_contains("security");
    EXPECT_EQ(security != nullptr, is_public) << what;
    if (security) {
      EXPECT_TRUE(security->as_array().empty()) << what;
    } else {
      EXPECT_TRUE(op.at("responses").as_object().contains("401")) << what;
    }
  });
}

// Every "$ref" names a schema of the components, and every schema is used.
TEST_F(OpenApiTest, ReferencesResolve) {
  const json::object& schemas = document_.at("components").at("schemas").as_object();
  EXPECT_EQ(schemas.size(), 22u);
  std::set<std::string> used;
  // The walk keeps its own stack. It records a "$ref" without following it, so schemas that refer
  // to each other cannot make it loop.
  std::vector<const json::value*> todo{&document_.at("paths")};
  for (const auto& [name, schema] : schemas) todo.push_back(&schema);
  while (!todo.empty()) {
    const json::value* v = todo.back();
    todo.pop_back();
    if (const json::array* a = v->if_array()) {
      for (const json::value& e : *a) todo.push_back(&e);
    } else if (const json::object* o = v->if_object()) {
      for (const auto& [key, member] : *o) {
        if (key == "$ref") {
          const std::string_view target = member.as_string();
          // Fatal, because substr below would throw on a target shorter than the prefix.
          ASSERT_TRUE(target.starts_with("#/components/schemas/")) << target;
          const std::string name(target.substr(std::string_view("#/components/schemas/").size()));
          EXPECT_TRUE(schemas.contains(name)) << target;
          used.insert(name);
        } else {
          todo.push_back(&member);
        }
      }
    }
  }
  for (const auto& [name, schema] : schemas) EXPECT_TRUE(used.contains(name)) << name << " is never used";
}

TEST_F(OpenApiTest, TheFixedMembersAndTheVersion) {
  const std::string_view stored = openapi_template();
  EXPECT_NE(stored.find("${VERSION}"), std::string_view::npos);
  const std::string served = openapi_text();
  EXPECT_EQ(served.find("${VERSION}"), std::string::npos);
  // The placeholder has 10 characters, so a version of 5 makes the served text 5 shorter; any
  // other difference means that more than one placeholder was changed.
  EXPECT_EQ(served.size(),
            stored.size() - std::string_view("${VERSION}").size() + config::kServerVersion.size());

  std::vector<std::string> members;
  // Boost.JSON objects iterate in insertion order, so this also fixes the order in which the
  // document writes its members.
  for (const auto& [key, value] : document_) members.emplace_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"openapi", "info", "servers", "security", "components",
                                               "paths", "tags"}));
  EXPECT_EQ(document_.at("openapi").as_string(), "3.1.0");
  EXPECT_EQ(document_.at("info").at("title").as_string(), "Skelvorn API");
  EXPECT_EQ(document_.at("info").at("version").as_string(), config::kServerVersion);
  EXPECT_EQ(json::serialize(document_.at("servers")), R"([{"url":"/","description":"Current server"}])");
  EXPECT_EQ(json::serialize(document_.at("security")), R"([{"apiKey":[]},{"bearerAuth":[]}])");
  EXPECT_EQ(json::serialize(document_.at("components").at("securitySchemes")),
            R"({"apiKey":{"type":"apiKey","in":"header","name":"X-API-Key"},)"
            R"("bearerAuth":{"type":"http","scheme":"bearer"}})");
}

}  // namespace
}  // namespace server::http::routes::tests::openapi_test
