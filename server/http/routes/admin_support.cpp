/*
 * Helpers between the administration handlers and the registry. Names from the path or the body
 * are decoded or trimmed, then normalised, and name_refusal judges that normalised form. A handler
 * wraps its registry call with ok_or_refusal and passes it to run_operation, which runs it on the
 * blocking pool and turns the Outcome into an answer or a task's result.
 */
#include "server/http/routes/admin_support.h"

#include <fmt/format.h>

#include <memory>
#include <shared_mutex>

#include <boost/url/pct_string_view.hpp>

#include "core/unicode/properties.h"
#include "core/util/assert.h"
#include "server/auth/auth_catalog.h"
#include "server/http/tasks/task_registry.h"
#include "server/registry/database_name.h"
#include "server/runtime/runtime.h"

namespace server::http::routes {

std::string database_name_limit_text() { return registry::name_limit_text(); }

std::optional<Response> name_refusal(std::string_view name, std::string_view empty_text,
                                     std::string_view kind) {
  const std::optional<registry::NameFault> fault = registry::name_fault(name);
  if (!fault) return std::nullopt;
  switch (*fault) {
    case registry::NameFault::Empty:
      return Response::error(400, empty_text);
    case registry::NameFault::TooLong:
      return Response::error(400, database_name_limit_text());
    case registry::NameFault::Characters:
      return Response::error(400, fmt::format("invalid {} name '{}'", kind, name));
  }
  // Each NameFault case above returns; a fault added to the enum without a case here would end up
  // at this line.
  VERIFY_NOT_REACHED();
}

std::expected<std::string, Response> path_param(const Request& request, std::string_view name) {
  // A missing parameter counts as empty text, which decodes to an empty string. Decoding follows
  // routing, so a%2Fb yields a/b although it was one segment.
  const std::string_view raw = request.param(name).value_or("");
  auto segment = boost::urls::make_pct_string_view(raw);
  if (!segment)
    return std::unexpected(Response::error(400, fmt::format("invalid percent-encoding in '{}'", raw)));
  return segment->decode();
}

std::expected<std::string, Response> name_param(const Request& request, std::string_view name) {
  auto decoded = path_param(request, name);
  if (!decoded) return decoded;
  return registry::normalise_database_name(*decoded);
}

std::string_view trimmed_member(const boost::json::value& body, std::string_view key) {
  // The && binds tighter than the ?:, so a null or non-string v gives an empty view: {"alias":5}
  // reads like a missing alias. The result is a view, so the body has to outlive it.
  const boost::json::value* v = body.is_object() ? body.get_object().if_contains(key) : nullptr;
  return v && v->is_string() ? core::unicode::trim_white_space(v->get_string()) : std::string_view();
}

std::string name_member(const boost::json::value& body, std::string_view key) {
  return registry::normalise_database_name(trimmed_member(body, key));
}

std::vector<uint8_t> catalog_blob(const auth::SharedAuthCatalog* catalog) {
  if (catalog == nullptr) return {};
  // Held until the return value is built, so empty() and serialize() see the same catalog.
  const std::shared_lock lock(catalog->mutex);
  return catalog->catalog.empty() ? std::vector<uint8_t>() : catalog->catalog.serialize();
}

Response ok_answer() { return Response::json(200, R"j({"ok":true})j"); }

Work ok_or_refusal(std::function<registry::OpResult()> op) {
  return [op = std::move(op)]() -> Outcome {
    if (auto r = op(); !r) return std::unexpected(std::move(r.error()));
    return std::string(R"j({"ok":true})j");
  };
}

Response guard_taken() {
  return Response::error(409, "another database operation (load/unload/drop) is already in progress");
}

boost::asio::awaitable<Response> run_operation(const AppState& state, bool async, Operation operation) {
  // The work holds the guard's owner and the permit until it ends, so a
  // client that goes away does not free the guard early.
  std::shared_ptr<OperationGuard> guard = state.db_op_guard;
  if (async) {
    // Taken out of state because the job may still run after this coroutine has answered.
    std::shared_ptr<tasks::TaskRegistry> tasks = state.tasks;
    std::string id = tasks->create(operation.name);
    // The id is copied, not moved, because the 202 answer below still needs it.
    state.pool->submit(
        [tasks, id, guard, work = std::move(operation.work), permit = std::move(operation.permit)]() mutable {
          Outcome outcome = work();
          if (outcome)
            tasks->complete(id, std::move(*outcome));
          else
            tasks->fail(id, std::move(outcome.error()));
          permit.reset();
        });
    co_return Response::json(202, fmt::format(R"j({{"taskId":"{}"}})j", id));
  }
  auto job = [guard, work = std::move(operation.work), permit = std::move(operation.permit)]() mutable {
    Outcome outcome = work();
    // Given back before the answer is sent: a client's next operation
    // finds the guard free.
    permit.reset();
    return outcome;
  };
  Outcome outcome = co_await runtime::run_blocking(*state.pool, std::move(job));
  // Only work and permit were moved out of operation, so status_of can still be called; a
  // synchronous operation has to set it, as an empty std::function throws.
  if (!outcome) co_return Response::error(operation.status_of(outcome.error()), outcome.error());
  co_return Response::json(200, std::move(*outcome));
}

}  // namespace server::http::routes
