/*
 * Writes a syntax tree node and everything below it as structural text, with node kinds and most
 * field names spelled out. A Writer wraps the caller's string and offers one write overload per
 * type; nodes pass their fields to positional or record, which call write again until plain values
 * are reached. Output is only ever appended, so text already in the string stays in front. The
 * fmt_debug functions generated at the end are the way in, each making a short-lived Writer for
 * one value.
 */
#include "cypher/ast/debug_form.h"

#include <fmt/format.h>

#include "core/format/debug_text.h"
#include "core/format/float_text.h"
#include "core/util/assert.h"
#include "core/util/overloaded.h"

namespace cypher::ast {

namespace {

using core::util::Overloaded;

// Pairs a printed label with a reference to the member it labels. Nothing is copied, so a Field is
// meant to live only as long as the record call it is passed to.
template <typename T>
struct Field {
  const char* name;
  const T& value;
};
// Lets Field{"key", p.key} be written without naming T. The member's static type is kept, and that
// type selects the write overload inside record.
template <typename T>
Field(const char*, const T&) -> Field<T>;

// Member bodies are compiled with the whole class in view, so the container templates can call
// overloads declared further down and the order of the methods is free. Fixed words must go
// through unit or straight to out_: a const char* given to write would convert to bool in
// preference to std::string and print "true".
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void write(const std::string& text) { core::format::append_debug_string(out_, text); }
  void write(bool v) { out_ += v ? "true" : "false"; }
  // The integer overloads match their types exactly. A field of type int would convert equally
  // well to bool, int64_t, uint32_t, double or char32_t, and the ambiguous call would not compile,
  // so a new numeric field type needs its own overload.
  void write(int64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
  void write(uint32_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
  void write(double v) { out_ += core::format::debug_float(v); }
  // char32_t is a type of its own in C++, which is why a character reaches this overload and is
  // not printed as a number by the uint32_t one.
  void write(char32_t c) { core::format::append_debug_char(out_, c); }

  template <typename T>
  void write(const Box<T>& b) {
    // A Box leaves no trace in the text, so boxing or unboxing a field does not change the output.
    // A moved-from Box holds a null pointer and must not be written.
    write(*b);
  }
  template <typename T>
  void write(const std::optional<T>& v) {
    // Absent and empty stay distinguishable: a missing list prints "None", a present but empty one
    // "Some([])".
    if (!v) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    write(*v);
    out_ += ')';
  }
  template <typename T>
  void write(const std::vector<T>& list) {
    out_ += '[';
    // The separator goes before each element except the first, so an empty list is "[]" and a
    // single element has no comma.
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) out_ += ", ";
      write(list[i]);
    }
    out_ += ']';
  }
  template <typename A, typename B>
  void write(const std::pair<A, B>& p) {
    out_ += '(';
    write(p.first);
    out_ += ", ";
    write(p.second);
    out_ += ')';
  }

  // Name(a, b)
  template <typename... Fs>
  void positional(const char* name, const Fs&... fields) {
    out_ += name;
    out_ += '(';
    // The fold over the comma operator runs left to right. The separator is empty for the first
    // field and ", " from then on, so -1 held as a negated literal gives "UnaryOp(Neg,
    // Literal(Integer(1)))".
    const char* sep = "";
    ((out_ += sep, write(fields), sep = ", "), ...);
    out_ += ')';
  }
  // Name { a: .., b: .. }
  template <typename... Fs>
  void record(const char* name, const Field<Fs>&... fields) {
    out_ += name;
    out_ += " { ";
    // Same separator scheme as in positional, with the label in front of each value. The order of
    // the Field arguments at the call is the order printed, whatever the order of the members in
    // the struct.
    const char* sep = "";
    ((out_ += sep, out_ += fields.name, out_ += ": ", write(fields.value), sep = ", "), ...);
    out_ += " }";
  }
  // Returns void, which is what allows the enum overloads below to write "return unit(...)" and
  // leave their switch in one statement.
  void unit(const char* name) { out_ += name; }

