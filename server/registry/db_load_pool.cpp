#include "server/registry/db_load_pool.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "core/platform/memory.h"

namespace server::registry {

namespace {

// Worker stacks: the pool library's default (4 MiB on 64-bit systems), above
// the 2 MiB a load needs. Asking for 2 MiB explicitly would lower the stacks
// of every pool's workers, since the library shares one setting.
constexpr size_t kWorkerStack = 0;

}  // namespace

DbLoadPool::DbLoadPool() : pool_(0, kWorkerStack) {}

DbLoadPool& DbLoadPool::get() {
  static DbLoadPool* pool = [] {
    try {
      return new DbLoadPool();
    } catch (const std::exception&) {
      std::fputs("failed to build DB load thread pool\n", stderr);
      std::abort();
    }
  }();
  return *pool;
}

core::StorageResult<core::storage::Database> DbLoadPool::run_load(core::storage::FileSystem& fs,
                                                                  std::string path, std::vector<uint8_t> data,
                                                                  core::storage::Database::Files files) {
  // Whatever the pool sets up on its first use belongs to the process, not
  // to a database: it is made on the main heap.
  pool_.run([] {});
  std::optional<core::StorageResult<core::storage::Database>> result;
  {
    // The load's work inherits the switch on every worker it reaches, and
    // the switch ends with the scope, also after a failed load.
    const core::platform::mem::DbHeapScope heap(true);
    pool_.run([&] {
      result.emplace(core::storage::Database::load(fs, std::move(path), std::move(data), std::move(files)));
    });
  }
  return std::move(*result);
}

}  // namespace server::registry
