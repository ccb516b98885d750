/*
 * Checks how load merges the command line, the environment and the configuration file into one
 * Config, and which source it records for a setting. The ConfigTest fixture supplies all three: a
 * Cli filled in by hand, a map in place of the process environment, and a default file inside a
 * temporary directory. A large table runs each listed setting through every combination of
 * sources; the tests after it cover the choice of file, number and list syntax, and text that is
 * not UTF-8. Where log lines matter, a LogCapture has to exist before load is called.
 */
#include "server/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/tests/temp_dir.h"
#include "server/logging/tests/log_capture.h"

namespace server::config::tests::config_test {
namespace {

using core::testing_support::TempDir;
using logging::testing_support::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Variables = std::map<std::string, std::string, std::less<>>;

// GoogleTest builds a new fixture object for each test, so the default file does not exist until
// the test writes it. Calling file() again replaces the earlier content.
class ConfigTest : public ::testing::Test {
 protected:
  // Writes the default file of the working directory stand-in.
  void file(std::string_view content) const { std::ofstream(default_file(), std::ios::binary) << content; }
  [[nodiscard]] std::string default_file() const { return dir.file("skelvorn.toml"); }

  // Variables and default path are passed in explicitly, so a test depends neither on the
  // variables set in its shell nor on the directory it runs in.
  [[nodiscard]] std::expected<Config, std::string> load_with(const Cli& cli, Variables env = {}) const {
    return load(cli, Environment(std::move(env)), default_file());
  }