  // Operators appear here by enumerator name, so addition is "Add" where operator_symbol gives
  // "+". As there, the missing default lets the compiler point out an enumerator without a case.
  void write(BinaryOperator op) {
    switch (op) {
      case BinaryOperator::Add:
        return unit("Add");
      case BinaryOperator::Sub:
        return unit("Sub");
      case BinaryOperator::Mul:
        return unit("Mul");
      case BinaryOperator::Div:
        return unit("Div");
      case BinaryOperator::Mod:
        return unit("Mod");
      case BinaryOperator::Pow:
        return unit("Pow");
      case BinaryOperator::And:
        return unit("And");
      case BinaryOperator::Or:
        return unit("Or");
      case BinaryOperator::Xor:
        return unit("Xor");
    }
    VERIFY_NOT_REACHED();
  }
  // Neg is kept apart from the binary Sub: -x starts with "UnaryOp(Neg, ", whereas a - b has Sub
  // between its two operands.
  void write(UnaryOperator op) {
    switch (op) {
      case UnaryOperator::Not:
        return unit("Not");
      case UnaryOperator::Neg:
        return unit("Neg");
    }
    VERIFY_NOT_REACHED();
  }
  void write(ComparisonOperator op) {
    switch (op) {
      case ComparisonOperator::Eq:
        return unit("Eq");
      case ComparisonOperator::Neq:
        return unit("Neq");
      case ComparisonOperator::Lt:
        return unit("Lt");
      case ComparisonOperator::Lte:
        return unit("Lte");
      case ComparisonOperator::Gt:
        return unit("Gt");
      case ComparisonOperator::Gte:
        return unit("Gte");
    }
    VERIFY_NOT_REACHED();
  }
  void write(StringOperator op) {
    switch (op) {
      case StringOperator::StartsWith:
        return unit("StartsWith");
      case StringOperator::EndsWith:
        return unit("EndsWith");
      case StringOperator::Contains:
        return unit("Contains");
      case StringOperator::Regex:
        return unit("Regex");
    }
    VERIFY_NOT_REACHED();
  }
  // The words All and None also come from other types, None even from an empty optional. The
  // "kind" label in the QuantifierExpr record shows which is meant.
  void write(QuantifierKind k) {
    switch (k) {
      case QuantifierKind::All:
        return unit("All");
      case QuantifierKind::Any:
        return unit("Any");
      case QuantifierKind::None:
        return unit("None");
      case QuantifierKind::Single:
        return unit("Single");
    }
    VERIFY_NOT_REACHED();
  }
  void write(Direction d) {
    switch (d) {
      case Direction::Outgoing:
        return unit("Outgoing");
      case Direction::Incoming:
        return unit("Incoming");
      case Direction::Both:
        return unit("Both");
    }
    VERIFY_NOT_REACHED();
  }
  // None here is a real enumerator and prints bare, exactly like an absent optional; the label in
  // front of it is what identifies the value.
  void write(ShortestPathKind k) {
    switch (k) {
      case ShortestPathKind::None:
        return unit("None");
      case ShortestPathKind::Single:
        return unit("Single");
      case ShortestPathKind::All:
        return unit("All");
      case ShortestPathKind::WeightedSingle:
        return unit("WeightedSingle");
    }
    VERIFY_NOT_REACHED();
  }

  // The literal's kind is part of the text, so the integer 1 and the float 1.0 stay different
  // here, although both read "1" in the canonical text.
  void write(const LiteralValue& v) {
    std::visit(Overloaded{
                   [&](const LiteralValue::Null&) { unit("Null"); },
                   [&](const LiteralValue::Bool& b) { positional("Bool", b.value); },
                   [&](const LiteralValue::Integer& i) { positional("Integer", i.value); },
                   [&](const LiteralValue::Float& f) { positional("Float", f.value); },
                   [&](const LiteralValue::String& s) { positional("String", s.value); },
               },
               v.value);
  }

