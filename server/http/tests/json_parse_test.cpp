#include "server/http/json_parse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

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
  // The edges of the integers: as integers, and -0 as the float it was.
  EXPECT_EQ(parse_json("-9223372036854775808")->as_int64(), INT64_MIN);
  EXPECT_EQ(parse_json("-0")->to_number<double>(), 0.0);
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
      // Written as integers, past what one holds: not read as floats.
      {"18446744073709551616", "integer 18446744073709551616 is past the 64-bit range at line 1 column 21"},
      {"-9223372036854775809", "integer -9223372036854775809 is past the 64-bit range at line 1 column 21"},
      {R"({"parameters": {"x": [1, 123456789012345678901234]}, "a": 1})",
       "integer 123456789012345678901234 of 'parameters.x' is past the 64-bit range at line 1 column 50"},
      // A long key is named by its first 256 bytes, cut at a whole character.
      {"{\"" + std::string(255, 'k') + "\xC3\xA9" + std::string(1 << 20, 'k') + "\": 99999999999999999999}",
       "integer 99999999999999999999 of '" + std::string(255, 'k') +
           "...' is past the 64-bit range at line 1 column 1048859"},
      // So is an integer too wide, by its first 256 bytes.
      {"{\"n\": -" + std::string(1 << 20, '9') + "}",
       "integer -" + std::string(255, '9') + "... of 'n' is past the 64-bit range at line 1 column 1048584"},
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

// A string's text in JSON: letters, the CSV's own punctuation, escapes
// (line ends, quotes, \u forms, a surrogate pair) and raw multibyte
// characters.
std::string random_string(std::mt19937& rng) {
  static const char* const kPieces[] = {"a",
                                        "b,c",
                                        "\\n",
                                        "\\r\\n",
                                        "\\\"",
                                        "\\\\",
                                        "\\/",
                                        "\\t",
                                        "\\u00e9",
                                        "\\u2028",
                                        "\xC3\xA9",
                                        "\xE2\x82\xAC",
                                        "\xF0\x9F\x98\x80",
                                        "\\ud83d\\ude00",
                                        " "};
  std::string out = "\"";
  for (size_t n = rng() % 12; n > 0; --n) out += kPieces[rng() % std::size(kPieces)];
  return out + "\"";
}

// White space between tokens, real line ends included.
std::string random_space(std::mt19937& rng) {
  static const char* const kSpaces[] = {"", "", " ", "\n", " \n  ", "\r\n\t"};
  return kSpaces[rng() % std::size(kSpaces)];
}

std::string random_value(std::mt19937& rng, int depth);

// An object whose keys are often "csv" or near it.
std::string random_object(std::mt19937& rng, int depth) {
  static const char* const kKeys[] = {"\"csv\"",       "\"csv\"",   "\"cs\"", "\"csvx\"",
                                      "\"c\\u0073v\"", "\"label\"", "\"\""};
  std::string out = "{";
  for (size_t n = rng() % 4; n > 0; --n) {
    out += random_space(rng) + kKeys[rng() % std::size(kKeys)] + random_space(rng) + ":" + random_space(rng);
    out += random_value(rng, depth + 1) + (n > 1 ? "," : "");
  }
  return out + random_space(rng) + "}";
}

std::string random_value(std::mt19937& rng, int depth) {
  switch (depth > 2 ? rng() % 3 : rng() % 6) {
    case 0:
    case 1:
      return random_string(rng);
    case 2:
      return std::to_string(static_cast<int>(rng() % 2000) - 1000);
    case 3:
      return rng() % 2 ? "true" : "null";
    case 4:
      return "[" + random_value(rng, depth + 1) + "," + random_space(rng) + random_value(rng, depth + 1) +
             "]";
    default:
      return random_object(rng, depth);
  }
}

// The text with a fault, often: cut short, a byte put in or changed (not
// UTF-8, a stray continuation byte, a control, a quote, a backslash, a
// line end), or something after the end.
std::string with_fault(std::mt19937& rng, std::string text) {
  static const char kBytes[] = {'\xFF', '\x80', '\xC3', '\x01', ',', '}', '"', '\\', '\n', 'x'};
  const size_t at = text.empty() ? 0 : rng() % text.size();
  switch (rng() % 5) {
    case 0:
      return text;
    case 1:
      return text.substr(0, at);
    case 2:
      return text.insert(at, 1, kBytes[rng() % std::size(kBytes)]);
    case 3:
      if (!text.empty()) text[at] = kBytes[rng() % std::size(kBytes)];
      return text;
    default:
      return text + random_space(rng) + "1";
  }
}

// The value of parse_json_in_place with the string kept apart put back.
std::expected<boost::json::value, std::string> in_place_value(std::string text) {
  auto got = parse_json_in_place(text, "csv");
  if (!got) return std::unexpected(got.error());
  if (got->apart) {
    boost::json::value& stand_in = got->value.as_object().at("csv");
    EXPECT_TRUE(stand_in.is_string() && stand_in.get_string().empty());
    stand_in = *got->apart;
  }
  return std::move(got->value);
}

// Keeping the top-level "csv" string apart gives parse_json's value and
// refusals, whether our own loop decodes it (plain characters and short
// escapes) or the parser does: repeated keys, "csv" deeper down or not a
// string, escaped line ends in the string and real ones around it, faults
// before, inside and after it.
TEST(ParseJsonInPlace, GivesWhatParseJsonGives) {
  std::mt19937 rng(20261216);
  size_t refused = 0, apart = 0;
  for (int i = 0; i < 20'000; ++i) {
    const std::string text = with_fault(rng, random_space(rng) + random_object(rng, 0) + random_space(rng));
    const auto want = parse_json(text);
    const auto got = in_place_value(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text << "\n" << (want ? got.error() : want.error());
    if (!want) {
      ++refused;
      EXPECT_EQ(got.error(), want.error()) << text;
      continue;
    }
    EXPECT_EQ(*got, *want) << text;
    std::string copy = text;
    auto kept = parse_json_in_place(copy, "csv");
    apart += kept && kept->apart ? 1 : 0;
  }
  // Both sides of the comparison were walked often.
  EXPECT_GT(refused, 2'000u);
  EXPECT_GT(apart, 500u);

  // Large texts: a CSV string of megabytes, then faults after it.
  std::string csv;
  for (int i = 0; i < 150'000; ++i) csv += "1,Ann \\\"A\\\",p1@example.org,\xC3\xA9\\n";
  const std::string head = "{\"label\": \"P\",\n \"csv\": \"" + csv + "\"";
  const std::string texts[] = {
      head + "}",
      head + ",\n\"columns\": [{\"name\": \"id\"}]}",
      head + ",\n\n  \"columns\": [1,]}",
      head + ", \"label\": \"\xFF\"}",
      head + "} x",
      head,
      "{\"csv\": 1, \"x\": " + head + "}}",
      head.substr(0, head.size() / 2) + "\x01" + head.substr(head.size() / 2) + "}",
      head.substr(0, head.size() / 2) + "\\u00e9\n" + head.substr(head.size() / 2) + "}",
  };
  for (const std::string& text : texts) {
    ASSERT_GT(text.size(), size_t{1} << 20);
    const auto want = parse_json(text);
    const auto got = in_place_value(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text.substr(text.size() - 60);
    if (want)
      EXPECT_EQ(*got, *want);
    else
      EXPECT_EQ(got.error(), want.error());
  }
}

}  // namespace
}  // namespace server::http::tests::json_parse_test