  TempDir dir;
};

// The quotes keep a set but empty string, shown as '', apart from an unset one. The overloads
// share one name so that the table below can treat settings of different types alike.
std::string render(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "unset"; }
std::string render(const std::optional<uint64_t>& v) { return v ? std::to_string(*v) : "unset"; }
std::string render(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "unset"; }
std::string render(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "unset";
  std::string out = "[";
  // A bar after each element, not between them, makes empty elements visible: "a1", "", "a2" gives
  // [a1||a2|], and a list of one empty string gives [|] where an empty list gives [].
  for (const std::string& s : *v) out += s + "|";
  return out + "]";
}

// One setting in each source: its line in the file, its environment
// variable, its option, and how each makes the merged value look.
struct KeyCase {
  std::string_view key;
  std::string_view toml;
  std::string_view env_name;
  std::string_view env_value;
  // Sets the field directly, without the command-line parser, which has tests of its own.
  std::function<void(Cli&)> arg;
  std::function<std::string(const Config&)> value;
  std::string_view from_file;
  std::string_view from_env;
  std::string_view from_arg;
  // The recorded source, for the settings that have one.
  std::function<std::optional<SettingSource>(const Config&)> source;
};

// The three sources give different values wherever the type allows it, so the result tells which
// one won. A switch has only two values: its variable is "yes", which reads as false and so
// differs from the true of file and flag. The allowed_ips row also shows that elements from the
// file keep their blanks, while the texts of variable and option are split at commas and trimmed,
// empty pieces included.
TEST_F(ConfigTest, EachKeyTakesTheArgumentThenTheEnvironmentThenTheFile) {
  const KeyCase keys[] = {
      {"listen", "listen = \"f:1\"", "SKELVORN_LISTEN", "e:2", [](Cli& c) { c.listen = "a:3"; },
       [](const Config& c) { return render(c.listen); }, "'f:1'", "'e:2'", "'a:3'",
       [](const Config& c) { return c.listen_source; }},
      {"http_listen", "http_listen = \"f\"", "SKELVORN_HTTP_LISTEN", "e", [](Cli& c) { c.http_listen = "a"; },
       [](const Config& c) { return render(c.http_listen); }, "'f'", "'e'", "'a'",
       [](const Config& c) { return c.http_listen_source; }},
      {"data", "data = \"f\"", "SKELVORN_DATA", "e", [](Cli& c) { c.data = "a"; },
       [](const Config& c) { return render(c.data); }, "'f'", "'e'", "'a'",
       [](const Config& c) { return c.data_source; }},
      {"default_db", "default_db = \"f\"", "SKELVORN_DEFAULT_DB", "e", [](Cli& c) { c.default_db = "a"; },
       [](const Config& c) { return render(c.default_db); }, "'f'", "'e'", "'a'", nullptr},
      {"memory_limit", "memory_limit = \"1GB\"", "SKELVORN_MEMORY_LIMIT", "2GB",
       [](Cli& c) { c.memory_limit = "3GB"; }, [](const Config& c) { return render(c.memory_limit); },
       "'1GB'", "'2GB'", "'3GB'", [](const Config& c) { return c.memory_limit_source; }},
      {"auth", "auth = \"f:p\"", "SKELVORN_AUTH", "e:p", [](Cli& c) { c.auth = "a:p"; },
       [](const Config& c) { return render(c.auth); }, "'f:p'", "'e:p'", "'a:p'",
       [](const Config& c) { return c.auth_source; }},
      {"query_timeout", "query_timeout = 1", "SKELVORN_QUERY_TIMEOUT", "2",
       [](Cli& c) { c.query_timeout = 3; }, [](const Config& c) { return render(c.query_timeout); }, "1", "2",
       "3", nullptr},
      {"slow_query_threshold", "slow_query_threshold = 1", "SKELVORN_SLOW_QUERY_THRESHOLD", "+2",
       [](Cli& c) { c.slow_query_threshold = 3; },
       [](const Config& c) { return render(c.slow_query_threshold); }, "1", "2", "3", nullptr},
      {"idle_tx_timeout", "idle_tx_timeout = 1", "SKELVORN_IDLE_TX_TIMEOUT", "2",
       [](Cli& c) { c.idle_tx_timeout = 3; }, [](const Config& c) { return render(c.idle_tx_timeout); }, "1",
       "2", "3", nullptr},
      {"allowed_ips", "allowed_ips = [\" f1 \", \"f2\"]", "SKELVORN_ALLOWED_IPS", "e1, e2",
       [](Cli& c) { c.allowed_ips = " a1 ,,a2"; }, [](const Config& c) { return render(c.allowed_ips); },
       "[ f1 |f2|]", "[e1|e2|]", "[a1||a2|]", nullptr},
      {"connections_per_ip", "connections_per_ip = 1", "SKELVORN_CONNECTIONS_PER_IP", "2",
       [](Cli& c) { c.connections_per_ip = 3; }, [](const Config& c) { return render(c.connections_per_ip); },
       "1", "2", "3", nullptr},
      {"allow_drop_database", "allow_drop_database = true", "SKELVORN_ALLOW_DROP_DATABASE", "yes",
       [](Cli& c) { c.allow_drop_database = true; },
       [](const Config& c) { return render(c.allow_drop_database); }, "true", "false", "true", nullptr},
      {"api_key", "api_key = \"skv_f\"", "SKELVORN_API_KEY", "skv_e", [](Cli& c) { c.api_key = "skv_a"; },
       [](const Config& c) { return render(c.api_key); }, "'skv_f'", "'skv_e'", "'skv_a'", nullptr},
      {"api_base", "api_base = \"https://f\"", "SKELVORN_API_BASE", "https://e",
       [](Cli& c) { c.api_base = "https://a"; }, [](const Config& c) { return render(c.api_base); },
       "'https://f'", "'https://e'", "'https://a'", nullptr},
      {"log_level", "log_level = \"warn\"", "SKELVORN_LOG_LEVEL", "debug",
       [](Cli& c) { c.log_level = "trace"; }, [](const Config& c) { return render(c.log_level); }, "'warn'",
       "'debug'", "'trace'", nullptr},
      {"log_dir", "log_dir = \"/f\"", "SKELVORN_LOG_DIR", "/e", [](Cli& c) { c.log_dir = "/a"; },
       [](const Config& c) { return render(c.log_dir); }, "'/f'", "'/e'", "'/a'", nullptr},
  };
  for (const KeyCase& k : keys) {
    // Each bit of the mask turns one source on: 1 the file, 2 the environment, 4 the argument.
    // Mask 5, for example, is file and argument without the variable, and the argument's value
    // must win.
    for (int mask = 0; mask < 8; ++mask) {
      const bool in_file = (mask & 1) != 0;
      const bool in_env = (mask & 2) != 0;
      const bool in_arg = (mask & 4) != 0;
      // The directory outlives the round, so a file written for mask 1 would still be there for
      // mask 2. Removing a file that does not exist is no error.
      std::filesystem::remove(default_file());
      if (in_file) file(std::string(k.toml) + "\n");
      Variables env;
      if (in_env) env.emplace(k.env_name, k.env_value);
      Cli cli;
      if (in_arg) k.arg(cli);

      const auto config = load_with(cli, env);
      ASSERT_TRUE(config) << config.error();
      const std::string where = fmt::format("{} file={} env={} arg={}", k.key, in_file, in_env, in_arg);
      // Tests the sources from strongest to weakest; this order is the precedence rule itself.
      const std::string_view expected = in_arg    ? k.from_arg
                                        : in_env  ? k.from_env
                                        : in_file ? k.from_file
                                                  : "unset";
      EXPECT_EQ(k.value(*config), expected) << where;
      // Calling an empty std::function throws, so the rows with nullptr have to be skipped.
      if (k.source) {
        // With no source at all the recorded source is Default, not unset.
        std::optional<SettingSource> source = in_arg    ? SettingSource::Arg
                                              : in_env  ? SettingSource::Env
                                              : in_file ? SettingSource::Toml
                                                        : SettingSource::Default;
        // The memory limit has no source while it has no value.
        if (k.key == "memory_limit" && mask == 0) source.reset();
        EXPECT_EQ(k.source(*config), source) << where;
      }
    }
  }
}

TEST_F(ConfigTest, WithoutAnySourceNothingIsSet) {
  const LogCapture capture;
  const auto config = load_with(Cli{});
  ASSERT_TRUE(config);
  // Equality with a fresh Config also covers config_path, which stays unset when no file was read.
  EXPECT_EQ(*config, Config{});
  EXPECT_EQ(setting_source_text(config->listen_source), "default");
  // A missing default file is normal and is passed over without a log line.
  EXPECT_THAT(capture.events(), IsEmpty());
}

TEST_F(ConfigTest, TheFileRead) {
  const LogCapture capture;
  file("default_db = \"from_default\"\n");
  const auto by_default = load_with(Cli{});
  ASSERT_TRUE(by_default);
  EXPECT_EQ(by_default->config_path, default_file());
  EXPECT_EQ(by_default->default_db, "from_default");
  EXPECT_THAT(capture.events(),
              ElementsAre("INFO skelvorn_server::startup: using config file: " + default_file()));

  // A named file replaces the default one, and is read without a prior test.
  std::ofstream(dir.file("named.toml")) << "default_db = \"named\"\n";
  Cli cli;
  cli.config = dir.file("named.toml");
  const auto named = load_with(cli);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->default_db, "named");
  EXPECT_EQ(named->config_path, dir.file("named.toml"));
  // Still the one event from the first load: reading a file named on the command line logs
  // nothing.
  EXPECT_EQ(capture.events().size(), 1U);