  // Each kind of expression has its own handler, including those the canonical text reduces to
  // "expr", so parameter names and map entries survive. Boxed children come back here through the
  // Box overload, and recursion depth follows the depth of the tree. Grouping shows as nesting:
  // for (a + b) * c held as binary operators, the inner BinaryOp with Add is the first argument of
  // the outer one with Mul.
  void write(const Expr& e) {
    using E = Expr;
    std::visit(
        Overloaded{
            [&](const E::Literal& x) { positional("Literal", x.value); },
            [&](const E::Variable& x) { positional("Variable", x.name); },
            [&](const E::Parameter& x) { positional("Parameter", x.name); },
            [&](const E::Property& x) { positional("Property", x.object, x.key); },
            [&](const E::BinaryOp& x) { positional("BinaryOp", x.left, x.op, x.right); },
            [&](const E::UnaryOp& x) { positional("UnaryOp", x.op, x.operand); },
            [&](const E::Comparison& x) { positional("Comparison", x.first, x.links); },
            [&](const E::OperatorChain& x) { positional("OperatorChain", x.first, x.links); },
            [&](const E::FunctionCall& x) {
              // The name is written as held, without the casing table of the canonical text. A
              // call without arguments shows "args: []", not a star.
              record("FunctionCall", Field{"name", x.name}, Field{"distinct", x.distinct},
                     Field{"args", x.args});
            },
            [&](const E::ListLiteral& x) { positional("ListLiteral", x.items); },
            [&](const E::MapLiteral& x) { positional("MapLiteral", x.entries); },
            [&](const E::Case& x) {
              record("Case", Field{"operand", x.operand}, Field{"whens", x.whens},
                     Field{"else_expr", x.else_expr});
            },
            [&](const E::In& x) { positional("In", x.element, x.list); },
            [&](const E::IsNull& x) { positional("IsNull", x.operand); },
            [&](const E::IsNotNull& x) { positional("IsNotNull", x.operand); },
            [&](const E::StringOp& x) { positional("StringOp", x.left, x.op, x.right); },
            [&](const E::ListIndex& x) { positional("ListIndex", x.collection, x.index); },
            [&](const E::ListSlice& x) { positional("ListSlice", x.collection, x.from, x.to); },
            [&](const E::ListComprehension& x) {
              record("ListComprehension", Field{"variable", x.variable}, Field{"list_expr", x.list_expr},
                     Field{"filter", x.filter}, Field{"map_expr", x.map_expr});
            },
            [&](const E::ExistentialSubquery& x) { positional("ExistentialSubquery", x.body); },
            [&](const E::FullExistentialSubquery& x) { positional("FullExistentialSubquery", x.body); },
            [&](const E::PatternPredicate& x) { positional("PatternPredicate", x.body); },
            [&](const E::CountSubquery& x) { positional("CountSubquery", x.body); },
            [&](const E::QuantifierExpr& x) {
              record("QuantifierExpr", Field{"kind", x.kind}, Field{"variable", x.variable},
                     Field{"list_expr", x.list_expr}, Field{"predicate", x.predicate});
            },
            [&](const E::PatternComprehension& x) {
              record("PatternComprehension", Field{"variable", x.variable},
                     Field{"match_clause", x.match_clause}, Field{"projection", x.projection});
            },
            [&](const E::Reduce& x) {
              record("Reduce", Field{"accumulator", x.accumulator}, Field{"initial", x.initial},
                     Field{"variable", x.variable}, Field{"list_expr", x.list_expr},
                     Field{"update_expr", x.update_expr});
            },
            [&](const E::MapProjection& x) {
              record("MapProjection", Field{"expr", x.expr}, Field{"properties", x.properties});
            },
        },
        e.node);
  }

  // The link, entry and branch structs are not std::pair, so each needs an overload to reach the
  // pair layout. For a < b <= c, the links print as a list of two: (Lt, ...) and then (Lte, ...),
  // each with its right-hand operand.
  void write(const Expr::ComparisonLink& l) { pair(l.op, l.operand); }
  void write(const Expr::ChainLink& l) { pair(l.op, l.operand); }
  void write(const Expr::MapEntry& e) { pair(e.key, e.value); }
  void write(const Expr::CaseBranch& b) { pair(b.condition, b.result); }
  template <typename A, typename B>
  void pair(const A& a, const B& b) {
    // Gives the same text as the std::pair overload above, so both kinds of two-part value look
    // alike in the output; a change to one layout has to be made in the other to keep that.
    out_ += '(';
    write(a);
    out_ += ", ";
    write(b);
    out_ += ')';
  }

