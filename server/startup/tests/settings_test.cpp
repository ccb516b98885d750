/*
 * Checks how start-up reads the texts of its settings and how it writes sizes and counts for
 * people. The parsing cases cover accepted spellings as well as refusals, which give an empty
 * optional or an error text. The formatting cases sit on both sides of the points where the unit
 * or the number of decimals changes.
 */
#include "server/startup/settings.h"

#include <gtest/gtest.h>

#include "server/startup/readable.h"

namespace server::startup::tests::settings_test {
namespace {

TEST(MemoryLimitTest, UnitsNumbersAndOverflow) {
  constexpr uint64_t kKiB = 1024;
  // Units are powers of 1024. 16777215TB is (2^24 - 1) * 2^40, which still fits in 64 bits; one TB
  // more is exactly 2^64 and must be refused, not wrapped to 0.
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"4096", 4096},
      {"0", 0},
      {"4GB", 4 * kKiB * kKiB * kKiB},
      {"512mb", 512 * kKiB * kKiB},
      {"+1KB", kKiB},
      {" 2 gb ", 2 * kKiB * kKiB * kKiB},
      {"\u00a03 Mb\t", 3 * kKiB * kKiB},
      {"1tB", kKiB * kKiB * kKiB * kKiB},
      {"16777215TB", 16777215 * kKiB * kKiB * kKiB * kKiB},
      {"18446744073709551615", UINT64_MAX},
      {"16777216TB", {}},     // 2^64
      {"17179869184GB", {}},  // 2^64
      {"18446744073709551616", {}},
      {"", {}},
      {"   ", {}},
      {"GB", {}},
      {" KB", {}},
      {"4G", {}},
      {"1.5GB", {}},
      {"4 GiB", {}},
      {"-1", {}},
      {"+", {}},
      {"1 000", {}},
      {"4B", {}},
      {"4PB", {}},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_memory_limit(text), bytes) << '"' << text << '"';
  // The error repeats the text untrimmed, both outer spaces included.
  EXPECT_EQ(memory_limit_setting(" 4G ").error(), "invalid memory_limit:  4G ");
  EXPECT_EQ(memory_limit_setting("1KB"), 1024U);
}

TEST(HttpListenTest, OnlyTheFourLowerCaseWordsTurnItOff) {
  for (const std::string_view off : {"off", "none", "false", "disabled"})
    EXPECT_TRUE(http_listen_disabled(off));
  for (const std::string_view on : {"", "OFF", "None", " off", "no", "0", "0.0.0.0:7691"})
    EXPECT_FALSE(http_listen_disabled(on)) << on;
}

TEST(AuthSeedTest, SplitAtTheFirstColon) {
  EXPECT_EQ(parse_auth("admin:secret"), (AuthSeed{"admin", "secret"}));
  EXPECT_EQ(parse_auth("admin:a:b:"), (AuthSeed{"admin", "a:b:"}));
  // Either half may be empty; only a missing colon is an error.
  EXPECT_EQ(parse_auth(":"), (AuthSeed{"", ""}));
  EXPECT_EQ(parse_auth("admin").error(), "auth must be in user:pass format");
  EXPECT_EQ(parse_auth("").error(), "auth must be in user:pass format");
}

TEST(ReadableTest, Bytes) {
  // 1073741823 is one byte short of 2^30, so it stays in MB and rounds up to 1024.00: the unit is
  // picked before rounding.
  const std::pair<uint64_t, std::string_view> cases[] = {
      {0, "0.00 MB"},
      {1048576, "1.00 MB"},
      {1572864, "1.50 MB"},
      {1073741823, "1024.00 MB"},
      {1073741824, "1.00 GB"},
      {5368709120, "5.00 GB"},
      {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(ReadableTest, Counts) {
  // One decimal is shown below 100 of a unit, judged before rounding: 99950 is 99.95K and prints
  // as 100.0K, while 100000 prints as 100K. Likewise 999999 stays in K as 1000K.
  const std::pair<uint64_t, std::string_view> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1.0K"},
      {12345, "12.3K"},
      {99950, "100.0K"},
      {99949, "99.9K"},
      {100000, "100K"},
      {123456, "123K"},
      {999999, "1000K"},
      {1000000, "1.0M"},
      {99950000, "100.0M"},
      {250000000, "250M"},
      {5000000000, "5000M"},
  };
  for (const auto& [count, text] : cases) EXPECT_EQ(format_count(count), text) << count;
}

}  // namespace
}  // namespace server::startup::tests::settings_test
