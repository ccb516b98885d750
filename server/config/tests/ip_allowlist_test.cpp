/*
 * Checks the path from address text to an admission decision. Text is read into IpAddress values
 * and list entries, the entries form an IpAllowlist, and the list is asked whether it admits a
 * peer. The first tests pin down the accepted spellings and exact error messages, and the
 * admission table builds on them, since its entries and peers are written as text and go through
 * the same parsers. The last test covers start-up, where a configured vector of strings becomes a
 * shared list and a log line.
 */
#include "server/config/ip_allowlist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/logging/tests/log_capture.h"

namespace server::config::tests::ip_allowlist_test {
namespace {

using logging::testing_support::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A text that does not parse marks the running test as failed but still yields a default address,
// so the caller carries on. An ASSERT macro cannot stand here, because it returns without a value.
IpAddress ip(std::string_view text) {
  const auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

TEST(IpAddressTest, TextForms) {
  struct Case {
    std::string_view text;
    std::optional<IpAddress> address;
  };
  // Spreads eight groups over sixteen bytes, high byte first: 0xfe80 in group 0 becomes b[0] =
  // 0xfe and b[1] = 0x80.
  const auto v6 = [](std::array<uint16_t, 8> groups) {
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < 8; ++i) {
      b[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
      b[2 * i + 1] = static_cast<uint8_t>(groups[i]);
    }
    return IpAddress::v6(b);
  };
  const Case cases[] = {
      {"10.0.0.1", IpAddress::v4({10, 0, 0, 1})},
      {"0.0.0.0", IpAddress::v4({0, 0, 0, 0})},
      {"255.255.255.255", IpAddress::v4({255, 255, 255, 255})},
      {"10.0.0.01", std::nullopt},  // no leading zeros
      {"010.0.0.1", std::nullopt},
      {"256.0.0.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4 ", std::nullopt},  // the whole text must be the address
      {"1.2.3.1234", std::nullopt},
      {"::", v6({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", v6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", v6({1, 0, 0, 0, 0, 0, 0, 0})},
      {"fe80::1:2", v6({0xfe80, 0, 0, 0, 0, 0, 1, 2})},
      {"FE80:0000::0001", v6({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"1:2:3:4:5:6:7:8", v6({1, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3:4:5:6:7::", v6({1, 2, 3, 4, 5, 6, 7, 0})},  // "::" for one group
      {"::2:3:4:5:6:7:8", v6({0, 2, 3, 4, 5, 6, 7, 8})},
      {"::ffff:10.0.0.1", v6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001})},
      {"1:2:3:4:5:6:1.2.3.4", v6({1, 2, 3, 4, 5, 6, 0x0102, 0x0304})},
      {"::1.2.3.4", v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304})},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"::1:2:3:4:5:6:7:8", std::nullopt},
      {"1::2::3", std::nullopt},
      {":::", std::nullopt},
      {"1:2", std::nullopt},
      {"12345::", std::nullopt},
      {"1.2.3.4::", std::nullopt},  // a dotted part only at the end
      {"::ffff:10.0.0.01", std::nullopt},
      {"[::1]", std::nullopt},
      {"fe80::1%1", std::nullopt},
      {"", std::nullopt},
  };
  // Comparing the optionals covers both outcomes at once: nullopt equals only nullopt, so a
  // refused text that parses fails here just as a wrong address does.
  for (const Case& c : cases) EXPECT_EQ(IpAddress::parse(c.text), c.address) << c.text;
}

TEST(IpAllowlistTest, ParsingTrimsSplitsAndKeepsWhatWasWritten) {
  const auto list = parse_allowed_ips(" 10.0.0.1, 192.168.0.0/16 ,,10.1.2.3 / 8 , 10.0.0.1 , ::1 ,");
  ASSERT_TRUE(list);
  EXPECT_THAT(*list, ElementsAre(IpAllowlistEntry{ip("10.0.0.1"), 32},
                                 IpAllowlistEntry{ip("192.168.0.0"), 16}, IpAllowlistEntry{ip("10.1.2.3"), 8},
                                 IpAllowlistEntry{ip("10.0.0.1"), 32}, IpAllowlistEntry{ip("::1"), 128}));
  // Text made up only of separators and white space, the ideographic space U+3000 included, is a
  // valid empty list and not an error.
  for (const std::string_view empty : {"", "   ", ",,", " , \t,\u3000"}) {
    const auto none = parse_allowed_ips(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_THAT(*none, IsEmpty()) << empty;
  }
  // A prefix may carry a plus sign or leading zeros, unlike the parts of a dotted address. Both
  // ends of the range, /0 and a full /128, must parse too.
  const auto prefixes = parse_allowed_ips("::1/128, 10.0.0.0/+8, 10.0.0.0/008, 0.0.0.0/0");
  ASSERT_TRUE(prefixes);
  EXPECT_EQ((*prefixes)[1].prefix_len, 8);
  EXPECT_EQ((*prefixes)[2].prefix_len, 8);
}

// The wording depends on the stage that fails. Without a slash the message says "invalid IP", with
// one "invalid IP in". Only the first slash splits, so "8/9" is read as one bad number. 300
// already fails as a number, whereas 33 is read and then exceeds the IPv4 maximum of 32.
TEST(IpAllowlistTest, ParseErrorsNameTheEntryAndTheCause) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"10.0.0.01", "invalid IP '10.0.0.01': invalid IP address syntax"},
      {"10.0.0.x/8", "invalid IP in '10.0.0.x/8': invalid IP address syntax"},
      {"10.0.0.0/", "invalid prefix in '10.0.0.0/': cannot parse integer from empty string"},
      {"10.0.0.0/-1", "invalid prefix in '10.0.0.0/-1': invalid digit found in string"},
      {"10.0.0.0/+", "invalid prefix in '10.0.0.0/+': invalid digit found in string"},
      {"10.0.0.0/8/9", "invalid prefix in '10.0.0.0/8/9': invalid digit found in string"},
      {"10.0.0.0/300", "invalid prefix in '10.0.0.0/300': number too large to fit in target type"},
      {"10.0.0.0/33", "prefix /33 too large for 10.0.0.0/33 (max /32)"},
      {"::1/129", "prefix /129 too large for ::1/129 (max /128)"},
      {"[::1]", "invalid IP '[::1]': invalid IP address syntax"},
      {"fe80::1%1", "invalid IP 'fe80::1%1': invalid IP address syntax"},
      {"10.0.0.0 8", "invalid IP '10.0.0.0 8': invalid IP address syntax"},
      // A bad entry after good ones fails the whole text.
      {"10.0.0.1,bogus", "invalid IP 'bogus': invalid IP address syntax"},
  };
  for (const auto& [text, message] : cases) {
    const auto list = parse_allowed_ips(text);
    // The error may be read only from a failed result, so an unexpected success has to end the
    // test here.
    ASSERT_FALSE(list) << text;
    EXPECT_EQ(list.error(), message);
  }
}

TEST(IpAllowlistTest, AdmissionByFamilyAndPrefix) {
  struct Case {
    std::string_view list;
    std::string_view peer;
    bool admitted;
  };
  const Case cases[] = {
      {"", "10.0.0.1", true},  // an empty list admits everyone
      {"", "::1", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"10.0.0.1, 192.168.0.0/16", "192.168.44.3", true},
      {"10.0.0.1, 192.168.0.0/16", "192.169.0.1", false},
      {"10.1.2.3/8", "10.200.0.5", true},  // host bits of the entry play no part
      {"10.1.2.3/8", "11.1.2.3", false},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "10.0.0.1", false},
      {"::ffff:10.0.0.1", "10.0.0.1", false},  // an IPv4 peer meets IPv4 entries only
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", true},
      // A mapped peer (a dual-stack listener's IPv4 client) also meets the
      // IPv4 entries as its IPv4 address.
      {"10.0.0.1", "::ffff:10.0.0.1", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"10.0.0.0/8", "::ffff:10.200.3.4", true},
      {"10.0.0.0/8", "::ffff:11.0.0.1", false},
      {"0.0.0.0/0", "::ffff:203.0.113.7", true},
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "::10.0.0.1", false},         // IPv4-compatible form: not mapped
      {"0.0.0.0/0", "::fffe:10.0.0.1", false},    // nor a neighbour of the mapped range
      {"0.0.0.0/0", "64:ff9b::10.0.0.1", false},  // nor a translator's prefix
      {"::ffff:0:0/96", "::ffff:10.0.0.1", true},
      {"::/0", "::ffff:10.0.0.1", true},
      {"::1, 10.0.0.2", "::ffff:10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
  };
  for (const Case& c : cases) {
    const auto entries = parse_allowed_ips(c.list);
    // Stops before a failed result is dereferenced; the case's list text is printed to identify
    // it.
    ASSERT_TRUE(entries) << c.list;
    EXPECT_EQ(IpAllowlist(*entries).allows(ip(c.peer)), c.admitted) << c.list << " / " << c.peer;
  }
}

TEST(IpAllowlistTest, StartUpBuildsTheSharedListAndSaysSo) {
  // Must exist before the first build, as it collects the log lines that the later checks compare.
  const LogCapture capture;
  const auto absent = build_allowlist(std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_TRUE((*absent)->empty());
  // An absent setting logs nothing, whereas a present but empty vector logs "0 ranges"; both admit
  // everyone. This check has to come before the next build, which adds an event.
  EXPECT_THAT(capture.events(), IsEmpty());

  const auto empty = build_allowlist(std::vector<std::string>{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->allows(ip("10.9.9.9")));

  // The entries are joined with "," first: an entry may itself hold several.
  const auto two = build_allowlist(std::vector<std::string>{"10.0.0.0/8, ::1", "", "192.168.1.7"});
  ASSERT_TRUE(two);
  // The first string holds two entries, the empty one none and the last one a single entry, which
  // makes three.
  EXPECT_EQ((*two)->entries().size(), 3U);
  EXPECT_THAT(capture.events(),
              ElementsAre("INFO skelvorn_server::startup: IP allowlist active: 0 ranges configured",
                          "INFO skelvorn_server::startup: IP allowlist active: 3 ranges configured"));

  // One bad entry fails the whole build even after a good one, and the parser's message comes back
  // behind the name of the setting.
  const auto bad = build_allowlist(std::vector<std::string>{"10.0.0.1", "bogus"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid allowed_ips: invalid IP 'bogus': invalid IP address syntax");
}

}  // namespace
}  // namespace server::config::tests::ip_allowlist_test
