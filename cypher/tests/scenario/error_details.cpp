/*
 * Translates an engine error into the error class and detail names that the conformance suite
 * expects. The table pairs an error kind and a piece of message text with those names, and
 * classify_error() scans it from the top, after one special case and before a fallback to the
 * kind's own name. The matching is done by two functions that call each other: matches_reason()
 * tries each starting point in the text, and matches_at() tests one of them and hands what follows
 * a "{}" back to matches_reason(). The result rests on the wording of messages, so rewording one
 * in the engine can change its class here.
 */
#include "cypher/tests/scenario/error_details.h"

#include <array>

namespace cypher::scenario {

namespace {

using K = QueryError::Kind;

// Most specific first: the first match wins. The conformance suite names
// every refusal found before a statement runs a SyntaxError, and so does
// the table for the Semantic kind; a runner accepts the engine's own kind
// name as well.
constexpr std::array kRules = std::to_array<ErrorDetailRule>({
    // Variables.
    {K::Semantic, "Variable `{}` not defined", "SyntaxError", "UndefinedVariable"},
    {K::Semantic, "is not part of the RETURN projection", "SyntaxError", "UndefinedVariable"},
    {K::Semantic, "already declared as {}, cannot use as Path", "SyntaxError", "VariableAlreadyBound"},
    {K::Semantic, "already declared as {}, cannot use as", "SyntaxError", "VariableTypeConflict"},
    {K::Semantic, "already bound", "SyntaxError", "VariableAlreadyBound"},
    {K::Semantic, "VariableAlreadyBound", "SyntaxError", "VariableAlreadyBound"},
    {K::Semantic, "RETURN * is not allowed when there are no variables in scope", "SyntaxError",
     "NoVariablesInScope"},
    {K::Semantic, "Multiple result columns with the same name", "SyntaxError", "ColumnNameConflict"},
    {K::Semantic, "Expression in WITH must be aliased", "SyntaxError", "NoExpressionAlias"},
    // Aggregation.
    {K::Semantic, "it is not possible to sort on an aggregation function", "SyntaxError",
     "InvalidAggregation"},
    {K::Semantic, "Aggregation functions are not allowed in", "SyntaxError", "InvalidAggregation"},
    {K::Semantic, "Can't use aggregate functions inside of list comprehensions", "SyntaxError",
     "InvalidAggregation"},
    {K::Semantic, "InvalidAggregation", "SyntaxError", "InvalidAggregation"},
    {K::Semantic, "Can't use aggregate functions inside of aggregate functions", "SyntaxError",
     "NestedAggregation"},
    {K::Semantic, "Ambiguous aggregation expression", "SyntaxError", "AmbiguousAggregationExpression"},
    {K::Semantic, "Can't use non-constant expression with an aggregation function", "SyntaxError",
     "NonConstantExpression"},
    // Patterns and updates.
    {K::Semantic, "Relationships must have exactly one type", "SyntaxError", "NoSingleRelationshipType"},
    {K::Semantic, "Variable length relationships cannot be used in", "SyntaxError", "CreatingVarLength"},
    {K::Semantic, "Only directed relationships are supported in", "SyntaxError",
     "RequiresDirectedRelationship"},
    {K::Semantic, "Cannot use the same relationship variable", "SyntaxError",
     "RelationshipUniquenessViolation"},
    {K::Semantic, "Invalid delete of label expression", "SyntaxError", "InvalidDelete"},
    {K::Semantic, "DELETE requires a node, relationship, or path expression", "SyntaxError",
     "InvalidArgumentType"},
    // Composition.
    {K::Semantic, "All sub queries in an UNION must have the same return column names", "SyntaxError",
     "DifferentColumnsInUnion"},
    {K::Semantic, "Invalid combination of UNION and UNION ALL", "SyntaxError", "InvalidClauseComposition"},
    // SKIP and LIMIT, checked before running when they are constants.
    {K::Semantic, "must be a non-negative integer constant", "SyntaxError", "NonConstantExpression"},
    {K::Semantic, "must be an integer", "SyntaxError", "InvalidArgumentType"},
    {K::Semantic, "must be a non-negative integer", "SyntaxError", "NegativeIntegerArgument"},
    // Types known from the statement. The suite calls a property of a
    // value that has none a type error, found before running, and a
    // pattern predicate where a value belongs unexpected syntax.
    {K::Semantic, "Type mismatch: property access requires", "TypeError", "InvalidArgumentType"},
    {K::Semantic, "but got pattern predicate", "SyntaxError", "UnexpectedSyntax"},
    {K::Semantic, "Pattern expressions are not allowed in", "SyntaxError", "UnexpectedSyntax"},
    {K::Semantic, "Type mismatch", "SyntaxError", "InvalidArgumentType"},
    {K::Semantic, "IN requires a list", "SyntaxError", "InvalidArgumentType"},
    // Functions and procedures.
    {K::Semantic, "Unknown function", "SyntaxError", "UnknownFunction"},
    {K::EntityNotFound, "unknown function", "SyntaxError", "UnknownFunction"},
    {K::Semantic, "ProcedureNotFound", "ProcedureError", "ProcedureNotFound"},
    {K::EntityNotFound, "ProcedureNotFound", "ProcedureError", "ProcedureNotFound"},
    {K::Semantic, "InvalidArgumentPassingMode", "SyntaxError", "InvalidArgumentPassingMode"},
    {K::Semantic, "InvalidNumberOfArguments", "SyntaxError", "InvalidNumberOfArguments"},
    {K::Semantic, "InvalidArgumentType", "SyntaxError", "InvalidArgumentType"},
    {K::Semantic, "YIELD * is not allowed in in-query CALL", "SyntaxError", "UnexpectedSyntax"},
    {K::Semantic, "Unknown procedure output", "SyntaxError", ""},
    {K::ParameterMissing, "MissingParameter", "ParameterMissing", "MissingParameter"},
    // The parser's own refusals.
    {K::Syntax, "a parameter cannot stand for a pattern's properties", "SyntaxError", "InvalidParameterUse"},
    {K::Syntax, "hop range starts with '*'", "SyntaxError", "InvalidRelationshipPattern"},
    {K::Syntax, "a hop count cannot be negative", "SyntaxError", "InvalidRelationshipPattern"},
    {K::Syntax, "integer literal out of range", "SyntaxError", "IntegerOverflow"},
    {K::Syntax, "floating point number is too large", "SyntaxError", "FloatingPointOverflow"},
    {K::Syntax, "expected hex digits after 0x", "SyntaxError", "InvalidNumberLiteral"},
    {K::Syntax, "expected octal digits after 0o", "SyntaxError", "InvalidNumberLiteral"},
    {K::Syntax, "expected exponent digits", "SyntaxError", "InvalidNumberLiteral"},
    {K::Syntax, "incomplete unicode escape", "SyntaxError", "InvalidUnicodeLiteral"},
    {K::Syntax, "invalid unicode escape", "SyntaxError", "InvalidUnicodeLiteral"},
    {K::Syntax, "invalid unicode codepoint", "SyntaxError", "InvalidUnicodeLiteral"},
    // An update clause inside EXISTS { ... }.
    {K::Syntax, "unexpected token in subquery: Create", "SyntaxError", "InvalidClauseComposition"},
    {K::Syntax, "unexpected token in subquery: Merge", "SyntaxError", "InvalidClauseComposition"},
    {K::Syntax, "unexpected token in subquery: Set", "SyntaxError", "InvalidClauseComposition"},
    {K::Syntax, "unexpected token in subquery: Remove", "SyntaxError", "InvalidClauseComposition"},
    {K::Syntax, "unexpected token in subquery: Delete", "SyntaxError", "InvalidClauseComposition"},
    {K::Syntax, "unexpected token in subquery: Detach", "SyntaxError", "InvalidClauseComposition"},
    {K::Syntax, "", "SyntaxError", "UnexpectedSyntax"},
    // Found while running.
    {K::Argument, "must be a non-negative integer", "SyntaxError", "NegativeIntegerArgument"},
    {K::Type, "expected integer, got", "SyntaxError", "InvalidArgumentType"},
    {K::Argument, "MERGE does not support null property values", "SemanticError", "MergeReadOwnWrites"},
    {K::Argument, "percentile must be between", "ArgumentError", "NumberOutOfRange"},
    {K::Argument, "range() step cannot be zero", "ArgumentError", "NumberOutOfRange"},
    {K::Argument, "range() requires integer arguments", "ArgumentError", "InvalidArgumentType"},
    {K::Argument, "", "ArgumentError", "InvalidArgumentValue"},
    {K::Arithmetic, "by zero", "ArithmeticError", "DivisionByZero"},
    {K::EntityNotFound, "deleted entity", "EntityNotFound", "DeletedEntityAccess"},
    {K::Type, "InvalidPropertyType", "TypeError", "InvalidPropertyType"},
    {K::Type, "expected map for properties", "TypeError", "PropertyMapExpected"},
    {K::Type, "expected node for variable", "TypeError", "InvalidArgumentType"},
    {K::Type, "requires numeric values", "TypeError", "InvalidArgumentType"},
    {K::Type, "list indexing type error", "TypeError", "InvalidArgumentType"},
    // A conversion or graph function given a value of a kind it never takes.
    {K::Type, "cannot convert", "TypeError", "InvalidArgumentValue"},
    {K::Type, "type() requires a relationship, got", "TypeError", "InvalidArgumentValue"},
    {K::Type, "labels() requires a node, got", "TypeError", "InvalidArgumentValue"},
    {K::Type, "cannot add", "TypeError", "InvalidArgumentType"},
    {K::Type, "DELETE requires node or relationship", "TypeError", "InvalidArgumentType"},
    {K::Type, "UNWIND expects a list", "TypeError", "InvalidArgumentType"},
    {K::Constraint, "still has edges attached", "ConstraintVerificationFailed", "DeleteConnectedNode"},
    {K::Storage, "an index already exists", "StorageError", "IndexAlreadyExists"},
});

// Tests the pattern at the start of the text only. A "{}" stands for a run of characters of any
// length, even none. For "Variable `{}` not defined" against "Variable `x` not defined", the 10
// characters before the hole must match first; the rest, "` not defined", is then looked for in
// "x` not defined" and found at index 1.
bool matches_at(std::string_view text, std::string_view pattern) {
  const size_t hole = pattern.find("{}");
  // Without a hole a prefix is enough: whatever the message says after the pattern is ignored.
  if (hole == std::string_view::npos) return text.starts_with(pattern);
  if (!text.starts_with(pattern.substr(0, hole))) return false;
  // The text goes on right after the fixed part and the pattern after the two characters of "{}".
  // Each round removes one hole from the pattern, so the recursion ends, and a pattern with
  // several holes needs its fixed parts in the same order in the text.
  return matches_reason(text.substr(hole), pattern.substr(hole + 2));
}

}  // namespace

// Finds the pattern anywhere in the text, so a rule need not cover what the engine puts before or
// after the telling words. The comparison is exact, upper and lower case included, which is why
// "Unknown function" and "unknown function" have rules of their own.
bool matches_reason(std::string_view text, std::string_view pattern) {
  // The end of the text is tried as well, so an empty pattern matches even an empty message. The
  // rules with an empty pattern rely on this to take whatever is left of their kind, and so must
  // stand after the other rules of that kind.
  for (size_t at = 0; at <= text.size(); ++at)
    if (matches_at(text.substr(at), pattern)) return true;
  return false;
}

// The span looks into a constant table that lives as long as the program, so callers may keep it.
std::span<const ErrorDetailRule> error_detail_rules() { return kRules; }

// Three steps, in this order: the refused character, the table, the kind's own name. An error
// therefore always gets a class, though its detail may be empty.
ErrorClassAndDetail classify_error(const QueryError& error) {
  const std::string message = error.message();
  // A character outside ASCII that the lexer refuses (a dash or a quote
  // pasted from a document) is what the suite calls an invalid Unicode
  // character; an ASCII one is unexpected syntax.
  constexpr std::string_view kUnexpected = "unexpected character '";
  // This has to run before the table, whose last Syntax rule has an empty pattern and would claim
  // the message as UnexpectedSyntax. The length check keeps the index inside a message that ends
  // at the quote. In UTF-8 each byte of a character outside ASCII is 0x80 or more: an en dash
  // begins with 0xE2 and is caught here, while '#' is 0x23 and goes on to the table. The cast is
  // needed because char may be signed, and such a byte would then compare as negative.
  if (const size_t at = message.find(kUnexpected);
      error.kind() == K::Syntax && at != std::string::npos && at + kUnexpected.size() < message.size() &&
      static_cast<unsigned char>(message[at + kUnexpected.size()]) >= 0x80)
    return {"SyntaxError", "InvalidUnicodeCharacter"};
  // The kind is compared first, so the same words can mean different things: "must be a
  // non-negative integer" has one rule for Semantic and one for Argument. Within a kind a longer
  // pattern must precede a shorter one that it contains. "must be a non-negative integer constant"
  // gives NonConstantExpression; placed after the rule without "constant", it would never be
  // reached and such errors would become NegativeIntegerArgument.
  for (const ErrorDetailRule& rule : kRules)
    if (rule.kind == error.kind() && matches_reason(message, rule.pattern))
      return {rule.error_class, rule.detail};
  // Reached by kinds that have no rule with an empty pattern, such as Type or Semantic, when no
  // wording fits. The empty detail shows that the message was not recognised.
  return {kind_info(error.kind()).name, {}};
}

}  // namespace cypher::scenario
