/*
 * Turns expression, pattern, SET, REMOVE, projection and sort nodes back into readable query text.
 * The overloads for patterns, expressions and SET or REMOVE items go through render, which gives a
 * writer an empty string to append to; projection and sort items take the expression text and add
 * their suffix. Inside the writer, expr decides on parentheses by comparing the node's level with
 * the least level its position accepts, and node then writes the kind itself, calling expr again
 * for operands. Names and strings pass through append_name and append_string, so quoting is the
 * same in patterns, expressions and the two public helpers. The body of a full EXISTS subquery is
 * the exception, as it is written in structural form.
 */
#include "cypher/ast/query_text.h"

#include <cmath>

#include <fmt/format.h>

#include "core/format/float_text.h"
#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/ast/debug_form.h"

namespace cypher::ast {

namespace {

using core::util::Overloaded;

// Binding strength, loosest first, as the expression parser reads them.
enum Level : int {
  // The order and the spacing both matter. Levels are compared with <, and left-associative
  // operators ask for level + 1 on their right side, so the values must stay consecutive: with
  // kAdditive at 7, level + 1 has to be kMultiplicative at 8.
  kOr = 1,
  kXor,
  kAnd,
  // NOT sits between AND and the comparisons, so "NOT a = b" negates the whole comparison, while
  // negating a conjunction needs "NOT (a AND b)".
  kNot,
  kComparison,
  kPredicate,  // IN, IS [NOT] NULL, STARTS WITH, CONTAINS, =~
  kAdditive,
  kMultiplicative,
  kPower,
  kUnary,
  kAtom,  // literals, names, calls, brackets, postfix forms
};

// Maps a two-operand operator to its level. Operators that share a level, such as Add and Sub, can
// be mixed without parentheses as long as the tree leans to the left.
Level level_of(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Or:
      return kOr;
    case BinaryOperator::Xor:
      return kXor;
    case BinaryOperator::And:
      return kAnd;
    case BinaryOperator::Add:
    case BinaryOperator::Sub:
      return kAdditive;
    case BinaryOperator::Mul:
    case BinaryOperator::Div:
    case BinaryOperator::Mod:
      return kMultiplicative;
    case BinaryOperator::Pow:
      return kPower;
  }
  // The switch has no default, so a compiler that warns about unhandled enumerators can point here
  // when an operator is added. Control arrives here only for a value that matches none of the
  // cases.
  VERIFY_NOT_REACHED();
}

// Tells whether a numeric literal will be written with a leading minus. The float test uses
// signbit because -0.0 < 0 is false although its text starts with a minus.
bool negative_number(const LiteralValue& v) {
  if (const auto* i = std::get_if<LiteralValue::Integer>(&v.value)) return i->value < 0;
  if (const auto* f = std::get_if<LiteralValue::Float>(&v.value)) return std::signbit(f->value);
  return false;
}

// Gives the level at which an expression's own text binds. Kinds that are not tested here fall
// through to kAtom and never get parentheses, so a new kind written with an infix, prefix or
// suffix operator needs its own test.
Level level_of(const Expr& e) {
  if (const auto* b = e.get_if<Expr::BinaryOp>()) return level_of(b->op);
  // A chain takes its level from its first operator, which requires at least one link and relies
  // on all links of a chain sharing one level.
  if (const auto* c = e.get_if<Expr::OperatorChain>()) return level_of(c->links.front().op);
  if (const auto* u = e.get_if<Expr::UnaryOp>()) return u->op == UnaryOperator::Not ? kNot : kUnary;
  // A negative literal reads like a negation, so it counts as unary. Indexing the literal -5 asks
  // for kAtom (11) but finds kUnary (10), which gives "(-5)[0]" and not "-5[0]".
  if (const auto* lit = e.get_if<Expr::Literal>()) return negative_number(lit->value) ? kUnary : kAtom;
  if (e.is<Expr::Comparison>()) return kComparison;
  if (e.is<Expr::In>() || e.is<Expr::IsNull>() || e.is<Expr::IsNotNull>() || e.is<Expr::StringOp>())
    return kPredicate;
  return kAtom;
}

// Accepts ASCII letters, digits and underscores, with no digit in front. Bytes of non-ASCII
// characters fail the test, so such names end up in backquotes, as does the empty name.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // A digit passes only after the first byte: "x1" is an identifier, "1x" is not.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

void append_name(std::string& out, std::string_view name) {
  if (is_identifier(name)) {
    out += name;
    return;
  }
  out += '`';
  for (char c : name) {
    // An inner backquote is doubled so that it does not end the name early: a`b becomes `a``b`.
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
}

// Writes a single-quoted literal. Quotes and backslashes are escaped because they would otherwise
// end the literal or change the next character; double quotes need no escape here.
void append_string(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '\'';
}

// Appends query text to a string owned by the caller. The public methods are the entry points for
// whole parts, and they share the private helpers; expressions and patterns call each other, since
// a pattern can hold property expressions and an expression can hold a pattern.
class QueryTextWriter {
 public:
  explicit QueryTextWriter(std::string& out) : out_(out) {}

  // The expression, in parentheses when it binds more loosely than `least`.
  void expr(const Expr& e, Level least = kOr) {
    // For (a + b) * c the product asks its left side for kMultiplicative (8); the sum has
    // kAdditive (7), and 7 < 8 adds the parentheses. For a + b * c the sum asks its right side for
    // 8 and the product has 8, so none are written.
    const bool parens = level_of(e) < least;
    if (parens) out_ += '(';
    node(e);
    if (parens) out_ += ')';
  }

  // Writes the items with the separator between them and nothing for an empty vector. The element
  // type picks the write overload, so a vector of strings comes out as names, not as string
  // literals.
  template <typename T>
  void list(const std::vector<T>& items, const char* separator = ", ") {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += separator;
      write(items[i]);
    }
  }
  void write(const Expr& e) { expr(e); }
  void write(const std::string& name) { append_name(out_, name); }

  // Writes one comma-separated part of a pattern, with its path variable in front and the
  // shortest-path wrapper around the element.
  void part(const PatternPart& p) {
    if (p.variable) {
      append_name(out_, *p.variable);
      out_ += " = ";
    }
    const char* close = "";
    switch (p.shortest_path) {
      case ShortestPathKind::None:
      // The weighted kind gets no wrapper function, because rel_pattern writes its marker inside
      // the relationship's brackets.
      case ShortestPathKind::WeightedSingle:
        break;
      case ShortestPathKind::Single:
        out_ += "shortestPath(";
        close = ")";
        break;
      case ShortestPathKind::All:
        out_ += "allShortestPaths(";
        close = ")";
        break;
    }
    element(p.element);
    out_ += close;
  }

  // A path is a start node followed by hops of one relationship and one node each, so an empty
  // chain gives a single node pattern.
  void element(const PatternElement& e) {
    node_pattern(e.node);
    for (const PatternChain& hop : e.chain) {
      rel_pattern(hop.rel);
      node_pattern(hop.node);
    }
  }

  void pattern(const Pattern& p) {
    for (size_t i = 0; i < p.parts.size(); ++i) {
      if (i > 0) out_ += ", ";
      part(p.parts[i]);
    }
  }

  // Writes the pattern and its WHERE without a leading MATCH. EXISTS adds that keyword itself,
  // while COUNT, pattern predicates and pattern comprehensions use the text as it is.
  void match(const MatchClause& m) {
    pattern(m.pattern);
    if (m.where_clause) {
      out_ += " WHERE ";
      expr(*m.where_clause);
    }
  }

  void set_item(const SetItem& item) {
    // The visit needs a lambda that accepts every alternative, so adding a kind of SET item
    // without handling it here fails to compile.
    std::visit(Overloaded{
                   [&](const SetItem::Property& x) {
                     property_access(x.target);
                     out_ += " = ";
                     expr(x.value);
                   },
                   [&](const SetItem::AllProperties& x) {
                     append_name(out_, x.variable);
                     out_ += " = ";
                     expr(x.value);
                   },
                   [&](const SetItem::MergeProperties& x) {
                     append_name(out_, x.variable);
                     out_ += " += ";
                     expr(x.value);
                   },
                   [&](const SetItem::Label& x) { labels(x.variable, x.labels); },
               },
               item.value);
  }

  void remove_item(const RemoveItem& item) {
    std::visit(Overloaded{
                   [&](const RemoveItem::Property& x) { property_access(x.target); },
                   [&](const RemoveItem::Label& x) { labels(x.variable, x.labels); },
               },
               item.value);
  }

 private:
  // The target and the key are plain strings, each quoted on its own, so a key with a space gives
  // n.`first name`.
  void property_access(const PropertyAccess& target) {
    append_name(out_, target.expr_or_var);
    out_ += '.';
    append_name(out_, target.key);
  }

  // Shared by SET and REMOVE, whose label items look the same: variable n with labels A and B
  // gives "n:A:B".
  void labels(const std::string& variable, const std::vector<std::string>& names) {
    append_name(out_, variable);
    for (const std::string& label : names) {
      out_ += ':';
      append_name(out_, label);
    }
  }

  void node_pattern(const NodePattern& n) {
    out_ += '(';
    if (n.variable) append_name(out_, *n.variable);
    for (const std::string& label : n.labels) {
      out_ += ':';
      append_name(out_, label);
    }
    if (n.properties) {
      // The space only separates the map from what stands before it: "(a {k: 1})", but "({k: 1})"
      // for a node with properties alone.
      if (n.variable || !n.labels.empty()) out_ += ' ';
      expr(*n.properties);
    }
    out_ += ')';
  }

  void rel_pattern(const RelPattern& r) {
    // The arrow is split over both ends of the relationship. Incoming puts its head here, Outgoing
    // puts it at the end, and any other direction gets a plain dash on both sides.
    out_ += r.direction == Direction::Incoming ? "<-" : "-";
    // Brackets are written only when there is something to put in them; a bare relationship
    // shrinks to "-->", "<--" or "--".
    const bool detail = r.variable || !r.types.empty() || r.range || r.properties;
    if (detail) {
      out_ += '[';
      if (r.variable) append_name(out_, *r.variable);
      for (size_t i = 0; i < r.types.size(); ++i) {
        // The colon comes once, before the first type, and later types follow a bar: types A and B
        // give ":A|B".
        out_ += i == 0 ? ":" : "|";
        append_name(out_, r.types[i]);
      }
      // The weighted form is tested before the range, so a relationship that has both is written
      // with the weight and without its hop bounds.
      if (r.wshortest_weight) {
        out_ += " *wShortest(";
        append_name(out_, *r.wshortest_weight);
        out_ += ')';
        // A cost variable that is present but empty is left out; append_name would otherwise write
        // a pair of empty backquotes.
        if (r.wshortest_cost_var && !r.wshortest_cost_var->empty()) {
          out_ += ' ';
          append_name(out_, *r.wshortest_cost_var);
        }
      } else if (r.range) {
        out_ += '*';
        // Equal bounds collapse to one number, so 2 and 2 give "*2". Otherwise each bound that is
        // set goes on its own side of the dots: 1 and 3 give "*1..3", a minimum of 2 alone gives
        // "*2..", and no bounds at all leave just "*".
        if (r.range->min && r.range->max && *r.range->min == *r.range->max) {
          out_ += std::to_string(*r.range->min);
        } else if (r.range->min || r.range->max) {
          if (r.range->min) out_ += std::to_string(*r.range->min);
          out_ += "..";
          if (r.range->max) out_ += std::to_string(*r.range->max);
        }
      }
      if (r.properties) {
        out_ += ' ';
        expr(*r.properties);
      }
      out_ += ']';
    }
    out_ += r.direction == Direction::Outgoing ? "->" : "-";
  }

  void literal(const LiteralValue& v) {
    std::visit(Overloaded{
                   [&](const LiteralValue::Null&) { out_ += "null"; },
                   [&](const LiteralValue::Bool& b) { out_ += b.value ? "true" : "false"; },
                   [&](const LiteralValue::Integer& i) { out_ += std::to_string(i.value); },
                   [&](const LiteralValue::Float& f) { out_ += core::format::debug_float(f.value); },
                   [&](const LiteralValue::String& s) { append_string(out_, s.value); },
               },
               v.value);
  }

  // Writes a two-operand form. The left side may bind as loosely as the operator itself, while the
  // right side has its own limit. For a - (b - c) the limit is 8 and the inner difference has 7,
  // so its parentheses stay; (a - b) - c is written without them.
  void infix(const Expr& left, std::string_view op, const Expr& right, Level level, Level right_least) {
    expr(left, level);
    out_ += ' ';
    out_ += op;
    out_ += ' ';
    expr(right, right_least);
  }

  // The common "x IN list" opening of list comprehensions, quantifiers and reduce. This IN is part
  // of the syntax and not an operator, so the list is written without a level limit.
  void comprehension_head(const std::string& variable, const Expr& list_expr) {
    append_name(out_, variable);
    out_ += " IN ";
    expr(list_expr);
  }

  static const char* quantifier(QuantifierKind kind) {
    switch (kind) {
      case QuantifierKind::All:
        return "all";
      case QuantifierKind::Any:
        return "any";
      case QuantifierKind::None:
        return "none";
      case QuantifierKind::Single:
        return "single";
    }
    VERIFY_NOT_REACHED();
  }

  void node(const Expr& e) {
    using E = Expr;
    // Each alternative has its own lambda, and those with operands go back through expr.
    // Parentheses around the node itself have already been settled by the caller, so nothing here
    // may call node directly on a child.
    std::visit(Overloaded{
                   [&](const E::Literal& x) { literal(x.value); },
                   [&](const E::Variable& x) { append_name(out_, x.name); },
                   [&](const E::Parameter& x) {
                     out_ += '$';
                     append_name(out_, x.name);
                   },
                   [&](const E::Property& x) {
                     // Postfix forms bind tightest, so an operand that is not an atom gets
                     // parentheses: the property x of a sum is "(a + b).x".
                     expr(*x.object, kAtom);
                     out_ += '.';
                     append_name(out_, x.key);
                   },
                   [&](const E::BinaryOp& x) {
                     const Level level = level_of(x.op);
                     infix(*x.left, operator_symbol(x.op), *x.right, level, static_cast<Level>(level + 1));
                   },
                   [&](const E::UnaryOp& x) {
                     if (x.op == UnaryOperator::Not) {
                       out_ += "NOT ";
                       // An operand at the same level needs no parentheses, which allows "NOT NOT
                       // a"; an OR below it gets them.
                       expr(*x.operand, kNot);
                     } else {
                       out_ += '-';
                       expr(*x.operand, kUnary);
                     }
                   },
                   [&](const E::OperatorChain& x) {
                     // A chain holds a run of operators in one flat list. The first operand may
                     // share the chain's level, but later ones must bind tighter, so a nested sum
                     // in a later position keeps its parentheses.
                     const Level level = level_of(x.links.front().op);
                     expr(*x.first, level);
                     for (const E::ChainLink& link : x.links) {
                       out_ += ' ';
                       out_ += operator_symbol(link.op);
                       out_ += ' ';
                       expr(link.operand, static_cast<Level>(level + 1));
                     }
                   },
                   [&](const E::Comparison& x) {
                     // All operands must bind tighter than a comparison. A comparison nested as an
                     // operand is therefore bracketed, which keeps "(a < b) < c" apart from the
                     // chained "a < b < c".
                     expr(*x.first, kPredicate);
                     for (const E::ComparisonLink& link : x.links) {
                       out_ += ' ';
                       out_ += operator_symbol(link.op);
                       out_ += ' ';
                       expr(link.operand, kPredicate);
                     }
                   },
                   [&](const E::FunctionCall& x) {
                     // A label test is stored as a call with a subject and a label name. It turns
                     // into "n:Label" only when the label is a string literal; in any other shape
                     // it is written as an ordinary call below.
                     if (x.name == kHasLabel && x.args.size() == 2 && !x.distinct) {
                       if (const auto* lit = x.args[1].get_if<E::Literal>()) {
                         if (const auto* label = std::get_if<LiteralValue::String>(&lit->value.value)) {
                           expr(x.args[0], kAtom);
                           out_ += ':';
                           append_name(out_, label->value);
                           return;
                         }
                       }
                     }
                     append_name(out_, x.name);
                     out_ += x.distinct ? "(DISTINCT " : "(";
                     // A count without arguments is written with a star; other functions without
                     // arguments keep empty parentheses.
                     if (x.args.empty() && x.name == "count") out_ += '*';
                     list(x.args);
                     out_ += ')';
                   },
                   [&](const E::ListLiteral& x) {
                     out_ += '[';
                     list(x.items);
                     out_ += ']';
                   },
                   [&](const E::MapLiteral& x) {
                     out_ += '{';
                     for (size_t i = 0; i < x.entries.size(); ++i) {
                       if (i > 0) out_ += ", ";
                       append_name(out_, x.entries[i].key);
                       out_ += ": ";
                       expr(x.entries[i].value);
                     }
                     out_ += '}';
                   },
                   [&](const E::Case& x) {
                     out_ += "CASE";
                     if (x.operand) {
                       out_ += ' ';
                       expr(**x.operand);
                     }
                     for (const E::CaseBranch& branch : x.whens) {
                       out_ += " WHEN ";
                       expr(branch.condition);
                       out_ += " THEN ";
                       expr(branch.result);
                     }
                     if (x.else_expr) {
                       out_ += " ELSE ";
                       expr(**x.else_expr);
                     }
                     out_ += " END";
                   },
                   [&](const E::In& x) { infix(*x.element, "IN", *x.list, kPredicate, kAdditive); },
                   [&](const E::IsNull& x) {
                     // The operand may itself be a predicate, since these suffixes apply from left
                     // to right: "a IN b IS NULL" tests the result of the IN.
                     expr(*x.operand, kPredicate);
                     out_ += " IS NULL";
                   },
                   [&](const E::IsNotNull& x) {
                     expr(*x.operand, kPredicate);
                     out_ += " IS NOT NULL";
                   },
                   [&](const E::StringOp& x) {
                     infix(*x.left, operator_symbol(x.op), *x.right, kPredicate, kAdditive);
                   },
                   [&](const E::ListIndex& x) {
                     expr(*x.collection, kAtom);
                     out_ += '[';
                     expr(*x.index);
                     out_ += ']';
                   },
                   [&](const E::ListSlice& x) {
                     expr(*x.collection, kAtom);
                     out_ += '[';
                     // Either end may be missing, but the dots are always written; they tell the
                     // slice "xs[..]" from an index.
                     if (x.from) expr(**x.from);
                     out_ += "..";
                     if (x.to) expr(**x.to);
                     out_ += ']';
                   },
                   [&](const E::ListComprehension& x) {
                     out_ += '[';
                     comprehension_head(x.variable, *x.list_expr);
                     if (x.filter) {
                       out_ += " WHERE ";
                       expr(**x.filter);
                     }
                     if (x.map_expr) {
                       out_ += " | ";
                       expr(**x.map_expr);
                     }
                     out_ += ']';
                   },
                   [&](const E::ExistentialSubquery& x) {
                     out_ += "EXISTS { MATCH ";
                     match(*x.body);
                     out_ += " }";
                   },
                   [&](const E::FullExistentialSubquery& x) {
                     // The body is a whole query, for which this writer has no method, so the text
                     // between the braces is the structural form and does not read back as a
                     // query.
                     out_ += "EXISTS { ";
                     fmt_debug(out_, *x.body);
                     out_ += " }";
                   },
                   [&](const E::PatternPredicate& x) { match(*x.body); },
                   [&](const E::CountSubquery& x) {
                     out_ += "COUNT { ";
                     match(*x.body);
                     out_ += " }";
                   },
                   [&](const E::QuantifierExpr& x) {
                     out_ += quantifier(x.kind);
                     out_ += '(';
                     comprehension_head(x.variable, *x.list_expr);
                     out_ += " WHERE ";
                     expr(*x.predicate);
                     out_ += ')';
                   },
                   [&](const E::PatternComprehension& x) {
                     out_ += '[';
                     if (x.variable) {
                       append_name(out_, *x.variable);
                       out_ += " = ";
                     }
                     match(*x.match_clause);
                     out_ += " | ";
                     expr(*x.projection);
                     out_ += ']';
                   },
                   [&](const E::Reduce& x) {
                     out_ += "reduce(";
                     append_name(out_, x.accumulator);
                     out_ += " = ";
                     expr(*x.initial);
                     out_ += ", ";
                     comprehension_head(x.variable, *x.list_expr);
                     out_ += " | ";
                     expr(*x.update_expr);
                     out_ += ')';
                   },
                   [&](const E::MapProjection& x) {
                     expr(*x.expr, kAtom);
                     out_ += " {";
                     for (size_t i = 0; i < x.properties.size(); ++i) {
                       // The dot belongs to each key, so keys a and b give "n {.a, .b}" and no
                       // keys give "n {}".
                       out_ += i == 0 ? "." : ", .";
                       append_name(out_, x.properties[i]);
                     }
                     out_ += '}';
                   },
               },
               e.node);
  }

  // Only a reference is held, so the string must outlive the writer.
  std::string& out_;
};

// Runs the given function on a writer bound to a local string and returns that string. The writer
// is done by then, so its reference is not used after the return.
template <typename F>
std::string render(F f) {
  std::string out;
  QueryTextWriter w(out);
  f(w);
  return out;
}

}  // namespace

std::string query_text(const Expr& e) {
  return render([&](QueryTextWriter& w) { w.expr(e); });
}

std::string query_text(const PatternPart& part) {
  return render([&](QueryTextWriter& w) { w.part(part); });
}

std::string query_text(const SetItem& item) {
  return render([&](QueryTextWriter& w) { w.set_item(item); });
}

std::string query_text(const RemoveItem& item) {
  return render([&](QueryTextWriter& w) { w.remove_item(item); });
}

// The expression is always written from the tree; an item's stored source text is not used, so
// spacing in the original query does not affect the result.
std::string query_text(const ProjectionItem& item) {
  std::string out = query_text(item.expr);
  if (item.alias) {
    out += " AS ";
    append_name(out, *item.alias);
  }
  return out;
}

std::string query_text(const SortItem& item) {
  std::string out = query_text(item.expr);
  // Ascending order is the default in a query and is left unmarked.
  if (!item.ascending) out += " DESC";
  return out;
}

// Uses the same quoting as names inside expressions, so a name written on its own matches its
// appearance in the other texts.
std::string query_name(std::string_view name) {
  std::string out;
  append_name(out, name);
  return out;
}

std::string query_string(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

}  // namespace cypher::ast
