#pragma once

// The statement tree of one Cypher statement, as the parser builds it and
// the semantic checks, the planner and the evaluator read it.
//
// Expressions and clauses form one recursive model (subquery expressions hold
// a MatchClause or a SingleQuery, clauses hold expressions), so all of it
// lives in this one header. Rules shared by every record:
// - Each node owns its children exclusively: no sharing, no parent links, no
//   references into the query text. Copy construction is a deep copy, and
//   destruction releases the whole subtree.
// - operator== is structural equality (floats by IEEE equality), for
//   matching expressions by structure rather than by rendered text.
// - Variants are std::variant over nested record types named as the kinds,
//   in their fixed order; a walker names every alternative in its std::visit
//   (core::util::Overloaded), so adding a kind breaks the build wherever it
//   must be handled.
// - Trees from the parser are at most parser::kMaxNestingDepth deep, so
//   recursive walks over them are bounded.
// Texts: debug_form.h (structural form), Expr::to_text and canonical_text.h.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cypher/ast/box.h"

namespace cypher::ast {

struct MatchClause;
struct SingleQuery;

namespace detail {
template <typename T, typename Variant>
struct IsAlternative : std::false_type {};
template <typename T, typename... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};
template <typename T, typename Variant>
inline constexpr bool is_alternative_v = IsAlternative<T, Variant>::value;
}  // namespace detail

// ---------------------------------------------------------------------------
// Expressions

struct LiteralValue {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Bool {
    bool value;
    bool operator==(const Bool&) const = default;
  };
  struct Integer {
    int64_t value;
    bool operator==(const Integer&) const = default;
  };
  struct Float {
    double value;
    bool operator==(const Float&) const = default;
  };
  struct String {
    std::string value;
    bool operator==(const String&) const = default;
  };
  using Value = std::variant<Null, Bool, Integer, Float, String>;

  Value value;
  bool operator==(const LiteralValue&) const = default;
};

enum class BinaryOperator : uint8_t { Add, Sub, Mul, Div, Mod, Pow, And, Or, Xor };
enum class UnaryOperator : uint8_t { Not, Neg };
enum class ComparisonOperator : uint8_t { Eq, Neq, Lt, Lte, Gt, Gte };
enum class StringOperator : uint8_t { StartsWith, EndsWith, Contains, Regex };
enum class QuantifierKind : uint8_t { All, Any, None, Single };

// A label test x:Label is the FunctionCall kHasLabel(x, 'Label').
inline constexpr char kHasLabel[] = "__has_label";

struct Expr {
  struct ComparisonLink;  // (operator, operand)
  struct ChainLink;       // (operator, operand)
  struct MapEntry;        // (key, value)
  struct CaseBranch;      // (condition, result)

