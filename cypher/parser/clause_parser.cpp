/*
 * Parses the clauses of one Cypher query by recursive descent, choosing each step from the current
 * token and building AST nodes. All functions share the position held in the Parser, and each one
 * stops at the first token it does not own, which its caller then examines. parse_clauses drives
 * the work: it collects clauses until a WITH closes a query part or a RETURN or end token closes
 * the final one. TRY passes the first error straight up, so a failed parse yields no partial tree.
 * The file-local clause helpers skip their first keyword unchecked and must be called only when
 * the parser stands on it.
 */
#include "cypher/parser/clause_parser.h"

#include <fmt/format.h>

#include "core/unicode/utf8.h"
#include "core/util/try.h"
#include "cypher/parser/expression_parser.h"
#include "cypher/parser/pattern_parser.h"

namespace cypher::parser {

using ast::Clause;
using ast::Expr;

namespace {

// A missing keyword is a success with an empty optional and consumes nothing. Once the keyword has
// been read, a failing expression is an error and not an absent value.
QueryExpected<std::optional<Expr>> optional_expression_after(Parser& p, TokenKind keyword) {
  if (!p.at(keyword)) return std::optional<Expr>();
  p.advance();
  return std::optional<Expr>(TRY(parse_expression(p)));
}

// ":A:B" after a SET or REMOVE variable.
QueryExpected<std::vector<std::string>> labels(Parser& p) {
  // Callers check for the first colon themselves, so a successful call from them gives at least
  // one name. Without a colon the result would be an empty list, not an error.
  std::vector<std::string> out;
  while (p.at(TokenKind::Colon)) {
    p.advance();
    out.push_back(TRY(p.expect_name()));
  }
  return out;
}

QueryExpected<Clause> merge_clause(Parser& p) {
  p.advance();
  ast::MergeClause merge{TRY(parse_pattern_list(p)), std::nullopt, std::nullopt};
  // The ON branches are optional and may come in either order. Only ON and MATCH or CREATE are
  // consumed here, because parse_set_clause expects to read the SET keyword itself.
  while (p.at(TokenKind::On)) {
    p.advance();
    if (p.at(TokenKind::Match)) {
      p.advance();
      merge.on_match = TRY(parse_set_clause(p));
    } else if (p.at(TokenKind::Create)) {
      p.advance();
      merge.on_create = TRY(parse_set_clause(p));
    } else {
      return std::unexpected(
          p.error(fmt::format("expected CREATE or MATCH after ON, found {}", p.current().fmt_debug())));
    }
  }
  return Clause{Clause::Merge{std::move(merge)}};
}

QueryExpected<Clause> remove_clause(Parser& p) {
  p.advance();
  ast::RemoveClause remove;
  remove.items.push_back(TRY(parse_remove_item(p)));
  while (p.at(TokenKind::Comma)) {
    p.advance();
    remove.items.push_back(TRY(parse_remove_item(p)));
  }
  return Clause{Clause::Remove{std::move(remove)}};
}

QueryExpected<Clause> unwind_clause(Parser& p) {
  p.advance();
  Expr expr = TRY(parse_expression(p));
  TRY(p.expect(TokenKind::As));
  std::string alias = TRY(p.expect_name());
  return Clause{Clause::Unwind{ast::UnwindClause{std::move(expr), std::move(alias)}}};
}

QueryExpected<Clause> load_csv_clause(Parser& p) {
  p.advance();
  TRY(p.expect(TokenKind::Csv));
  bool with_headers = false;
  // Looks one token ahead, so WITH is consumed only together with its second word. Any other WITH
  // stays in place and is reported by the FROM check below.
  if (p.at(TokenKind::With) && is_word(p.peek(1), "headers")) {
    p.advance();
    p.advance();
    with_headers = true;
  }
  if (!is_word(p.current(), "from")) return std::unexpected(p.error("expected FROM after LOAD CSV"));
  p.advance();
  Expr url = TRY(parse_expression(p));
  TRY(p.expect(TokenKind::As));
  std::string row_alias = TRY(p.expect_name());
  // Stays empty when no FIELDTERMINATOR is given, which keeps that case distinct from an explicit
  // choice.
  std::optional<char32_t> terminator;
  if (is_word(p.current(), "FIELDTERMINATOR")) {
    p.advance();
    if (!p.at(TokenKind::StringLit))
      return std::unexpected(p.error("expected string literal after FIELDTERMINATOR"));
    const std::string text = p.current().text();
    p.advance();
    char32_t c = 0;
    const int n = core::unicode::decode_utf8(text, c);
    // The decoded length must cover the whole string. `;` decodes as 1 byte of 1 and passes, while
    // `;;` decodes as 1 of 2 and is rejected. A two-byte character such as `é` passes this test
    // with 2 of 2 and is then refused by the ASCII check.
    if (n == 0 || static_cast<size_t>(n) != text.size())
      return std::unexpected(p.error("FIELDTERMINATOR must be a single character"));
    // The reader splits fields at one byte.
    if (c > 0x7F) return std::unexpected(p.error("FIELDTERMINATOR must be an ASCII character"));
    terminator = c;
  }
  return Clause{
      Clause::LoadCsv{ast::LoadCsvClause{with_headers, std::move(url), std::move(row_alias), terminator}}};
}

QueryExpected<Clause> call_clause(Parser& p) {
  p.advance();
  ast::CallClause call;
  call.procedure_name = TRY(p.expect_name());
  // A dotted name is joined back into one string, so the three tokens of `a.b` give "a.b".
  while (p.at(TokenKind::Dot)) {
    p.advance();
    call.procedure_name += '.';
    call.procedure_name += TRY(p.expect_name());
  }
  if (p.at(TokenKind::LParen)) {
    p.advance();
    std::vector<Expr> args;
    // parse_expression_list needs at least one expression, so `()` has to be recognised first. It
    // assigns an empty argument list, whereas a call without parentheses leaves call.args
    // untouched.
    if (!p.at(TokenKind::RParen)) args = TRY(parse_expression_list(p));
    TRY(p.expect(TokenKind::RParen));
    call.args = std::move(args);
  }
  if (p.at(TokenKind::Yield)) {
    p.advance();
    if (p.at(TokenKind::Star)) {
      p.advance();
      call.yield_items = ast::YieldItems{ast::YieldItems::All{}};
    } else {
      ast::YieldItems::Explicit items;
      items.items.push_back(TRY(parse_yield_item(p)));
      while (p.at(TokenKind::Comma)) {
        p.advance();
        items.items.push_back(TRY(parse_yield_item(p)));
      }
      call.yield_items = ast::YieldItems{std::move(items)};
    }
  }
  return Clause{Clause::Call{std::move(call)}};
}

// The projection body shared by WITH and RETURN: [DISTINCT] items
// [ORDER BY ..] [SKIP e] [LIMIT e].
template <typename Projection>
QueryExpected<Projection> projection_body(Parser& p) {
  Projection out;
  if (p.at(TokenKind::Distinct)) {
    p.advance();
    out.distinct = true;
  }
  out.items = TRY(parse_projection_items(p));
  out.order_by = TRY(parse_order_by(p));
  // The order is fixed. In `LIMIT 5 SKIP 2` this check finds LIMIT and moves on, so the later SKIP
  // is left unread for the caller.
  out.skip = TRY(optional_expression_after(p, TokenKind::Skip));
  out.limit = TRY(optional_expression_after(p, TokenKind::Limit));
  return out;
}

}  // namespace

// `clauses` buffers whatever has been read since the last WITH. For `MATCH (n) WITH n MATCH (m)
// RETURN m`, the first MATCH and the WITH become one entry in query.parts, and the second MATCH
// and the RETURN become final_part. Each case that stays in the loop consumes at least its
// keyword, so the loop always advances.
QueryExpected<ast::SingleQuery> parse_clauses(Parser& p) {
  ast::SingleQuery query;
  std::vector<Clause> clauses;
  for (;;) {
    switch (p.current().kind) {
      case TokenKind::Match:
      case TokenKind::Optional:
        clauses.push_back(TRY(parse_match_clause(p)));
        break;
      case TokenKind::Create:
        // The keyword is skipped here because parse_pattern_list starts at the pattern. The same
        // holds for DELETE and its expression list, while the functions for MATCH, SET, WITH and
        // RETURN read their own keyword.
        p.advance();
        clauses.push_back(Clause{Clause::Create{ast::CreateClause{TRY(parse_pattern_list(p))}}});
        break;
      case TokenKind::Merge:
        clauses.push_back(TRY(merge_clause(p)));
        break;
      case TokenKind::Set:
        clauses.push_back(Clause{Clause::Set{TRY(parse_set_clause(p))}});
        break;
      case TokenKind::Remove:
        clauses.push_back(TRY(remove_clause(p)));
        break;
      case TokenKind::Delete:
        p.advance();
        clauses.push_back(Clause{Clause::Delete{ast::DeleteClause{false, TRY(parse_expression_list(p))}}});
        break;
      case TokenKind::Detach:
        p.advance();
        TRY(p.expect(TokenKind::Delete));
        clauses.push_back(Clause{Clause::Delete{ast::DeleteClause{true, TRY(parse_expression_list(p))}}});
        break;
      case TokenKind::Unwind:
        clauses.push_back(TRY(unwind_clause(p)));
        break;
      case TokenKind::Load:
        clauses.push_back(TRY(load_csv_clause(p)));
        break;
      case TokenKind::Call:
        clauses.push_back(TRY(call_clause(p)));
        break;
      case TokenKind::With: {
        ast::WithClause with = TRY(parse_with_clause(p));
        query.parts.push_back(ast::QueryPart{std::move(clauses), std::move(with)});
        // A moved-from vector has an unspecified value, so it is reset before clauses of the next
        // part are added.
        clauses = {};
        break;
      }
      case TokenKind::Return: {
        // TRY is kept out of aggregate initialisers that already hold an
        // owning member: clang does not destroy such a member when the
        // statement expression returns early.
        ast::ReturnClause ret = TRY(parse_return_clause(p));
        query.final_part = ast::FinalPart{std::move(clauses), std::move(ret)};
        return query;
      }
      case TokenKind::Union:
      case TokenKind::RParen:
      case TokenKind::Semicolon:
      case TokenKind::Eof:
        // No RETURN is required at this level, nor any clause: when the first token is already an
        // end token, the final part is simply empty.
        query.final_part = ast::FinalPart{std::move(clauses), std::nullopt};
        return query;
      default:
        return std::unexpected(p.error(fmt::format("unexpected token: {}", p.current().fmt_debug())));
    }
  }
}

QueryExpected<Clause> parse_match_clause(Parser& p) {
  // Both forms share one body and differ only in the wrapper chosen at the end. After OPTIONAL,
  // the MATCH keyword is still mandatory.
  const bool optional = p.at(TokenKind::Optional);
  if (optional) p.advance();
  TRY(p.expect(TokenKind::Match));
  ast::MatchClause match{TRY(parse_pattern_list(p)), std::nullopt};
  // WHERE is read in its own statement and not inside the initialiser above, since by then `match`
  // owns the pattern and a failing TRY there would return early past it.
  match.where_clause = TRY(optional_expression_after(p, TokenKind::Where));
  if (optional) return Clause{Clause::OptionalMatch{std::move(match)}};
  return Clause{Clause::Match{std::move(match)}};
}

QueryExpected<ast::Pattern> parse_pattern_list(Parser& p) {
  ast::Pattern pattern;
  pattern.parts.push_back(TRY(parse_pattern(p)));
  while (p.at(TokenKind::Comma)) {
    p.advance();
    pattern.parts.push_back(TRY(parse_pattern(p)));
  }
  return pattern;
}

QueryExpected<std::vector<Expr>> parse_expression_list(Parser& p) {
  std::vector<Expr> out;
  out.push_back(TRY(parse_expression(p)));
  while (p.at(TokenKind::Comma)) {
    p.advance();
    out.push_back(TRY(parse_expression(p)));
  }
  return out;
}

QueryExpected<ast::SetClause> parse_set_clause(Parser& p) {
  TRY(p.expect(TokenKind::Set));
  ast::SetClause set;
  set.items.push_back(TRY(parse_set_item(p)));
  while (p.at(TokenKind::Comma)) {
    p.advance();
    set.items.push_back(TRY(parse_set_item(p)));
  }
  return set;
}

QueryExpected<ast::SetItem> parse_set_item(Parser& p) {
  // Parentheses may enclose the variable alone, so `(n).age = 1` gives the same item as `n.age =
  // 1`. An opening one must be closed before the operator.
  const bool parenthesised = p.at(TokenKind::LParen);
  if (parenthesised) p.advance();
  std::string var = TRY(p.expect_name());
  if (parenthesised) TRY(p.expect(TokenKind::RParen));
  // The token after the variable selects the kind of item: `n.age = 1` is Property, `n = $m` is
  // AllProperties, `n += $m` is MergeProperties and `n:A:B` is Label with both names.
  switch (p.current().kind) {
    case TokenKind::Dot: {
      p.advance();
      std::string key = TRY(p.expect_name());
      // Exactly one key is allowed, so `n.a.b = 1` fails here at the second dot.
      TRY(p.expect(TokenKind::Eq));
      Expr value = TRY(parse_expression(p));
      return ast::SetItem{
          ast::SetItem::Property{ast::PropertyAccess{std::move(var), std::move(key)}, std::move(value)}};
    }
    case TokenKind::Eq: {
      p.advance();
      Expr value = TRY(parse_expression(p));
      return ast::SetItem{ast::SetItem::AllProperties{std::move(var), std::move(value)}};
    }
    case TokenKind::PlusEq: {
      p.advance();
      Expr value = TRY(parse_expression(p));
      return ast::SetItem{ast::SetItem::MergeProperties{std::move(var), std::move(value)}};
    }
    case TokenKind::Colon: {
      // The colon is not skipped first, because labels() uses it to start its loop.
      std::vector<std::string> names = TRY(labels(p));
      return ast::SetItem{ast::SetItem::Label{std::move(var), std::move(names)}};
    }
    default:
      return std::unexpected(p.error(
          fmt::format("expected '.', '=', '+=', or ':' in SET item, found {}", p.current().fmt_debug())));
  }
}

QueryExpected<ast::RemoveItem> parse_remove_item(Parser& p) {
  std::string var = TRY(p.expect_name());
  if (p.at(TokenKind::Dot)) {
    p.advance();
    std::string key = TRY(p.expect_name());
    return ast::RemoveItem{ast::RemoveItem::Property{ast::PropertyAccess{std::move(var), std::move(key)}}};
  }
  // A variable needs either a key or labels after it. A bare `REMOVE n` matches neither test and
  // ends in the error below.
  if (p.at(TokenKind::Colon)) {
    std::vector<std::string> names = TRY(labels(p));
    return ast::RemoveItem{ast::RemoveItem::Label{std::move(var), std::move(names)}};
  }
  return std::unexpected(
      p.error(fmt::format("expected '.' or ':' in REMOVE item, found {}", p.current().fmt_debug())));
}

QueryExpected<ast::YieldItem> parse_yield_item(Parser& p) {
  ast::YieldItem item{TRY(p.expect_name()), std::nullopt};
  if (p.at(TokenKind::As)) {
    p.advance();
    item.alias = TRY(p.expect_name());
  }
  return item;
}

QueryExpected<ast::WithClause> parse_with_clause(Parser& p) {
  TRY(p.expect(TokenKind::With));
  ast::WithClause with = TRY(projection_body<ast::WithClause>(p));
  // WHERE comes after the whole projection body, so in `WITH n LIMIT 5 WHERE n.x = 1` it is read
  // last. This is the one thing WITH adds to the body it shares with RETURN.
  with.where_clause = TRY(optional_expression_after(p, TokenKind::Where));
  return with;
}

QueryExpected<ast::ReturnClause> parse_return_clause(Parser& p) {
  TRY(p.expect(TokenKind::Return));
  return projection_body<ast::ReturnClause>(p);
}

QueryExpected<ast::ProjectionItems> parse_projection_items(Parser& p) {
  if (p.at(TokenKind::Star)) {
    p.advance();
    return ast::ProjectionItems{ast::ProjectionItems::All{}};
  }
  ast::ProjectionItems::Explicit items;
  items.items.push_back(TRY(parse_projection_item(p)));
  while (p.at(TokenKind::Comma)) {
    p.advance();
    items.items.push_back(TRY(parse_projection_item(p)));
  }
  return ast::ProjectionItems{std::move(items)};
}

QueryExpected<ast::ProjectionItem> parse_projection_item(Parser& p) {
  const size_t first = p.pos();
  ast::ProjectionItem item{TRY(parse_expression(p)), std::nullopt, std::nullopt};
  const size_t last = p.pos() - 1;  // an expression reads at least one token
  // Both positions are inclusive token indexes. They are taken before AS is looked at, so the
  // alias never belongs to the recorded range or to the source text.
  p.note_projection_item(first, last);
  const uint64_t begin = p.token_at(first).start;
  const uint64_t end = p.token_at(last).end;
  // Copies the expression as the user typed it, inner spacing included. In `RETURN n.age + 1 AS x`
  // it starts at offset 7 and ends before 16, so 9 characters give "n.age + 1". The comparison
  // guards the unsigned subtraction, which would otherwise wrap to a huge length if end were below
  // begin.
  std::string_view text = p.source().substr(begin, end > begin ? end - begin : 0);
  while (!text.empty() &&
         (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() &&
         (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  // source_text stays unset when trimming leaves nothing, so a stored text is never empty.
  if (!text.empty()) item.source_text = std::string(text);
  if (p.at(TokenKind::As)) {
    p.advance();
    item.alias = TRY(p.expect_name());
  }
  return item;
}

QueryExpected<std::optional<std::vector<ast::SortItem>>> parse_order_by(Parser& p) {
  if (!p.at(TokenKind::Order)) return std::optional<std::vector<ast::SortItem>>();
  p.advance();
  // ORDER commits to the clause: from here a missing BY or sort item is an error, not an absent
  // ordering.
  TRY(p.expect(TokenKind::By));
  std::vector<ast::SortItem> items;
  items.push_back(TRY(parse_sort_item(p)));
  while (p.at(TokenKind::Comma)) {
    p.advance();
    items.push_back(TRY(parse_sort_item(p)));
  }
  return std::optional<std::vector<ast::SortItem>>(std::move(items));
}

QueryExpected<ast::SortItem> parse_sort_item(Parser& p) {
  // Ascending is the default, so ASC only has to be skipped. The direction belongs to a single
  // item: `ORDER BY a, b DESC` sorts a ascending and b descending.
  ast::SortItem item{TRY(parse_expression(p)), true};
  if (p.at(TokenKind::Asc) || p.at(TokenKind::Ascending)) {
    p.advance();
  } else if (p.at(TokenKind::Desc) || p.at(TokenKind::Descending)) {
    p.advance();
    item.ascending = false;
  }
  return item;
}

}  // namespace cypher::parser
