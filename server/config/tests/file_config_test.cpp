#include "server/config/file_config.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <span>
#include <string>
#include <thread>

#include "core/tests/temp_dir.h"

namespace server::config::tests::file_config_test {
namespace {

using core::testing_support::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::expected<FileConfig, std::string> parse(std::string_view text) {
  return parse_file_text("s.toml", text);
}

// A text and what its error must say.
using Refusal = std::pair<std::string_view, std::string_view>;

// Each refused text fails with its cause; each accepted one reads, with
// data = "d".
void expect_refused_and_accepted(std::span<const Refusal> refused,
                                 std::span<const std::string_view> accepted) {
  for (const auto& [text, cause] : refused) {
    const auto config = parse(text);
    ASSERT_FALSE(config) << text;
    EXPECT_THAT(config.error(), StartsWith("failed to parse config file s.toml: ")) << text;
    EXPECT_THAT(config.error(), HasSubstr(cause)) << text;
  }
  for (const std::string_view text : accepted) {
    const auto config = parse(text);
    ASSERT_TRUE(config) << text << ": " << config.error();
    EXPECT_EQ(config->data, "d") << text;
  }
}

TEST(FileConfigTest, EveryKeyWithItsType) {
  const auto config = parse(R"(
listen = "0.0.0.0:1"
http_listen = 'off'
data = "/d"
default_db = "movies"
memory_limit = "4096"
auth = "admin:pw"
query_timeout = 0
slow_query_threshold = 9223372036854775807
idle_tx_timeout = 1500
allowed_ips = ["10.0.0.0/8", " ::1 "]
allow_drop_database = false
api_key = "skv_\u00e9"
log_level = "debug"
log_dir = """/var/log"""
)");
  ASSERT_TRUE(config) << config.error();
  FileConfig expected;
  expected.listen = "0.0.0.0:1";
  expected.http_listen = "off";
  expected.data = "/d";
  expected.default_db = "movies";
  expected.memory_limit = "4096";
  expected.auth = "admin:pw";
  expected.query_timeout = 0;
  expected.slow_query_threshold = 9223372036854775807;
  expected.idle_tx_timeout = 1500;
  expected.allowed_ips = std::vector<std::string>{"10.0.0.0/8", " ::1 "};  // untrimmed
  expected.allow_drop_database = false;
  expected.api_key = "skv_\u00e9";
  expected.log_level = "debug";
  expected.log_dir = "/var/log";
  EXPECT_EQ(*config, expected);
}

TEST(FileConfigTest, WhatIsSkipped) {
  EXPECT_EQ(parse(""), FileConfig{});
  // Unknown and misspelt keys, and everything under a table header.
  const auto config = parse(R"(
Listen = 1
http-listen = 2
colour = [1, "x"]
allowed_ips = []
[server]
listen = 3
data = "/elsewhere"
)");
  ASSERT_TRUE(config) << config.error();
  FileConfig expected;
  expected.allowed_ips = std::vector<std::string>{};
  EXPECT_EQ(*config, expected);
}

TEST(FileConfigTest, ValuesOfTheWrongTypeOrRange) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"memory_limit = 4096", "invalid type: integer `4096`, expected a string"},
      {"listen = true", "invalid type: boolean `true`, expected a string"},
      {"listen = 1.5", "invalid type: floating point `1.5`, expected a string"},
      {"data = 1979-05-27", "invalid type: date `1979-05-27`, expected a string"},
      {"auth = { user = \"a\" }", "invalid type: table, expected a string"},
      {"query_timeout = \"250\"", "invalid type: string \"250\", expected u64"},
      {"query_timeout = -1", "invalid value: integer `-1`, expected u64"},
      {"slow_query_threshold = 2.0", "invalid type: floating point `2.0`, expected u64"},
      {"allowed_ips = \"10.0.0.1\"", "invalid type: string \"10.0.0.1\", expected a sequence"},
      {"allowed_ips = [\"10.0.0.1\", 7]", "invalid type: integer `7`, expected a string"},
      {"allow_drop_database = \"true\"", "invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& [text, cause] : cases) {
    const auto config = parse(text);
    ASSERT_FALSE(config) << text;
    EXPECT_THAT(config.error(), StartsWith("failed to parse config file s.toml: line 1, column ")) << text;
    EXPECT_THAT(config.error(), HasSubstr(cause)) << text;
  }
}

