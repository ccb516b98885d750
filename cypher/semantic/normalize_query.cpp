#include "cypher/semantic/normalize_query.h"

#include <algorithm>
#include <bit>
#include <optional>

#include <fmt/format.h>

#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/ast/walk.h"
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

// Whether a parameter is named as a generated one ("__sp" or "__spl", and
// digits).
bool is_generated_name(std::string_view name) {
  if (!name.starts_with("__sp")) return false;
  name.remove_prefix(name.starts_with("__spl") ? 5 : 4);
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// A list literal of at least this many items, each a number or a string,
// becomes one parameter holding the whole list: item by item, a long
// literal list would make as many parameters, each named, kept in the
// parameter map and copied with it. Shorter lists, as people write them,
// keep a parameter per item.
constexpr size_t kOneValueListItems = 256;

// The index of the "]" that closes the list literal opened at tokens[open]
// when each of its items is one number or string the parser read as an
// expression (a number may follow a minus sign) and it has at least
// kOneValueListItems of them; else none. Only a list literal holds
// literals between commas in brackets (a subscript, a slice or a
// relationship never does), and the items hold no brackets, so the scans
// from all the "[" of a text read each token at most twice.
std::optional<size_t> one_value_list(const parser::Parser& p, const std::deque<Token>& tokens, size_t open) {
  if (!tokens[open].is(TokenKind::LBracket)) return std::nullopt;
  size_t items = 0;
  // `i` is each item's first token in turn.
  size_t i = open + 1;
  while (i + 1 < tokens.size()) {
    if (tokens[i].is(TokenKind::Minus) &&
        (tokens[i + 1].is(TokenKind::Integer) || tokens[i + 1].is(TokenKind::Float)))
      ++i;
    if (i + 1 >= tokens.size() || !p.is_expression_literal(i)) return std::nullopt;
    ++items;
    const Token& after = tokens[i + 1];
    if (after.is(TokenKind::RBracket))
      return items >= kOneValueListItems ? std::optional<size_t>(i + 1) : std::nullopt;
    if (!after.is(TokenKind::Comma)) return std::nullopt;
    i += 2;
  }
  return std::nullopt;
}

// The value of the literal tokens[at] as its list item: negated after a
// minus sign, as evaluating the item would.
CypherValue item_value(const std::deque<Token>& tokens, size_t at) {
  const Token& t = tokens[at];
  if (!tokens[at - 1].is(TokenKind::Minus)) return literal_value(t);
  // Numbers from the lexer are never negative, so the negation fits.
  return t.is(TokenKind::Integer) ? CypherValue(-t.integer()) : CypherValue(-t.float_value());
}

// A key equal for two lists exactly when their items are equal literals.
std::string list_key(const std::deque<Token>& tokens, const parser::Parser& p, size_t open, size_t close) {
  std::string key = "[";
  for (size_t i = open + 1; i < close; ++i) {
    if (!p.is_expression_literal(i)) continue;
    const std::string item = value_key(tokens[i]);
    key.append(fmt::format("{}{}:", tokens[i - 1].is(TokenKind::Minus) ? '-' : '+', item.size()));
    key.append(item);
  }
  return key;
}

// A list literal replaced as one parameter: its "[" and "]" and the
// parameter's number.
struct OneValueList {
  size_t open;
  size_t close;
  size_t number;
};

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

// The original statement made the normalised one in place, without reading
// the normalised text: each literal the parser read from a marked token
// becomes its generated parameter (named by its value, as the text names
// it), and each projection item's column text that of the normalised text.
// Label tests carry their label as a String literal of their own, and
// -9223372036854775808 is one literal made of two tokens: neither came from
// a marked token. The rewrite counts the literals it replaced; the caller
// compares that with the marked tokens, and a tree that holds a marked
// token's literal twice, or not at all, is parsed from the tokens instead.
class LiteralsToParameters {
 public:
  LiteralsToParameters(const NameMap<size_t>& numbers, const NameMap<std::string>& columns)
      : numbers_(numbers), columns_(columns) {}

  // False when a literal or a column text had no counterpart.
  [[nodiscard]] bool statement(ast::Statement& s) {
    if (auto* query = std::get_if<ast::Statement::Query>(&s.value)) {
      single(query->first);
      for (ast::QueryUnion& u : query->unions) single(u.query);
    }
    return complete_;
  }
  [[nodiscard]] size_t replaced() const { return replaced_; }

 private:
  void single(ast::SingleQuery& q) {
    for (ast::QueryPart& part : q.parts) {
      clauses(part.clauses);
      projection(part.with.items);
      sort(part.with.order_by);
      optional(part.with.skip);
      optional(part.with.limit);
      optional(part.with.where_clause);
    }
    clauses(q.final_part.clauses);
    if (ast::ReturnClause* r = q.final_part.return_clause ? &*q.final_part.return_clause : nullptr) {
      projection(r->items);
      sort(r->order_by);
      optional(r->skip);
      optional(r->limit);
    }
  }

  void clauses(std::vector<ast::Clause>& list) {
    for (ast::Clause& c : list) {
      std::visit(core::util::Overloaded{
                     [&](ast::Clause::Match& m) { match(m.clause); },
                     [&](ast::Clause::OptionalMatch& m) { match(m.clause); },
                     [&](ast::Clause::Create& x) { pattern(x.clause.pattern); },
                     [&](ast::Clause::Merge& x) {
                       pattern(x.clause.pattern);
                       if (x.clause.on_create) set(*x.clause.on_create);
                       if (x.clause.on_match) set(*x.clause.on_match);
                     },
                     [&](ast::Clause::Delete& x) {
                       for (ast::Expr& e : x.clause.exprs) expr(e);
                     },
                     [&](ast::Clause::Set& x) { set(x.clause); },
                     [](ast::Clause::Remove&) {},
                     [&](ast::Clause::Unwind& x) { expr(x.clause.expr); },
                     [&](ast::Clause::LoadCsv& x) { expr(x.clause.url); },
                     [&](ast::Clause::Call& x) {
                       if (x.clause.args)
                         for (ast::Expr& e : *x.clause.args) expr(e);
                     },
                 },
                 c.value);
    }
  }

  void match(ast::MatchClause& m) {
    pattern(m.pattern);
    optional(m.where_clause);
  }

  void pattern(ast::Pattern& p) {
    for (ast::PatternPart& part : p.parts) {
      optional(part.element.node.properties);
      for (ast::PatternChain& link : part.element.chain) {
        optional(link.rel.properties);
        optional(link.node.properties);
      }
    }
  }

  void set(ast::SetClause& clause) {
    for (ast::SetItem& item : clause.items)
      std::visit(core::util::Overloaded{
                     [&](ast::SetItem::Property& x) { expr(x.value); },
                     [&](ast::SetItem::AllProperties& x) { expr(x.value); },
                     [&](ast::SetItem::MergeProperties& x) { expr(x.value); },
                     [](ast::SetItem::Label&) {},
                 },
                 item.value);
  }

  void projection(ast::ProjectionItems& items) {
    auto* list = std::get_if<ast::ProjectionItems::Explicit>(&items.value);
    if (list == nullptr) return;
    for (ast::ProjectionItem& item : list->items) {
      expr(item.expr);
      if (!item.source_text) continue;
      const auto it = columns_.find(*item.source_text);
      if (it == columns_.end()) {
        complete_ = false;
        continue;
      }
      item.source_text = it->second;
    }
  }

  void sort(std::optional<std::vector<ast::SortItem>>& items) {
    if (items)
      for (ast::SortItem& item : *items) expr(item.expr);
  }

  void optional(std::optional<ast::Expr>& e) {
    if (e) expr(*e);
  }

  void expr(ast::Expr& e) {
    if (auto* literal = e.get_if<ast::Expr::Literal>()) {
      std::optional<std::string> key = literal_key(literal->value);
      if (!key) return;
      const auto it = numbers_.find(*key);
      if (it == numbers_.end()) {
        complete_ = false;
        return;
      }
      e = ast::Expr::Parameter{fmt::format("__sp{}", it->second)};
      ++replaced_;
      return;
    }
    if (auto* call = e.get_if<ast::Expr::FunctionCall>(); call != nullptr && call->name == ast::kHasLabel) {
      // The label is the test's own literal.
      if (!call->args.empty()) expr(call->args[0]);
      return;
    }
    if (auto* x = e.get_if<ast::Expr::ExistentialSubquery>()) return match(*x->body);
    if (auto* x = e.get_if<ast::Expr::FullExistentialSubquery>()) return single(*x->body);
    if (auto* x = e.get_if<ast::Expr::PatternPredicate>()) return match(*x->body);
    if (auto* x = e.get_if<ast::Expr::CountSubquery>()) return match(*x->body);
    if (auto* x = e.get_if<ast::Expr::PatternComprehension>()) match(*x->match_clause);
    ast::for_each_child(e, [&](ast::Expr& child) { expr(child); });
  }

  // The key value_key gives the token a literal was read from; none for
  // literals no marked token gives (null, booleans, the least integer).
  static std::optional<std::string> literal_key(const ast::LiteralValue& value) {
    if (const auto* i = std::get_if<ast::LiteralValue::Integer>(&value.value)) {
      if (i->value < 0) return std::nullopt;
      return std::string(1, static_cast<char>(TokenKind::Integer)) + fmt::format("{}", i->value);
    }
    if (const auto* f = std::get_if<ast::LiteralValue::Float>(&value.value))
      return std::string(1, static_cast<char>(TokenKind::Float)) +
             fmt::format("{:x}", std::bit_cast<uint64_t>(f->value));
    if (const auto* text = std::get_if<ast::LiteralValue::String>(&value.value))
      return std::string(1, static_cast<char>(TokenKind::StringLit)) + text->value;
    return std::nullopt;
  }

  const NameMap<size_t>& numbers_;
  const NameMap<std::string>& columns_;
  size_t replaced_ = 0;
  bool complete_ = true;
};

// Blanks the parser trims off a projection item's column text.
std::string_view trim_column(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string generated_parameter_name(size_t number, const CypherValue& value) {
  if (value.kind() == CypherValue::Kind::List) return fmt::format("__spl{}", number);
  return fmt::format("__sp{}", number);
}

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
  std::vector<OneValueList> lists;
  size_t mark = 0;    // input bytes before this are in the output
  int64_t shift = 0;  // output offset minus input offset from `mark` on
  // The tokens first..last become the parameter `number`.
  const auto replace = [&](size_t first, size_t last, size_t number) {
    out.text.append(text.substr(mark, tokens[first].start - mark));
    const uint64_t start = out.text.size();
    const std::string name = generated_parameter_name(number, out.values[number]);
    out.text.push_back('$');
    out.text.append(name);
    out.tokens.push_back(Token{TokenKind::Parameter, name, start, out.text.size()});
    // A name or number written right after the literal ('x'AS y) would
    // otherwise run on into the parameter's name.
    const uint64_t end = tokens[last].end;
    if (end < text.size() && is_word_char(text[end])) out.text.push_back(' ');
    mark = end;
    shift = static_cast<int64_t>(out.text.size()) - static_cast<int64_t>(mark);
  };
  out.tokens.reserve(tokens.size());
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (const std::optional<size_t> close = one_value_list(p, tokens, i)) {
      const auto [it, added] = numbers.try_emplace(list_key(tokens, p, i, *close), out.values.size());
      if (added) {
        CypherList items;
        for (size_t k = i + 1; k < *close; ++k)
          if (p.is_expression_literal(k)) items.push_back(item_value(tokens, k));
        out.values.emplace_back(std::move(items));
      }
      lists.push_back(OneValueList{i, *close, it->second});
      replace(i, *close, it->second);
      i = *close;
      continue;
    }
    if (!p.is_expression_literal(i)) {
      out.tokens.push_back(t);
      out.tokens.back().start = static_cast<uint64_t>(static_cast<int64_t>(t.start) + shift);
      out.tokens.back().end = static_cast<uint64_t>(static_cast<int64_t>(t.end) + shift);
      continue;
    }
    const auto [it, added] = numbers.try_emplace(value_key(t), out.values.size());
    if (added) out.values.push_back(literal_value(t));
    replace(i, i, it->second);
  }
  out.text.append(text.substr(mark));
  if (out.values.empty()) {
    out.parsed = std::move(parsed);
    out.analysis = std::move(analysis);
    return out;
  }
  // Each projection item's column text as the normalised text spells it: the
  // original's text of the same tokens, its literals replaced as above. Two
  // items of one text are the same expression, replaced alike.
  NameMap<std::string> columns;
  bool columns_agree = true;
  for (const auto& [first, last] : p.projection_items()) {
    std::string normalized_column;
    const uint64_t begin = tokens[first].start;
    uint64_t at = begin;
    // The lists replaced whole within the item, in order.
    auto list = std::lower_bound(lists.begin(), lists.end(), first,
                                 [](const OneValueList& l, size_t index) { return l.open < index; });
    for (size_t i = first; i <= last; ++i) {
      size_t end = i;
      size_t number = 0;
      if (list != lists.end() && list->open == i) {
        end = list->close;
        number = list->number;
        ++list;
      } else if (p.is_expression_literal(i)) {
        number = numbers.at(value_key(tokens[i]));
      } else {
        continue;
      }
      normalized_column.append(text.substr(at, tokens[i].start - at));
      normalized_column.push_back('$');
      normalized_column.append(generated_parameter_name(number, out.values[number]));
      at = tokens[end].end;
      if (at < text.size() && is_word_char(text[at])) normalized_column.push_back(' ');
      i = end;
    }
    normalized_column.append(text.substr(at, tokens[last].end - at));
    const std::string_view original = trim_column(text.substr(begin, tokens[last].end - begin));
    const auto [it, added] = columns.try_emplace(std::string(original), trim_column(normalized_column));
    columns_agree = columns_agree && (added || it->second == trim_column(normalized_column));
  }
  size_t marked = 0;
  for (size_t i = 0; i < tokens.size(); ++i) marked += p.is_expression_literal(i) ? 1 : 0;
  LiteralsToParameters rewrite(numbers, columns);
  // The rewrite finds literals by their values, which cannot tell a list
  // replaced whole from an equal one replaced item by item: with such
  // lists the normalised tokens are parsed, a short read once the lists
  // are single tokens.
  if (lists.empty() && columns_agree && rewrite.statement(parsed.statement) && rewrite.replaced() == marked) {
    out.parsed = std::move(parsed);
  } else {
    // A tree the rewrite cannot vouch for: the normalised tokens parsed.
    out.parsed = TRY(parser::parse(out.tokens, out.text));
  }
  out.analysis = rename_return_columns(std::move(analysis), out.parsed.statement);
  return out;
}

}  // namespace cypher::semantic
