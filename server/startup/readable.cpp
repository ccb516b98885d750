#include "server/startup/readable.h"

#include <fmt/format.h>

namespace server::startup {

std::string format_bytes(uint64_t bytes) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const auto value = static_cast<double>(bytes);
  if (bytes < kGiB) return fmt::format("{:.2f} MB", value / static_cast<double>(uint64_t{1} << 20));
  return fmt::format("{:.2f} GB", value / static_cast<double>(kGiB));
}

std::string format_count(uint64_t count) {
  if (count < 1000) return fmt::format("{}", count);
  const bool thousands = count < 1'000'000;
  const double x = static_cast<double>(count) / (thousands ? 1e3 : 1e6);
  const char unit = thousands ? 'K' : 'M';
  // The number of decimals is chosen on x itself, before rounding: 99.95
  // keeps its decimal and is written 100.0.
  if (x >= 100) return fmt::format("{:.0f}{}", x, unit);
  return fmt::format("{:.1f}{}", x, unit);
}

}  // namespace server::startup
