// Saving and loading a whole database: 1,000,000 nodes and 5,000,000
// relationships with properties. Reports, each with the file's MB/s: the
// save and the whole open (reading the file, then loading it) on pools of 1
// and 8 workers, the load alone on 1, 2, 4 and 8, the reading of the file
// alone on 1 and 8, and LZ4 decompression of the same records alone for
// comparison; then the file size and the peak memory of a load against the
// memory of the loaded store.
// Files go to $SKELVORN_BENCH_DIR (default: the working directory).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel/parallel.h"
#include "core/platform/memory.h"
#include "core/storage/database.h"
#include "core/storage/record.h"

namespace {

using core::graph::GraphStore;
using core::storage::Database;
using core::storage::FileSystem;

constexpr int kNodes = 1'000'000;
constexpr int kEdges = 5'000'000;

std::string bench_path(const char* name) {
  const char* dir = std::getenv("SKELVORN_BENCH_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

GraphStore build_graph() {
  GraphStore g;
  const std::vector<std::string_view> person = {"Person"};
  const std::vector<std::string_view> city = {"City", "Place"};
  static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
  uint64_t x = 88172645463325252ULL;
  auto next = [&] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
  for (int i = 0; i < kNodes; ++i) {
    core::PropertyMap p;
    p.set("id", static_cast<int64_t>(i));
    p.set("name", std::string(words[next() % 8]) + "-" + std::to_string(next() % 100000));
    if (i % 3 == 0) p.set("score", static_cast<double>(next() % 1000) / 8.0);
    (void)g.create_node(i % 10 == 0 ? city : person, std::move(p));
  }
  const char* types[] = {"KNOWS", "LIVES_IN", "LIKES"};
  for (int i = 0; i < kEdges; ++i) {
    core::PropertyMap p;
    p.set("since", static_cast<int64_t>(1990 + next() % 35));
    if (i % 4 == 0) p.set("weight", static_cast<double>(next() % 100) / 10.0);
    (void)g.create_edge(core::NodeId{next() % kNodes}, core::NodeId{next() % kNodes}, types[next() % 3],
                        std::move(p));
  }
  (void)g.create_index("person_id", "Person", "id");
  return g;
}

// Built once; kept between runs (delete it after changing the graph).
const std::string& database_file() {
  static const std::string path = [] {
    const std::string p = bench_path("bench_database_load.skdb");
    if (FileSystem::platform().file_size(p)) return p;
    GraphStore g = build_graph();
    if (!Database::create(FileSystem::platform(), p, g, {})) std::abort();
    return p;
  }();
  return path;
}

core::StorageResult<Database> load_on(core::parallel::Pool& pool, Database::Opened opened) {
  FileSystem& fs = FileSystem::platform();
  std::optional<core::StorageResult<Database>> db;
  pool.run([&] {
    db.emplace(Database::load(fs, database_file(), std::move(opened.data), std::move(opened.files)));
  });
  return std::move(*db);
}

double file_mb() {
  const auto size = FileSystem::platform().file_size(database_file());
  return static_cast<double>(size.value_or(0)) / (1 << 20);
}

benchmark::Counter file_mb_per_s(benchmark::State& state, double mb) {
  return benchmark::Counter(mb * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Save(benchmark::State& state) {
  static const GraphStore g = build_graph();
  const std::string p = bench_path("bench_database_save.skdb");
  core::parallel::Pool pool(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    pool.run([&] {
      if (!Database::create(FileSystem::platform(), p, g, {})) state.SkipWithError("save failed");
    });
  }
  const double mb = static_cast<double>(FileSystem::platform().file_size(p).value_or(0)) / (1 << 20);
  state.counters["file_MB"] = mb;
  state.counters["file_MB_per_s"] = file_mb_per_s(state, mb);
  (void)FileSystem::platform().remove(p);
}
BENCHMARK(BM_Save)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// What opening a database costs: the file-system half (read_for_load) and
// the load, both on the pool.
void BM_Open(benchmark::State& state) {
  database_file();
  core::parallel::Pool pool(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    std::optional<core::StorageResult<Database>> db;
    pool.run([&] {
      auto opened = Database::read_for_load(FileSystem::platform(), database_file());
      if (!opened) std::abort();
      db.emplace(Database::load(FileSystem::platform(), database_file(), std::move(opened->data),
                                std::move(opened->files)));
    });
    if (!*db) state.SkipWithError(db->error().message().c_str());
    state.PauseTiming();
    (*db)->set_closed(true);
    { auto parts = Database::into_parts(std::move(**db)); }
    state.ResumeTiming();
  }
  state.counters["file_MB_per_s"] = file_mb_per_s(state, file_mb());
}
BENCHMARK(BM_Open)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

Database::Opened read_file() {
  auto opened = Database::read_for_load(FileSystem::platform(), database_file());
  if (!opened) std::abort();
  return std::move(*opened);
}

// Database::load alone: the file's bytes are read before the clock runs
// (BM_ReadFile times that).
void BM_Load(benchmark::State& state) {
  database_file();
  core::parallel::Pool pool(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Database::Opened opened = read_file();
    state.ResumeTiming();
    auto db = load_on(pool, std::move(opened));
    if (!db) state.SkipWithError(db.error().message().c_str());
    state.PauseTiming();
    db->set_closed(true);
    { auto parts = Database::into_parts(std::move(*db)); }
    state.ResumeTiming();
  }
  state.counters["file_MB_per_s"] = file_mb_per_s(state, file_mb());
}
BENCHMARK(BM_Load)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// Reading the whole file into memory, as every open does first.
void BM_ReadFile(benchmark::State& state) {
  database_file();
  core::parallel::Pool pool(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    pool.run([&] {
      auto opened = Database::read_for_load(FileSystem::platform(), database_file());
      if (!opened) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(opened->data.data());
    });
  }
  state.counters["file_MB_per_s"] = file_mb_per_s(state, file_mb());
}
BENCHMARK(BM_ReadFile)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Decompressing every record of the file, nothing else: the floor of what a
// load costs.
void BM_DecompressOnly(benchmark::State& state) {
  const auto data = core::storage::read_whole_file(FileSystem::platform(), database_file());
  core::parallel::Pool pool(static_cast<unsigned>(state.range(0)));
  const size_t pages = (data->size() - core::storage::kHeaderSize) / core::storage::kPageSize;
  for (auto _ : state) {
    std::atomic<uint64_t> bytes{0};
    pool.run([&] {
      core::parallel::parallel_for(0, pages, 8, [&](size_t lo, size_t hi) {
        std::vector<uint8_t> scratch;
        uint64_t n = 0;
        for (size_t i = lo; i < hi; ++i) {
          const core::storage::ConstPageBytes page(
              data->data() + core::storage::kHeaderSize + i * core::storage::kPageSize,
              core::storage::kPageSize);
          for (uint16_t s = 0; s < core::storage::Page::slot_count(page); ++s) {
            auto rec = core::storage::Page::slot(page, s);
            if (!rec) continue;
            auto payload = core::storage::decode_record_view(*rec, scratch);
            if (payload) n += payload->size();
          }
        }
        bytes += n;
      });
    });
    benchmark::DoNotOptimize(bytes.load());
  }
  state.counters["file_MB_per_s"] = file_mb_per_s(state, file_mb());
}
BENCHMARK(BM_DecompressOnly)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Peak resident memory while loading (the file's bytes included, since they
// become the page table), against the resident memory of the store alone
// once the load's other structures are gone.
void BM_LoadPeakMemory(benchmark::State& state) {
  database_file();
  core::parallel::Pool pool(8);
  for (auto _ : state) {
    malloc_trim(0);
    const uint64_t before = core::platform::mem::memory_in_use();
    std::atomic<bool> done{false};
    std::atomic<uint64_t> peak{before};
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), core::platform::mem::memory_in_use());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    auto db = load_on(pool, read_file());
    done = true;
    sampler.join();
    if (!db) state.SkipWithError("load failed");
    peak = std::max(peak.load(), core::platform::mem::memory_in_use());
    db->set_closed(true);
    Database::Parts parts = Database::into_parts(std::move(*db));
    malloc_trim(0);
    const uint64_t store = core::platform::mem::memory_in_use() - before;
    state.counters["peak_MB"] = static_cast<double>(peak - before) / (1 << 20);
    state.counters["store_MB"] = static_cast<double>(store) / (1 << 20);
    state.counters["peak_over_store"] = static_cast<double>(peak - before) / static_cast<double>(store);
    state.counters["estimate_MB"] = static_cast<double>(parts.store.memory_estimate()) / (1 << 20);
  }
}
BENCHMARK(BM_LoadPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
