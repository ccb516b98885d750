// skelvorn.example.toml, the file the banner points to when no configuration
// was read: every entry is a setting the program knows through the file, the
// environment and the command line alike, every setting the program knows
// has an entry, and a default it shows is the one start-up applies.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/pfr.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/tests/build_paths.h"
#include "core/tests/temp_dir.h"
#include "server/config/cli.h"
#include "server/config/config.h"
#include "server/config/file_config.h"
#include "server/startup/settings.h"

namespace server::startup::tests::example_config_test {
namespace {

using core::testing_support::TempDir;

// One setting of the file: its commented-out assignment and whether the
// lines of meaning above it state the default in words ("Default: ..."),
// because the value shown is an example rather than the default.
struct Entry {
  std::string key;
  std::string value;  // TOML, as written
  bool default_in_words = false;
};

std::string example_text() {
  std::ifstream in(std::string(core::testing_support::kSourceDir) + "/skelvorn.example.toml",
                   std::ios::binary);
  EXPECT_TRUE(in) << "skelvorn.example.toml is missing at the project's root";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<Entry> entries_of(const std::string& text) {
  static const std::regex kSetting("# ([a-z_]+) = (.+)");
  std::vector<Entry> entries;
  bool default_in_words = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kSetting)) {
      entries.push_back(Entry{m[1], m[2], default_in_words});
      default_in_words = false;
    } else if (line.starts_with("# Default: ")) {
      default_in_words = true;
    } else if (line.empty()) {
      default_in_words = false;
    }
  }
  return entries;
}

