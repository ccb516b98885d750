/*
 * Checks the lexer against tables of short query texts. Token sequences are compared as one string
 * of debug forms, which `kinds` builds through `tokenize`; spans and errors are read from the
 * result of `tokenize` itself, and float values from `scan_number`. The table loops add the text
 * or index of the case to their failure messages, so a failing row can be told from its
 * neighbours. The last tests cover what the tokens themselves promise: equality, names and the
 * number of kinds.
 */
#include <gtest/gtest.h>

#include <string>

#include "cypher/lexer/lexer.h"

namespace cypher::lexer::tests::lexer_test {
namespace {

// The tokens in their debug forms, separated by blanks.
std::string kinds(std::string_view text) {
  auto tokens = tokenize(text);
  // An error becomes part of the compared string, so an unexpected one shows its message in the
  // mismatch.
  if (!tokens) return "error: " + tokens.error().message();
  std::string out;
  for (const Token& t : *tokens) {
    if (!out.empty()) out += ' ';
    out += t.fmt_debug();
  }
  return out;
}

TEST(LexerTest, TokenSequences) {
  struct Case {
    std::string text;
    const char* tokens;
  };
  // Raw strings hand their backslashes to the lexer as escapes, while the plain "'line\nbreak é'"
  // puts a real newline into the literal. Several rows sit on a limit: 9223372036854775807 is the
  // largest int64 and stays an Integer, and one more becomes OverflowInt with its text.
  const Case cases[] = {
      {"", "Eof"},
      {"  \t\r\n // only a comment", "Eof"},
      {"/* block */", "Eof"},
      {"match (N) return n", R"(Match LParen Ident("N") RParen Return Ident("n") Eof)"},
      {"Match MATCH matches MATCH_2 n", R"(Match Match Ident("matches") Ident("MATCH_2") Ident("n") Eof)"},
      {"starts ends With", "StartsWith EndsWith With Eof"},
      {"`MATCH` `a b` ``", R"(Ident("MATCH") Ident("a b") Ident("") Eof)"},
      {"`é``x`", R"(Ident("é") Ident("x") Eof)"},
      {"'a''b'", R"(StringLit("a'b") Eof)"},
      {R"("a\"b")", R"(StringLit("a\"b") Eof)"},
      {R"('x"y' "x'y")", R"(StringLit("x\"y") StringLit("x'y") Eof)"},
      {R"('\u00e9' '\u+041' '\n\r\t\b\f\\\'')",
       R"(StringLit("é") StringLit("A") StringLit("\n\r\t\u{8}\u{c}\\'") Eof)"},
      {"'line\nbreak é'", R"(StringLit("line\nbreak é") Eof)"},
      {"$0 $1x $name", R"(Parameter("0") Parameter("1x") Parameter("name") Eof)"},
      {"0xFF 0o17 0X10 0O7", "Integer(255) Integer(15) Integer(16) Integer(7) Eof"},
      {"0x8000000000000000", R"(OverflowInt("0x8000000000000000") Eof)"},
      {"0XaBc0000000000000000", R"(OverflowInt("0xaBc0000000000000000") Eof)"},
      {"0o1000000000000000000000", R"(OverflowInt("0o1000000000000000000000") Eof)"},
      {"9223372036854775807 9223372036854775808",
       R"(Integer(9223372036854775807) OverflowInt("9223372036854775808") Eof)"},
      {"0x1G 0o78", R"(Integer(1) Ident("G") Integer(7) Integer(8) Eof)"},
      {".5 1e5 1.5 2.5e-5 1E16 0.25",
       "Float(0.5) Float(100000.0) Float(1.5) Float(2.5e-5) Float(1e16) Float(0.25) Eof"},
      {"1e-400 0e999999999999999999999", "Float(0.0) Float(0.0) Eof"},  // underflow reads as zero
      {"1..3", "Integer(1) DotDot Integer(3) Eof"},
      {"1.5.2", "Float(1.5) Float(0.2) Eof"},
      {"1.", "Integer(1) Dot Eof"},
      {"3 else", "Integer(3) Else Eof"},
      {"a<>b a<=b a=~b n+=m",
       R"(Ident("a") Neq Ident("b") Ident("a") Lte Ident("b") Ident("a") RegexMatch Ident("b") Ident("n") PlusEq Ident("m") Eof)"},
      {"a<-b", R"(Ident("a") Lt Minus Ident("b") Eof)"},
      {"-->", "Minus Minus Gt Eof"},
      {"()[]{}.,:;|^%*/-+ = < >=",
       "LParen RParen LBracket RBracket LBrace RBrace Dot Comma Colon Semicolon Pipe Caret Percent Star "
       "Slash Minus Plus Eq Lt Gte Eof"},
      {"x // note", R"(Ident("x") Eof)"},
      {"x /*/ still */ y", R"(Ident("x") Ident("y") Eof)"},
      {"a/b", R"(Ident("a") Slash Ident("b") Eof)"},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds(c.text), c.tokens) << c.text;
}

TEST(LexerTest, Positions) {
  auto tokens = tokenize("MATCH  (n)");
  ASSERT_TRUE(tokens);
  // MATCH, the parenthesis, the name, the other parenthesis and Eof.
  ASSERT_EQ(tokens->size(), 5u);
  EXPECT_EQ((*tokens)[0].start, 0u);
  EXPECT_EQ((*tokens)[0].end, 5u);
  EXPECT_EQ((*tokens)[1].start, 7u);
  // Eof is an empty span at the text length, here 10 bytes.
  EXPECT_EQ((*tokens)[4].start, 10u);
  EXPECT_EQ((*tokens)[4].end, 10u);

  auto spans = tokenize("'é' `x` $p <= .5");
  ASSERT_TRUE(spans);
  // Offsets count bytes, not characters: é takes two, so the first literal with its quotes covers
  // 0 to 4. The spans include quotes, backticks and the `$`.
  const std::pair<uint64_t, uint64_t> expected[] = {{0, 4}, {5, 8}, {9, 11}, {12, 14}, {15, 17}, {17, 17}};
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ((*spans)[i].start, expected[i].first) << i;
    EXPECT_EQ((*spans)[i].end, expected[i].second) << i;
  }
  auto empty = tokenize("  // x");
  ASSERT_TRUE(empty);
  // The comment runs to the end of the text, so Eof stands at 6, behind it, and not where the
  // comment begins.
  EXPECT_EQ(empty->back().start, 6u);
}

TEST(LexerTest, Errors) {
  struct Case {
    std::string text;
    const char* message;
    uint64_t position;
  };
  // An unterminated comment, name or string is reported where it opens, and a bad number where it
  // starts, but a bad escape at the byte behind the backslash or the `u`. In `x 'it''` the last
  // two quotes read as one doubled quote, so the string that opens at 2 never closes.
  const Case cases[] = {
      {"/* open", "unterminated block comment", 0},
      {"a!=b", "unexpected character '!'", 1},
      {"é", "unexpected character 'é'", 0},
      {"x \f", "unexpected character '\f'", 2},
      {"#", "unexpected character '#'", 0},
      {"a ~ b", "unexpected character '~'", 2},
      {"`open", "unterminated backtick-quoted identifier", 0},
      {"RETURN $", "expected parameter name after '$'", 7},
      {"$-", "expected parameter name after '$'", 0},
      {"'abc", "unterminated string literal", 0},
      {"x 'it''", "unterminated string literal", 2},
      {"'abc\\", "unterminated string escape", 5},
      {"'\\q'", "invalid escape sequence: \\q", 2},
      {"'\\é'", "invalid escape sequence: \\é", 2},
      {"'\\u12", "incomplete unicode escape", 3},
      {"'\\u12G4'", "invalid unicode escape: \\u12G4", 3},
      {"'\\u1+23'", "invalid unicode escape: \\u1+23", 3},
      {"'\\uD800'", "invalid unicode codepoint: \\uD800", 3},
      {"'\\udfff'", "invalid unicode codepoint: \\udfff", 3},
      {"0x", "expected hex digits after 0x", 0},
      {"1 0o9", "expected octal digits after 0o", 2},
      {"2e", "expected exponent digits", 0},
      {"3else", "expected exponent digits", 0},
      {"1e+", "expected exponent digits", 0},
      {"1e309", "floating point number is too large", 0},
      {"x 1e999999999999999999999", "floating point number is too large", 2},
  };
  for (const Case& c : cases) {
    auto tokens = tokenize(c.text);
    // The ASSERT forms leave the test here, before the error of a successful result or a null
    // `syntax` would be read.
    ASSERT_FALSE(tokens) << c.text;
    const auto* syntax = tokens.error().get_if<QueryError::Syntax>();
    ASSERT_NE(syntax, nullptr) << c.text;
    EXPECT_EQ(syntax->message, c.message) << c.text;
    EXPECT_EQ(syntax->position, c.position) << c.text;
  }
}

TEST(LexerTest, FloatsAreCorrectlyRounded) {
  struct Case {
    const char* text;
    double value;
  };
  // The expected values are compared exactly, without a tolerance. The rows include the largest
  // finite double, the smallest subnormal and a value just below the smallest normal one.
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the one with the even
  // significand, 2^53.
  const Case cases[] = {
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9e-324", 4.9e-324},
      {"9007199254740993.0", 9007199254740992.0},  // ties to even
      {"0.000000000000000000000000000000000000000000000000000000000000001", 1e-63},
  };
  for (const Case& c : cases) {
    auto t = scan_number(c.text, 0);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->kind, TokenKind::Float);
    EXPECT_EQ(t->float_value(), c.value) << c.text;
  }
}

TEST(LexerTest, TokenEqualityIgnoresPositions) {
  Token a{TokenKind::Ident, std::string("n"), 0, 1};
  Token b{TokenKind::Ident, std::string("n"), 5, 6};
  Token c{TokenKind::Ident, std::string("m"), 0, 1};
  // `b` shares its payload with `a` but neither offset, while `c` shares both offsets and differs
  // only in its text.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ((Token{TokenKind::Eof, {}, 3, 3}), (Token{TokenKind::Eof, {}, 0, 0}));
  EXPECT_NE((Token{TokenKind::Integer, int64_t{1}, 0, 1}), (Token{TokenKind::Integer, int64_t{2}, 0, 1}));
}

TEST(LexerTest, KindCounts) {
  // The counts are pinned, so a change to the keyword or punctuation lists has to be repeated
  // here.
  EXPECT_EQ(kTokenKindCount, 92);
  int name_keywords = 0;
  // Relies on the kinds being numbered from 0 without gaps; each true adds one.
  for (int k = 0; k < kTokenKindCount; ++k) name_keywords += is_name_keyword(static_cast<TokenKind>(k));
  EXPECT_EQ(name_keywords, 41);
  // Names are looked up by the number of the kind, so a name list out of step with the enum would
  // show here. The samples come from both the keywords and the punctuation.
  EXPECT_EQ(token_kind_name(TokenKind::StartsWith), "StartsWith");
  EXPECT_EQ(token_kind_name(TokenKind::Csv), "Csv");
  EXPECT_EQ(token_kind_name(TokenKind::LParen), "LParen");
  EXPECT_EQ(token_kind_name(TokenKind::RegexMatch), "RegexMatch");
}

}  // namespace
}  // namespace cypher::lexer::tests::lexer_test
