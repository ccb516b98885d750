/*
 * Pins the exact bytes of an exported line, then the order and counts of the ring that holds such
 * lines. Expected lines are spelled out in full rather than parsed, so a changed field order or an
 * extra space fails too. Cuts are tested at both limits: 384 bytes of message text and 510 bytes
 * of finished line.
 */
#include "kernel/logging/log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace kernel::logging::tests::log_line_test {
namespace {

std::string line_for(const std::string& text, uint64_t ts = 1234, uint64_t up = 1234,
                     Level level = Level::Info) {
  // No terminator is written, so the string is built from the returned length; 0 becomes an empty
  // string, which the cases read as not exported.
  char out[kLineLimit];
  size_t n = build_json_line(out, ts, up, level, text.data(), text.size());
  return std::string(out, n);
}

TEST(LogLine, FormAndEscapes) {
  // The literal with \x01 is split before its d, which would otherwise be read as one more hex
  // digit.
  struct Case {
    std::string text;
    std::string msg;  // what the "msg" value must read; empty: not exported
  } cases[] = {
      {"DorvaniFS: format complete\n", "DorvaniFS: format complete"},
      {"a\"b\\c\x01"
       "d",
       "a\\\"b\\\\c\\u0001d"},
      {"tab\there\rcr\nnl\n", "tab\\there\\rcr\\nnl"},
      {"del\x7f and \xc3\xa9", "del\x7f and \xc3\xa9"},  // copied as they are
      {"\x1f", "\\u001f"},
      {"\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string expected =
        c.msg.empty()
            ? ""
            : "{\"ts\":1234,\"up\":1234,\"lvl\":\"INFO\",\"src\":\"kernel\",\"msg\":\"" + c.msg + "\"}";
    EXPECT_EQ(line_for(c.text), expected) << c.text;
  }
  EXPECT_EQ(
      line_for("heartbeat: up=1s", 1'700'000'000'123, 5, Level::Debug),
      "{\"ts\":1700000000123,\"up\":5,\"lvl\":\"DEBUG\",\"src\":\"kernel\",\"msg\":\"heartbeat: up=1s\"}");
}

TEST(LogLine, LongMessagesAreCut) {
  std::string text(500, 'x');
  std::string line = line_for(text);
  EXPECT_EQ(line, "{\"ts\":1234,\"up\":1234,\"lvl\":\"INFO\",\"src\":\"kernel\",\"msg\":\"" +
                      std::string(384, 'x') + "\"}");
  // A newline beyond the first 384 bytes is not the one that is dropped.
  EXPECT_EQ(line_for(std::string(384, 'y') + "\n"), line_for(std::string(384, 'y')));
}

// A collector reads every line as one JSON object: a cut never splits an
// escape or a character, and the closing quote and brace always fit.
TEST(LogLine, CutLinesStayWholeObjects) {
  const std::string head = "{\"ts\":1234,\"up\":1234,\"lvl\":\"INFO\",\"src\":\"kernel\",\"msg\":\"";
  // The head takes 56 bytes, so 510 - 56 - 2 leaves 452: exactly 226 escaped quotes of two bytes.
  const size_t room = kLineLimit - head.size() - 2;  // for the escaped text
  const std::string euro = "\xE2\x82\xAC";
  const auto escaped_quotes = [](size_t n) {
    std::string m;
    for (size_t i = 0; i < n; ++i) m += "\\\"";
    return m;
  };
  const struct {
    const char* what;
    std::string text;
    std::string msg;  // what the line carries between the quotes
  } cases[] = {
      {"escapes that overflow the line", std::string(300, '"'), escaped_quotes(room / 2)},
      {"an escape that would straddle the end", std::string((room - 1) / 2, '"') + "\x01",
       escaped_quotes((room - 1) / 2)},
      {"a character cut by the text's limit", std::string(383, 'a') + euro, std::string(383, 'a')},
      {"a character that reaches the limit", std::string(381, 'a') + euro, std::string(381, 'a') + euro},
      {"a lead byte without its continuation", "a\xE2z", "a\xE2z"},
  };
  for (const auto& c : cases) {
    const std::string line = line_for(c.text);
    EXPECT_LE(line.size(), kLineLimit) << c.what;
    EXPECT_EQ(line, head + c.msg + "\"}") << c.what;
  }
}

TEST(ExportRing, KeepsTheNewest256AndCountsTheRest) {
  ExportRing ring;
  for (int i = 1; i <= 300; ++i) {
    std::string line = "line " + std::to_string(i);
    ring.append(line.data(), line.size());
  }
  EXPECT_EQ(ring.waiting(), 256u);
  EXPECT_EQ(ring.dropped(), 44u);
  char out[kLineLimit];
  size_t n;
  ASSERT_TRUE(ring.take(out, &n));
  EXPECT_EQ(std::string(out, n), "line 45");
  // Starts at 1 for the line taken just above.
  int taken = 1;
  while (ring.take(out, &n)) ++taken;
  EXPECT_EQ(taken, 256);
  // The failed take that ended the loop wrote nothing, so out and n still hold the last line.
  EXPECT_EQ(std::string(out, n), "line 300");
  EXPECT_FALSE(ring.take(out, &n));
}

}  // namespace
}  // namespace kernel::logging::tests::log_line_test
