/*
 * Compares the whole start-up banner, colour sequences included, with texts written out by hand.
 * Each banner test fills a BannerFacts and passes it to banner_text; the expected text is the
 * shared logo, the part that depends on the facts, and the shared ending. A last test covers the
 * two ways an endpoint is written, as bound and as shown to a user.
 */
#include "server/startup/banner.h"

#include <gtest/gtest.h>

#include "server/address_text.h"

namespace server::startup::tests::banner_test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The colour sequences, spelled out in the expected texts.
#define C "\x1b[36m"
// These are macros because only adjacent string literals join into one: a constant could not stand
// between the pieces of the expected texts. Each coloured piece must close with R, or the style
// would run on into the text after it.
#define D "\x1b[2m"
#define Y "\x1b[33m"
#define R "\x1b[0m"

// The version is part of this text, so a test that compares against it must set f.version to
// "0.6.7".
const std::string kLogo =
    "\n"
    "  " C "█▀▀ █▄▀ █▀▀ █   █ █ █▀█ █▀█ █▀▄" R "   " D "v0.6.7" R
    "\n"
    "  " C "▀▀█ █▄  █▀  █   █ █ █ █ ██▀ █ █" R "   " D "property-graph database server" R
    "\n"
    "  " C "▀▀▀ ▀ ▀ ▀▀▀ ▀▀▀  ▀  ▀▀▀ ▀ ▀ ▀ ▀" R
    "\n"
    "\n";
// Begins with the blank line that separates it from the settings, so the part before it ends with
// a single line break.
const std::string kEnd =
    "\n"
    "  " D "Docs" R "       " C "README.md and docs/ of the source tree" R
    "\n"
    "\n"
    "  " D "Press Ctrl+C to stop the server" R
    "\n"
    "  " D "Run with --help for all options" R
    "\n"
    "\n";

TEST(Banner, EverythingOn) {
  BannerFacts f;
  f.version = "0.6.7";
  f.bolt_display = "localhost:7690";
  f.http_display = "localhost:7691";
  f.api_key = "skv_0123456789abcdef0123456789abcdef";
  // Given out of order on purpose of the check: the banner must list b, skelvorn, zeta. The counts
  // cover both forms, 1'500 shortened to 1.5K and 12 written in full, and the default flag sits on
  // a database that is not first.
  f.databases = {{"zeta", 1'500, 12, false}, {"skelvorn", 3, 0, true}, {"b", 0, 0, false}};
  // The user count appears twice in the expected text: in the summary under the databases, and
  // among the settings, where the source follows it.
  f.users = 2;
  f.config_path = "skelvorn.toml";
  f.bolt_address = "0.0.0.0:7690";
  // The sources differ between settings, so a banner that printed the source of one beside the
  // value of another would fail here.
  f.listen_source = "default";
  f.http_address = "0.0.0.0:7691";
  f.http_source = "toml";
  f.data = "/data";
  f.data_source = "env";
  f.memory_limit = "4GB";
  f.memory_source = "arg";
  f.log_dir = "/var/log/skelvorn";
  f.auth_source = "toml";
  // The plus signs are needed only next to kLogo and kEnd, which are std::string; everything
  // between them is one literal. Only the first database shares the line of its heading, and the
  // later ones are indented to line up below it.
  EXPECT_EQ(banner_text(f), kLogo +
                                "  " D "Studio" R "     " C "http://localhost:7691" R
                                "\n"
                                "  " D "Bolt" R "       " C "bolt://localhost:7690" R "  " D
                                "(protocol v5.1–6.0)" R
                                "\n"
                                "  " D "HTTP API" R "   " C "http://localhost:7691/api" R
                                "\n"
                                "  " D "API docs" R "   " C "http://localhost:7691/api/docs" R
                                "\n"
                                "  " D "API key" R "    " Y "skv_0123456789abcdef0123456789abcdef" R
                                "\n"
                                "\n"
                                "  " D "Databases" R
                                "  b (0 nodes, 0 edges)\n"
                                "             skelvorn (3 nodes, 0 edges) (default)\n"
                                "             zeta (1.5K nodes, 12 edges)\n"
                                "  " D "Auth" R
                                "       2 users\n"
                                "\n"
                                "  " D "Config" R
                                "     loaded skelvorn.toml\n"
                                "  " D "Bolt" R "       0.0.0.0:7690 " D "(default)" R
                                "\n"
                                "  " D "HTTP" R "       0.0.0.0:7691 " D "(toml)" R
                                "\n"
                                "  " D "Data" R "       /data " D "(env)" R
                                "\n"
                                "  " D "Memory" R "     4GB " D "(arg)" R
                                "\n"
                                "  " D "Log dir" R "    " C "/var/log/skelvorn" R
                                "\n"
                                "  " D "Auth" R "       2 users " D "(toml)" R "\n" +
                                kEnd);
}

// Facts left unset take their lines with them: no Studio, HTTP API, API docs or API key, and no
// HTTP, Memory, Log dir or second Auth line among the settings. The Config line stays and points
// to the example file. A lone database is not marked "(default)", although its flag is set.
TEST(Banner, HttpOffOneDatabaseNoUsers) {
  BannerFacts f;
  f.version = "0.6.7";
  f.bolt_display = "127.0.0.1:7690";
  f.databases = {{"skelvorn", 0, 0, true}};
  f.bolt_address = "127.0.0.1:7690";
  f.listen_source = "arg";
  f.data = "/data";
  f.data_source = "default";
  EXPECT_EQ(banner_text(f), kLogo +
                                "  " D "Bolt" R "       " C "bolt://127.0.0.1:7690" R "  " D
                                "(protocol v5.1–6.0)" R
                                "\n"
                                "\n"
                                "  " D "Databases" R
                                "  skelvorn (0 nodes, 0 edges)\n"
                                "  " D "Auth" R "       " Y "disabled (open access)" R
                                "\n"
                                "\n"
                                "  " D "Config" R
                                "     see skelvorn.example.toml\n"
                                "  " D "Bolt" R "       127.0.0.1:7690 " D "(arg)" R
                                "\n"
                                "  " D "Data" R "       /data " D "(default)" R "\n" +
                                kEnd);
  // Reuses the facts above and changes only the users, so that one account reads "1 user" and not
  // "1 users".
  f.users = 1;
  f.auth_source = "env";
  const std::string one = banner_text(f);
  // The line break right after "1 user" ties this search to the summary line; the settings line
  // has its source there and is searched for separately.
  EXPECT_NE(one.find("  " D "Auth" R "       1 user\n"), std::string::npos);
  EXPECT_NE(one.find("  " D "Auth" R "       1 user " D "(env)" R "\n"), std::string::npos);
}

TEST(Banner, Addresses) {
  struct Case {
    tcp::endpoint endpoint;
    std::string text;
    std::string display;
  };
  const std::vector<Case> cases = {
      {{asio::ip::make_address("0.0.0.0"), 7690}, "0.0.0.0:7690", "localhost:7690"},
      {{asio::ip::make_address("::"), 7691}, "[::]:7691", "localhost:7691"},
      {{asio::ip::make_address("127.0.0.1"), 7690}, "127.0.0.1:7690", "127.0.0.1:7690"},
      {{asio::ip::make_address("::1"), 51234}, "[::1]:51234", "[::1]:51234"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(address_text(c.endpoint), c.text);
    EXPECT_EQ(display_address(c.endpoint), c.display);
  }
}

}  // namespace
}  // namespace server::startup::tests::banner_test

// Test files compiled after this one in the same unit must not see them.
#undef C
#undef D
#undef Y
#undef R