  void write(const PropertyAccess& p) {
    record("PropertyAccess", Field{"expr_or_var", p.expr_or_var}, Field{"key", p.key});
  }
  // Alias and source text are both shown, so two items with equal expressions still differ in this
  // text if they were written or named differently.
  void write(const ProjectionItem& p) {
    record("ProjectionItem", Field{"expr", p.expr}, Field{"alias", p.alias},
           Field{"source_text", p.source_text});
  }
  // A star projection is the bare word All, while listed items appear as "Explicit([...])", which
  // keeps the star distinct from an empty list, "Explicit([])".
  void write(const ProjectionItems& p) {
    std::visit(Overloaded{
                   [&](const ProjectionItems::All&) { unit("All"); },
                   [&](const ProjectionItems::Explicit& x) { positional("Explicit", x.items); },
               },
               p.value);
  }
  void write(const SortItem& s) {
    record("SortItem", Field{"expr", s.expr}, Field{"ascending", s.ascending});
  }

  // Printed as a bare pair without type name or labels, so position carries the meaning: the lower
  // bound first, then the upper.
  void write(const HopRange& r) {
    out_ += '(';
    write(r.min);
    out_ += ", ";
    write(r.max);
    out_ += ')';
  }
  void write(const NodePattern& n) {
    record("NodePattern", Field{"variable", n.variable}, Field{"labels", n.labels},
           Field{"properties", n.properties});
  }
  void write(const RelPattern& r) {
    record("RelPattern", Field{"variable", r.variable}, Field{"direction", r.direction},
           Field{"types", r.types}, Field{"range", r.range}, Field{"properties", r.properties},
           Field{"wshortest_weight", r.wshortest_weight}, Field{"wshortest_cost_var", r.wshortest_cost_var});
  }
  void write(const PatternChain& c) { record("PatternChain", Field{"rel", c.rel}, Field{"node", c.node}); }
  // The starting node comes first and the chain after it; each PatternChain in turn gives its
  // relationship before its node, so the text follows the path from its start.
  void write(const PatternElement& e) {
    record("PatternElement", Field{"node", e.node}, Field{"chain", e.chain});
  }
  void write(const PatternPart& p) {
    record("PatternPart", Field{"variable", p.variable}, Field{"element", p.element},
           Field{"shortest_path", p.shortest_path}, Field{"weight_property", p.weight_property},
           Field{"total_cost_var", p.total_cost_var});
  }
  void write(const Pattern& p) { record("Pattern", Field{"parts", p.parts}); }

  // Only the alternative's name is printed, not SetItem. "Property(" can also begin a removed
  // property or a property expression, so the enclosing clause or node tells them apart.
  void write(const SetItem& s) {
    std::visit(
        Overloaded{
            [&](const SetItem::Property& x) { positional("Property", x.target, x.value); },
            [&](const SetItem::AllProperties& x) { positional("AllProperties", x.variable, x.value); },
            [&](const SetItem::MergeProperties& x) { positional("MergeProperties", x.variable, x.value); },
            [&](const SetItem::Label& x) { positional("Label", x.variable, x.labels); },
        },
        s.value);
  }
  void write(const RemoveItem& r) {
    std::visit(Overloaded{
                   [&](const RemoveItem::Property& x) { positional("Property", x.target); },
                   [&](const RemoveItem::Label& x) { positional("Label", x.variable, x.labels); },
               },
               r.value);
  }
  void write(const YieldItem& y) { record("YieldItem", Field{"name", y.name}, Field{"alias", y.alias}); }
  void write(const YieldItems& y) {
    std::visit(Overloaded{
                   [&](const YieldItems::All&) { unit("All"); },
                   [&](const YieldItems::Explicit& x) { positional("Explicit", x.items); },
               },
               y.value);
  }

