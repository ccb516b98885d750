// A request message as the connection handles it: decode the first value,
// map it to a request and print its debug text. Whatever the bytes, this ends
// in a value or an error; a decoded value re-encodes to bytes that decode to
// the same value.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "server/bolt/session/map_request.h"
#include "server/bolt/wire/decode.h"
#include "server/bolt/wire/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace server::bolt::wire;
  size_t position = 0;
  auto value = decode_value(std::span<const uint8_t>(data, size), position);
  if (!value) return 0;
  if (position > size) std::abort();
  std::vector<uint8_t> bytes;
  encode_value(bytes, *value);
  size_t again_at = 0;
  auto again = decode_value(bytes, again_at);
  if (!again || !(*again == *value) || again_at != bytes.size()) std::abort();
  (void)value->debug_string();
  auto message = server::bolt::session::map_request(std::move(*value));
  if (message) (void)message->debug_string();
  return 0;
}