// The same value as an environment variable or an option takes it: a
// string's content, an array's strings joined with ",", anything else as
// written. The file's values are plain enough for this (no escapes).
std::string as_text(const std::string& toml) {
  if (toml.size() >= 2 && toml.front() == '"') return toml.substr(1, toml.size() - 2);
  if (toml.starts_with("[")) {
    static const std::regex kString("\"([^\"]*)\"");
    std::string joined;
    for (std::sregex_iterator it(toml.begin(), toml.end(), kString), end; it != end; ++it)
      joined += (joined.empty() ? "" : ",") + (*it)[1].str();
    return joined;
  }
  return toml;
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

// How many of the record's optional fields hold a value.
template <typename Record>
int set_fields(const Record& record) {
  int count = 0;
  boost::pfr::for_each_field(record, [&](const auto& field) {
    if constexpr (IsOptional<std::decay_t<decltype(field)>>::value) count += field.has_value() ? 1 : 0;
  });
  return count;
}

// The settings alone, without where they came from.
config::Config settings_of(config::Config config) {
  config.config_path.reset();
  config.listen_source = config.http_listen_source = config.data_source = config.auth_source =
      config::SettingSource::Default;
  config.memory_limit_source.reset();
  return config;
}

class ExampleConfigTest : public ::testing::Test {
 protected:
  // The settings of a start with `args` after the program's name and
  // exactly the variables `env`; no default file is found.
  config::Config load(std::vector<std::string> args,
                      std::map<std::string, std::string, std::less<>> env = {}) {
    args.insert(args.begin(), "skelvorn");
    const std::vector<std::string_view> views(args.begin(), args.end());
    const auto cli = config::parse_cli(views);
    EXPECT_TRUE(cli) << (cli ? "" : cli.error().err);
    if (!cli) return {};
    const auto loaded = config::load(*cli, config::Environment(std::move(env)), dir.file("absent.toml"));
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
    return loaded ? *loaded : config::Config{};
  }

  // The settings of a start with `text` as its --config file.
  config::Config load_file(const std::string& text) {
    const std::string path = dir.file("settings.toml");
    std::ofstream(path, std::ios::binary) << text;
    return load({"--config", path});
  }

  TempDir dir;
};

TEST_F(ExampleConfigTest, AsShippedItSetsNothingAndNamesEachSettingOnce) {
  const std::string text = example_text();
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(line.empty() || line.starts_with("#")) << "not commented out: " << line;
  const auto parsed = config::parse_file_text("skelvorn.example.toml", text);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(*parsed, config::FileConfig{});
  std::set<std::string> keys;
  for (const Entry& entry : entries_of(text))
    EXPECT_TRUE(keys.insert(entry.key).second) << entry.key << " twice";
  EXPECT_GE(keys.size(), 10u);
}

// A key the program does not know is skipped without a word, so each entry
// must set exactly one field; the variable and the option of the same name
// must give the same setting.
TEST_F(ExampleConfigTest, EachEntryIsOneSettingOfTheFileTheEnvironmentAndTheCommandLine) {
  for (const Entry& entry : entries_of(example_text())) {
    SCOPED_TRACE(entry.key);
    const std::string line = entry.key + " = " + entry.value + "\n";
    const auto alone = config::parse_file_text("entry.toml", line);
    ASSERT_TRUE(alone) << alone.error();
    EXPECT_EQ(set_fields(*alone), 1) << "the configuration file does not know " << entry.key;

    const config::Config from_file = settings_of(load_file(line));
    EXPECT_NE(from_file, config::Config{});

    std::string variable = "SKELVORN_" + entry.key;
    for (char& c : variable) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(settings_of(load({}, {{variable, as_text(entry.value)}})), from_file) << variable;

    std::string option = "--" + entry.key;
    std::replace(option.begin(), option.end(), '_', '-');
    if (entry.value == "true") {
      EXPECT_EQ(settings_of(load({option})), from_file) << option;
    } else if (entry.value != "false") {  // a flag can switch a setting on only
      EXPECT_EQ(settings_of(load({option, as_text(entry.value)})), from_file) << option;
    }
  }
}

TEST_F(ExampleConfigTest, EverySettingOfTheProgramHasAnEntry) {
  const std::string text = example_text();
  std::string uncommented;
  std::set<std::string> keys;
  for (const Entry& entry : entries_of(text)) {
    uncommented += entry.key + " = " + entry.value + "\n";
    keys.insert(entry.key);
  }
  // Every field of the merged settings is set by the file with every entry
  // taken in, the file's own fields too.
  const auto parsed = config::parse_file_text("all.toml", uncommented);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(set_fields(*parsed), boost::pfr::tuple_size_v<config::FileConfig>);
  const config::Config all = load_file(uncommented);
  boost::pfr::for_each_field(all, [&](const auto& field, size_t index) {
    if constexpr (IsOptional<std::decay_t<decltype(field)>>::value) {
      EXPECT_TRUE(field.has_value()) << "field " << index
                                     << " of Config has no entry in skelvorn.example.toml";
    }
  });
  // And every option of the command line but --config, help and version.
  const std::string help = config::cli_help("skelvorn");
  static const std::regex kOption("--([a-z][a-z-]*)");
  for (std::sregex_iterator it(help.begin(), help.end(), kOption), end; it != end; ++it) {
    std::string key = (*it)[1];
    if (key == "config" || key == "help" || key == "version") continue;
    std::replace(key.begin(), key.end(), '-', '_');
    EXPECT_TRUE(keys.contains(key)) << "--" << (*it)[1] << " has no entry in skelvorn.example.toml";
  }
}

// A value shown without a "Default:" line is the default, and it is the
// one start-up applies; a setting whose default is such a value shows it.
TEST_F(ExampleConfigTest, ShownDefaultsAreTheOnesStartUpApplies) {
  const auto quoted = [](std::string_view text) { return "\"" + std::string(text) + "\""; };
  const std::map<std::string, std::string> defaults = {
      {"listen", quoted(kDefaultListen)},
      {"http_listen", quoted(kDefaultHttpListen)},
      {"data", quoted(kDefaultData)},
      {"default_db", quoted(kDefaultDatabase)},
      {"log_level", quoted(kDefaultLogLevel)},
      {"allow_drop_database", kDefaultAllowDropDatabase ? "true" : "false"},
      {"idle_tx_timeout", std::to_string(kDefaultIdleTxTimeout)},
  };
  for (const Entry& entry : entries_of(example_text())) {
    SCOPED_TRACE(entry.key);
    const auto known = defaults.find(entry.key);
    if (entry.default_in_words)
      EXPECT_TRUE(known == defaults.end())
          << "shows an example where its default " << known->second << " would do";
    else if (known == defaults.end())
      ADD_FAILURE() << "shows " << entry.value << " as its default, which start-up does not apply";
    else
      EXPECT_EQ(entry.value, known->second);
  }
}

}  // namespace
}  // namespace server::startup::tests::example_config_test
