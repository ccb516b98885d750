#pragma once

// Tokens of the query language: 92 kinds (six literal kinds with a payload,
// 59 keywords, 26 punctuation marks, Eof), each with the byte span it covers
// in the query text.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace cypher::lexer {

// X(kind, keyword text) for the keywords, in declaration order.
#define SKELVORN_CYPHER_KEYWORDS(X) \
  X(Match, "MATCH")                 \
  X(Optional, "OPTIONAL")           \
  X(Where, "WHERE")                 \
  X(Return, "RETURN")               \
  X(With, "WITH")                   \
  X(Unwind, "UNWIND")               \
  X(Union, "UNION")                 \
  X(All, "ALL")                     \
  X(Create, "CREATE")               \
  X(Delete, "DELETE")               \
  X(Detach, "DETACH")               \
  X(Set, "SET")                     \
  X(Remove, "REMOVE")               \
  X(Merge, "MERGE")                 \
  X(On, "ON")                       \
  X(Order, "ORDER")                 \
  X(By, "BY")                       \
  X(Asc, "ASC")                     \
  X(Desc, "DESC")                   \
  X(Skip, "SKIP")                   \
  X(Limit, "LIMIT")                 \
  X(As, "AS")                       \
  X(Distinct, "DISTINCT")           \
  X(Case, "CASE")                   \
  X(When, "WHEN")                   \
  X(Then, "THEN")                   \
  X(Else, "ELSE")                   \
  X(End, "END")                     \
  X(And, "AND")                     \
  X(Or, "OR")                       \
  X(Xor, "XOR")                     \
  X(Not, "NOT")                     \
  X(In, "IN")                       \
  X(Is, "IS")                       \
  X(Contains, "CONTAINS")           \
  X(StartsWith, "STARTS")           \
  X(EndsWith, "ENDS")               \
  X(Exists, "EXISTS")               \
  X(Count, "COUNT")                 \
  X(Null, "NULL")                   \
  X(True, "TRUE")                   \
  X(False, "FALSE")                 \
  X(Ascending, "ASCENDING")         \
  X(Descending, "DESCENDING")       \
  X(Call, "CALL")                   \
  X(Yield, "YIELD")                 \
  X(Index, "INDEX")                 \
  X(Drop, "DROP")                   \
  X(For, "FOR")                     \
  X(Analyze, "ANALYZE")             \
  X(Graph, "GRAPH")                 \
  X(Explain, "EXPLAIN")             \
  X(Profile, "PROFILE")             \
  X(Constraint, "CONSTRAINT")       \
  X(Require, "REQUIRE")             \
  X(Unique, "UNIQUE")               \
  X(Show, "SHOW")                   \
  X(Load, "LOAD")                   \
  X(Csv, "CSV")

// X(kind) for the punctuation marks, in declaration order.
#define SKELVORN_CYPHER_PUNCTUATION(X) \
  X(LParen)                            \
  X(RParen)                            \
  X(LBracket)                          \
  X(RBracket)                          \
  X(LBrace)                            \
  X(RBrace)                            \
  X(Dot)                               \
  X(DotDot)                            \
  X(Comma)                             \
  X(Colon)                             \
  X(Semicolon)                         \
  X(Pipe)                              \
  X(Eq)                                \
  X(Neq)                               \
  X(Lt)                                \
  X(Lte)                               \
  X(Gt)                                \
  X(Gte)                               \
  X(Plus)                              \
  X(Minus)                             \
  X(Star)                              \
  X(Slash)                             \
  X(Percent)                           \
  X(Caret)                             \
  X(PlusEq)                            \
  X(RegexMatch)

enum class TokenKind : uint8_t {
  // Literal kinds; the payload is in Token::payload.
  Integer,      // int64_t: a literal whose value fits a signed 64-bit integer
  OverflowInt,  // text: decimal digits, or "0x"/"0o" and digits, as written
  Float,        // double
  StringLit,    // text after quote and escape processing
  Ident,        // text, backticks removed
  Parameter,    // text after the "$"
#define SKELVORN_KIND(kind, ...) kind,
  SKELVORN_CYPHER_KEYWORDS(SKELVORN_KIND) SKELVORN_CYPHER_PUNCTUATION(SKELVORN_KIND)
#undef SKELVORN_KIND
      Eof,
};

inline constexpr int kTokenKindCount = static_cast<int>(TokenKind::Eof) + 1;

// "RParen", "Match", "StartsWith", "Integer".
[[nodiscard]] std::string_view token_kind_name(TokenKind kind);

// The 41 keywords that may also stand as a name (variable, label, key, alias).
[[nodiscard]] bool is_name_keyword(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::Eof;
  // monostate for kinds without payload; int64_t for Integer, double for
  // Float, text for the other four literal kinds.
  std::variant<std::monostate, int64_t, double, std::string> payload;
  uint64_t start = 0;  // byte offset of the first byte
  uint64_t end = 0;    // byte offset one past the last byte

  [[nodiscard]] bool is(TokenKind k) const { return kind == k; }
  // Preconditions: the kind carries that payload.
  [[nodiscard]] int64_t integer() const { return std::get<int64_t>(payload); }
  [[nodiscard]] double float_value() const { return std::get<double>(payload); }
  [[nodiscard]] const std::string& text() const { return std::get<std::string>(payload); }

  // The kind with its payload as syntax errors quote it: "RParen",
  // "Integer(42)", "Float(0.25)", "Ident(\"n\")".
  [[nodiscard]] std::string fmt_debug() const;

  // Same kind and, for the payload kinds, the same payload (floats by IEEE
  // equality); the positions take no part.
  friend bool operator==(const Token& a, const Token& b) {
    return a.kind == b.kind && a.payload == b.payload;
  }
};

}  // namespace cypher::lexer
