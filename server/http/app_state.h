#pragma once

// AppState: what every HTTP handler receives, built once when the HTTP
// listener starts and never changed afterwards. The mutable server state
// sits behind the shared handles, each with its own lock, so every request
// and connection sees the same databases, users and tasks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "server/lib/query_limits.h"
#include "server/lib/sign_in_pace.h"
#include "server/registry/database_registry.h"
#include "server/runtime/blocking_pool.h"

namespace server::auth {
struct SharedAuthCatalog;  // the users behind their lock (auth/auth_catalog.h)
}
namespace server::outbound {
struct ClientSettings;  // trust anchors and limits of outbound calls (outbound/client.h)
}
namespace server::http::tasks {
class TaskRegistry;  // the asynchronous operations, built with the administration endpoints
}

namespace server::http {

// Keeps the heavy database operations (load, unload, drop, an upload into
// memory) apart: one permit, only ever tried, released when the permit's
// holder is destroyed, whatever way the operation ends.
class OperationGuard {
 public:
  class Permit {
   public:
    explicit Permit(std::atomic<bool>* taken) : taken_(taken) {}
    Permit(Permit&& other) noexcept : taken_(std::exchange(other.taken_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (taken_) taken_->store(false, std::memory_order_release);
    }

   private:
    std::atomic<bool>* taken_;
  };

  // The permit, or none at once when another operation holds it.
  [[nodiscard]] std::optional<Permit> try_acquire() {
    bool expected = false;
    if (!taken_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return std::nullopt;
    return Permit(&taken_);
  }

 private:
  std::atomic<bool> taken_{false};
};

struct AppState {
  std::shared_ptr<registry::DatabaseRegistry> registry;
  // Empty until the modules that own them exist; the router and the key
  // check do not depend on them.
  std::shared_ptr<auth::SharedAuthCatalog> auth;
  std::shared_ptr<tasks::TaskRegistry> tasks;
  std::shared_ptr<OperationGuard> db_op_guard;
  // Absent: the API is open.
  std::optional<std::string> api_key;
  // Wrong API keys counted per client address, shared with the Bolt
  // listener's failed sign-ins (none: not slowed).
  std::shared_ptr<lib::SignInPaces> sign_in_paces;
  // The outside service's base address; absent while none is configured.
  std::optional<std::string> api_base;
  // How calls to it are made; absent: the embedded root certificates and
  // the standard limits.
  std::shared_ptr<const outbound::ClientSettings> outbound;
  // Dropping a database over HTTP is destructive: off unless allowed.
  bool allow_drop_database = false;
  // When the HTTP listener built this state (monotonic clock): the uptime's
  // origin.
  uint64_t started_at_nanos = 0;
  // Where handlers send blocking work (runtime::run_blocking).
  runtime::BlockingPool* pool = nullptr;
  // The configuration's query timeout and slow-query threshold.
  lib::QueryLimits limits;
};

}  // namespace server::http
