// Name look-ups sit on the hot path of query preparation and property access
// by name: one hash probe, no allocation.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/interner.h"

namespace {

void BM_InternerLookupHit(benchmark::State& state) {
  core::Interner in;
  std::vector<std::string> names;
  for (int i = 0; i < state.range(0); ++i) names.push_back("property_key_" + std::to_string(i));
  for (const auto& n : names) in.intern(n);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.lookup(names[i]));
    // Wraps by remainder, so any size works except 0, which would divide by zero: with 16 names,
    // index 15 is followed by 0.
    i = (i + 1) % names.size();
  }
}
BENCHMARK(BM_InternerLookupHit)->Arg(16)->Arg(1024)->Arg(65536);

void BM_InternerNameOf(benchmark::State& state) {
  core::Interner in;
  for (int i = 0; i < 1024; ++i) in.intern("label_" + std::to_string(i));
  uint32_t id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(in.name_of(id));
    // The mask wraps only because 1024 is a power of two: 1023 + 1 = 1024, and 1024 & 1023 is 0.
    // Change it together with the loop bound above.
    id = (id + 1) & 1023;
  }
}
BENCHMARK(BM_InternerNameOf);

void BM_InternerIntern(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 10000; ++i) names.push_back("k" + std::to_string(i));
  for (auto _ : state) {
    // A fresh interner per iteration keeps all 10,000 names new to it; its construction and
    // destruction are timed too.
    core::Interner in;
    for (const auto& n : names) in.intern(n);
    benchmark::DoNotOptimize(in.size());
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_InternerIntern);

}  // namespace
