/*
 * Checks the console files built into the program against their sources on disk, and the way a
 * request path is turned into one of them. The first two tests use the real table: its order, its
 * bytes once decompressed, and the reuse of inflated text. The last two need no built files:
 * content types come from names alone, and path lookup runs over small tables given to
 * console_answer, whose short bodies show which entry was picked.
 */
#include "server/http/console_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/tests/build_paths.h"
#include "server/http/routes/console_asset.h"
#include "server/outbound/gzip_decoder.h"

namespace server::http::tests::console_assets_test {
namespace {

// Inflates a whole gzip text, fed at once and taken out in pieces of up to 4096 bytes. A read of
// zero bytes ends the loop only when the decoder also wants more input; the guard bounds the loop
// if neither happens.
std::string gunzip(std::string_view bytes) {
  outbound::GzipDecoder decoder;
  decoder.feed(bytes);
  std::string out;
  char buffer[4096];
  for (int guard = 0; guard < 100'000; ++guard) {
    auto n = decoder.decode(buffer);
    EXPECT_TRUE(n) << (n ? "" : n.error());
    if (!n || (*n == 0 && decoder.needs_input())) break;
    out.append(buffer, *n);
  }
  // Running out of input ends the loop for a truncated text too, so this tells a complete member
  // from a cut one.
  EXPECT_TRUE(decoder.at_member_end());
  return out;
}

// Read in binary so that line ends stay byte for byte. A file that cannot be opened gives an empty
// string, which then fails the comparison with any asset that has bytes.
std::string source_file(std::string_view name) {
  std::ifstream in(std::string(core::testing_support::kSourceDir) + "/server/console/" + std::string(name),
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ConsoleAssets, TheBuiltTableIsSortedAndHoldsTheConsole) {
  const auto table = console_assets();
  ASSERT_FALSE(table.empty());
  // The predicate is true for a neighbour that is not strictly greater, so a repeated name is
  // found as well as a misplaced one.
  EXPECT_TRUE(
      std::adjacent_find(table.begin(), table.end(), [](const ConsoleAsset& a, const ConsoleAsset& b) {
        return !(a.name < b.name);
      }) == table.end());
  for (const ConsoleAsset& asset : table) {
    // Every text file is stored once, compressed; its bytes are the source's.
    EXPECT_FALSE(asset.name.ends_with(".html") || asset.name.ends_with(".js") || asset.name.ends_with(".css"))
        << asset.name;
    // Dropping the three characters of ".gz" gives the source's name: "index.html.gz" is compared
    // with index.html, which must not have an entry of its own.
    if (asset.name.ends_with(".gz")) {
      const std::string_view plain = asset.name.substr(0, asset.name.size() - 3);
      EXPECT_FALSE(find_console_asset(plain)) << asset.name << " stored both ways";
      EXPECT_EQ(gunzip(asset.bytes), source_file(plain)) << asset.name;
    } else {
      EXPECT_EQ(asset.bytes, source_file(asset.name)) << asset.name;
    }
  }
  for (std::string_view name : {"index.html.gz", "assets/console.js.gz", "assets/console.css.gz",
                                "favicon.svg.gz", "api-docs.html.gz"})
    EXPECT_TRUE(find_console_asset(name)) << name;
  // A backslash in the name counts as a slash. Two failed lookups would also compare equal, but
  // the loop above has already shown that the slashed name exists.
  EXPECT_EQ(find_console_asset("assets\\console.js.gz"), find_console_asset("assets/console.js.gz"));
  EXPECT_FALSE(find_console_asset("assets/console.js"));
  EXPECT_FALSE(find_console_asset("index.html.g"));

  const ConsoleAnswer root = console_answer("/");
  EXPECT_EQ(root.status, 200u);
  EXPECT_TRUE(root.gzip);
  EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
  // The body is the stored, still compressed text; the gzip flag is what tells the caller so.
  EXPECT_EQ(root.body, *find_console_asset("index.html.gz"));
}

// A client that does not take gzip gets the file inflated once for the
// program's run, not on every request.
TEST(ConsoleAssets, ACompressedFileIsInflatedOnce) {
  const std::string_view stored = *find_console_asset("assets/console.js.gz");
  const std::optional<std::string_view> first = routes::plain_console_bytes(stored);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, source_file("assets/console.js"));
  const std::optional<std::string_view> again = routes::plain_console_bytes(stored);
  ASSERT_TRUE(again);
  // Equal text would not prove reuse; the same address shows that the second call handed back the
  // bytes inflated by the first.
  EXPECT_EQ(again->data(), first->data());
  EXPECT_FALSE(routes::plain_console_bytes("not compressed"));
}

TEST(ConsoleAssets, ContentTypes) {
  const struct {
    std::string_view name;
    std::string_view type;
  } cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.htm", "text/html; charset=utf-8"},
      {"a.js", "application/javascript; charset=utf-8"},
      {"a.mjs", "application/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},
      {"a.png", "image/png"},
      {"a.svg", "image/svg+xml"},
      {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      // Compared with case; the last dot counts; no dot, no type.
      {"A.HTML", "application/octet-stream"},
      {"favicon.svg.gz", "application/octet-stream"},
      {"x.min.js", "application/javascript; charset=utf-8"},
      {"README", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"a.", "application/octet-stream"},
  };
  // A ".gz" name has no type of its own, so a compressed file's type has to come from the name
  // that was asked for.
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

TEST(ConsoleAssets, RequestPathsFindTheirFile) {
  // Names stand in ascending order, as the test above requires of the built table.
  const ConsoleAsset table[] = {
      {"assets/app.js.gz", "APPJS"}, {"assets/font.woff2", "FONT"}, {"favicon.ico", "ICO"},
      {"favicon.svg.gz", "SVGZ"},    {"index.html.gz", "INDEX"},
  };
  const struct {
    std::string_view path;
    std::string_view type;
    bool gzip;
    std::string_view body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", true, "INDEX"},
      {"", "text/html; charset=utf-8", true, "INDEX"},
      {"/index.html", "text/html; charset=utf-8", true, "INDEX"},
      {"//index.html", "text/html; charset=utf-8", true, "INDEX"},
      {"/assets/app.js", "application/javascript; charset=utf-8", true, "APPJS"},
      {"/assets/font.woff2", "font/woff2", false, "FONT"},
      {"/favicon.ico", "image/x-icon", false, "ICO"},
      // Asked for by its stored name: the bytes as they are.
      {"/favicon.svg.gz", "application/octet-stream", false, "SVGZ"},
      {"/favicon.svg", "image/svg+xml", true, "SVGZ"},
      // Client-side routes and unknown files: the page.
      {"/databases/movies", "text/html; charset=utf-8", true, "INDEX"},
      {"/assets/missing.js", "text/html; charset=utf-8", true, "INDEX"},
      // Not decoded: %2F is no separator.
      {"/assets%2Fapp.js", "text/html; charset=utf-8", true, "INDEX"},
  };
  for (const auto& c : cases) {
    // "/assets/app.js" has no entry under that name but one with ".gz" added, so it answers APPJS
    // with gzip set and the type of ".js". Unknown paths also give 200, since they fall back to
    // the index page.
    const ConsoleAnswer a = console_answer(table, c.path);
    EXPECT_EQ(a.status, 200u) << c.path;
    EXPECT_EQ(a.content_type, c.type) << c.path;
    EXPECT_EQ(a.gzip, c.gzip) << c.path;
    EXPECT_EQ(a.body, c.body) << c.path;
  }

  // A plain index page, and none at all.
  const ConsoleAsset plain[] = {{"index.html", "PLAIN"}};
  // The fallback accepts an uncompressed index too, and then leaves gzip unset.
  const ConsoleAnswer p = console_answer(plain, "/somewhere");
  EXPECT_EQ(p.status, 200u);
  EXPECT_FALSE(p.gzip);
  EXPECT_EQ(p.body, "PLAIN");
  const ConsoleAsset none[] = {{"favicon.ico", "ICO"}};
  // A table can hold files and still give 404: what counts is that neither the path nor an index
  // page is found.
  const ConsoleAnswer missing = console_answer(none, "/somewhere");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(missing.body, "not found");
}

}  // namespace
}  // namespace server::http::tests::console_assets_test
