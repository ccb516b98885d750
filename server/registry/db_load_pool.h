#pragma once

// DbLoadPool: the worker pool that every database load runs on, apart from
// the pool of the query engine, so that a load's parallel decoding never
// competes with queries for the same workers. Every allocation a load makes,
// on the calling thread and on every worker that helps, goes to the
// database heap (core/platform/memory.h), where the loaded graph then lives.
//
// One pool per process, built on first use and kept until the process ends.
// Threads: any; loads may overlap and then share the workers, each keeping
// its own allocations on the database heap.

#include <string>
#include <vector>

#include "core/parallel/parallel.h"
#include "core/storage/database.h"

namespace server::registry {

class DbLoadPool {
 public:
  // The process's pool, built by the first caller (others wait for it).
  [[nodiscard]] static DbLoadPool& get();

  // Database::load on the pool, with the database heap switched on for the
  // load's allocations and off again afterwards, whatever the outcome.
  // Blocks until the load has finished. Called from a worker of this pool it
  // runs at once on that thread; from a worker of another pool, that worker
  // keeps running its own pool's jobs while it waits.
  [[nodiscard]] core::StorageResult<core::storage::Database> run_load(core::storage::FileSystem& fs,
                                                                      std::string path,
                                                                      std::vector<uint8_t> data,
                                                                      core::storage::Database::Files files);

  [[nodiscard]] unsigned workers() const { return pool_.threads(); }
  // Runs fn on the pool and waits (for tests: to call from a worker).
  void run(core::util::FunctionRef<void()> fn) { pool_.run(fn); }

 private:
  DbLoadPool();

  core::parallel::Pool pool_;
};

}  // namespace server::registry
