#include "cypher/normalize_query.h"

#include <fmt/format.h>

#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/lexer/lexer.h"
#include "cypher/parser/parser.h"

namespace cypher {

using lexer::Token;
using lexer::TokenKind;

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The open brackets around the current token, each marked when it opens
// the detail of a relationship pattern: "[" right after "-" as in -[*2]->
// and <-[r*3]-.
class Brackets {
 public:
  void see(const Token& t, const Token* previous) {
    switch (t.kind) {
      case TokenKind::LBracket:
        open_.push_back(previous != nullptr && previous->is(TokenKind::Minus));
        break;
      case TokenKind::LParen:
      case TokenKind::LBrace:
        open_.push_back(false);
        break;
      case TokenKind::RBracket:
      case TokenKind::RParen:
      case TokenKind::RBrace:
        if (!open_.empty()) open_.pop_back();
        break;
      default:
        break;
    }
  }
  [[nodiscard]] bool in_relationship() const { return !open_.empty() && open_.back(); }

 private:
  std::vector<bool> open_;
};

// Whether the literal at `i` must stay as written for the parser to accept
// the text.
bool keep_literal(const std::vector<Token>& tokens, size_t i, const Brackets& brackets) {
  const Token* before = i > 0 ? &tokens[i - 1] : nullptr;
  const Token* after = i + 1 < tokens.size() ? &tokens[i + 1] : nullptr;
  switch (tokens[i].kind) {
    case TokenKind::Integer:
      if ((before != nullptr && before->is(TokenKind::DotDot)) ||
          (after != nullptr && after->is(TokenKind::DotDot)))
        return true;
      return before != nullptr && before->is(TokenKind::Star) && brackets.in_relationship();
    case TokenKind::StringLit:
      return before != nullptr && parser::is_word(*before, "FIELDTERMINATOR");
    case TokenKind::Float:
      return false;
    default:
      return true;
  }
}

CypherValue literal_value(const Token& t) {
  switch (t.kind) {
    case TokenKind::Integer:
      return CypherValue(t.integer());
    case TokenKind::Float:
      return CypherValue(t.float_value());
    case TokenKind::StringLit:
      return CypherValue(std::string_view(t.text()));
    default:
      VERIFY_NOT_REACHED();
  }
}

}  // namespace

QueryExpected<NormalizedQuery> normalize_query(std::string_view text) {
  const std::vector<Token> tokens = TRY(lexer::tokenize(text));
  NormalizedQuery out;
  out.text.reserve(text.size());
  size_t mark = 0;
  Brackets brackets;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (!keep_literal(tokens, i, brackets)) {
      out.text.append(text.substr(mark, t.start - mark));
      fmt::format_to(std::back_inserter(out.text), "$__sp{}", out.values.size());
      // A name or number written right after the literal ('x'AS y) would
      // otherwise run on into the parameter's name.
      if (t.end < text.size() && is_word_char(text[t.end])) out.text.push_back(' ');
      out.values.push_back(literal_value(t));
      mark = t.end;
    }
    brackets.see(t, i > 0 ? &tokens[i - 1] : nullptr);
  }
  out.text.append(text.substr(mark));
  return out;
}

}  // namespace cypher
