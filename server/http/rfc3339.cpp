/*
 * Splits an instant into whole seconds, which give the date and time, and a non-negative
 * nanosecond rest, which gives the fraction.
 */
#include "server/http/rfc3339.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>

namespace server::http {

std::string rfc3339_utc(std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  int64_t seconds = ns / 1'000'000'000;
  int64_t fraction = ns % 1'000'000'000;
  // Division rounds toward zero, so instants before 1970 can leave a negative rest: -1 ns becomes
  // second -1 plus 999999999 ns.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Tries the coarsest unit first: 500000000 gives ".500", 250000 gives ".000250" and 1500 gives
  // ".000001500".
  if (fraction % 1'000'000 == 0 && fraction != 0) {
    out += fmt::format(".{:03}", fraction / 1'000'000);
  } else if (fraction % 1'000 == 0 && fraction != 0) {
    out += fmt::format(".{:06}", fraction / 1'000);
  } else if (fraction != 0) {
    out += fmt::format(".{:09}", fraction);
  }
  return out + "+00:00";
}

}  // namespace server::http
