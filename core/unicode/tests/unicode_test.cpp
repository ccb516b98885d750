#include <gtest/gtest.h>

#include "core/unicode/case_mapping.h"
#include "core/unicode/properties.h"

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

TEST(UnicodeTest, TrimWhiteSpace) {
  EXPECT_EQ(trim_white_space("  a b\t\n"), "a b");
  EXPECT_EQ(trim_white_space("\u3000\u00A0x\u2028"), "x");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space(""), "");
  EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");                  // ill-formed bytes are kept
  EXPECT_EQ(trim_white_space(" \xE3\x80"), "\xE3\x80");           // so is a truncated sequence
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
