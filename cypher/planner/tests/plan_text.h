#pragma once

// Full query texts through the front end and the planner, for table tests:
// parse, analyze, plan, print. Generated names are numbered by a counter the
// whole process shares, so the printed numbers are made relative to the
// smallest one in the plan: a test asserts the pattern of the names
// ("__anon_0" drawn before "__anon_1"), never their absolute numbers.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "cypher/parser/parse.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/plan_printer.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/semantic/analyze.h"

namespace cypher::planner::testing {

// `text` with the number of every generated name lowered by the smallest
// such number in it.
inline std::string relative_names(const std::string& text) {
  static const std::regex generated(R"(__(anon_create|anon_rel|anon|hop|merge|recheck_\w+)_(\d+)\b)");
  uint64_t base = UINT64_MAX;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), generated); it != std::sregex_iterator();
       ++it)
    base = std::min<uint64_t>(base, std::stoull((*it)[2].str()));
  std::string out;
  size_t last = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), generated); it != std::sregex_iterator();
       ++it) {
    const std::smatch& m = *it;
    out.append(text, last, m.position(2) - last);
    out += std::to_string(std::stoull(m[2].str()) - base);
    last = m.position(2) + m.length(2);
  }
  out.append(text, last);
  return out;
}

// The checked statement planned with `catalog`, or "<stage> failed: <message>".
[[nodiscard]] inline QueryExpected<LogicalPlan> plan_query(std::string_view text,
                                                           const IndexCatalog& catalog = IndexCatalog()) {
  auto parsed = parser::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  auto analysis = semantic::analyze(parsed->statement, {});
  if (!analysis) return std::unexpected(analysis.error());
  return plan_statement(parsed->statement, *analysis, catalog);
}

// The printed plan with relative generated numbers, or the error's message.
inline std::string plan_text(std::string_view text, const IndexCatalog& catalog = IndexCatalog()) {
  auto plan = plan_query(text, catalog);
  if (!plan) return "error: " + plan.error().message();
  return relative_names(print_plan(*plan));
}

// A query and its printed plan; the plan text starts with a newline so a
// raw string can begin on the line after the quote.
struct PlanCase {
  const char* query;
  const char* plan;
};

template <size_t N>
void expect_plans(const PlanCase (&cases)[N], const IndexCatalog& catalog = IndexCatalog()) {
  for (const PlanCase& c : cases) EXPECT_EQ("\n" + plan_text(c.query, catalog), c.plan) << c.query;
}

}  // namespace cypher::planner::testing
