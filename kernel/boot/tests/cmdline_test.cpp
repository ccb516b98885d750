/*
 * Runs whole command lines through for_each_word and apply_word and compares the resulting argv,
 * environment and settings. The log target is tested through scan_log_words, its own pass, and the
 * length limit directly. Most cases sit in tables whose rows each start from fresh settings, so
 * one row cannot affect the next; the failure message prints the row's line.
 */
#include "kernel/boot/cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kernel::boot::tests::cmdline_test {
namespace {

struct Parsed {
  // Starts with the program name, so a size of 1 means that no word went to argv.
  std::vector<std::string> argv{"dorvani"};
  std::vector<std::string> env;
  BootSettings settings;
};

Parsed parse(const std::string& line) {
  Parsed p;
  for_each_word(line.data(), line.size(), [&](const char* word, size_t n) {
    // Copies by length, because a word is followed by the rest of the line and not by a NUL.
    std::string w(word, n);
    (apply_word(word, n, &p.settings) == WordUse::Environment ? p.env : p.argv).push_back(w);
  });
  return p;
}

std::string address(const uint8_t a[4]) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
         std::to_string(a[3]);
}

TEST(CommandLine, WordsGoToArgvOrTheEnvironment) {
  // Leading, trailing and mixed blanks must not produce empty words.
  Parsed p = parse("  --data-dir /d\tA=1 \t b  ");
  EXPECT_EQ(p.argv, (std::vector<std::string>{"dorvani", "--data-dir", "/d", "b"}));
  EXPECT_EQ(p.env, (std::vector<std::string>{"A=1"}));
  Parsed empty = parse("");
  EXPECT_EQ(empty.argv.size(), 1u);
  EXPECT_FALSE(empty.settings.net.configured);
  EXPECT_EQ(empty.settings.watchdog_seconds, 0u);
}

TEST(CommandLine, NetworkWords) {
  // Rows with configured false leave the remaining fields as fillers, which the loop skips. The
  // first row shows the defaults filling in around a single "GW=".
  struct Case {
    const char* line;
    bool configured;
    const char* ip;
    int prefix;
    const char* gw;
    const char* dns;
  } cases[] = {
      {"GW=10.0.0.1", true, "192.168.249.2", 24, "10.0.0.1", "8.8.8.8"},
      {"IP=10.0.0.5/16 DNS=1.1.1.1", true, "10.0.0.5", 16, "192.168.249.1", "1.1.1.1"},
      {"IP=10.0.0.5/", true, "10.0.0.5", 0, "192.168.249.1", "8.8.8.8"},
      {"IP=10.0.0.5/33", false, "", 0, "", ""},
      {"IP=10.0.0.5", false, "", 0, "", ""},
      {"IP=1.2.3.256/24", false, "", 0, "", ""},
      {"GW=1.2.3", false, "", 0, "", ""},
      {"GW=1.2.3.4.5", false, "", 0, "", ""},
      {"DNS=1..2.3", false, "", 0, "", ""},
      {"IP=10.0.0.5/99999999999999999999", false, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.line);
    const BootNetConfig& net = p.settings.net;
    // Stops the whole test on a mismatch, since the address checks below mean nothing without the
    // right state.
    ASSERT_EQ(net.configured, c.configured) << c.line;
    EXPECT_EQ(p.argv.size(), 1u) << c.line;  // accepted or not, the words are in the environment
    if (!c.configured) continue;
    EXPECT_EQ(address(net.address), c.ip) << c.line;
    EXPECT_EQ(net.prefix_length, c.prefix) << c.line;
    EXPECT_EQ(address(net.gateway), c.gw) << c.line;
    EXPECT_EQ(address(net.dns), c.dns) << c.line;
  }
}

