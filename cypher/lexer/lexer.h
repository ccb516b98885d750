#pragma once

// The lexer: one pass over the bytes of a UTF-8 query text, no look-back,
// one token at a time, so that a reader that stops early (at a syntax
// error) never pays for the rest of the text.

#include <string_view>
#include <vector>

#include "cypher/lexer/token.h"
#include "cypher/query_error.h"

namespace cypher::lexer {

// Reads the tokens of one text in order. The text must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token; at the end an Eof token whose start and end are the
  // text length, again on every later call. A lexical error is a syntax
  // QueryError at its byte offset; the lexer must not be called again after
  // one.
  [[nodiscard]] QueryExpected<Token> next();

 private:
  [[nodiscard]] QueryExpected<void> skip_space_and_comments();
  [[nodiscard]] Token make(TokenKind kind, size_t start, size_t end);
  [[nodiscard]] QueryExpected<Token> token();
  [[nodiscard]] QueryExpected<Token> number();
  [[nodiscard]] Token word();
  [[nodiscard]] QueryExpected<Token> quoted_identifier();
  [[nodiscard]] QueryExpected<Token> parameter();
  [[nodiscard]] QueryExpected<Token> string_literal();
  [[nodiscard]] char at(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  [[nodiscard]] bool has(size_t i) const { return i < text_.size(); }

  std::string_view text_;
  size_t p_ = 0;
};

// The tokens of the whole text, ending in exactly one Eof (whose start and
// end are the text length), or the first lexical error as a syntax
// QueryError at its byte offset; no partial list.
[[nodiscard]] QueryExpected<std::vector<Token>> tokenize(std::string_view text);

// One number literal starting at `start` (a decimal digit, or a "." before
// a digit): an Integer, OverflowInt or Float token with its span, or a
// syntax error at `start`.
[[nodiscard]] QueryExpected<Token> scan_number(std::string_view text, uint64_t start);

}  // namespace cypher::lexer
