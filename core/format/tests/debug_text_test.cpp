#include <gtest/gtest.h>

#include "core/format/debug_text.h"

namespace core::format::tests::debug_text_test {
namespace {

TEST(DebugTextTest, Strings) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"n", R"("n")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"é中😀", "\"é中😀\""},
      {"\u200B\u00A0", R"("\u{200b}\u{a0}")"},  // format character, no-break space
      {"\xff", R"("\x{ff}")"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.in), c.out) << c.in;
}

TEST(DebugTextTest, Characters) {
  struct Case {
    char32_t in;
    const char* out;
  };
  const Case cases[] = {
      {U';', "';'"},      {U'\'', R"('\'')"}, {U'"', R"('"')"},
      {U'\t', R"('\t')"}, {U'é', "'é'"},      {U'\u2028', R"('\u{2028}')"},
  };
  for (const Case& c : cases) {
    std::string out;
    // The function appends, so each case starts from an empty string.
    append_debug_char(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

}  // namespace
}  // namespace core::format::tests::debug_text_test