  // A named file has to exist, unlike the default one, whose absence is accepted.
  cli.config = dir.file("missing.toml");
  EXPECT_EQ(load_with(cli).error(),
            "failed to read config file " + dir.file("missing.toml") + ": No such file or directory");

  // A default "file" that is a directory exists, so it is read, and fails.
  std::filesystem::remove(default_file());
  // Possible only because the regular file of that name was removed just before.
  std::filesystem::create_directory(default_file());
  EXPECT_EQ(load_with(Cli{}).error(), "failed to read config file " + default_file() + ": Is a directory");
}

TEST_F(ConfigTest, AFaultyFileContributesNothing) {
  file("listen = \"x\"\nquery_timeout = -1\n");
  const auto config = load_with(Cli{});
  ASSERT_FALSE(config);
  EXPECT_THAT(config.error(),
              ::testing::StartsWith("failed to parse config file " + default_file() + ": line 2"));
}

TEST_F(ConfigTest, NumbersInTheEnvironment) {
  // An empty optional marks a text that must be refused. The syntax is that of parse_unsigned:
  // blanks, units, a minus sign and a lone "+" all fail. The upper bound is the full 64-bit range
  // here, whereas the file's numbers end at 2^63 - 1.
  const std::pair<std::string_view, std::optional<uint64_t>> cases[] = {
      {"+250", 250}, {"0", 0},     {"18446744073709551615", UINT64_MAX},
      {" 250", {}},  {"250 ", {}}, {"250ms", {}},
      {"-1", {}},    {"", {}},     {"+", {}},
      {"-", {}},     {"0x10", {}}, {"18446744073709551616", {}},
  };
  for (const auto& [text, number] : cases) {
    for (const std::string_view name :
         {"SKELVORN_QUERY_TIMEOUT", "SKELVORN_SLOW_QUERY_THRESHOLD", "SKELVORN_IDLE_TX_TIMEOUT"}) {
      const auto config = load_with(Cli{}, Variables{{std::string(name), std::string(text)}});
      if (number) {
        ASSERT_TRUE(config) << name << "=" << text;
        // Picks the field that belongs to the variable being tested.
        EXPECT_EQ(name == "SKELVORN_QUERY_TIMEOUT"          ? config->query_timeout
                  : name == "SKELVORN_SLOW_QUERY_THRESHOLD" ? config->slow_query_threshold
                                                            : config->idle_tx_timeout,
                  number);
      } else {
        ASSERT_FALSE(config) << name << "=" << text;
        // The message quotes the value untrimmed, so the blank of " 250" stays in it.
        EXPECT_EQ(config.error(), fmt::format("invalid {}: {}", name, text));
      }
    }
  }
}

TEST_F(ConfigTest, ListsAndSwitchesInTheEnvironment) {
  // Both settings are also in the file, with values that differ from most rows, to show that a
  // variable replaces the file's value and does not add to it.
  file("allowed_ips = [\"1.1.1.1\", \"2.2.2.2\", \"3.3.3.3\"]\nallow_drop_database = true\n");
  // Empty pieces are kept at this stage: "a,,b" has three elements, and an empty text gives one
  // empty element, not an empty list. The no-break space U+00A0 is trimmed like a blank or a tab.
  const std::pair<std::string_view, std::vector<std::string>> lists[] = {
      {"10.0.0.0/8, 192.168.1.7", {"10.0.0.0/8", "192.168.1.7"}},
      {"a,,b", {"a", "", "b"}},
      {"", {""}},
      {" x\t,\u00a0y ", {"x", "y"}},
  };
  for (const auto& [text, entries] : lists) {
    const auto config = load_with(Cli{}, Variables{{"SKELVORN_ALLOWED_IPS", std::string(text)}});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->allowed_ips, entries) << text;
  }
  // Just "1" and "true", in exactly this spelling, switch it on. Any other text in the table means
  // false and is not an error, so even an empty variable overrides the file's true.
  const std::pair<std::string_view, bool> switches[] = {
      {"1", true},  {"true", true}, {"TRUE", false},  {"yes", false},
      {"0", false}, {"", false},    {" true", false},
  };
  for (const auto& [text, allowed] : switches) {
    const auto config = load_with(Cli{}, Variables{{"SKELVORN_ALLOW_DROP_DATABASE", std::string(text)}});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->allow_drop_database, allowed) << text;
  }
  // The flag switches it on over any other source; absent, it leaves it.
  Cli flag;
  flag.allow_drop_database = true;
  EXPECT_EQ(load_with(flag, Variables{{"SKELVORN_ALLOW_DROP_DATABASE", "no"}})->allow_drop_database, true);
}

