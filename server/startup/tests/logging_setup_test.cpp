/*
 * Pins how start-up settles its logging: which text becomes the filter, whether output is coloured
 * and which directory, if any, is used. The filter tests go through choose(), which builds the
 * command line and the environment from literals and collects what is reported; the others call
 * their functions directly. Filters are judged by what they admit, so a pair of neighbouring
 * levels, one admitted and one refused, fixes a threshold.
 */
#include "server/startup/logging_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace server::startup::tests::logging_setup_test {
namespace {

using logging::Level;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Variables = std::map<std::string, std::string, std::less<>>;

struct Chosen {
  logging::Filter filter;
  std::vector<std::string> diagnostics;
};

// An empty optional stands for an option that was not given, which differs from one given as empty
// text.
Chosen choose(std::optional<std::string> log_level, Variables env) {
  config::Cli cli;
  cli.log_level = std::move(log_level);
  Chosen out;
  // The callback receives a view, so emplace_back copies the text into a string that outlives the
  // call.
  out.filter = choose_log_filter(cli, config::Environment(std::move(env)),
                                 [&](std::string_view line) { out.diagnostics.emplace_back(line); });
  return out;
}

TEST(LogFilterChoiceTest, WhereTheFilterComesFrom) {
  // Nothing given: info.
  const Chosen none = choose(std::nullopt, {});
  EXPECT_TRUE(none.filter.admits(Level::Info, "skelvorn_server::startup"));
  EXPECT_FALSE(none.filter.admits(Level::Debug, "skelvorn_server::startup"));

  // SKELVORN_LOG wins over --log-level when it parses completely.
  const Chosen facade = choose("debug", {{"SKELVORN_LOG", "warn"}});
  EXPECT_FALSE(facade.filter.admits(Level::Info, "x"));
  EXPECT_TRUE(facade.filter.admits(Level::Warn, "x"));

  // One bad directive and the whole variable is ignored, silently.
  const Chosen bad_facade = choose("debug", {{"SKELVORN_LOG", "warn,app=loud"}});
  // `warn` alone would be valid, but it falls with `app=loud`; had it been kept, Debug would be
  // refused here.
  EXPECT_TRUE(bad_facade.filter.admits(Level::Debug, "x"));
  EXPECT_THAT(bad_facade.diagnostics, IsEmpty());

  // Set but empty: nothing at all is logged.
  const Chosen silent = choose("debug", {{"SKELVORN_LOG", ""}});
  // Error is the most severe level, so refusing it shows that the option's debug was not used as a
  // fallback.
  EXPECT_FALSE(silent.filter.admits(Level::Error, "x"));

  // Not UTF-8: as if unset.
  EXPECT_TRUE(choose("debug", {{"SKELVORN_LOG", "warn\xff"}}).filter.admits(Level::Debug, "x"));

  // Without the option, SKELVORN_LOG_LEVEL; empty, it leaves errors only.
  EXPECT_TRUE(choose(std::nullopt, {{"SKELVORN_LOG_LEVEL", "trace"}}).filter.admits(Level::Trace, "x"));
  const Chosen empty_level = choose(std::nullopt, {{"SKELVORN_LOG_LEVEL", ""}});
  EXPECT_TRUE(empty_level.filter.admits(Level::Error, "x"));
  EXPECT_FALSE(empty_level.filter.admits(Level::Warn, "x"));
  EXPECT_TRUE(choose(std::nullopt, {{"SKELVORN_LOG_LEVEL", "\xff"}}).filter.admits(Level::Info, "x"));
  EXPECT_FALSE(choose("warn", {{"SKELVORN_LOG_LEVEL", "trace"}}).filter.admits(Level::Info, "x"));
}

TEST(LogFilterChoiceTest, BadPiecesOfTheLevelTextAreReportedAndDropped) {
  const Chosen loud = choose("app=loud", {});
  EXPECT_THAT(
      loud.diagnostics,
      ElementsAre("ignoring `app=loud`: error parsing level filter: expected one of \"off\", \"error\", "
                  "\"warn\", \"info\", \"debug\", \"trace\", or a number 0-5"));
  // With its only piece dropped the text acts like an empty one: errors only, not the info that
  // applies when nothing is given.
  EXPECT_TRUE(loud.filter.admits(Level::Error, "app"));
  EXPECT_FALSE(loud.filter.admits(Level::Warn, "app"));

  // Split at the commas this is an empty piece, `debug`, `=x` and another empty piece. Only `=x`
  // is reported: empty pieces pass without a word, and `debug` still takes effect.
  const Chosen mixed = choose(",debug,=x,", {});
  EXPECT_EQ(mixed.diagnostics.size(), 1U);
  EXPECT_TRUE(mixed.filter.admits(Level::Debug, "x"));
}

TEST(LogFormatTest, ColourUnlessNoColorHoldsSomething) {
  EXPECT_TRUE(log_format(config::Environment(Variables{})).color);
  EXPECT_TRUE(log_format(config::Environment(Variables{{"NO_COLOR", ""}})).color);
  EXPECT_FALSE(log_format(config::Environment(Variables{{"NO_COLOR", "1"}})).color);
  // Bytes that are not UTF-8 still count as something here, whereas they make SKELVORN_LOG count
  // as unset.
  EXPECT_FALSE(log_format(config::Environment(Variables{{"NO_COLOR", "\xff"}})).color);
}

TEST(LogDirTest, OptionThenEnvironment) {
  config::Cli cli;
  EXPECT_EQ(log_dir(cli, config::Environment(Variables{})), std::nullopt);
  EXPECT_EQ(log_dir(cli, config::Environment(Variables{{"SKELVORN_LOG_DIR", "/e"}})), "/e");
  // A directory that is not UTF-8 is treated as absent rather than as an error.
  EXPECT_EQ(log_dir(cli, config::Environment(Variables{{"SKELVORN_LOG_DIR", "/\xff"}})), std::nullopt);
  cli.log_dir = "/a";
  EXPECT_EQ(log_dir(cli, config::Environment(Variables{{"SKELVORN_LOG_DIR", "/e"}})), "/a");
}

}  // namespace
}  // namespace server::startup::tests::logging_setup_test