TEST(FileConfigTest, ErrorsShowTheLineTheColumnTheKeyAndTheSpan) {
  EXPECT_EQ(parse("# settings\nmemory_limit = 4096\n").error(),
            "failed to parse config file s.toml: line 2, column 16 (key `memory_limit`): "
            "invalid type: integer `4096`, expected a string\n"
            "2 | memory_limit = 4096\n"
            "  |                ^^^^");
  // Columns count characters, not bytes; an element is marked on its own.
  EXPECT_EQ(parse("allowed_ips = [\"\u00e9\u00e9\", 12]").error(),
            "failed to parse config file s.toml: line 1, column 22 (key `allowed_ips`): "
            "invalid type: integer `12`, expected a string\n"
            "1 | allowed_ips = [\"\u00e9\u00e9\", 12]\n"
            "  |                      ^^");
  // A span over several lines is marked to the end of its first.
  EXPECT_THAT(parse("\n\n\n\n\n\n\n\n\nlisten = [\n  1,\n]").error(),
              HasSubstr(": invalid type: array, expected a string\n10 | listen = [\n   |          ^"));
  // Tabs before the span are kept so the mark lines up.
  EXPECT_THAT(parse("\tlisten =\t7").error(), HasSubstr("\n1 | \tlisten =\t7\n  | \t        \t^"));
}

TEST(FileConfigTest, SyntaxErrorsAndTheFirstFaultyKeyInDocumentOrder) {
  const auto twice = parse("listen = \"a\"\nlisten = \"b\"\n");
  ASSERT_FALSE(twice);
  EXPECT_THAT(twice.error(), StartsWith("failed to parse config file s.toml: line 2, column "));
  EXPECT_THAT(twice.error(), HasSubstr("listen"));

  EXPECT_THAT(parse("data = \"unterminated\n").error(),
              StartsWith("failed to parse config file s.toml: line 1, "));
  // The reader keeps keys sorted; the document's first fault is reported.
  EXPECT_THAT(parse("query_timeout = \"x\"\nlisten = 1\n").error(), HasSubstr("(key `query_timeout`)"));
}

// Non-ASCII characters reach the reader only moved out of its way (its own
// test of them for white space misbehaves), and come back in values and
// messages: errors show them as written, values hold them.
TEST(FileConfigTest, NonAsciiCharactersAnywhere) {
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"\u00e9 = 1", "line 1, column 1: "},
      {"data = 1\u00e9", "line 1, column 9: "},
      {"data = 1979-05-27T\u0272",
       "line 1, column 19: expected the hour after the date and 'T', saw \"\u0272\""},
      {"data = [1, \u2fff]", "line 1, column 12: "},
      {"data = \"x\\\u00e9\"", "line 1, column 11: "},
      {"data = \"\"\"x\\\u00e9\"\"\"", "line 1, column 13: "},
      {"data = \"x\n\u00e9 = 1\"", "line 1, column 10: "},
      // TOML's white space is space and tab, nothing else.
      {"# a\n[t]\nk = 'v' \u00a0", "line 3, column 9: "},
      {"data =\u3000'v'", "line 1, column 7: "},
      // Plane 15 cannot pass.
      {"data = \"\U000F00E9\"", "line 1, column 9: unsupported character U+F00E9 (private use plane 15)"},
      {"data = \"\\U000F00e9\"",
       "line 1, column 9: unsupported escape sequence '\\U000F00e9' (private use plane 15)"},
  };
  for (const auto& [text, cause] : refused) {
    const auto config = parse(text);
    ASSERT_FALSE(config) << text;
    EXPECT_THAT(config.error(), HasSubstr(cause)) << text;
    EXPECT_THAT(config.error(), Not(HasSubstr("\U000F0000"))) << text;
  }
  EXPECT_THAT(parse("data = 1\u00e9").error(), HasSubstr("'\u00e9'"));

  const std::pair<std::string_view, std::string_view> accepted[] = {
      {"data = \"\u00e9\u3000\u2fff\ufefe\ufffd\U0001F600\"", "\u00e9\u3000\u2fff\ufefe\ufffd\U0001F600"},
      {"data = '\u00e9'", "\u00e9"},
      {"data = \"\"\"\u00e9\\\n  \u00e9\"\"\"", "\u00e9\u00e9"},
      {"data = '''\\\u00e9'''", "\\\u00e9"},
      {"data = \"\\\\\u00e9\\u00e9\" # \u00e9", "\\\u00e9\u00e9"},
      {"\"\u00e9\" = 1\ndata = \"d\"", "d"},
      {"\xEF\xBB\xBF"
       "data = \"bom\"",
       "bom"},
  };
  for (const auto& [text, data] : accepted) {
    const auto config = parse(text);
    ASSERT_TRUE(config) << text << ": " << config.error();
    EXPECT_EQ(config->data, data) << text;
  }
  const auto list = parse("allowed_ips = [\"\u00e9\", '\u0300']");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->allowed_ips, (std::vector<std::string>{"\u00e9", "\u0300"}));
  EXPECT_THAT(parse("listen = [\"\u00e9\"]\ndata = 1\u00e9").error(), HasSubstr("line 2"));
  EXPECT_THAT(parse("query_timeout = \"\u00e9\"").error(),
              HasSubstr("invalid type: string \"\u00e9\", expected u64"));
}

