/*
 * Checks parse_cli from argument list to outcome: either a Cli holding the options as given, or a
 * CliExit with a status and the texts for the two output streams. Most tests go through the local
 * parse helper, which supplies the program name; the last one calls parse_cli directly because
 * that name is its subject. Help and version requests also arrive as a CliExit, so a failed result
 * does not by itself mean a usage error. The message and help texts are compared literally and
 * have to be changed together with the parser.
 */
#include "server/config/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace server::config::tests::cli_test {
namespace {

using ::testing::HasSubstr;

// The first argument is the program's path, not an option. Its last component, "dorvani", is what
// the usage lines in the tests below expect.
std::expected<Cli, CliExit> parse(std::vector<std::string_view> args) {
  args.insert(args.begin(), "/boot/dorvani");
  return parse_cli(args);
}

// The values are picked to show that text passes through uninterpreted: the second ":" of the
// credentials, the blank in the address list and the final "/" of the base address all have to
// survive.
TEST(CliTest, EveryOptionReachesItsField) {
  const auto cli = parse({"-c",
                          "my.toml",
                          "--listen",
                          "127.0.0.1:7000",
                          "--http-listen",
                          "none",
                          "--data",
                          "/d",
                          "--default-db",
                          "movies",
                          "--memory-limit",
                          "4GB",
                          "--auth",
                          "admin:pw:x",
                          "--query-timeout",
                          "0",
                          "--slow-query-threshold",
                          "+250",
                          "--idle-tx-timeout",
                          "1500",
                          "--allowed-ips",
                          "10.0.0.0/8, ::1",
                          "--allow-drop-database",
                          "--api-key",
                          "skv_x",
                          "--api-base",
                          "https://svc.example/",
                          "--log-level",
                          "debug",
                          "--log-dir",
                          "/var/log/s"});
  ASSERT_TRUE(cli);
  // Comparing whole objects also catches a value that lands in a second field or in the wrong one.
  Cli expected;
  expected.config = "my.toml";
  expected.listen = "127.0.0.1:7000";
  expected.http_listen = "none";
  expected.data = "/d";
  expected.default_db = "movies";
  expected.memory_limit = "4GB";
  expected.auth = "admin:pw:x";
  // Zero is a given value and must stay distinct from an absent option.
  expected.query_timeout = 0;
  // Given as "+250": the number syntax allows one leading plus sign.
  expected.slow_query_threshold = 250;
  expected.idle_tx_timeout = 1500;
  expected.allowed_ips = "10.0.0.0/8, ::1";
  expected.allow_drop_database = true;
  expected.api_key = "skv_x";
  expected.api_base = "https://svc.example/";
  expected.log_level = "debug";
  expected.log_dir = "/var/log/s";
  EXPECT_EQ(*cli, expected);
}

TEST(CliTest, AbsentOptionsStayAbsent) {
  const auto none = parse({});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Cli{});
  // Tested by itself because the comparison with Cli{} would still hold if the default changed to
  // true, both sides changing together.
  EXPECT_FALSE(none->allow_drop_database);
}

TEST(CliTest, EquivalentSpellings) {
  const std::vector<std::vector<std::string_view>> same_config = {
      {"-c", "skelvorn.toml"}, {"--config", "skelvorn.toml"}, {"--config=skelvorn.toml"}};
  for (const auto& args : same_config) {
    const auto cli = parse(args);
    ASSERT_TRUE(cli);
    EXPECT_EQ(cli->config, "skelvorn.toml");
  }
  // A lone "-" is a value; a path need not be UTF-8, a text must be.
  EXPECT_EQ(parse({"--data", "-"})->data, "-");
  // The byte 0xFF occurs in no UTF-8 text. The path keeps it unchanged, while the same byte given
  // to --listen is an error in the next test.
  EXPECT_EQ(parse({"--config", "\xff.toml"})->config, "\xff.toml");
  // Only the first "=" separates name and value.
  EXPECT_EQ(parse({"--listen=a=b"})->listen, "a=b");
  // The largest 64-bit number; one more is a row of the error table below.
  EXPECT_EQ(parse({"--query-timeout", "18446744073709551615"})->query_timeout, UINT64_MAX);
}

