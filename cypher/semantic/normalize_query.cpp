#include "cypher/semantic/normalize_query.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/parser/parse.h"
#include "cypher/semantic/analyze.h"
#include "cypher/value_map.h"

namespace cypher::semantic {

using lexer::Token;
using lexer::TokenKind;

namespace {

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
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

// A key that is equal for two literal tokens exactly when the parser builds
// equal Literal expressions from them. Floats from the lexer are never
// negative or NaN, so equal bits and IEEE equality agree.
std::string value_key(const Token& t) {
  std::string key(1, static_cast<char>(t.kind));
  switch (t.kind) {
    case TokenKind::Integer:
      key.append(fmt::format("{}", t.integer()));
      break;
    case TokenKind::Float:
      key.append(fmt::format("{:x}", std::bit_cast<uint64_t>(t.float_value())));
      break;
    case TokenKind::StringLit:
      key.append(t.text());
      break;
    default:
      VERIFY_NOT_REACHED();
  }
  return key;
}

// Whether a parameter is named as a generated one ("__sp" and digits).
bool is_generated_name(std::string_view name) {
  if (!name.starts_with("__sp") || name.size() == 4) return false;
  return name.substr(4).find_first_not_of("0123456789") == std::string_view::npos;
}

// The scopes of `statement`, which differs from the checked original only
// in literals made parameters: WITH names no column after an expression's
// text (such an item needs an alias), so only a RETURN column named after
// its expression is named again, from `statement`.
Analysis rename_return_columns(Analysis checked, const ast::Statement& statement) {
  const auto* query = std::get_if<ast::Statement::Query>(&statement.value);
  if (query == nullptr) return checked;
  const auto rename = [](QueryScopes& scopes, const ast::SingleQuery& single) {
    if (!scopes.returns || !single.final_part.return_clause) return;
    const auto* items =
        std::get_if<ast::ProjectionItems::Explicit>(&single.final_part.return_clause->items.value);
    if (items == nullptr) return;
    ProjectedNames::List names;
    names.reserve(items->items.size());
    for (const ast::ProjectionItem& item : items->items) names.push_back(ast::projection_column_name(item));
    scopes.returns = ProjectedNames(std::move(names));
  };
  if (!checked.queries.empty()) rename(checked.queries[0], query->first);
  for (size_t i = 0; i < query->unions.size() && i + 1 < checked.queries.size(); ++i)
    rename(checked.queries[i + 1], query->unions[i].query);
  return checked;
}

}  // namespace

QueryExpected<NormalizedQuery> normalize_query(std::string_view text, const ValueMap& params) {
  parser::Parser p(text);
  parser::ParsedStatement parsed = TRY(parser::parse_all(p));
  Analysis analysis = TRY(analyze(parsed.statement, params));

  NormalizedQuery out;
  const std::deque<Token>& tokens = p.tokens_read();
  // The caller binds the generated parameters over the client's: a text
  // that names one of them itself is left as it is.
  if (std::any_of(tokens.begin(), tokens.end(),
                  [](const Token& t) { return t.is(TokenKind::Parameter) && is_generated_name(t.text()); })) {
    out.text = std::string(text);
    out.tokens.assign(tokens.begin(), tokens.end());
    out.parsed = std::move(parsed);
    out.analysis = std::move(analysis);
    return out;
  }
  out.text.reserve(text.size());
  NameMap<size_t> numbers;
  size_t mark = 0;    // input bytes before this are in the output
  int64_t shift = 0;  // output offset minus input offset from `mark` on
  out.tokens.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (!p.is_expression_literal(i)) {
      out.tokens.push_back(t);
      out.tokens.back().start = static_cast<uint64_t>(static_cast<int64_t>(t.start) + shift);
      out.tokens.back().end = static_cast<uint64_t>(static_cast<int64_t>(t.end) + shift);
      continue;
    }
    const auto [it, added] = numbers.try_emplace(value_key(t), out.values.size());
    if (added) out.values.push_back(literal_value(t));
    out.text.append(text.substr(mark, t.start - mark));
    const uint64_t start = out.text.size();
    const std::string name = fmt::format("__sp{}", it->second);
    out.text.push_back('$');
    out.text.append(name);
    out.tokens.push_back(Token{TokenKind::Parameter, name, start, out.text.size()});
    // A name or number written right after the literal ('x'AS y) would
    // otherwise run on into the parameter's name.
    if (t.end < text.size() && is_word_char(text[t.end])) out.text.push_back(' ');
    mark = t.end;
    shift = static_cast<int64_t>(out.text.size()) - static_cast<int64_t>(mark);
  }
  out.text.append(text.substr(mark));
  if (out.values.empty()) {
    out.parsed = std::move(parsed);
    out.analysis = std::move(analysis);
    return out;
  }
  out.parsed = TRY(parser::parse(out.tokens, out.text));
  out.analysis = rename_return_columns(std::move(analysis), out.parsed.statement);
  return out;
}

}  // namespace cypher::semantic
