// The session's database and alias statements and its hold on its database:
// BoltSession members kept apart from bolt_session.cpp.

#include <fmt/format.h>

#include "core/util/overloaded.h"
#include "server/bolt/session/bolt_session.h"
#include "server/logging/log.h"
#include "server/statement/status_codes.h"

namespace server::bolt::session {

std::optional<wire::BoltResponse> BoltSession::check_attached() {
  std::shared_ptr<registry::DatabaseEntry> current = registry_->find(database_name_);
  if (current == database_) return std::nullopt;
  // A transaction began on the old database: what it wrote has no home.
  if (current != nullptr && !in_transaction_state()) {
    database_ = std::move(current);
    return std::nullopt;
  }
  return fail(statement::status_codes::kDatabaseNotFound,
              fmt::format("database '{}' not found", database_name_));
}

wire::BoltResponse BoltSession::run_database_statement(const statement::DatabaseStatement& statement) {
  using cypher::CypherValue;
  using cypher::executor::Record;
  // A change the registry refused carries its message as it is, under the
  // code the statement gives it.
  const auto changed = [&](const auto& result) {
    if (!result) return fail(statement::registry_refusal_code(statement, result.error()), result.error());
    return stage_rows(statement::StatementRows{}, cypher::executor::QueryType::Schema);
  };
  return std::visit(
      core::util::Overloaded{
          [&](const statement::ShowDatabases&) {
            statement::StatementRows rows{
                {"name", "currentStatus", "default", "current", "readOnly", "aliases"}, {}};
            for (registry::DatabaseSummary& summary : registry_->summaries()) {
              cypher::CypherList aliases;
              for (std::string& alias : summary.aliases) aliases.emplace_back(std::move(alias));
              const bool current = summary.name == database_name_;
              rows.rows.push_back(Record{CypherValue(std::move(summary.name)), CypherValue("online"),
                                         CypherValue(summary.is_default), CypherValue(current),
                                         CypherValue(summary.read_only), CypherValue(std::move(aliases))});
            }
            return stage_rows(std::move(rows));
          },
          [&](const statement::ShowAliases&) {
            statement::StatementRows rows{{"alias", "database"}, {}};
            for (auto& [alias, target] : registry_->list_aliases())
              rows.rows.push_back(Record{CypherValue(std::move(alias)), CypherValue(std::move(target))});
            return stage_rows(std::move(rows));
          },
          [&](const statement::CreateDatabase& create) {
            auto made = registry_->create_database(create.name);
            // Checked after the refusal, so that a database another session
            // made meanwhile counts as there.
            if (!made && create.if_not_exists && registry_->find(create.name) != nullptr)
              return stage_rows(statement::StatementRows{}, cypher::executor::QueryType::Schema);
            return changed(made);
          },
          // Dropping is the administrator's statement: the setting that
          // guards dropping over HTTP does not apply here.
          [&](const statement::DropDatabase& drop) {
            auto dropped = registry_->drop_database(drop.name, database_name_);
            if (!dropped && drop.if_exists && registry_->find(registry_->resolve_alias(drop.name)) == nullptr)
              return stage_rows(statement::StatementRows{}, cypher::executor::QueryType::Schema);
            return changed(dropped);
          },
          [&](const statement::LoadDatabase& load) {
            SKV_INFO(kLogTarget, "load_database: triggered from Bolt LOAD DATABASE name={} file={}",
                     load.name, load.file);
            return changed(registry_->load_database(load.name, load.file));
          },
          [&](const statement::CreateAlias& create) {
            return changed(registry_->create_alias(create.alias, create.target));
          },
          [&](const statement::AlterAlias& alter) {
            return changed(registry_->update_alias(alter.alias, alter.target));
          },
          [&](const statement::DropAlias& drop) { return changed(registry_->remove_alias(drop.alias)); },
      },
      statement);
}

}  // namespace server::bolt::session
