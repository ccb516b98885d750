// Database files: writing and reading back 100 MB of node records through
// pages and the write-ahead log, against a plain sequential write and read of
// as many bytes through the file calls, and LZ4 on the same records alone.
// Files go to $SKELVORN_BENCH_DIR (default: the working directory).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/platform/syscalls.h"
#include "core/storage/lz4_block.h"
#include "core/storage/node_record.h"
#include "core/storage/page_manager.h"
#include "core/storage/record.h"
#include "core/storage/wal.h"
#include "core/util/crc32.h"

namespace {

using namespace core::storage;
namespace sc = core::platform::syscalls;

// Feeds one generated set of node records, built on first use and then shared, to the record and
// LZ4 benchmarks, while the plain file and CRC benchmarks work on constant bytes. State also
// passes between benchmarks through two files on disk: the plain reads need the file left by the
// plain write, and the record read needs the database left by the record write. Each writer is
// therefore registered ahead of its readers, and a filter that selects a reader alone relies on
// files from an earlier run.
constexpr size_t kTotalBytes = size_t{100} << 20;

std::string bench_path(const char* name) {
  const char* dir = std::getenv("SKELVORN_BENCH_DIR");
  return std::string(dir ? dir : ".") + "/" + name;
}

// Property bytes that look like a real node's: small integers, short texts
// from a vocabulary, some noise. LZ4 gets about 1.5x out of them.
struct Records {
  std::vector<std::vector<uint8_t>> props;
  std::vector<uint32_t> labels{3, 17};
  // Sum of the archived sizes, not of the raw property bytes. The record benchmarks use it for
  // their byte rate, so page overhead and compression don't change what counts as a byte.
  size_t payload_bytes = 0;

