// The temporal parsers take any text: each gives a value or its error, and
// every value read prints as a text that reads back to the same value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cypher/temporal/text_form.h"
#include "cypher/temporal/text_parse.h"

namespace {

using namespace cypher::temporal;
using cypher::CypherDate;
using cypher::CypherDateTime;
using cypher::CypherDuration;
using cypher::CypherLocalDateTime;
using cypher::CypherLocalTime;
using cypher::CypherTime;

template <typename Value, typename Parse>
void check(std::string_view text, Parse parse) {
  auto value = parse(text);
  if (!value) return;
  auto again = parse(text_of(Value(*value)));
  if (!again || !(*again == *value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check<CypherDate>(text, [](std::string_view t) { return parse_date(t); });
  check<CypherLocalTime>(text, [](std::string_view t) { return parse_local_time(t); });
  check<CypherTime>(text, [](std::string_view t) { return parse_time(t); });
  check<CypherLocalDateTime>(text, [](std::string_view t) { return parse_local_datetime(t); });
  check<CypherDateTime>(text, [](std::string_view t) { return parse_datetime(t); });
  check<CypherDuration>(text, [](std::string_view t) { return parse_duration(t); });
  return 0;
}