TEST_F(ConfigTest, EnvironmentValuesAreTakenAsGivenUnlessNotUtf8) {
  const auto empty = load_with(Cli{}, Variables{{"SKELVORN_LISTEN", ""}, {"SKELVORN_DATA", " /d "}});
  ASSERT_TRUE(empty);
  // An empty variable counts as set: it would hide a value from the file, and its source is
  // recorded as Env.
  EXPECT_EQ(empty->listen, "");
  EXPECT_EQ(empty->listen_source, SettingSource::Env);
  // The blanks around the path are kept.
  EXPECT_EQ(empty->data, " /d ");

  file("listen = \"from file\"\n");
  // In UTF-8 the byte 0xE9 has to be followed by two continuation bytes, so this text is invalid.
  // Such a variable is treated as absent: listen falls back to the file, and the timeout stays
  // unset where a readable but wrong number would have been an error.
  const auto latin1 =
      load_with(Cli{}, Variables{{"SKELVORN_LISTEN", "caf\xe9"}, {"SKELVORN_QUERY_TIMEOUT", "\xff"}});
  ASSERT_TRUE(latin1);
  EXPECT_EQ(latin1->listen, "from file");
  EXPECT_EQ(latin1->listen_source, SettingSource::Toml);
  EXPECT_EQ(latin1->query_timeout, std::nullopt);

  // A log directory given as a path that is not UTF-8 is kept as text.
  Cli cli;
  cli.log_dir = "/var/\xff";
  // The byte that is not UTF-8 becomes the replacement character U+FFFD; unlike a variable with
  // such a byte, the option is not dropped.
  EXPECT_EQ(load_with(cli)->log_dir, "/var/\ufffd");
}

// Fixes the exact words, one per enumerator, so that renaming an enumerator cannot change the text
// unnoticed.
TEST(SettingSourceTest, Texts) {
  EXPECT_EQ(setting_source_text(SettingSource::Default), "default");
  EXPECT_EQ(setting_source_text(SettingSource::Toml), "toml");
  EXPECT_EQ(setting_source_text(SettingSource::Env), "env");
  EXPECT_EQ(setting_source_text(SettingSource::Arg), "arg");
}

}  // namespace
}  // namespace server::config::tests::config_test