  void write(const MatchClause& c) {
    record("MatchClause", Field{"pattern", c.pattern}, Field{"where_clause", c.where_clause});
  }
  void write(const CreateClause& c) { record("CreateClause", Field{"pattern", c.pattern}); }
  void write(const SetClause& c) { record("SetClause", Field{"items", c.items}); }
  void write(const MergeClause& c) {
    record("MergeClause", Field{"pattern", c.pattern}, Field{"on_create", c.on_create},
           Field{"on_match", c.on_match});
  }
  // A plain DELETE and a DETACH DELETE share this record and differ only in the detach flag.
  void write(const DeleteClause& c) {
    record("DeleteClause", Field{"detach", c.detach}, Field{"exprs", c.exprs});
  }
  void write(const RemoveClause& c) { record("RemoveClause", Field{"items", c.items}); }
  void write(const UnwindClause& c) {
    record("UnwindClause", Field{"expr", c.expr}, Field{"alias", c.alias});
  }
  void write(const LoadCsvClause& c) {
    record("LoadCsvClause", Field{"with_headers", c.with_headers}, Field{"url", c.url},
           Field{"row_alias", c.row_alias}, Field{"field_terminator", c.field_terminator});
  }
  void write(const CallClause& c) {
    record("CallClause", Field{"procedure_name", c.procedure_name}, Field{"args", c.args},
           Field{"yield_items", c.yield_items});
  }
  // Adds the alternative's name around the clause's own text, as in "Set(SetClause { ... })". The
  // outer name matters for matches, where Match and OptionalMatch are told apart by it.
  void write(const Clause& c) {
    std::visit(Overloaded{
                   [&](const Clause::Match& x) { positional("Match", x.clause); },
                   [&](const Clause::OptionalMatch& x) { positional("OptionalMatch", x.clause); },
                   [&](const Clause::Create& x) { positional("Create", x.clause); },
                   [&](const Clause::Merge& x) { positional("Merge", x.clause); },
                   [&](const Clause::Delete& x) { positional("Delete", x.clause); },
                   [&](const Clause::Set& x) { positional("Set", x.clause); },
                   [&](const Clause::Remove& x) { positional("Remove", x.clause); },
                   [&](const Clause::Unwind& x) { positional("Unwind", x.clause); },
                   [&](const Clause::LoadCsv& x) { positional("LoadCsv", x.clause); },
                   [&](const Clause::Call& x) { positional("Call", x.clause); },
               },
               c.value);
  }
  // The filter of a WITH is printed last, after skip and limit. Apart from it, the labels and
  // their order are those of ReturnClause.
  void write(const WithClause& w) {
    record("WithClause", Field{"distinct", w.distinct}, Field{"items", w.items},
           Field{"order_by", w.order_by}, Field{"skip", w.skip}, Field{"limit", w.limit},
           Field{"where_clause", w.where_clause});
  }
  void write(const ReturnClause& r) {
    record("ReturnClause", Field{"distinct", r.distinct}, Field{"items", r.items},
           Field{"order_by", r.order_by}, Field{"skip", r.skip}, Field{"limit", r.limit});
  }
  void write(const QueryPart& p) { record("QueryPart", Field{"clauses", p.clauses}, Field{"with", p.with}); }
  void write(const FinalPart& p) {
    record("FinalPart", Field{"clauses", p.clauses}, Field{"return_clause", p.return_clause});
  }
  // The outermost record: the parts, each pairing its clauses with a WITH, come before the final
  // part and its RETURN, so the text keeps the order of the query.
  void write(const SingleQuery& q) {
    record("SingleQuery", Field{"parts", q.parts}, Field{"final_part", q.final_part});
  }

 private:
  std::string& out_;
};

}  // namespace

// Defines fmt_debug for one type. Each type in the list applied below needs a write overload in
// Writer for its definition to compile. The functions stand outside the unnamed namespace so that
// other sources can link to them, while Writer itself stays local.
#define SKELVORN_DEFINE_DEBUG(T) \
  void fmt_debug(std::string& out, const T& value) { Writer(out).write(value); }
SKELVORN_AST_DEBUG_TYPES(SKELVORN_DEFINE_DEBUG)
#undef SKELVORN_DEFINE_DEBUG

}  // namespace cypher::ast
