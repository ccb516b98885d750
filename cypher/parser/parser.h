#pragma once

// The Parser: the cursor over one statement's tokens that every parse
// function shares (recursive descent, no backtracking except the one
// documented rewind of pattern predicates), and the nesting bound.
//
// Tokens are read from the lexer only as the parser reaches them, so a
// statement that fails early costs what was read up to the failure, in time
// and in memory. Tokens read are kept until the parser ends (the rewind and
// the column texts of projections look back at them).

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/lexer/lexer.h"
#include "cypher/lexer/token.h"
#include "cypher/query_error.h"

namespace cypher::parser {

using lexer::Token;
using lexer::TokenKind;

// No expression or pattern tree deeper than this is built, and the parser
// never recurses deeper than this many nested expressions, so neither the
// parser nor any later recursive walk over its trees can exhaust the stack.
// Deeper input is a syntax error at the token where the limit is passed.
inline constexpr uint32_t kMaxNestingDepth = 256;

// Runs of one level's arithmetic operators or XORs of up to this many
// operators are built as nested BinaryOps (unless that would pass the
// depth bound), the trees that the compiled predicates and the aggregation
// shapes know; longer runs are one OperatorChain.
inline constexpr size_t kNestedRunLinks = 16;

// The levels of records between a subquery expression and the expressions
// in its body (MatchClause, Pattern, PatternPart, ...), counted into the
// height of the subquery.
inline constexpr uint32_t kBodyLevels = 8;

// What reading one statement may cost. The parser asks the installed watch
// after every kWatchedTokens tokens it reads, with an estimate of the bytes
// those tokens and the trees built from them hold; an error from the watch
// ends the read there as a lexical error does, and the statement fails with
// it. The engine installs a watch that reads the query's deadline and
// charges its memory budget, so a statement too large to read within them
// stops while it is read (a short statement is never asked about).
using ReadWatch = QueryExpected<void> (*)(uint64_t bytes);
inline constexpr size_t kWatchedTokens = 4096;
// Installs `watch` for every parser begun from now on, on any thread (null:
// none).
void set_read_watch(ReadWatch watch);

// Whether the token is an Ident spelled `word` in any ASCII case; words such
// as EDGE, FROM and HEADERS are identifiers, not keywords.
[[nodiscard]] bool is_word(const Token& t, std::string_view word);

class Parser {
 public:
  // Over the tokens of `source`, read from the lexer as they are needed.
  // `source` must outlive the parser.
  explicit Parser(std::string_view source);
  // Over tokens read before; `tokens` ends in Eof (as lexer::tokenize
  // returns them) and their spans are in `source`, which must outlive the
  // parser.
  Parser(std::vector<Token> tokens, std::string_view source);

  [[nodiscard]] const Token& current() const { return tokens_[pos_]; }
  // The token k places ahead; Eof past the end.
  [[nodiscard]] const Token& peek(size_t k) const;
  [[nodiscard]] bool at(TokenKind kind) const { return current().kind == kind; }
  [[nodiscard]] bool peek_is(size_t k, TokenKind kind) const { return peek(k).kind == kind; }
  [[nodiscard]] uint64_t current_start() const { return current().start; }
  [[nodiscard]] size_t pos() const { return pos_; }
  // A token already read (index below pos() + 1, or reached by peek).
  [[nodiscard]] const Token& token_at(size_t index) const { return tokens_[index]; }
  [[nodiscard]] std::string_view source() const { return source_; }

  // The first lexical error, once the parser has read as far as it: from
  // then on the parser sees Eof, and the statement fails with this error
  // whatever the parse functions report. The read watch's error stops the
  // read the same way.
  [[nodiscard]] const std::optional<QueryError>& lexical_error() const { return lexical_error_; }
  // The tokens read so far; all of them once the statement was read to Eof.
  [[nodiscard]] const std::deque<Token>& tokens_read() const { return tokens_; }

  // Marks the current token (an Integer, Float or StringLit) as read into
  // an expression Literal. Literals read anywhere else (hop counts, the
  // field terminator) are not marked: only marked ones may be replaced by
  // parameters without changing what the statement means.
  void mark_expression_literal();
  // Whether the token at `index` was marked.
  [[nodiscard]] bool is_expression_literal(size_t index) const {
    return index < expression_literals_.size() && expression_literals_[index];
  }