// A table header must start with a key: anything else after "[" or "[["
// (and white space) is refused before the reader sees it, whose own check of
// it is only an assertion. Brackets in values, strings and comments are no
// headers and pass.
TEST(FileConfigTest, TableHeadersThatDoNotStartWithAKey) {
  const Refusal refused[] = {
      {"[=]", "line 1, column 2: expected a bare or quoted key in the table header, saw \"=\""},
      {"[#]", "line 1, column 2: expected a bare or quoted key in the table header, saw \"#\""},
      {"[\n", "line 1, column 2: expected a bare or quoted key in the table header, saw \"\\n\""},
      {"[\x01]", "line 1, column 2: expected a bare or quoted key in the table header, saw \"\\u{1}\""},
      {"data = 'd'\n\n  [[ \t{]]",
       "line 3, column 7: expected a bare or quoted key in the table header, saw \"{\""},
      {"[[ [a]]]", "line 1, column 4: "},
      {"[\u00e9t\u00e9]",
       "line 1, column 2: expected a bare or quoted key in the table header, saw \"\u00e9\""},
      {"a = 1\n[\ufeffver]", "line 2, column 2: "},
      {"\xEF\xBB\xBF[\U0001F600]", "line 1, column 2: "},
      {"a = [1]\r\n[\r\n", "line 2, column 2: "},
      {"a = \"\"\"x\"\"\"\"\"\n[.]", "line 2, column 2: "},
  };
  const std::string_view accepted[] = {
      "data = 'd'\n[t]\n[ \"q\" . 'r' ]\n[[arr]]\n[[ arr ]]\n[-_9]",
      "data = 'd'\nx = [\n  [ 1 ],\n  [# a comment\n  2],\n  [\n  ]\n]\ny = { z = [ [ 1 ] ] }",
      "data = 'd'\nx = \"\"\"\n[=]\n\"\"\"\ny = '''\n[#]'''\nz = \"\\\"\\\\\"\n# [=]\n",
  };
  expect_refused_and_accepted(refused, accepted);
}

// A value that starts with a date and "T" goes on with the hour; keys,
// strings and comments that look like one are not values.
TEST(FileConfigTest, DateTimesWithoutAnHour) {
  const Refusal refused[] = {
      {"unknown = { a = 1, b = [1.5, 1979-05-27T:07:32:00Z] }",
       "line 1, column 41: expected the hour after the date and 'T', saw \":\""},
      {"a = 1979-05-27T:07:32", "line 1, column 16: expected the hour after the date and 'T', saw \":\""},
      {"a = 1979-05-27tZ:00", "line 1, column 16: expected the hour after the date and 'T', saw \"Z\""},
      {"a = [\n  1,\n  1979-05-27T\n]",
       "line 3, column 14: expected the hour after the date and 'T', saw \"\\n\""},
      {"a=1979-05-27T", "line 1, column 14: expected the hour after the date and 'T', saw the end"},
      {"unknown =[{ a = 1, b = [1.5, 1979-05-27 1, b",
       "line 1, column 42: expected the hour's second digit after the date and ' ', saw \",\""},
      {"a = [1, 1979-05-l/ 8 ]",
       "line 1, column 21: expected the hour's second digit after the date and ' ', saw \" \""},
      // at the end of the text the reader reports it itself
      {"a = 1979-05-27 1", "line 1, column 16: Error while parsing key-value pair: expected a comment"},
      {"a = 1_979-05-27 1\n",
       "line 1, column 18: expected the hour's second digit after the date and ' ', saw \"\\n\""},
  };
  const std::string_view accepted[] = {
      "data = 'd'\nx = 1979-05-27T07:32:00Z\ny = 1979-05-27 07:32:00\nz = [1979-05-27t07:32:00, 1979-05-27]",
      "data = 'd'\n1979-05-27Tx = 1\nt = { 1979-05-27Tk = 1 }\n[1979-05-27T]\n",
      "data = 'd'\ns = '1979-05-27T:'\n# 1979-05-27T:\n",
      "data = 'd'\nx = 1979-05-27 07:32:00\ny = [1979-05-27 ]",
  };
  expect_refused_and_accepted(refused, accepted);
}

