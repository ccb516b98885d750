/*
 * Checks one clause at a time against a Scope that it both reads and extends, so each clause sees
 * the names bound by those before it. check_clauses turns strict mode on and hands the clause to
 * the check for its type, which walks the clause in a fixed order and binds names as it goes.
 * MATCH binds through declare, which also accepts names already held with a compatible kind;
 * CREATE and MERGE add rules of their own about reusing bound names. The first failed rule ends
 * the check, and the names bound up to that point stay in the scope.
 */
#include "cypher/semantic/check_clauses.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/name_set.h"
#include "cypher/procedure/procedure_registry.h"
#include "cypher/semantic/check_expression.h"
#include "cypher/semantic/expression_facts.h"

namespace cypher::semantic {

using ast::Expr;
using procedure::ArgType;

namespace {

// Applied by declare to the wanted kind, not the present one: a Node name wanted as Path is
// refused, while a Node name wanted as Scalar passes.
bool is_entity(VarKind kind) {
  return kind == VarKind::Node || kind == VarKind::Relationship || kind == VarKind::Path;
}

// Passes when there is no property expression. In patterns it runs after the element's own
// variable is bound, so that name is already in scope for the map.
QueryExpected<void> check_properties(const std::optional<Expr>& e, Scope& scope) {
  if (e) return check_expression(*e, scope);
  return {};
}

// Binds names in pattern order, part by part. `rels` spans all parts of the clause, so `MATCH
// ()-[r]->(), ()-[r]->()` fails at the second r, whereas an r bound as a relationship by an
// earlier clause is accepted by declare.
QueryExpected<void> check_match(const ast::MatchClause& match, Scope& scope) {
  NameSet rels;
  for (const ast::PatternPart& part : match.pattern.parts) {
    // A node or relationship named like the path it is part of rebinds
    // that path, rather than meeting a variable of another kind.
    auto declare_element = [&](const std::string& name, VarKind kind) -> QueryExpected<void> {
      // A part without a path variable holds no value here and so equals no name.
      if (part.variable == name)
        return fail(fmt::format("Variable `{}` already bound to the path it is part of, cannot use as {}",
                                name, var_kind_name(kind)));
      return declare(scope, name, kind);
    };
    // The path name comes first, so it is in scope for every element of its part.
    if (part.variable) TRY(declare(scope, *part.variable, VarKind::Path));
    if (part.total_cost_var) TRY(declare(scope, *part.total_cost_var, VarKind::Scalar));
    const ast::NodePattern& first = part.element.node;
    if (first.variable) TRY(declare_element(*first.variable, VarKind::Node));
    TRY(check_properties(first.properties, scope));
    for (const ast::PatternChain& hop : part.element.chain) {
      if (hop.rel.variable) {
        // NameSet::insert returns true when the name was already there, the reverse of what the
        // `second` of a standard set's insert means.
        if (rels.insert(*hop.rel.variable))
          return fail(fmt::format("Cannot use the same relationship variable `{}` for multiple relationships",
                                  *hop.rel.variable));
        TRY(declare_element(*hop.rel.variable, VarKind::Relationship));
      }
      TRY(check_properties(hop.rel.properties, scope));
      if (hop.node.variable) TRY(declare_element(*hop.node.variable, VarKind::Node));
      TRY(check_properties(hop.node.properties, scope));
    }
  }
  // WHERE is checked after all parts, so it may use names from any of them.
  if (!match.where_clause) return {};
  const Expr& where = *match.where_clause;
  if (contains_aggregate(where)) return fail("Aggregation functions are not allowed in WHERE");
  // Only a bare variable can be judged by its kind. An unbound name has no kind, matches neither
  // test and goes on to check_expression, as do paths and scalars.
  if (const auto* v = where.get_if<Expr::Variable>()) {
    const auto kind = scope.lookup(v->name);
    if (kind == VarKind::Node || kind == VarKind::Relationship)
      return fail(fmt::format("Type mismatch: expected Boolean but got {}", var_kind_name(*kind)));
  }
  return check_expression(where, scope);
}

// The rules shared by the relationships of CREATE and MERGE.
QueryExpected<void> check_created_rel(const ast::RelPattern& rel, Scope& scope, std::string_view clause) {
  // A bound variable is the first fault: no type would make it valid.
  if (rel.variable && scope.contains(*rel.variable))
    return fail(fmt::format("Variable `{}` already bound, cannot rebind in {}", *rel.variable, clause));
  // Past this test and the next the relationship has exactly one type.
  if (rel.types.empty()) return fail(fmt::format("Relationships must have exactly one type in {}", clause));
  if (rel.types.size() > 1)
    return fail(fmt::format("Relationships must have exactly one type in {}, got multiple", clause));
  // The clause name selects this rule, so the caller must pass exactly "CREATE". With "MERGE" an
  // undirected relationship goes through.
  if (clause == "CREATE" && rel.direction == ast::Direction::Both)
    return fail("Only directed relationships are supported in CREATE");
  if (rel.range) return fail(fmt::format("Variable length relationships cannot be used in {}", clause));
  // Bound only after the rules above have passed, and before the properties are checked. From here
  // the name counts as bound, so in `CREATE (a)-[r:T]->(b)-[r:T]->(c)` the second r is refused.
  if (rel.variable) scope.set(*rel.variable, VarKind::Relationship);
  return check_properties(rel.properties, scope);
}

QueryExpected<void> check_create(const ast::CreateClause& create, Scope& scope) {
  for (const ast::PatternPart& part : create.pattern.parts) {
    // A part with no relationships is standalone: with n bound, `CREATE (n)` is refused, but
    // `CREATE (n)-[:T]->(m)` reuses n and binds m. Nodes further along a chain are never
    // standalone.
    TRY(check_create_node(part.element.node, scope, part.element.chain.empty()));
    for (const ast::PatternChain& hop : part.element.chain) {
      TRY(check_created_rel(hop.rel, scope, "CREATE"));
      TRY(check_create_node(hop.node, scope, false));
    }
  }
  return {};
}

QueryExpected<void> check_merge(const ast::MergeClause& merge, Scope& scope) {
  for (const ast::PatternPart& part : merge.pattern.parts) {
    if (part.variable) TRY(declare(scope, *part.variable, VarKind::Path));
    const ast::NodePattern& first = part.element.node;
    // Must run before check_merge_node, which binds a new name as Node itself; after it, even a
    // fresh `MERGE (n)` would look already bound. With a relationship attached, a bound n is
    // allowed.
    if (part.element.chain.empty() && first.variable && scope.lookup(*first.variable) == VarKind::Node)
      return fail(
          fmt::format("Variable `{}` already bound, cannot use standalone in MERGE", *first.variable));
    TRY(check_merge_node(first, scope));
    for (const ast::PatternChain& hop : part.element.chain) {
      TRY(check_created_rel(hop.rel, scope, "MERGE"));
      TRY(check_merge_node(hop.node, scope));
    }
  }
  // Checked after the whole pattern, so the ON CREATE and ON MATCH items can refer to what the
  // pattern binds.
  if (merge.on_create) TRY(check_set_items(merge.on_create->items, scope));
  if (merge.on_match) TRY(check_set_items(merge.on_match->items, scope));
  return {};
}

// An integer or float literal, a negated one, or arithmetic over them.
bool is_numeric_constant(const Expr& e) {
  if (const auto* lit = e.get_if<Expr::Literal>())
    return std::holds_alternative<ast::LiteralValue::Integer>(lit->value.value) ||
           std::holds_alternative<ast::LiteralValue::Float>(lit->value.value);
  // Negation is the only unary operator accepted. `-(1 + 2.5)` passes: the negation leads to an
  // addition, whose two operands are literals.
  if (const auto* u = e.get_if<Expr::UnaryOp>())
    return u->op == ast::UnaryOperator::Neg && is_numeric_constant(*u->operand);
  if (const auto* b = e.get_if<Expr::BinaryOp>())
    return is_arithmetic(b->op) && is_numeric_constant(*b->left) && is_numeric_constant(*b->right);
  // A chain holds a first operand and then operator and operand pairs. One pair that does not
  // qualify, such as the `+ x` of `1 + 2 + x`, makes the whole chain non-constant.
  if (const auto* c = e.get_if<Expr::OperatorChain>())
    return is_numeric_constant(*c->first) &&
           std::all_of(c->links.begin(), c->links.end(), [](const Expr::ChainLink& link) {
             return is_arithmetic(link.op) && is_numeric_constant(link.operand);
           });
  return false;
}

QueryExpected<void> check_delete(const ast::DeleteClause& del, Scope& scope) {
  for (const Expr& e : del.exprs) {
    // Runs first, so a fault inside the expression is reported ahead of the two refusals below,
    // which look only at its outermost form.
    TRY(check_expression(e, scope));
    if (is_numeric_constant(e)) return fail("DELETE requires a node, relationship, or path expression");
    if (const auto* f = e.get_if<Expr::FunctionCall>(); f != nullptr && f->name == ast::kHasLabel)
      return fail("Invalid delete of label expression");
  }
  return {};
}

// A literal argument against its declared type: null always fits, a boolean
// never, and a number or string only where the type admits it.
bool literal_fits(const ast::LiteralValue& value, ArgType type) {
  using V = ast::LiteralValue;
  // An integer is refused by String alone, a float by String and Integer: 1.5 does not fit
  // Integer, while 1 fits every type but String. There is no catch-all case, so a new kind of
  // literal needs a case here.
  return std::visit(core::util::Overloaded{
                        [](const V::Null&) { return true; },
                        [](const V::Bool&) { return false; },
                        [&](const V::Integer&) { return type != ArgType::String; },
                        [&](const V::Float&) { return type != ArgType::String && type != ArgType::Integer; },
                        [&](const V::String&) { return type == ArgType::String; },
                    },
                    value.value);
}

// Refuses both a name repeated within one YIELD and one bound earlier: `YIELD a AS x, b AS x`
// fails at the second x. The signature's output types are not consulted, so every name becomes a
// Scalar.
QueryExpected<void> bind_yielded(Scope& scope, NameSet& yielded, const std::string& name) {
  if (yielded.insert(name) || scope.contains(name))
    return fail(fmt::format("VariableAlreadyBound: `{}`", name));
  scope.set(name, VarKind::Scalar);
  return {};
}

// Takes the faults in order: unknown procedure, passing mode, arguments, then outputs. The
// signature supplies the argument count, the types and the output names. `standalone` means that
// the CALL is the whole query.
QueryExpected<void> check_call(const ast::CallClause& call, Scope& scope, bool standalone,
                               const ValueMap& params) {
  const auto signature = procedure::lookup_signature(call.procedure_name);
  if (!signature) return fail(fmt::format("ProcedureNotFound: {}", call.procedure_name));
  const bool yield_all =
      call.yield_items && std::holds_alternative<ast::YieldItems::All>(call.yield_items->value);
  // Inside a larger query the argument list may be left out only when the procedure takes no
  // arguments.
  if (!standalone) {
    if (!call.args && !signature->args.empty())
      return fail("InvalidArgumentPassingMode: implicit argument passing not allowed in in-query CALL");
    if (yield_all) return fail("YIELD * is not allowed in in-query CALL");
  }
  if (call.args) {
    const std::vector<Expr>& args = *call.args;
    // Equal sizes are what make indexing the signature with `i` valid in the loop below.
    if (args.size() != signature->args.size())
      return fail(
          fmt::format("InvalidNumberOfArguments: expected {}, got {}", signature->args.size(), args.size()));
    for (size_t i = 0; i < args.size(); ++i) {
      const procedure::ProcedureArg& declared = signature->args[i];
      if (contains_aggregate(args[i]))
        return fail("InvalidAggregation: aggregation functions not allowed in CALL arguments");
      // Only a literal shows its type here. Other expressions, even `1 + 2`, get the ordinary
      // expression check and no comparison with the declared type.
      if (const auto* lit = args[i].get_if<Expr::Literal>()) {
        if (!literal_fits(lit->value, declared.type))
          return fail(fmt::format("InvalidArgumentType: expected {} for parameter `{}`",
                                  procedure::arg_type_name(declared.type), declared.name));
      } else {
        TRY(check_expression(args[i], scope));
      }
    }
  } else {
    // With no argument list, each declared argument is looked up among the parameters by its own
    // name. Only its presence is tested, not its type. An in-query CALL that gets this far
    // declares no arguments, so the loop is empty for it.
    for (const procedure::ProcedureArg& declared : signature->args)
      if (!params.contains(declared.name))
        return std::unexpected(
            semantic_error(fmt::format("MissingParameter: missing query parameter `{}`", declared.name))
                .with_kind(QueryError::Kind::ParameterMissing));
  }
  NameSet yielded;
  // Without YIELD a standalone CALL binds all outputs, while an in-query CALL binds none.
  if (!call.yield_items) {
    if (standalone)
      for (const procedure::ProcedureOutput& output : signature->outputs)
        scope.set(output.name, VarKind::Scalar);
    return {};
  }
  // Only a standalone CALL gets here with YIELD *, since the in-query form was refused above.
  if (yield_all) {
    for (const procedure::ProcedureOutput& output : signature->outputs)
      TRY(bind_yielded(scope, yielded, output.name));
    return {};
  }
  // The get is valid because the absent and `*` forms have both returned by now.
  for (const ast::YieldItem& item : std::get<ast::YieldItems::Explicit>(call.yield_items->value).items) {
    // A name the procedure does not produce would bind null on every row.
    if (std::ranges::none_of(signature->outputs, [&](const procedure::ProcedureOutput& output) {
          return output.name == item.name;
        }))
      return fail(fmt::format("Unknown procedure output: {} has no output `{}`", signature->name, item.name));
    // The output is looked up by its own name but bound under its alias: `YIELD a AS b` needs an
    // output a and binds b.
    TRY(bind_yielded(scope, yielded, item.alias ? *item.alias : item.name));
  }
  return {};
}

}  // namespace

// Binds a new name as `wanted`. For a name already present it only decides whether the use is
// compatible and leaves the recorded kind alone: a Scalar then used as a node in MATCH stays a
// Scalar.
QueryExpected<void> declare(Scope& scope, const std::string& name, VarKind wanted) {
  const auto present = scope.lookup(name);
  if (!present) {
    scope.set(name, wanted);
    return {};
  }
  if (*present == wanted) return {};
  auto refuse = [&](std::string_view present_name) -> QueryExpected<void> {
    return fail(fmt::format("Variable `{}` already declared as {}, cannot use as {}", name, present_name,
                            var_kind_name(wanted)));
  };
  // Equal kinds have returned, so each case deals with a mismatch: a Node wanted as Relationship
  // is refused, a MapScalar wanted as Scalar is not.
  switch (*present) {
    case VarKind::Node:
    case VarKind::Relationship:
    case VarKind::Path:
    case VarKind::LiteralScalar:
    case VarKind::MapScalar:
      if (is_entity(wanted)) return refuse(var_kind_name(*present));
      return {};
    // A Scalar says nothing about the value it will hold, which may be a node or relationship at
    // run time, so any use is accepted.
    case VarKind::Scalar:
      return {};
    // A list is refused as a Node only; wanted as Relationship or Path it passes.
    case VarKind::ListScalar:
      if (wanted == VarKind::Node) return refuse("List");
      return {};
  }
  VERIFY_NOT_REACHED();
}

// Decides whether the node is new or a reference. No variable, or an unbound one, means a new
// node, which may carry labels and properties; a bound one may only be referred to.
QueryExpected<void> check_create_node(const ast::NodePattern& node, Scope& scope, bool standalone) {
  if (!node.variable) return check_properties(node.properties, scope);
  const std::string& name = *node.variable;
  const auto kind = scope.lookup(name);
  if (!kind) {
    scope.set(name, VarKind::Node);
    return check_properties(node.properties, scope);
  }
  switch (*kind) {
    case VarKind::Relationship:
    case VarKind::Path:
      return fail(fmt::format("Variable `{}` already declared as {}, cannot use as Node in CREATE", name,
                              var_kind_name(*kind)));
    case VarKind::LiteralScalar:
    case VarKind::MapScalar:
      return fail(
          fmt::format("Variable `{}` already declared as Scalar, cannot use as Node in CREATE", name));
    case VarKind::Node:
      if (standalone)
        return fail(
            fmt::format("Variable `{}` already bound, cannot create a standalone node in CREATE", name));
      break;
    // UNWIND, for one, binds its alias as Scalar whatever the elements are, so the kind cannot
    // rule out a node here.
    case VarKind::Scalar:
    case VarKind::ListScalar:
      break;
  }
  // Reached only for a bound name. With n bound, `(n)-[:T]->(m)` passes and `(n:L)-[:T]->(m)`
  // fails. A property map counts by being present, whatever it holds.
  if (!node.labels.empty() || node.properties)
    return fail(fmt::format(
        "Variable `{}` already bound, cannot rebind with new labels or properties in CREATE", name));
  return {};
}

QueryExpected<void> check_merge_node(const ast::NodePattern& node, Scope& scope) {
  if (node.variable) {
    // Looked up before declare binds the name, or a fresh `(n:L)` would be refused too. Only
    // labels are barred on a bound node; `(n {k: 1})` is accepted.
    if (scope.lookup(*node.variable) == VarKind::Node && !node.labels.empty())
      return fail(fmt::format("Variable `{}` already bound; cannot add labels in MERGE", *node.variable));
    TRY(declare(scope, *node.variable, VarKind::Node));
  }
  return check_properties(node.properties, scope);
}

// Serves SET as well as the ON CREATE and ON MATCH parts of MERGE. It binds nothing, and each
// item's target is checked before its value.
QueryExpected<void> check_set_items(const std::vector<ast::SetItem>& items, Scope& scope) {
  // A scope that is not strict lets unknown names through. check_clauses sets strict mode first,
  // so the test is in force for the clauses it dispatches.
  auto bound = [&](const std::string& name) -> QueryExpected<void> {
    if (scope.strict() && !scope.contains(name)) return fail(fmt::format("Variable `{}` not defined", name));
    return {};
  };
  auto value = [&](const Expr& e) -> QueryExpected<void> {
    // Comes before the pattern test, so another fault in the value is the one reported.
    TRY(check_expression(e, scope));
    if (contains_pattern_expression(e)) return fail("Pattern expressions are not allowed in a SET clause");
    return {};
  };
  for (const ast::SetItem& item : items) {
    TRY(std::visit(core::util::Overloaded{
                       [&](const ast::SetItem::Property& x) -> QueryExpected<void> {
                         TRY(bound(x.target.expr_or_var));
                         return value(x.value);
                       },
                       [&](const ast::SetItem::AllProperties& x) -> QueryExpected<void> {
                         TRY(bound(x.variable));
                         return value(x.value);
                       },
                       [&](const ast::SetItem::MergeProperties& x) -> QueryExpected<void> {
                         TRY(bound(x.variable));
                         return value(x.value);
                       },
                       [&](const ast::SetItem::Label& x) { return bound(x.variable); },
                   },
                   item.value));
  }
  return {};
}

// `standalone` and `params` matter to CALL alone.
QueryExpected<void> check_clauses(const ast::Clause& clause, Scope& scope, bool standalone,
                                  const ValueMap& params) {
  // The setting stays on the caller's scope after the clause is done.
  scope.set_strict(true);
  using C = ast::Clause;
  return std::visit(core::util::Overloaded{
                        [&](const C::Match& x) { return check_match(x.clause, scope); },
                        [&](const C::OptionalMatch& x) { return check_match(x.clause, scope); },
                        [&](const C::Create& x) { return check_create(x.clause, scope); },
                        [&](const C::Merge& x) { return check_merge(x.clause, scope); },
                        [&](const C::Delete& x) { return check_delete(x.clause, scope); },
                        [&](const C::Set& x) { return check_set_items(x.clause.items, scope); },
                        [&](const C::Remove&) -> QueryExpected<void> { return {}; },
                        [&](const C::Unwind& x) -> QueryExpected<void> {
                          // Checked before the alias is bound, so the list expression cannot see
                          // the name it is about to introduce.
                          TRY(check_expression(x.clause.expr, scope));
                          scope.set(x.clause.alias, VarKind::Scalar);
                          return {};
                        },
                        [&](const C::LoadCsv& x) -> QueryExpected<void> {
                          // As with UNWIND, the URL is checked before the row alias exists.
                          TRY(check_expression(x.clause.url, scope));
                          scope.set(x.clause.row_alias, VarKind::Scalar);
                          return {};
                        },
                        [&](const C::Call& x) { return check_call(x.clause, scope, standalone, params); },
                    },
                    clause.value);
}

}  // namespace cypher::semantic