  // null, true, 42, 1.5, 'text'
  struct Literal {
    LiteralValue value;
    bool operator==(const Literal&) const = default;
  };
  // n
  struct Variable {
    std::string name;
    bool operator==(const Variable&) const = default;
  };
  // $p; the name without the dollar sign
  struct Parameter {
    std::string name;
    bool operator==(const Parameter&) const = default;
  };
  // n.name
  struct Property {
    Box<Expr> object;
    std::string key;
    bool operator==(const Property&) const = default;
  };
  // a + b, a AND b
  struct BinaryOp {
    Box<Expr> left;
    BinaryOperator op;
    Box<Expr> right;
    bool operator==(const BinaryOp&) const = default;
  };
  // NOT a, -a
  struct UnaryOp {
    UnaryOperator op;
    Box<Expr> operand;
    bool operator==(const UnaryOp&) const = default;
  };
  // a = b, a < b <= c: the first operand and one link per operator, in
  // written order; at least one link.
  struct Comparison {
    Box<Expr> first;
    std::vector<ComparisonLink> links;
    bool operator==(const Comparison&) const = default;
  };
  // f(x), count(DISTINCT x); count(*) and f() have no arguments. The name is
  // lower-cased.
  struct FunctionCall {
    std::string name;
    bool distinct = false;
    std::vector<Expr> args;
    bool operator==(const FunctionCall&) const = default;
  };
  // [1, 2]
  struct ListLiteral {
    std::vector<Expr> items;
    bool operator==(const ListLiteral&) const = default;
  };
  // {a: 1, b: x}; entries in written order, repeated keys kept
  struct MapLiteral {
    std::vector<MapEntry> entries;
    bool operator==(const MapLiteral&) const = default;
  };
  // CASE [operand] WHEN c THEN r ... [ELSE e] END
  struct Case {
    std::optional<Box<Expr>> operand;
    std::vector<CaseBranch> whens;
    std::optional<Box<Expr>> else_expr;
    bool operator==(const Case&) const = default;
  };
  // x IN list
  struct In {
    Box<Expr> element;
    Box<Expr> list;
    bool operator==(const In&) const = default;
  };
  // x IS NULL
  struct IsNull {
    Box<Expr> operand;
    bool operator==(const IsNull&) const = default;
  };
  // x IS NOT NULL
  struct IsNotNull {
    Box<Expr> operand;
    bool operator==(const IsNotNull&) const = default;
  };
  // s STARTS WITH t, s =~ r
  struct StringOp {
    Box<Expr> left;
    StringOperator op;
    Box<Expr> right;
    bool operator==(const StringOp&) const = default;
  };
  // xs[i]
  struct ListIndex {
    Box<Expr> collection;
    Box<Expr> index;
    bool operator==(const ListIndex&) const = default;
  };
  // xs[a..b], xs[..b], xs[a..]
  struct ListSlice {
    Box<Expr> collection;
    std::optional<Box<Expr>> from;
    std::optional<Box<Expr>> to;
    bool operator==(const ListSlice&) const = default;
  };
  // [x IN xs WHERE p | e]
  struct ListComprehension {
    std::string variable;
    Box<Expr> list_expr;
    std::optional<Box<Expr>> filter;
    std::optional<Box<Expr>> map_expr;
    bool operator==(const ListComprehension&) const = default;
  };
  // EXISTS { MATCH .. WHERE .. } whose body is one plain MATCH
  struct ExistentialSubquery {
    Box<MatchClause> body;
    bool operator==(const ExistentialSubquery&) const = default;
  };
  // EXISTS { any other query }
  struct FullExistentialSubquery {
    Box<SingleQuery> body;
    bool operator==(const FullExistentialSubquery&) const = default;
  };
  // (a)-->(b) as an expression: one pattern part, no WHERE
  struct PatternPredicate {
    Box<MatchClause> body;
    bool operator==(const PatternPredicate&) const = default;
  };
  // COUNT { pattern WHERE .. }
  struct CountSubquery {
    Box<MatchClause> body;
    bool operator==(const CountSubquery&) const = default;
  };
  // all(x IN xs WHERE p), any, none, single
  struct QuantifierExpr {
    QuantifierKind kind;
    std::string variable;
    Box<Expr> list_expr;
    Box<Expr> predicate;
    bool operator==(const QuantifierExpr&) const = default;
  };
  // [p = (a)-->(b) WHERE c | e]; the path variable belongs to the
  // comprehension, the filter is the body's where_clause
  struct PatternComprehension {
    std::optional<std::string> variable;
    Box<MatchClause> match_clause;
    Box<Expr> projection;
    bool operator==(const PatternComprehension&) const = default;
  };
  // reduce(acc = 0, x IN xs | acc + x)
  struct Reduce {
    std::string accumulator;
    Box<Expr> initial;
    std::string variable;
    Box<Expr> list_expr;
    Box<Expr> update_expr;
    bool operator==(const Reduce&) const = default;
  };
  // n {.a, .b}
  struct MapProjection {
    Box<Expr> expr;
    std::vector<std::string> properties;
    bool operator==(const MapProjection&) const = default;
  };
  // a + b - c + ... as the parser reads a long run of one level's operators
  // (+ and -, * / and %, ^, XOR): the first operand and one link per
  // operator, in written order, folded from the left exactly as the nested
  // BinaryOps ((a + b) - c) + ... would be. A run costs one level of depth
  // however long it is, and every walk goes along its links in a loop.
  struct OperatorChain {
    Box<Expr> first;
    std::vector<ChainLink> links;
    bool operator==(const OperatorChain&) const = default;
  };

  using Node =
      std::variant<Literal, Variable, Parameter, Property, BinaryOp, UnaryOp, Comparison, FunctionCall,
                   ListLiteral, MapLiteral, Case, In, IsNull, IsNotNull, StringOp, ListIndex, ListSlice,
                   ListComprehension, ExistentialSubquery, FullExistentialSubquery, PatternPredicate,
                   CountSubquery, QuantifierExpr, PatternComprehension, Reduce, MapProjection, OperatorChain>;

