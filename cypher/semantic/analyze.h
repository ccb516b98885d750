#pragma once

// The semantic checks of a parsed statement: scopes across WITH, the
// projection rules of WITH and RETURN, aggregation, ORDER BY, SKIP, LIMIT
// and UNION, with the expression and clause rules they apply. The statement
// is only read; the first violation found is returned as a syntax error at
// position 0, so which message a statement with several faults receives is
// fixed by the order of the rules.

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/semantic/semantic_error.h"
#include "cypher/value_map.h"

namespace cypher::semantic {

// The names a WITH or RETURN projects, one per column in order. Explicit
// items: the alias, else for a WITH the column_name of the expression (the
// name later clauses see) and for a RETURN ast::projection_column_name (the
// result column). `*`: every visible variable, in binding order.
// The list is shared and never changes, so the projections of a chain of
// WITH * hold one list instead of a copy each.
class ProjectedNames {
 public:
  using List = std::vector<std::string>;

  ProjectedNames() : names_(std::make_shared<const List>()) {}
  ProjectedNames(std::initializer_list<std::string> names) : names_(std::make_shared<const List>(names)) {}
  explicit ProjectedNames(List names) : names_(std::make_shared<const List>(std::move(names))) {}
  // `names` must not be null.
  explicit ProjectedNames(std::shared_ptr<const List> names) : names_(std::move(names)) {}

  [[nodiscard]] const List& list() const { return *names_; }
  [[nodiscard]] size_t size() const { return names_->size(); }
  [[nodiscard]] bool empty() const { return names_->empty(); }
  [[nodiscard]] const std::string& operator[](size_t i) const { return (*names_)[i]; }
  [[nodiscard]] List::const_iterator begin() const { return names_->begin(); }
  [[nodiscard]] List::const_iterator end() const { return names_->end(); }
  // Whether two projections share one list.
  [[nodiscard]] bool shares(const ProjectedNames& other) const { return names_ == other.names_; }

  bool operator==(const ProjectedNames& other) const { return shares(other) || list() == other.list(); }
  bool operator==(const List& other) const { return list() == other; }

 private:
  std::shared_ptr<const List> names_;
};

// What the checks of one single query hand to the planner, so that it never
// works out scopes or names again.
struct QueryScopes {
  std::vector<ProjectedNames> withs;      // one per WITH, in order
  std::optional<ProjectedNames> returns;  // absent without RETURN
  bool operator==(const QueryScopes&) const = default;
};

// The scopes of every single query of a statement: the first, then each
// UNION part in order. Empty for a schema command.
struct Analysis {
  std::vector<QueryScopes> queries;
};

// Accepts schema commands at once; checks every single query of a query,
// then the column names and the UNION / UNION ALL mix of its parts.
// `params` are the parameters supplied with the statement: a standalone CALL
// takes its implicit arguments from them (names compared exactly).
[[nodiscard]] QueryExpected<Analysis> analyze(const ast::Statement& statement, const ValueMap& params);

// All rules of one single query, with a fresh scope; `params` as for analyze.
[[nodiscard]] QueryExpected<QueryScopes> check_single_query(const ast::SingleQuery& query,
                                                            const ValueMap& params);

// The names of the RETURN columns (alias, else the column name of the
// expression), or none without RETURN or for RETURN *.
[[nodiscard]] std::optional<std::vector<std::string>> return_column_names(const ast::SingleQuery& query);

}  // namespace cypher::semantic
