// Every finite float's text forms read back to the same value, and quoting
// arbitrary bytes never reads out of bounds.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/format/escape.h"
#include "core/format/float_text.h"

namespace {

template <typename F>
void check_round_trip(F v) {
  using namespace core::format;
  const std::string debug = debug_float(v);
  // Infinities and NaN are still formatted above, but their text is not read back.
  if (!std::isfinite(v)) return;
  F back{};
  auto r = std::from_chars(debug.data(), debug.data() + debug.size(), back);
  if (r.ec != std::errc{} || r.ptr != debug.data() + debug.size()) std::abort();
  // Compares bytes because == would let -0.0 come back as 0.0.
  if (std::memcmp(&back, &v, sizeof v) != 0) std::abort();
  // Either zero stops here, so shortest_decimal only gets finite, nonzero values.
  if (v == 0) return;
  const ShortestDecimal d = shortest_decimal(v);
  for (const std::string& text : {layout_plain(d), layout_exponent(d)}) {
    F again{};
    auto r2 = std::from_chars(text.data(), text.data() + text.size(), again);
    if (r2.ec != std::errc{} || again != v) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 8) {
    double d;
    std::memcpy(&d, data, 8);
    check_round_trip(d);
  }
  // An input of 8 bytes or more runs both checks, the float reusing the first 4 bytes of the
  // double.
  if (size >= 4) {
    float f;
    std::memcpy(&f, data, 4);
    check_round_trip(f);
  }
  const std::string quoted =
      core::format::debug_quoted(std::string_view(reinterpret_cast<const char*>(data), size));
  // The size test comes first: front() needs a non-empty string, and a lone quote would pass as
  // both ends.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  return 0;
}