  Node node;

  template <typename Kind>
  requires detail::is_alternative_v<std::remove_cvref_t<Kind>, Node> Expr(Kind&& kind)
      : node(std::forward<Kind>(kind)) {}

  template <typename Kind>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<Kind>(node);
  }
  template <typename Kind>
  [[nodiscard]] const Kind* get_if() const {
    return std::get_if<Kind>(&node);
  }
  template <typename Kind>
  [[nodiscard]] Kind* get_if() {
    return std::get_if<Kind>(&node);
  }

  // A short query-like text for messages: "a.b", "a + b * c" (no
  // parentheses are added), "count(*)", string literals between double
  // quotes unescaped, floats in plain notation ("2" for 2.0); kinds without a
  // short form fall back to the structural form. Result columns are named by
  // ast::projection_column_name (canonical_text.h), which shares this walk.
  [[nodiscard]] std::string to_text() const;

  // The structural form: Property(Variable("a"), "b").
  [[nodiscard]] std::string fmt_debug() const;

  bool operator==(const Expr&) const = default;
};

// The pairs held by Comparison, OperatorChain, MapLiteral and Case; the
// structural form prints each as a pair: (Lt, Variable("b")).
struct Expr::ComparisonLink {
  ComparisonOperator op;
  Expr operand;
  bool operator==(const ComparisonLink&) const = default;
};
struct Expr::ChainLink {
  BinaryOperator op;
  Expr operand;
  bool operator==(const ChainLink&) const = default;
};
struct Expr::MapEntry {
  std::string key;
  Expr value;
  bool operator==(const MapEntry&) const = default;
};
struct Expr::CaseBranch {
  Expr condition;
  Expr result;
  bool operator==(const CaseBranch&) const = default;
};

// A hash consistent with operator==: equal expressions hash equally (the
// bodies of subqueries count only by their kind). Keyed by the process's
// hash seed, since expressions come from clients. Recurses over the tree,
// which the parser bounds in depth.
[[nodiscard]] uint64_t structural_hash(const Expr& e);

// The target of SET n.key = .. and REMOVE n.key.
struct PropertyAccess {
  std::string expr_or_var;  // the variable before the dot
  std::string key;
  bool operator==(const PropertyAccess&) const = default;
};

struct ProjectionItem {
  Expr expr;
  std::optional<std::string> alias;  // the name after AS
  // The expression as written (from its first token's start to its last
  // token's end, trimmed): the column name of an item without alias.
  std::optional<std::string> source_text;
  bool operator==(const ProjectionItem&) const = default;
};

struct ProjectionItems {
  struct All {  // *
    bool operator==(const All&) const = default;
  };
  struct Explicit {
    std::vector<ProjectionItem> items;
    bool operator==(const Explicit&) const = default;
  };
  std::variant<All, Explicit> value;
  bool operator==(const ProjectionItems&) const = default;
};

struct SortItem {
  Expr expr;
  bool ascending = true;  // false for DESC and DESCENDING
  bool operator==(const SortItem&) const = default;
};

// ---------------------------------------------------------------------------
// Patterns

enum class Direction : uint8_t {
  Outgoing,  // -[]->
  Incoming,  // <-[]-
  Both,      // -[]- (or <-[]->)
};

enum class ShortestPathKind : uint8_t {
  None,            // a plain pattern part
  Single,          // shortestPath(..)
  All,             // allShortestPaths(..)
  WeightedSingle,  // a relationship written with *wShortest
};

// The bounds written after a star: * has neither, *2 both 2, *..3 only the
// maximum. What an absent bound means is for the planner to decide.
struct HopRange {
  std::optional<uint32_t> min;
  std::optional<uint32_t> max;
  bool operator==(const HopRange&) const = default;
};

struct NodePattern {
  std::optional<std::string> variable;
  std::vector<std::string> labels;  // every :Label, in order
  std::optional<Expr> properties;   // always a MapLiteral
  bool operator==(const NodePattern&) const = default;
};

struct RelPattern {
  std::optional<std::string> variable;
  Direction direction = Direction::Both;
  std::vector<std::string> types;  // alternatives of :A|B; empty for any type
  std::optional<HopRange> range;   // absent without a star
  std::optional<Expr> properties;  // always a MapLiteral
  // Set only for the *wShortest form: the weight property key and the
  // total-cost variable.
  std::optional<std::string> wshortest_weight;
  std::optional<std::string> wshortest_cost_var;
  bool operator==(const RelPattern&) const = default;
};