// An array goes on after "[" or "," with a value, "," or "]": a "}" there is
// refused (the reader's array parser would take it for a value's start).
TEST(FileConfigTest, ArraysClosedByABrace) {
  const Refusal refused[] = {
      {"listenknown = { a = 0, b = [0.5,}\n",
       "line 1, column 33: expected a value or closing ']' in the array, saw \"}\""},
      {"a = [}", "line 1, column 6: expected a value or closing ']' in the array, saw \"}\""},
      {"a = [ [1], # c\n  }", "line 2, column 3: expected a value or closing ']' in the array, saw \"}\""},
      // the reader's own error at the first wrong closer, not ours further on
      {"a = [1 }\nb = [}",
       "line 1, column 8: Error while parsing array: expected comma or closing ']', saw '}'"},
  };
  const std::string_view accepted[] = {
      "data = 'd'\nx = [ { a = 1 }, {}, [ {} ] ]\ny = { a = [1, 2,], b = {} }",
      "data = 'd'\nx = '[}'\ny = [ \"}\" ] # [}\n",
  };
  expect_refused_and_accepted(refused, accepted);
}

TEST(FileConfigTest, ReadingTheFile) {
  const TempDir dir;
  const auto write = [&](std::string_view name, std::string_view content) {
    std::ofstream(dir.file(name), std::ios::binary) << content;
    return dir.file(name);
  };
  const auto good = load_file(write("good.toml", "listen = \"127.0.0.1:1\"\n"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->listen, "127.0.0.1:1");

  const std::string missing = dir.file("missing.toml");
  EXPECT_EQ(load_file(missing).error(),
            "failed to read config file " + missing + ": No such file or directory");
  EXPECT_EQ(load_file(dir.path()).error(), "failed to read config file " + dir.path() + ": Is a directory");
  // Bytes that are not UTF-8 fail the read, not the parse, also in a comment.
  const std::string latin1 = write("latin1.toml", "# caf\xe9\nlisten = \"x\"\n");
  EXPECT_THAT(load_file(latin1).error(), StartsWith("failed to read config file " + latin1 + ": "));
  // The path is shown as text.
  EXPECT_THAT(load_file(dir.file("\xff.toml")).error(), HasSubstr("/\ufffd.toml: No such file or directory"));
}

// A pipe (as `--config <(…)` gives) or a character device is read to its
// end, bounded in size; a FIFO without a writer is bounded in time (the
// program's start-up test, as that takes the full wait).
TEST(FileConfigTest, APipeOrADeviceIsReadToItsEnd) {
  const TempDir dir;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string named = "/proc/self/fd/" + std::to_string(ends[0]);
  // A writer in pieces, the last after a pause, and one whose writer is
  // gone before the read starts.
  {
    std::thread writer([fd = ends[1]] {
      (void)!::write(fd, "listen = ", 9);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)!::write(fd, "\"127.0.0.1:1\"\n", 14);
      ::close(fd);
    });
    const auto piped = load_file(named);
    writer.join();
    ::close(ends[0]);
    ASSERT_TRUE(piped) << piped.error();
    EXPECT_EQ(piped->listen, "127.0.0.1:1");
  }
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string again = "/proc/self/fd/" + std::to_string(ends[0]);
  ASSERT_EQ(::write(ends[1], "data = 'd'\n", 11), 11);
  ::close(ends[1]);
  const auto ended = load_file(again);
  ::close(ends[0]);
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->data, "d");

  const auto empty = load_file("/dev/null");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, FileConfig{});

  // Far more than a configuration holds: refused once past 16 MiB (not
  // read whole first).
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string endless = "/proc/self/fd/" + std::to_string(ends[0]);
  std::atomic<bool> stop = false;
  std::thread writer([fd = ends[1], &stop] {
    const std::string comment(4096, '#');
    for (size_t written = 0; !stop && written < (size_t{20} << 20);) {
      if (const ssize_t n = ::write(fd, comment.data(), comment.size()); n > 0) {
        written += static_cast<size_t>(n);
      } else {
        pollfd p{fd, POLLOUT, 0};
        (void)::poll(&p, 1, 100);
      }
    }
    ::close(fd);
  });
  const auto large = load_file(endless);
  stop = true;
  writer.join();
  ::close(ends[0]);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error(), "failed to read config file " + endless + ": it is a FIFO and longer than 16 MiB");

  // A socket has no content to read.
  const std::string socket_path = dir.file("socket");
  const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(load_file(socket_path).error(),
            "failed to read config file " + socket_path + ": No such device or address");
  ::close(socket);
}

}  // namespace
}  // namespace server::config::tests::file_config_test
