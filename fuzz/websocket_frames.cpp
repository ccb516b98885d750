// The WebSocket frame reader fed the same bytes in arbitrary pieces gives
// the same events, and the same failure, as when fed them whole, under small
// limits so that the size refusals are reached too. The first byte seeds the
// piece sizes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/websocket/frame_reader.h"

namespace {

using server::http::websocket::Event;
using server::http::websocket::FrameReader;
using server::http::websocket::Limits;

struct Outcome {
  std::vector<std::string> events;  // opcode, close code and payload of each
  int failure = 0;                  // the close code of the failure, 0 for none
};

template <typename NextSize>
Outcome read_in_pieces(std::string_view wire, NextSize next_size) {
  FrameReader reader(Limits{.max_frame = 300, .max_message = 1000});
  Outcome out;
  size_t at = 0;
  while (at < wire.size()) {
    const size_t n = std::min(next_size(), wire.size() - at);
    reader.feed(wire.substr(at, n));
    at += n;
    for (;;) {
      auto event = reader.next();
      if (!event) {
        out.failure = event.error().close_code;
        return out;
      }
      if (!*event) break;
      const Event& e = **event;
      if (e.payload.size() > 1000) std::abort();
      out.events.push_back(std::to_string(static_cast<int>(e.opcode)) + ":" + std::to_string(e.close_code) +
                           ":" + e.payload);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t state = data[0] * 2654435761u + 1;
  const std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = read_in_pieces(wire, [&] { return wire.size(); });
  const Outcome split = read_in_pieces(wire, [&] {
    state = state * 1103515245u + 12345u;
    return size_t{1} + (state >> 16) % 9;
  });
  if (whole.failure != split.failure || whole.events != split.events) std::abort();
  return 0;
}