struct PatternChain {
  RelPattern rel;
  NodePattern node;  // the node the hop leads to
  bool operator==(const PatternChain&) const = default;
};

struct PatternElement {
  NodePattern node;  // the first node
  std::vector<PatternChain> chain;
  bool operator==(const PatternElement&) const = default;
};

struct PatternPart {
  std::optional<std::string> variable;  // the path name of p = ...
  PatternElement element;
  ShortestPathKind shortest_path = ShortestPathKind::None;
  // Set only for WeightedSingle, copied from the weighted relationship.
  std::optional<std::string> weight_property;
  std::optional<std::string> total_cost_var;
  bool operator==(const PatternPart&) const = default;
};

struct Pattern {
  std::vector<PatternPart> parts;  // the comma-separated parts
  bool operator==(const Pattern&) const = default;
};

// ---------------------------------------------------------------------------
// Clauses

struct SetItem {
  struct Property {  // SET n.key = value
    PropertyAccess target;
    Expr value;
    bool operator==(const Property&) const = default;
  };
  struct AllProperties {  // SET n = map
    std::string variable;
    Expr value;
    bool operator==(const AllProperties&) const = default;
  };
  struct MergeProperties {  // SET n += map
    std::string variable;
    Expr value;
    bool operator==(const MergeProperties&) const = default;
  };
  struct Label {  // SET n:A:B
    std::string variable;
    std::vector<std::string> labels;
    bool operator==(const Label&) const = default;
  };
  std::variant<Property, AllProperties, MergeProperties, Label> value;
  bool operator==(const SetItem&) const = default;
};

struct RemoveItem {
  struct Property {  // REMOVE n.key
    PropertyAccess target;
    bool operator==(const Property&) const = default;
  };
  struct Label {  // REMOVE n:A:B
    std::string variable;
    std::vector<std::string> labels;
    bool operator==(const Label&) const = default;
  };
  std::variant<Property, Label> value;
  bool operator==(const RemoveItem&) const = default;
};

struct YieldItem {
  std::string name;                  // the procedure's output column
  std::optional<std::string> alias;  // the name after AS
  bool operator==(const YieldItem&) const = default;
};

struct YieldItems {
  struct All {  // YIELD *
    bool operator==(const All&) const = default;
  };
  struct Explicit {
    std::vector<YieldItem> items;
    bool operator==(const Explicit&) const = default;
  };
  std::variant<All, Explicit> value;
  bool operator==(const YieldItems&) const = default;
};

// [OPTIONAL] MATCH, and the body of subquery expressions.
struct MatchClause {
  Pattern pattern;
  std::optional<Expr> where_clause;
  bool operator==(const MatchClause&) const = default;
};

struct CreateClause {
  Pattern pattern;
  bool operator==(const CreateClause&) const = default;
};

struct SetClause {
  std::vector<SetItem> items;  // at least one
  bool operator==(const SetClause&) const = default;
};

struct MergeClause {
  Pattern pattern;
  std::optional<SetClause> on_create;
  std::optional<SetClause> on_match;
  bool operator==(const MergeClause&) const = default;
};

struct DeleteClause {
  bool detach = false;
  std::vector<Expr> exprs;  // at least one
  bool operator==(const DeleteClause&) const = default;
};

struct RemoveClause {
  std::vector<RemoveItem> items;  // at least one
  bool operator==(const RemoveClause&) const = default;
};

struct UnwindClause {
  Expr expr;
  std::string alias;
  bool operator==(const UnwindClause&) const = default;
};

struct LoadCsvClause {
  bool with_headers = false;
  Expr url;
  std::string row_alias;
  std::optional<char32_t> field_terminator;  // one Unicode scalar value
  bool operator==(const LoadCsvClause&) const = default;
};

struct CallClause {
  std::string procedure_name;             // parts joined by ".": db.labels
  std::optional<std::vector<Expr>> args;  // absent without parentheses
  std::optional<YieldItems> yield_items;  // absent without YIELD
  bool operator==(const CallClause&) const = default;
};

