#include "server/http/json_parse.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

namespace server::http::tests::json_parse_test {
namespace {

TEST(ParseJson, ReadsStrictJson) {
  auto v = parse_json(R"( {"a": [1, -2, 18446744073709551615, 2.5, "x\u00e9", true, null], "b": {}} )");
  ASSERT_TRUE(v) << v.error();
  const auto& a = v->at("a").as_array();
  EXPECT_EQ(a[0].as_int64(), 1);
  EXPECT_EQ(a[1].as_int64(), -2);
  EXPECT_EQ(a[2].as_uint64(), 18446744073709551615ull);
  EXPECT_EQ(a[3].as_double(), 2.5);
  EXPECT_EQ(a[4].as_string(), "x\xC3\xA9");
  EXPECT_TRUE(v->at("b").as_object().empty());
}

TEST(ParseJson, FloatsAreCorrectlyRounded) {
  // Each text is the shortest form of its double, so reading must give that
  // double exactly; an imprecise reader is off by an ulp on some of them.
  for (const char* text : {"0.1", "2.2250738585072014e-308", "9007199254740993.0", "1.7976931348623157e308",
                           "5e-324", "0.30000000000000004", "-1.5e-7", "123456789012345680000.0"}) {
    auto v = parse_json(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(v->as_double(), std::strtod(text, nullptr)) << text;
  }
}

TEST(ParseJson, RefusesWithAPlace) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "incomplete JSON at line 1 column 1"},
      {"{\"a\":1,}", "syntax error at line 1 column 8"},
      {"[1]\n[2]", "extra data at line 2 column 1"},
      {"// c\n1", "syntax error at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid UTF-8 at line 1 column 2"},
      {"\"a\xFF\"", "invalid UTF-8 at line 1 column 3"},
      {"[1,]\xFF", "syntax error at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto v = parse_json(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error(), c.message) << c.text;
  }
}

TEST(ParseJson, NestingIsBounded) {
  const std::string ok = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parse_json(ok));
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  auto v = parse_json(deep);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().starts_with("too deep")) << v.error();
  // A bomb of a million brackets is refused, not a stack overflow.
  EXPECT_FALSE(parse_json(std::string(1'000'000, '[')));
}

// Large texts, whose parse starts in room of its own, give what the
// library's own parser gives: long strings with escapes (past the room a
// smaller text would get, in keys too), more values than the room holds,
// a refusal near the end.
TEST(ParseJson, LargeTextsReadAsSmallOnes) {
  std::string escaped;
  for (int i = 0; i < 200'000; ++i) escaped += i % 3 == 0 ? "a\\n,\\\"\\u00e9" : "line\\r\\n";
  std::string numbers;
  for (int i = 0; i < 300'000; ++i) numbers += (numbers.empty() ? "" : ",") + std::to_string(i * 7 - 5);
  const std::string texts[] = {
      "{\"csv\": \"" + escaped + "\", \"label\": \"L\", \"n\": [" + numbers + "]}",
      "[" + numbers + ", {\"" + escaped + "\": [\"" + escaped + "\", true, null, 0.5]}]",
      "[\"" + escaped + "\", \"" + escaped.substr(0, 1000) + "\", {}, [], \"\"]",
  };
  for (const std::string& text : texts) {
    ASSERT_GT(text.size(), size_t{1} << 20);
    auto v = parse_json(text);
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(*v, boost::json::parse(text)) << text.substr(0, 60);
  }
  auto bad = parse_json(texts[0] + ",");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), fmt::format("extra data at line 1 column {}", texts[0].size() + 1));
}

}  // namespace
}  // namespace server::http::tests::json_parse_test
