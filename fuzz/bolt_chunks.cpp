// The chunk reader fed the same bytes in arbitrary pieces gives the same
// messages, and the same failure, as when fed them whole. The first byte
// seeds the piece sizes.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "server/bolt/wire/message_reader.h"

namespace {

struct Outcome {
  std::vector<std::vector<uint8_t>> messages;
  bool failed = false;
  bool between = true;
};

template <typename NextSize>
Outcome read_in_pieces(std::span<const uint8_t> wire, NextSize next_size) {
  server::bolt::wire::MessageReader reader;
  Outcome out;
  size_t at = 0;
  while (at < wire.size()) {
    const size_t n = std::min(next_size(), wire.size() - at);
    auto taken = reader.feed(wire.subspan(at, n));
    if (!taken) {
      out.failed = true;
      return out;
    }
    if (*taken > n) std::abort();
    at += *taken;
    if (reader.has_message()) out.messages.push_back(reader.take_message());
  }
  out.between = reader.between_messages();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t state = data[0] * 2654435761u + 1;
  const std::span<const uint8_t> wire(data + 1, size - 1);
  const Outcome whole = read_in_pieces(wire, [&] { return wire.size(); });
  const Outcome split = read_in_pieces(wire, [&] {
    state = state * 1103515245u + 12345u;
    return size_t{1} + (state >> 16) % 9;
  });
  if (whole.failed != split.failed || whole.messages != split.messages || whole.between != split.between) {
    std::abort();
  }
  return 0;
}
