#include "server/statement/prepare.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/platform/clock.h"
#include "cypher/executor/prepare_normalized.h"
#include "cypher/executor/query_scope.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/semantic/normalize_query.h"
#include "server/statement/literal_columns.h"
#include "server/statement/procedures.h"

namespace server::statement {

namespace {

// Whether a statement is planned afresh instead of through the plan cache:
// CALL statements (the text as sent, no blank skipped) and index creation
// and removal (after leading blanks).
bool bypasses_cache(std::string_view query) {
  const auto starts_folded = [](std::string_view text, std::string_view word) {
    if (text.size() < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  const auto skip_blanks = [](std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    return text.substr(i);
  };
  if (starts_folded(query, "call")) return true;
  const std::string_view rest = skip_blanks(query);
  for (const auto& [verb, min_bytes] : {std::pair<std::string_view, size_t>{"create", 12}, {"drop", 10}}) {
    if (rest.size() >= min_bytes && starts_folded(rest, verb) &&
        starts_folded(skip_blanks(rest.substr(verb.size())), "index"))
      return true;
  }
  return false;
}

std::optional<cypher::executor::PreparedQuery> cached_plan(registry::SharedQueryCache& shared,
                                                           std::string_view key, uint64_t stamp) {
  const std::shared_lock lock(shared.mutex);
  const registry::CachedPlan* hit = shared.cache.lookup(key, stamp);
  if (hit == nullptr) return std::nullopt;
  return cypher::executor::PreparedQuery{
      .columns = hit->field_names, .plan = hit->plan, .mode = hit->mode, .query_type = hit->query_type};
}

void keep_plan(registry::SharedQueryCache& shared, std::string key,
               const cypher::executor::PreparedQuery& plan, uint64_t stamp) {
  const std::unique_lock lock(shared.mutex);
  registry::QueryCache& cache = shared.cache;
  // Another session may have planned the same text meanwhile.
  if (cache.lookup(key, stamp) != nullptr) {
    cache.touch(key);
    return;
  }
  cache.insert(std::move(key), registry::CachedPlan{plan.columns, plan.plan, plan.mode, plan.query_type},
               stamp);
}

// Whether an error of reading the text ends the statement at once: its
// deadline passed, it was cancelled or it ran out of memory. Reading the
// text again to report it would only take as long again.
bool stops_the_query(const cypher::QueryError& error) {
  return error.kind() == cypher::QueryError::Kind::Timeout ||
         error.kind() == cypher::QueryError::Kind::Memory;
}

// Whether preparing `tokens`' text reads anything but the text: a CALL's
// checks read the procedures of the thread and the parameters sent with it.
bool reads_only_the_text(const std::vector<cypher::lexer::Token>& tokens) {
  return std::ranges::none_of(
      tokens, [](const cypher::lexer::Token& t) { return t.is(cypher::lexer::TokenKind::Call); });
}

// `text` prepared as a text met before, with the plan cached for its
// normalised form; none when either is missing or the plan's columns are
// not those the text's column names were made for.
std::optional<PreparedStatement> prepare_known(const PlanTarget& target, std::string_view text,
                                               cypher::ValueMap& params) {
  const std::shared_ptr<const registry::NormalizedText> known = target.cache->texts.find(text);
  if (known == nullptr) return std::nullopt;
  std::optional<cypher::executor::PreparedQuery> query =
      cached_plan(*target.cache, known->text, target.stamp);
  if (!query || query->columns != known->columns) return std::nullopt;
  for (const auto& [name, value] : known->parameters) params.insert_or_assign(name, value);
  const Access access = plan_access(query->plan, query->mode);
  return PreparedStatement{.query = std::move(*query),
                           .params = {},
                           .fields = known->fields,
                           .access = access,
                           .stamp = target.stamp,
                           .text = known->text,
                           .cached = true};
}

}  // namespace

std::expected<PreparedStatement, PrepareFailure> prepare(const PlanTarget& target, std::string_view text,
                                                         cypher::ValueMap params,
                                                         std::optional<auth::Role> role) {
  install_builtin_procedures();
  const bool use_cache = target.cache != nullptr && !bypasses_cache(text);
  // A text prepared before is not read again: what normalising it gives is
  // kept beside the plan.
  if (use_cache) {
    if (std::optional<PreparedStatement> known = prepare_known(target, text, params)) {
      if (const std::optional<std::string_view> refusal = privilege_refusal(known->access, role))
        return std::unexpected(RoleRefusal{*refusal});
      known->params = std::move(params);
      return std::move(*known);
    }
  }
  std::string planned_text(text);
  // Read and checked once by the normaliser; a plan-cache miss plans that
  // statement without reading or checking the text again.
  std::optional<cypher::semantic::NormalizedQuery> normalized;
  // The names of the parameters made of its literals.
  std::vector<std::string> generated;
  std::chrono::nanoseconds normalizing{0};
  if (target.cache != nullptr) {
    const uint64_t t0 = core::platform::clock::monotonic_nanos();
    // A text the normaliser refuses keeps its literals: its own planning
    // then reports the error. The text is read within the query's deadline
    // and budget, and an allocation refused while reading it is the
    // query's memory error, as it would be while running it.
    auto made =
        cypher::frame::guard_allocations([&]() -> cypher::QueryExpected<cypher::semantic::NormalizedQuery> {
          // The checks take the parameters themselves; the scope needs no copy.
          const cypher::executor::QueryScope scope(cypher::ValueMap{});
          return cypher::semantic::normalize_query(text, params);
        });
    if (!made && stops_the_query(made.error())) return std::unexpected(std::move(made).error());
    if (made) {
      normalized = std::move(*made);
      planned_text = normalized->text;
      generated.reserve(normalized->values.size());
      for (size_t i = 0; i < normalized->values.size(); ++i) {
        generated.push_back(cypher::semantic::generated_parameter_name(i, normalized->values[i]));
        params.insert_or_assign(generated.back(), std::move(normalized->values[i]));
      }
    }
    const uint64_t t1 = core::platform::clock::monotonic_nanos();
    normalizing = std::chrono::nanoseconds(t1 > t0 ? static_cast<int64_t>(t1 - t0) : 0);
  }
  std::optional<cypher::executor::PreparedQuery> query;
  if (use_cache) query = cached_plan(*target.cache, planned_text, target.stamp);
  const bool cached = query.has_value();
  if (!query) {
    auto planned = normalized ? cypher::executor::prepare_normalized(target.graph, *normalized, params)
                              : cypher::executor::prepare_query(target.graph, planned_text, params);
    if (!planned) return std::unexpected(std::move(planned).error());
    query = std::move(*planned);
    if (normalized) query->parse_time = normalizing;
    if (use_cache) keep_plan(*target.cache, planned_text, *query, target.stamp);
  }
  const std::vector<cypher::lexer::Token> no_tokens;
  const std::vector<cypher::lexer::Token>& tokens = normalized ? normalized->tokens : no_tokens;
  const Access access = plan_access(query->plan, query->mode);
  if (const std::optional<std::string_view> refusal = privilege_refusal(access, role))
    return std::unexpected(RoleRefusal{*refusal});
  std::vector<std::string> fields =
      tokens.empty() ? query->columns : literal_columns(query->columns, text, tokens);
  if (use_cache && normalized && reads_only_the_text(tokens)) {
    registry::NormalizedText kept{
        .text = planned_text, .parameters = {}, .columns = query->columns, .fields = fields};
    kept.parameters.reserve(generated.size());
    for (std::string& name : generated) {
      const auto it = params.find(name);
      kept.parameters.emplace_back(std::move(name), it->second);
    }
    target.cache->texts.keep(text, std::move(kept));
  }
  return PreparedStatement{.query = std::move(*query),
                           .params = std::move(params),
                           .fields = std::move(fields),
                           .access = access,
                           .stamp = target.stamp,
                           .text = std::move(planned_text),
                           .cached = cached};
}

cypher::QueryExpected<void> replan_if_stale(PreparedStatement& prepared, core::tx::TxManager& manager,
                                            const core::graph::GraphAccess& graph) {
  const uint64_t now = manager.unregistered_view().index_version();
  if (now == prepared.stamp) return {};
  auto planned = cypher::executor::prepare_query(graph, prepared.text, prepared.params);
  if (!planned) return std::unexpected(std::move(planned).error());
  prepared.query = std::move(*planned);
  prepared.access = plan_access(prepared.query.plan, prepared.query.mode);
  prepared.stamp = now;
  prepared.cached = false;
  return {};
}

std::vector<std::string> client_columns(const PreparedStatement& prepared,
                                        std::vector<std::string> result_columns) {
  const std::vector<std::string>& planned = prepared.query.columns;
  for (size_t i = 0; i < result_columns.size() && i < planned.size() && i < prepared.fields.size(); ++i)
    if (result_columns[i] == planned[i]) result_columns[i] = prepared.fields[i];
  return result_columns;
}

void forget_plans_after(registry::DatabaseEntry& entry, const cypher::executor::QueryStats& stats) {
  if (stats.indexes_added == 0 && stats.indexes_removed == 0 && stats.constraints_added == 0 &&
      stats.constraints_removed == 0)
    return;
  const std::unique_lock lock(entry.plan_cache->mutex);
  entry.plan_cache->cache.clear();
}

}  // namespace server::statement
