// LOAD CSV's reader: an 80 MB file of 1.6 million five-field records (one
// quoted field with a delimiter inside) read to its end into the values
// rows bind, with headers (maps) and without (lists). Bytes per second are
// the file's bytes; items per second are records. The file is written once
// to build/bench_csv/ under the working directory, which becomes the import
// directory, and removed at exit.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cypher/operators/load_csv/csv_reader.h"

namespace {

namespace fs = std::filesystem;
namespace load_csv = cypher::operators::load_csv;

constexpr size_t kRecords = 1'600'000;

struct CsvFile {
  CsvFile() {
    dir = fs::current_path() / "build" / "bench_csv";
    fs::create_directories(dir);
    std::ofstream out(dir / "people.csv", std::ios::binary);
    out << "id,name,age,city,note\n";
    for (size_t i = 0; i < kRecords; ++i)
      out << i << ",person" << i << "," << (i % 90) << ",\"Town, " << (i % 500) << "\",some text here\n";
    out.close();
    bytes = fs::file_size(dir / "people.csv");
    load_csv::set_import_directory(dir.string());
    std::atexit([] { fs::remove_all(fs::current_path() / "build" / "bench_csv"); });
  }
  fs::path dir;
  uint64_t bytes = 0;
};

const CsvFile& file() {
  static const CsvFile* f = new CsvFile();
  return *f;
}

void read(benchmark::State& state, bool headers) {
  const CsvFile& f = file();
  const cypher::CypherValue url("people.csv");
  uint64_t records = 0;
  for (auto _ : state) {
    auto done = load_csv::read_csv_values(url, load_csv::CsvOptions{headers, std::nullopt},
                                          [&](cypher::CypherValue v) -> cypher::QueryExpected<void> {
                                            benchmark::DoNotOptimize(v);
                                            ++records;
                                            return {};
                                          });
    if (!done) state.SkipWithError(done.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.SetItemsProcessed(static_cast<int64_t>(records));
}

void BM_CsvReadLists(benchmark::State& state) { read(state, false); }
BENCHMARK(BM_CsvReadLists)->Unit(benchmark::kMillisecond);

void BM_CsvReadMaps(benchmark::State& state) { read(state, true); }
BENCHMARK(BM_CsvReadMaps)->Unit(benchmark::kMillisecond);

}  // namespace