  Records() {
    static const char* words[] = {"alpha", "bravo",  "charlie", "delta", "echo", "foxtrot",  "golf",  "hotel",
                                  "india", "juliet", "kilo",    "lima",  "mike", "november", "oscar", "papa"};
    // A fixed seed gives the same records in every run, so a database written by an earlier
    // process still matches the count that the read benchmark checks. It must not be zero, because
    // xorshift would then yield zero forever.
    uint64_t x = 88172645463325252ULL;
    // The commas chain three assignments into one return expression; the lambda returns x after
    // the last shift.
    auto next = [&] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
    // The size is tested before each record is added, so the total passes the target by less than
    // one record.
    while (payload_bytes < kTotalBytes) {
      std::vector<uint8_t> p;
      const size_t fields = 4 + next() % 12;
      for (size_t f = 0; f < fields; ++f) {
        p.push_back(static_cast<uint8_t>(f));
        if (next() % 2) {
          // Stored as eight little-endian bytes, of which at least the top five are zero: 99999
          // becomes 9F 86 01 00 00 00 00 00. Those zero runs give LZ4 something to shrink.
          const uint64_t v = next() % 100000;
          for (int i = 0; i < 8; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
        } else {
          const char* w = words[next() % 16];
          for (const char* c = w; *c; ++c) p.push_back(static_cast<uint8_t>(*c));
          p.push_back(static_cast<uint8_t>(next()));
        }
      }
      payload_bytes += ArchivedNode::archived_size(labels.size(), p.size());
      props.push_back(std::move(p));
    }
  }
};

// The static is built on the first call and kept until exit. Callers fetch it before their timed
// loop, so generation is not measured.
const Records& records() {
  static const Records r;
  return r;
}

void BM_PlainSequentialWrite(benchmark::State& state) {
  const std::string path = bench_path("bench_plain.bin");
  const std::vector<uint8_t> chunk(1 << 20, 0x5A);
  for (auto _ : state) {
    sc::FileDescriptor fd(sc::open(path, sc::OpenMode::WriteCreateTruncate));
    // The chunk size has to divide the total, otherwise the last round would write too much; here
    // 100 rounds of 1 MiB fit exactly.
    for (size_t done = 0; done < kTotalBytes; done += chunk.size())
      if (sc::write_all(fd.get(), chunk.data(), chunk.size()) != 0) state.SkipWithError("write failed");
    // Syncing inside the timed loop charges the cost of flushing the data, not just of handing it
    // to the kernel's cache.
    if (sc::fsync(fd.get()) != 0) state.SkipWithError("fsync failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
// Wall time is used because waiting for the disk takes hardly any CPU time and would otherwise
// inflate the rate.
BENCHMARK(BM_PlainSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Into the same warm buffer each time: the file calls' ceiling. (Opening a
// database must put the bytes in fresh memory that stays, see below.)
void BM_PlainSequentialRead(benchmark::State& state) {
  const std::string path = bench_path("bench_plain.bin");
  std::vector<uint8_t> buf(kTotalBytes);
  for (auto _ : state) {
    sc::FileDescriptor fd(sc::open(path, sc::OpenMode::ReadOnly));
    if (sc::read_full(fd.get(), buf.data(), buf.size()) != static_cast<int64_t>(buf.size()))
      state.SkipWithError("run the write benchmark first");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_PlainSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Into a newly allocated buffer each time, as an open does.
void BM_PlainSequentialReadFreshBuffer(benchmark::State& state) {
  const std::string path = bench_path("bench_plain.bin");
  for (auto _ : state) {
    // Allocating and zero-filling the buffer, with the page faults this causes, is part of the
    // measured time, as is freeing it.
    std::vector<uint8_t> buf(kTotalBytes);
    sc::FileDescriptor fd(sc::open(path, sc::OpenMode::ReadOnly));
    if (sc::read_full(fd.get(), buf.data(), buf.size()) != static_cast<int64_t>(buf.size()))
      state.SkipWithError("run the write benchmark first");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotalBytes));
}
BENCHMARK(BM_PlainSequentialReadFreshBuffer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Fills pages strictly one after the other, as writing a whole file does:
// the current page if the record fits, else a new one.
bool append(PageManager& pm, std::span<const uint8_t> record, std::optional<uint64_t>& current) {
  if (current) {
    auto page = pm.page_mut(*current);
    // A record needs room for its slot entry as well as its bytes. If both don't fit, the rest of
    // this page stays unused, since earlier pages are never revisited.
    if (page && Page::free_space(*page) >= record.size() + kSlotSize)
      return Page::insert(*page, record).has_value();
  }
  current = pm.allocate(PageKind::Node);
  return Page::insert(*pm.page_mut(*current), record).has_value();
}

// Archive, encode, put into pages, write through the log (each page twice,
// three syncs).
void BM_RecordsWrite(benchmark::State& state) {
  const Records& r = records();
  const std::string path = bench_path("bench_records.skdb");
  std::vector<uint8_t> payload;
  std::vector<uint8_t> encoded;
  for (auto _ : state) {
    auto pm = PageManager::create(FileSystem::platform(), path);
    if (!pm) state.SkipWithError("create failed");
    // Reset for each iteration, because a page number is only meaningful for the page manager that
    // allocated it.
    std::optional<uint64_t> hint;
    uint64_t id = 0;
    for (const auto& props : r.props) {
      (void)ArchivedNode::archive(core::NodeId{id++}, r.labels, props, 5, payload);
      encode_record_into(payload, encoded);
      if (!append(*pm, encoded, hint)) state.SkipWithError("insert failed");
    }
    if (!write_wal_and_checkpoint(*pm)) state.SkipWithError("write failed");
    // Size in MiB of header plus pages; set against the payload size, it shows the net effect of
    // encoding and page overhead.
    state.counters["file_MB"] = static_cast<double>(kHeaderSize + pm->page_total() * kPageSize) / (1 << 20);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.payload_bytes));
}
BENCHMARK(BM_RecordsWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Open (read the file, check every page's CRC), then decode every record.
void BM_RecordsRead(benchmark::State& state) {
  const Records& r = records();
  const std::string path = bench_path("bench_records.skdb");
  std::vector<uint8_t> scratch;
  for (auto _ : state) {
    // Runs before the file is mapped and inside the timing, so it counts as part of the cost of
    // opening.
    if (!recover_wal(FileSystem::platform(), path)) state.SkipWithError("recovery failed");
    auto pm = PageManager::map_file_for_flush(FileSystem::platform(), path);
    if (!pm) {
      state.SkipWithError("run the write benchmark first");
      // SkipWithError doesn't leave the loop by itself, and the code below dereferences pm.
      break;
    }
    uint64_t sum = 0;
    size_t count = 0;
    for (uint64_t i = 0; i < pm->page_total(); ++i) {
      const ConstPageBytes page = *pm->page(i);
      for (uint16_t s = 0; s < Page::slot_count(page); ++s) {
        // The scratch buffer is reused for each record, so treat the payload and the node read
        // from it as valid only until the next decode.
        auto payload = decode_record_view(*Page::slot(page, s), scratch);
        auto node = ArchivedNode::read(*payload);
        // Uses a little of each node so the decoding can't be optimized away. Reading label 0
        // relies on the generated records all having labels.
        sum += node->id.value + node->props.size() + node->label(0);
        ++count;
      }
    }
    if (count != r.props.size()) state.SkipWithError("records missing");
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * r.payload_bytes));
}
BENCHMARK(BM_RecordsRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Archives with the same ids and labels as the record write, so LZ4 gets the payloads that the
// encoding step gets there.
std::vector<std::vector<uint8_t>> archived_payloads() {
  const Records& r = records();
  std::vector<std::vector<uint8_t>> out;
  uint64_t id = 0;
  for (const auto& props : r.props) {
    out.emplace_back();
    (void)ArchivedNode::archive(core::NodeId{id++}, r.labels, props, 5, out.back());
  }
  return out;
}

void BM_Lz4CompressRecords(benchmark::State& state) {
  const auto payloads = archived_payloads();
  std::vector<uint8_t> out(1 << 16);
  size_t in_bytes = 0;
  size_t out_bytes = 0;
  for (auto _ : state) {
    // Restarted on each pass so that the totals describe one pass; the byte rate below multiplies
    // by the iteration count.
    in_bytes = out_bytes = 0;
    for (const auto& p : payloads) {
      out_bytes += lz4_compress(p, out);
      in_bytes += p.size();
    }
  }
  state.counters["ratio"] = static_cast<double>(in_bytes) / static_cast<double>(out_bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in_bytes));
}
BENCHMARK(BM_Lz4CompressRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Lz4DecompressRecords(benchmark::State& state) {
  const auto payloads = archived_payloads();
  std::vector<std::vector<uint8_t>> blocks;
  size_t in_bytes = 0;
  for (const auto& p : payloads) {
    // LZ4 can grow data it can't compress, by at most n/255 + 16 bytes, so this leaves ample room:
    // 150 bytes get a buffer of 364.
    std::vector<uint8_t> b(p.size() * 2 + 64);
    // Cut to the compressed length, because the decompressor learns where the block ends from the
    // vector's size.
    b.resize(lz4_compress(p, b));
    blocks.push_back(std::move(b));
    // Counts uncompressed bytes, which makes the rate comparable with the compression benchmark.
    in_bytes += p.size();
  }
  std::vector<uint8_t> out(1 << 16);
  for (auto _ : state)
    for (const auto& b : blocks) benchmark::DoNotOptimize(*lz4_decompress(b, out));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in_bytes));
}
BENCHMARK(BM_Lz4DecompressRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Crc32(benchmark::State& state) {
  std::vector<uint8_t> page(kPageSize, 0x33);
  for (auto _ : state) benchmark::DoNotOptimize(core::util::crc32(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageSize));
}
BENCHMARK(BM_Crc32);

// Same page size and fill as the benchmark above, so the two rates can be compared directly.
void BM_Crc32Portable(benchmark::State& state) {
  std::vector<uint8_t> page(kPageSize, 0x33);
  for (auto _ : state) benchmark::DoNotOptimize(core::util::crc32_portable(page));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPageSize));
}
BENCHMARK(BM_Crc32Portable);

}  // namespace