  // Notes the first and last token of a projection item read (its column
  // text spans them).
  void note_projection_item(size_t first, size_t last) { projection_items_.emplace_back(first, last); }
  // Every projection item noted, in the order they were read.
  [[nodiscard]] const std::vector<std::pair<size_t, size_t>>& projection_items() const {
    return projection_items_;
  }

  // Moves to the next token unless the current one is the last (Eof).
  void advance();
  // Moves back to an earlier token; only the pattern predicate of a
  // parenthesised expression rereads tokens.
  void rewind(size_t pos);
  // Moves forward to a later token (past a reused tree).
  void skip_to(size_t pos);

  // On a token of this kind (payload not compared), advances; otherwise
  // "expected {kind}, found {token}" at the current token, not advancing.
  [[nodiscard]] QueryExpected<void> expect(TokenKind kind);
  // An Ident's text, or a keyword usable as a name as written in the query;
  // advances. Otherwise "expected name, found {token}", not advancing.
  [[nodiscard]] QueryExpected<std::string> expect_name();
  // Whether the current token (or the one k ahead) can be read as a name.
  [[nodiscard]] bool at_name(size_t k = 0) const;

  // A syntax error at the current token.
  [[nodiscard]] QueryError error(std::string message) const;

  // Nesting bound. The parser keeps a height register: the greatest height
  // of the trees completed since the innermost open Scope began. A function
  // that builds a node opens a Scope, reads the children (which raise the
  // register to their greatest height) and calls close_node, which makes the
  // register the node's height; when the Scope ends, the enclosing one keeps
  // the greater of its own value and that height. So the height of every
  // tree is known exactly, without a second walk, including long
  // left-leaning chains such as a.b.c or a[0][0].
  class Scope {
   public:
    explicit Scope(Parser& p) : p_(p), saved_(p.height_) { p.height_ = 0; }
    ~Scope() { p_.height_ = std::max(saved_, p_.height_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Parser& p_;
    uint32_t saved_;
  };
  // A node over the children read in the current Scope, `levels` high above
  // them (1 for an expression node); fails past the bound.
  [[nodiscard]] QueryExpected<void> close_node(uint32_t levels = 1);
  // Raises the register to a height known from elsewhere (a reused tree).
  void note_height(uint32_t height) { height_ = std::max(height_, height); }
  [[nodiscard]] uint32_t height() const { return height_; }
  // Forgets the trees read so far in the current Scope.
  void reset_height() { height_ = 0; }

  // Counts one level of parser recursion; fails past the bound.
  class Recursion {
   public:
    explicit Recursion(Parser& p) : p_(p) { ++p.depth_; }
    ~Recursion() { --p_.depth_; }
    Recursion(const Recursion&) = delete;
    Recursion& operator=(const Recursion&) = delete;
    [[nodiscard]] QueryExpected<void> check() const;

   private:
    Parser& p_;
  };

  // A map literal read while trying a parenthesised expression that turned
  // out to open a pattern predicate: the pattern reread takes it from here
  // instead of parsing it again, which would cost time exponential in the
  // nesting of such patterns.
  struct ParsedMap {
    size_t start;  // index of its LBrace
    size_t end;    // index of the token after its RBrace
    ast::Expr map;
    uint32_t height;
  };
  std::optional<ParsedMap> reparse_cache;

 private:
  // Reads tokens until index `index` exists or the stream ended.
  void fill(size_t index) const;
  // Counts the token just read towards the watch, and asks it every
  // kWatchedTokens tokens; its error ends the read.
  void watch_read(const Token& t) const;

  // The tokens read so far; the last is Eof once the stream ended. Reading
  // ahead does not change what the parser means, so peek stays const. A
  // deque, so that reading on keeps references to earlier tokens valid.
  mutable std::deque<Token> tokens_;
  mutable std::optional<lexer::Lexer> lexer_;
  mutable std::optional<QueryError> lexical_error_;
  ReadWatch watch_ = nullptr;
  mutable uint64_t unwatched_bytes_ = 0;  // read since the watch was last asked
  std::string_view source_;
  std::vector<bool> expression_literals_;
  std::vector<std::pair<size_t, size_t>> projection_items_;
  size_t pos_ = 0;
  uint32_t height_ = 0;
  uint32_t depth_ = 0;
};

}  // namespace cypher::parser