TEST(CommandLine, Watchdog) {
  EXPECT_EQ(parse("WATCHDOG=0").settings.watchdog_seconds, 0u);
  EXPECT_EQ(parse("WATCHDOG=3x0").settings.watchdog_seconds, 30u);
  EXPECT_EQ(parse("WATCHDOG=").settings.watchdog_seconds, 0u);
  EXPECT_EQ(parse("WATCHDOG=3 WATCHDOG=0").settings.watchdog_seconds, 3u);  // 0 does not disarm
  // The value saturates at 10^15, which lies between the two bounds: above 10^9 and below
  // UINT64_MAX / 1000, about 1.8 × 10^16.
  uint64_t huge = parse("WATCHDOG=99999999999999999999999").settings.watchdog_seconds;
  EXPECT_GT(huge, 1'000'000'000u);
  EXPECT_LT(huge, UINT64_MAX / 1000);  // the timeout in ms still fits
}

TEST(CommandLine, LogTarget) {
  // Port 99999 is expected as 65535 because the log port saturates, unlike a redirect port, where
  // 65536 rejects the word. In the row ending in port 0, the bad second word must leave the first
  // target intact.
  struct Case {
    const char* line;
    bool enabled;
    uint32_t address;
    uint16_t port;
  } cases[] = {
      {"LOG=10.0.0.9:5000", true, 0x0A000009, 5000},
      {"LOG=10.0.0.9:99999", true, 0x0A000009, 65535},
      {"LOG=10.0.0.9:0", false, 0, 0},
      {"LOG=10.0.0.9", false, 0, 0},
      {"LOG=10.0.0.9:", false, 0, 0},
      {"LOG=10.0.0:80", false, 0, 0},
      {"LOG=1.2.3.4:80 LOG=5.6.7.8:81", true, 0x05060708, 81},
      {"LOG=1.2.3.4:80 LOG=5.6.7.8:0", true, 0x01020304, 80},
      {"XLOG=1.2.3.4:80", false, 0, 0},
  };
  for (const Case& c : cases) {
    // A fresh target for each row lets the disabled rows also prove that address and port were
    // never touched.
    LogTarget t;
    scan_log_words(c.line, std::string(c.line).size(), &t);
    EXPECT_EQ(t.enabled, c.enabled) << c.line;
    EXPECT_EQ(t.address, c.address) << c.line;
    EXPECT_EQ(t.port, c.port) << c.line;
  }
}

TEST(CommandLine, Redirects) {
  // Flattens the redirects in stored order, so one string comparison checks count, order and
  // values. A single port shows as a range of one, "7700-7700>7690".
  auto text = [](const BootSettings& s) {
    std::string out;
    for (size_t i = 0; i < s.redirect_count; ++i) {
      const PortRedirect& r = s.redirects[i];
      out += std::to_string(r.first) + "-" + std::to_string(r.last) + ">" + std::to_string(r.to) + " ";
    }
    return out;
  };
  struct Case {
    const char* line;
    const char* redirects;
  } cases[] = {
      {"REDIRECT=17601-17615:7690", "17601-17615>7690 "},
      {"REDIRECT=7700,17601-17603,9:7690 REDIRECT=7701:7691",
       "7700-7700>7690 17601-17603>7690 9-9>7690 7701-7701>7691 "},
      {"REDIRECT=1-65535:80", "1-65535>80 "},
      // Malformed words are ignored whole.
      {"REDIRECT=7700", ""},
      {"REDIRECT=7700:", ""},
      {"REDIRECT=:7690", ""},
      {"REDIRECT=7700:0", ""},
      {"REDIRECT=7700:65536", ""},
      {"REDIRECT=7700:76x", ""},
      {"REDIRECT=7700,:7690", ""},
      {"REDIRECT=,7700:7690", ""},
      {"REDIRECT=7700,,7701:7690", ""},
      {"REDIRECT=7700-:7690", ""},
      {"REDIRECT=7702-7701:7690", ""},
      {"REDIRECT=0:7690", ""},
      {"REDIRECT=65536:7690", ""},
      {"REDIRECT=7700-99999:7690", ""},
      {"REDIRECT=7700;7701:7690", ""},
      {"REDIRECT=7700:7690 REDIRECT=x:1", "7700-7700>7690 "},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.line);
    EXPECT_EQ(text(p.settings), c.redirects) << c.line;
  }
  // A word that would pass the limit is dropped whole; the ones before stay.
  std::string line;
  // Fills 63 of the 64 entries with ports 100 to 162. The final word needs two more: 200 would
  // fit, 201 would not, so neither may be stored.
  for (size_t i = 0; i < kMaxPortRedirects - 1; ++i) line += "REDIRECT=" + std::to_string(100 + i) + ":80 ";
  line += "REDIRECT=200,201:80";
  BootSettings kept = parse(line).settings;
  EXPECT_EQ(kept.redirect_count, kMaxPortRedirects - 1);
  // Index 62 is the last entry kept and must still hold port 162.
  EXPECT_EQ(kept.redirects[kMaxPortRedirects - 2].first, 100 + kMaxPortRedirects - 2);
}

TEST(CommandLine, LengthStopsAtNulOrTheLimit) {
  // The literal goes on after its embedded NUL, so 3 shows that counting stopped there.
  EXPECT_EQ(command_line_length("a b\0c"), 3u);
  // No NUL occurs within the first 4096 bytes, so the limit has to end the count.
  std::string long_line(5000, 'x');
  EXPECT_EQ(command_line_length(long_line.c_str()), kCommandLineLimit);
}

}  // namespace
}  // namespace kernel::boot::tests::cmdline_test
