// The Bolt wire format over a result stream: 1,000 RECORD messages of mixed
// values (integers of each width, floats, short and longer texts, booleans,
// nulls, lists, maps and a node), encoded into one buffer as the connection
// writes them, chunked, and decoded back as a client-side reader would.
// Throughput is in bytes of PackStream per second.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <vector>

#include "server/bolt/wire/bolt_response.h"
#include "server/bolt/wire/decode.h"
#include "server/bolt/wire/encode.h"
#include "server/bolt/wire/message_reader.h"
#include "server/bolt/wire/structures.h"

namespace {

using server::bolt::wire::BoltList;
using server::bolt::wire::BoltMap;
using server::bolt::wire::BoltResponse;
using server::bolt::wire::BoltValue;

constexpr int kRows = 1000;

BoltList row(int i) {
  BoltList fields;
  fields.emplace_back(int64_t{i});
  fields.emplace_back(int64_t{i} * 1'000'003);
  fields.emplace_back(int64_t{i} << 40);
  fields.emplace_back(i * 0.25);
  fields.emplace_back(fmt::format("name-{}", i));
  fields.emplace_back(fmt::format("a somewhat longer text value for row number {} of the stream", i));
  fields.emplace_back(i % 2 == 0);
  fields.emplace_back(BoltValue());
  fields.emplace_back(BoltList{int64_t{1}, int64_t{i}, int64_t{-i}, int64_t{300}});
  fields.emplace_back(BoltMap{{"age", int64_t{20 + i % 50}}, {"city", "Lisbon"}, {"score", i / 7.0}});
  fields.emplace_back(BoltValue::structure(
      0x4E,
      {int64_t{i}, BoltList{"Person"}, BoltMap{{"name", fmt::format("p{}", i)}}, fmt::format("4:{}", i)}));
  return fields;
}

// The RECORD structures, built once: the benchmark measures the bytes.
std::vector<BoltValue> records() {
  std::vector<BoltValue> out;
  for (int i = 0; i < kRows; ++i) {
    out.push_back(server::bolt::wire::response_structure(BoltResponse::Record{row(i)}));
  }
  return out;
}

// The stream as it travels: each record encoded whole, then chunked.
// The connection keeps its buffers between messages: `wire` and `message`
// are emptied, not freed.
void encode_stream(const std::vector<BoltValue>& data, std::vector<uint8_t>& message,
                   std::vector<uint8_t>& wire, size_t& packstream_bytes) {
  wire.clear();
  packstream_bytes = 0;
  for (const BoltValue& r : data) {
    message.clear();
    server::bolt::wire::encode_value(message, r);
    packstream_bytes += message.size();
    server::bolt::wire::append_chunked(wire, message);
  }
}

void BM_EncodeRecordStream(benchmark::State& state) {
  const std::vector<BoltValue> data = records();
  std::vector<uint8_t> message;
  std::vector<uint8_t> wire;
  size_t bytes = 0;
  for (auto _ : state) {
    encode_stream(data, message, wire, bytes);
    benchmark::DoNotOptimize(wire.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeRecordStream);

void BM_DecodeRecordStream(benchmark::State& state) {
  std::vector<uint8_t> message;
  std::vector<uint8_t> wire;
  size_t bytes = 0;
  encode_stream(records(), message, wire, bytes);
  for (auto _ : state) {
    server::bolt::wire::MessageReader reader;
    std::span<const uint8_t> rest(wire);
    while (!rest.empty()) {
      rest = rest.subspan(*reader.feed(rest));
      if (!reader.has_message()) break;
      const std::vector<uint8_t> m = reader.take_message();
      size_t position = 0;
      auto value = server::bolt::wire::decode_value(m, position);
      if (!value) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DecodeRecordStream);

}  // namespace
