#pragma once

// Numbers written for people, on start-up lines and the banner.

#include <cstdint>
#include <string>

namespace server::startup {

// Below 1 GiB in MB, else in GB, with two decimals; the units are powers of
// 1024: 1,048,576 is "1.00 MB", 1,073,741,823 "1024.00 MB", 2^30 "1.00 GB".
[[nodiscard]] std::string format_bytes(uint64_t bytes);

// Below 1,000 as is; below a million in K, else in M (powers of 1000), with
// one decimal below 100 of the unit and none from 100 on: 999, 1.0K, 12.3K,
// 100.0K (99,950), 100K, 1000K (999,999), 1.0M, 5000M. There is no unit
// above M.
[[nodiscard]] std::string format_count(uint64_t count);

}  // namespace server::startup
