#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "core/unicode/case_mapping.h"
#include "core/unicode/properties.h"
#include "core/unicode/utf8.h"

namespace core::unicode::tests::unicode_test {
namespace {

TEST(UnicodeTest, PinnedVersion) { EXPECT_STREQ(version(), "15.0.0"); }

TEST(UnicodeTest, FullCaseMapping) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"toUpper", "toupper", "TOUPPER"},
      {"", "", ""},
      {"Straße", "straße", "STRASSE"},       // ß has a two-letter upper case
      {"İstanbul", "i̇stanbul", "İSTANBUL"},  // U+0130 lower-cases to i + U+0307
      {"ŉ", "ŉ", "ʼN"},                      // U+0149 upper-cases to two letters
      {"ÀÉÎ Ω", "àéî ω", "ÀÉÎ Ω"},
      {"\xC3\xA9\xFF", "\xC3\xA9\xFF", "\xC3\x89\xFF"},  // ill-formed bytes are kept
      {"ǅ", "ǆ", "Ǆ"},                                   // title-case digraph
      {"ﬁ", "ﬁ", "FI"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
    EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
  }
}

TEST(UnicodeTest, FinalSigma) {
  struct Case {
    const char* in;
    const char* lower;
  };
  const Case cases[] = {
      {"ΟΔΟΣ", "οδος"},    // final: after a cased letter, none follows
      {"Σ", "σ"},          // alone: nothing cased before
      {"ΣΑ", "σα"},        // initial
      {"ΑΣΑ", "ασα"},      // medial
      {"ΑΣ'", "ας'"},      // case-ignorable apostrophe after it
      {"ΑΣ'Α", "ασ'α"},    // ... but a cased letter after that
      {"Α'Σ", "α'ς"},      // case-ignorable between the letter and sigma
      {"ΑΣ ΒΣ", "ας βς"},  // each word
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
  EXPECT_EQ(to_lower("1Σ"), "1σ");  // a digit is not cased
}

// A long text mapped with its progress told gives the plain mapping, tells
// every byte read in steps of about kProgressBytes, and stops when told to.
TEST(UnicodeTest, CaseMappingToldAlongTheWay) {
  std::string text;
  while (text.size() < 5 * kProgressBytes) text += "Straße ΟΔΟΣ İ\xFF ";
  text += std::string(32, 'x');  // past the fifth call, short of a sixth
  for (const bool upper : {false, true}) {
    size_t told = 0;
    size_t calls = 0;
    const auto go_on = [&](size_t bytes) {
      EXPECT_GE(bytes, kProgressBytes);
      EXPECT_LT(bytes, kProgressBytes + 4);
      told += bytes;
      ++calls;
      return true;
    };
    const std::optional<std::string> mapped = upper ? to_upper(text, go_on) : to_lower(text, go_on);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(*mapped, upper ? to_upper(text) : to_lower(text));
    EXPECT_EQ(calls, 5u);
    EXPECT_LE(told, text.size());
    EXPECT_GT(told + kProgressBytes, text.size());
    size_t refused = 0;
    const auto stop = [&](size_t) { return ++refused < 2; };
    EXPECT_FALSE(upper ? to_upper(text, stop) : to_lower(text, stop));
    EXPECT_EQ(refused, 2u);
  }
}

TEST(UnicodeTest, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space("  a b\t\n"), "a b");
  EXPECT_EQ(trim_white_space("\u3000\u00A0x\u2028"), "x");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");                  // ill-formed bytes are kept
  EXPECT_EQ(trim_white_space(" \xE3\x80"), "\xE3\x80");           // so is a truncated sequence
}

// Trimming reads only the ends of the text: it finds what a reading of every
// character from the start finds, the same bytes of the same text, among
// malformed and truncated sequences and continuation bytes next to white
// space.
TEST(UnicodeTest, TrimWhiteSpaceFindsWhatReadingEveryCharacterFinds) {
  const auto every_character = [](std::string_view text) {
    size_t begin = text.size();
    size_t end = 0;
    for (size_t i = 0; i < text.size();) {
      char32_t c = 0;
      const int n = decode_utf8(text.substr(i), c);
      const size_t length = n > 0 ? static_cast<size_t>(n) : 1;
      if (n == 0 || !is_white_space(c)) {
        begin = std::min(begin, i);
        end = i + length;
      }
      i += length;
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
  };
  const std::string_view pieces[] = {
      " ",
      "\t",
      "\n",
      "a",
      "\u3000",
      "\u00A0",
      "\u2028",
      "\u200B",
      "\u0085",
      "\xE2\x80",
      "\x80",
      "\x80\x80",
      "\xE3",
      "\xC2",
      "\xFF",
      "\xC0\xA0",
      "\xED\xA0\x80",
      "\xF0\x9F\x98\x80",
      "\xF0\x80\x80\x80",
      "\xE2\x80\x83\x80",
  };
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<size_t> count(0, 8);
  for (int round = 0; round < 50'000; ++round) {
    std::string text;
    for (size_t n = count(random); n > 0; --n) text += pieces[piece(random)];
    const std::string_view expected = every_character(text);
    const std::string_view trimmed = trim_white_space(text);
    ASSERT_EQ(trimmed, expected) << round;
    if (!expected.empty()) {
      ASSERT_EQ(trimmed.data(), expected.data()) << round;
    }
  }
}

TEST(UnicodeTest, Properties) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u2028', U'\u3000'})
    EXPECT_TRUE(is_white_space(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'a', U'_', U'\u200B', U'\uFEFF'})
    EXPECT_FALSE(is_white_space(c)) << static_cast<uint32_t>(c);

  for (char32_t c : {U' ', U'a', U'é', U'\u0301', U'中', U'\U0001F600'})
    EXPECT_TRUE(is_printable(c)) << static_cast<uint32_t>(c);
  for (char32_t c : {U'\0', U'\x7F', U'\u0085', U'\u00A0', U'\u200B', U'\u2028', U'\uE000', U'\U000E0001',
                     U'\U0010FFFF', U'\u0378'})
    EXPECT_FALSE(is_printable(c)) << static_cast<uint32_t>(c);

  EXPECT_TRUE(is_cased(U'A'));
  EXPECT_FALSE(is_cased(U'1'));
  EXPECT_TRUE(is_case_ignorable(U'\''));
  EXPECT_TRUE(is_case_ignorable(U'\u0301'));
}

}  // namespace
}  // namespace core::unicode::tests::unicode_test
