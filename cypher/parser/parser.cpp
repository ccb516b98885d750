/*
 * Keeps the token cursor that the parse functions share, along with their depth limits. peek and
 * advance call fill, which lexes only as far as asked and keeps the tokens, so rewind needs no
 * second lexing. A lexical error or a refusal by the read watch is stored in lexical_error_ and
 * shown to the parse functions as a plain Eof, so the caller must check it after parsing. A parser
 * built from ready tokens has no lexer and no watch.
 */
#include "cypher/parser/parser.h"

#include <atomic>

#include <fmt/format.h>

#include "core/util/assert.h"

namespace cypher::parser {

// Folds ASCII letters only. Keyword tokens never match, whatever their spelling.
bool is_word(const Token& t, std::string_view word) {
  if (t.kind != TokenKind::Ident || t.text().size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    char x = t.text()[i], y = word[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {
// Each Parser copies this pointer when built from text, so a new watch affects later parsers only.
std::atomic<ReadWatch> installed_watch{nullptr};
}  // namespace

void set_read_watch(ReadWatch watch) { installed_watch.store(watch, std::memory_order_release); }

Parser::Parser(std::string_view source)
    : lexer_(std::in_place, source),
      watch_(installed_watch.load(std::memory_order_acquire)),
      source_(source) {
  // Guarantees at least one token, which the clamp in peek relies on.
  fill(0);
}

Parser::Parser(std::vector<Token> tokens, std::string_view source)
    : tokens_(std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end())),
      source_(source) {
  // With no lexer to add an end, peek and advance need this Eof to stop on.
  VERIFY(!tokens_.empty() && tokens_.back().kind == TokenKind::Eof);
}

void Parser::fill(size_t index) const {
  while (tokens_.size() <= index && lexer_) {
    auto token = lexer_->next();
    if (!token) {
      // The parse ends at the error: what follows it is never read.
      const auto* syntax = token.error().get_if<QueryError::Syntax>();
      const uint64_t at = syntax != nullptr ? syntax->position : source_.size();
      lexical_error_ = std::move(token).error();
      tokens_.push_back(Token{TokenKind::Eof, {}, at, at});
    } else {
      tokens_.push_back(std::move(*token));
    }
    if (tokens_.back().is(TokenKind::Eof)) {
      // Dropping the lexer marks the list as complete, so later calls add nothing.
      lexer_.reset();
      break;
    }
    watch_read(tokens_.back());
  }
}

void Parser::watch_read(const Token& t) const {
  if (watch_ == nullptr) return;
  // Each token is kept, and an expression node of about its size is built
  // from it; a literal list's items vector may hold twice its items while
  // it grows, which the count of its comma tokens covers.
  unwatched_bytes_ += sizeof(Token) + sizeof(ast::Expr);
  if (const auto* text = std::get_if<std::string>(&t.payload)) unwatched_bytes_ += text->size();
  // The watch is asked once per kWatchedTokens tokens and given the bytes gathered since the last
  // call.
  if (tokens_.size() % kWatchedTokens != 0) return;
  auto allowed = watch_(std::exchange(unwatched_bytes_, 0));
  if (allowed) return;
  const uint64_t at = t.end;
  lexical_error_ = std::move(allowed).error();
  // The token just read stays usable; the parse ends after it.
  tokens_.push_back(Token{TokenKind::Eof, {}, at, at});
  lexer_.reset();
}

const Token& Parser::peek(size_t k) const {
  fill(pos_ + k);
  // Looking past the end yields the final Eof.
  return tokens_[std::min(pos_ + k, tokens_.size() - 1)];
}

void Parser::advance() {
  fill(pos_ + 1);
  // On Eof the cursor stays put, so surplus calls are harmless.
  if (pos_ + 1 < tokens_.size()) ++pos_;
}

void Parser::mark_expression_literal() {
  if (expression_literals_.size() <= pos_) expression_literals_.resize(pos_ + 1);
  expression_literals_[pos_] = true;
}

void Parser::rewind(size_t pos) {
  VERIFY(pos <= pos_);
  pos_ = pos;
}

void Parser::skip_to(size_t pos) {
  // Nothing is lexed here, so the target must already have been read.
  VERIFY(pos >= pos_ && pos < tokens_.size());
  pos_ = pos;
}

QueryError Parser::error(std::string message) const {
  return QueryError::syntax(std::move(message), current_start());
}

QueryExpected<void> Parser::expect(TokenKind kind) {
  if (!at(kind))
    return std::unexpected(
        error(fmt::format("expected {}, found {}", lexer::token_kind_name(kind), current().fmt_debug())));
  advance();
  return {};
}

bool Parser::at_name(size_t k) const {
  const TokenKind kind = peek(k).kind;
  return kind == TokenKind::Ident || lexer::is_name_keyword(kind);
}

QueryExpected<std::string> Parser::expect_name() {
  const Token& t = current();
  std::string name;
  if (t.kind == TokenKind::Ident)
    name = t.text();
  else if (lexer::is_name_keyword(t.kind))
    name = std::string(source_.substr(t.start, t.end - t.start));
  else
    return std::unexpected(error(fmt::format("expected name, found {}", t.fmt_debug())));
  advance();
  return name;
}

QueryExpected<void> Parser::close_node(uint32_t levels) {
  // A height equal to the limit still passes.
  height_ += levels;
  if (height_ > kMaxNestingDepth)
    return std::unexpected(
        error(fmt::format("query nested too deeply: more than {} levels", kMaxNestingDepth)));
  return {};
}

QueryExpected<void> Parser::Recursion::check() const {
  // Bounds the recursion on the way down, before any node exists for close_node to measure.
  if (p_.depth_ > kMaxNestingDepth)
    return std::unexpected(
        p_.error(fmt::format("query nested too deeply: more than {} levels", kMaxNestingDepth)));
  return {};
}

}  // namespace cypher::parser
