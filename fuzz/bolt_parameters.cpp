// A parameter value as RUN receives it: decoded from bytes, converted to an
// engine value, and (when accepted) sent back as a result under both major
// versions. Whatever the bytes, this ends in a value or an error, and every
// accepted parameter can be sent.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "server/bolt/values/from_bolt.h"
#include "server/bolt/values/to_bolt.h"
#include "server/bolt/wire/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t position = 0;
  auto value = server::bolt::wire::decode_value(std::span<const uint8_t>(data, size), position);
  if (!value) return 0;
  auto parameter = server::bolt::values::from_bolt_value(*value);
  if (!parameter) return 0;
  for (uint8_t major : {uint8_t{5}, uint8_t{6}}) {
    if (!server::bolt::values::to_bolt_value(*parameter, major)) std::abort();
  }
  return 0;
}