// Each row is a command line with a part of the message it must produce. An argument that starts
// with "-" and has more after it is not taken as a value, so "-5" is reported as a missing value
// and not as a bad number. Short and long spellings count as one option, hence "-c" followed by
// "--config" is a repetition, named by the long form.
TEST(CliTest, UsageErrorsEndWithStatusTwo) {
  struct Case {
    std::vector<std::string_view> args;
    // A substring is enough, so a row can leave out the parts that another row already covers.
    std::string_view message;
  };
  const Case cases[] = {
      {{"--listen", "a", "--listen", "b"}, "option '--listen' given more than once"},
      {{"-c", "a", "--config", "b"}, "option '--config' given more than once"},
      {{"--log-level"}, "option '--log-level' needs a value <LOG_LEVEL>"},
      {{"--listen", "--data", "x"}, "option '--listen' needs a value <LISTEN>"},
      {{"--query-timeout", "-5"}, "option '--query-timeout' needs a value <QUERY_TIMEOUT>"},
      {{"--query-timeout", "1.5"},
       "option '--query-timeout' needs an unsigned decimal integer, got \"1.5\": invalid digit found in "
       "string"},
      {{"--slow-query-threshold", "10ms"}, "needs an unsigned decimal integer, got \"10ms\""},
      {{"--query-timeout", "18446744073709551616"}, "number too large to fit in target type"},
      {{"--query-timeout", ""}, "cannot parse integer from empty string"},
      {{"--query-timeout", " 5"}, "invalid digit found in string"},
      {{"--allow-drop-database=true"}, "option '--allow-drop-database' takes no value"},
      {{"--help=x"}, "option '--help' takes no value"},
      {{"--data-dir", "x"}, "unknown option \"--data-dir\""},
      {{"-x"}, "unknown option \"-x\""},
      {{"-cfile"}, "unknown option \"-cfile\""},
      {{"--"}, "unknown option \"--\""},
      {{"serve"}, "unexpected argument \"serve\""},
      {{"--data", "a", "b"}, "unexpected argument \"b\""},
      {{"--listen", "\xff"}, "the value of option '--listen' is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const auto cli = parse(c.args);
    // The expected message is printed on failure, since the loop gives no other hint of the row.
    ASSERT_FALSE(cli) << c.message;
    EXPECT_EQ(cli.error().status, kExitUsage);
    // A usage error writes nothing to the output text; message and usage lines both belong to err.
    EXPECT_EQ(cli.error().out, "");
    EXPECT_THAT(cli.error().err, HasSubstr(c.message));
    // The leading line break makes sure that the usage part begins on its own line, after the
    // message.
    EXPECT_THAT(cli.error().err,
                HasSubstr("\nUsage: dorvani [OPTIONS]\nTry 'dorvani --help' for more information.\n"));
  }
}

// Both requests end the program with a success status and their text in out, although they come
// back through the error side of the result.
TEST(CliTest, HelpAndVersion) {
  for (const std::string_view flag : {"-V", "--version"}) {
    const auto version = parse({flag});
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().status, kExitOk);
    EXPECT_EQ(version.error().out,
              "skelvorn-server 0.6.7\nA property-graph database server speaking Bolt and HTTP.\n");
  }
  // Whatever comes after help is not looked at.
  for (const std::string_view flag : {"-h", "--help"}) {
    // "--bogus" would be a usage error by itself; here it must not keep the help from being shown.
    const auto help = parse({flag, "--bogus"});
    ASSERT_FALSE(help);
    EXPECT_EQ(help.error().status, kExitOk);
    EXPECT_EQ(help.error().out, cli_help("dorvani"));
  }
  // The full text is spelled out, so a new option, a changed default or a shifted column fails
  // here. The descriptions start two blanks after the longest entry, --slow-query-threshold with
  // its placeholder; a longer entry would move every line.
  EXPECT_EQ(
      cli_help("dorvani"),
      "skelvorn-server 0.6.7\n"
      "\n"
      "Skelvorn graph database server\n"
      "\n"
      "Usage: dorvani [OPTIONS]\n"
      "\n"
      "Options:\n"
      "  -c, --config <CONFIG>                              Path to configuration file (TOML)\n"
      "      --listen <LISTEN>                              Bolt protocol listen address [default: "
      "0.0.0.0:7690]\n"
      "      --http-listen <HTTP_LISTEN>                    HTTP API and WebSocket listen address [default: "
      "0.0.0.0:7691, use \"none\" to disable]\n"
      "      --data <DATA>                                  Path to .skdb file or directory of .skdb files\n"
      "      --default-db <DEFAULT_DB>                      Default database name [default: skelvorn]\n"
      "      --memory-limit <MEMORY_LIMIT>                  Memory limit (e.g. 4GB, 512MB)\n"
      "      --auth <AUTH>                                  Seed admin credentials (user:pass)\n"
      "      --query-timeout <QUERY_TIMEOUT>                Query timeout in milliseconds\n"
      "      --slow-query-threshold <SLOW_QUERY_THRESHOLD>  Slow query logging threshold in milliseconds\n"
      "      --idle-tx-timeout <IDLE_TX_TIMEOUT>            Idle time that ends an open transaction, in "
      "milliseconds [default: 60000, 0: none]\n"
      "      --allowed-ips <ALLOWED_IPS>                    IP allowlist (comma-separated CIDR ranges)\n"
      "      --connections-per-ip <CONNECTIONS_PER_IP>      Most connections of one client address, Bolt and "
      "HTTP each\n"
      "      --allow-drop-database                          Allow DROP DATABASE via Studio and HTTP API\n"
      "      --api-key <API_KEY>                            API key for HTTP API authentication "
      "(auto-generated if not set)\n"
      "      --api-base <API_BASE>                          Base address of the online service the console's "
      "relays call (none if not set)\n"
      "      --log-level <LOG_LEVEL>                        Log level (trace, debug, info, warn, error, "
      "off)\n"
      "      --log-dir <LOG_DIR>                            Directory made at start (no log file is written "
      "there: the log goes to standard output)\n"
      "  -h, --help                                         Print help\n"
      "  -V, --version                                      Print version\n");
}

// "./build/server/skelvorn" is shown as "skelvorn". An empty path has no last component, so a
// fixed name takes its place.
TEST(CliTest, TheProgramNameIsTheLastPathComponent) {
  const std::string_view args[] = {"./build/server/skelvorn", "--bogus"};
  EXPECT_THAT(parse_cli(args).error().err, HasSubstr("Usage: skelvorn [OPTIONS]"));
  const std::string_view unnamed[] = {"", "--bogus"};
  EXPECT_THAT(parse_cli(unnamed).error().err, HasSubstr("Usage: skelvorn-server [OPTIONS]"));
  // Without even a program name the arguments count as no options, not as an error.
  EXPECT_TRUE(parse_cli(std::span<const std::string_view>{}));
}

}  // namespace
}  // namespace server::config::tests::cli_test