struct Clause {
  struct Match {
    MatchClause clause;
    bool operator==(const Match&) const = default;
  };
  struct OptionalMatch {
    MatchClause clause;
    bool operator==(const OptionalMatch&) const = default;
  };
  struct Create {
    CreateClause clause;
    bool operator==(const Create&) const = default;
  };
  struct Merge {
    MergeClause clause;
    bool operator==(const Merge&) const = default;
  };
  struct Delete {
    DeleteClause clause;
    bool operator==(const Delete&) const = default;
  };
  struct Set {
    SetClause clause;
    bool operator==(const Set&) const = default;
  };
  struct Remove {
    RemoveClause clause;
    bool operator==(const Remove&) const = default;
  };
  struct Unwind {
    UnwindClause clause;
    bool operator==(const Unwind&) const = default;
  };
  struct LoadCsv {
    LoadCsvClause clause;
    bool operator==(const LoadCsv&) const = default;
  };
  struct Call {
    CallClause clause;
    bool operator==(const Call&) const = default;
  };
  std::variant<Match, OptionalMatch, Create, Merge, Delete, Set, Remove, Unwind, LoadCsv, Call> value;
  bool operator==(const Clause&) const = default;
};

struct WithClause {
  bool distinct = false;
  ProjectionItems items;
  std::optional<std::vector<SortItem>> order_by;  // absent without ORDER BY
  std::optional<Expr> skip;
  std::optional<Expr> limit;
  std::optional<Expr> where_clause;  // the WHERE written after WITH
  bool operator==(const WithClause&) const = default;
};

struct ReturnClause {
  bool distinct = false;
  ProjectionItems items;
  std::optional<std::vector<SortItem>> order_by;
  std::optional<Expr> skip;
  std::optional<Expr> limit;
  bool operator==(const ReturnClause&) const = default;
};

// ---------------------------------------------------------------------------
// Queries and statements

// The clauses before one WITH, and that WITH.
struct QueryPart {
  std::vector<Clause> clauses;
  WithClause with;
  bool operator==(const QueryPart&) const = default;
};

// The clauses after the last WITH (or of the whole query), and RETURN.
struct FinalPart {
  std::vector<Clause> clauses;
  std::optional<ReturnClause> return_clause;
  bool operator==(const FinalPart&) const = default;
};

struct SingleQuery {
  std::vector<QueryPart> parts;  // one per WITH
  FinalPart final_part;
  bool operator==(const SingleQuery&) const = default;
};

struct QueryUnion {
  SingleQuery query;
  bool all = false;  // UNION ALL, the keyword written before this query
  bool operator==(const QueryUnion&) const = default;
};

struct Statement {
  struct Query {
    SingleQuery first;
    std::vector<QueryUnion> unions;
    bool operator==(const Query&) const = default;
  };
  struct CreateIndex {
    std::string name;
    std::string label;
    std::string property;
    // IF NOT EXISTS: nothing to do when an index of that name, or one on
    // the same label and property, is there already.
    bool if_not_exists = false;
    bool operator==(const CreateIndex&) const = default;
  };
  struct DropIndex {
    std::string name;
    bool operator==(const DropIndex&) const = default;
  };
  struct AnalyzeGraph {
    std::vector<std::string> labels;  // empty without LABEL
    bool operator==(const AnalyzeGraph&) const = default;
  };
  struct CreateConstraint {
    std::string name;
    std::string label;
    std::string property;
    std::string kind;  // "UNIQUE" or "NOT NULL"
    // IF NOT EXISTS: nothing to do when a constraint of that name, or one of
    // the same kind on the same label and property, is there already.
    bool if_not_exists = false;
    bool operator==(const CreateConstraint&) const = default;
  };
  struct DropConstraint {
    std::string name;
    // IF EXISTS: nothing to do when no constraint has that name.
    bool if_exists = false;
    bool operator==(const DropConstraint&) const = default;
  };
  struct CreateEdgeIndex {
    std::string name;
    std::string rel_type;
    std::optional<std::string> property;
    bool operator==(const CreateEdgeIndex&) const = default;
  };
  struct DropEdgeIndex {
    std::string name;
    bool operator==(const DropEdgeIndex&) const = default;
  };
  struct ShowIndexes {
    bool operator==(const ShowIndexes&) const = default;
  };
  struct ShowConstraints {
    bool operator==(const ShowConstraints&) const = default;
  };
  std::variant<Query, CreateIndex, DropIndex, AnalyzeGraph, CreateConstraint, DropConstraint, CreateEdgeIndex,
               DropEdgeIndex, ShowIndexes, ShowConstraints>
      value;
  bool operator==(const Statement&) const = default;
};

}  // namespace cypher::ast
