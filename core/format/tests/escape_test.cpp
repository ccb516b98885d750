/*
 * Checks is_valid_utf8 on whole texts, with malformed cases that each break a different rule of
 * the encoding.
 */
#include "core/format/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace core::format::tests::escape_test {
namespace {

TEST(IsValidUtf8, JudgesWholeTexts) {
  const struct {
    // A std::string rather than a pointer, so that the case with an embedded NUL keeps all three
    // of its bytes.
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {std::string("a\0b", 3), true},
      {"\xC3", false},              // truncated
      {"\xC3\x28", false},          // bad continuation
      {"\xC0\xAF", false},          // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"ok\x80", false},            // stray continuation at the end
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << debug_quoted(c.text);
}

}  // namespace
}  // namespace core::format::tests::escape_test
