#include "server/import/endpoint_index.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace server::import::tests::endpoint_index_test {
namespace {

TEST(EndpointIndex, IntegerTexts) {
  const struct {
    std::string_view text;
    std::optional<int64_t> number;
  } cases[] = {
      {"0", 0},
      {"7", 7},
      {"-12", -12},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"12345678901234567890", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"-0", std::nullopt},
      {"00", std::nullopt},
      {"07", std::nullopt},
      {"-07", std::nullopt},
      {"+7", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"7.0", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EndpointIndex::integer_text(c.text), c.number) << c.text;
}

// The index against a plain table of key texts, over key sets that end in
// the dense table, in the hash table of numbers and in the text table: the
// same inserts refused, the same node found for every probe, packed or not.
TEST(EndpointIndex, FindsWhatATableOfTextsFinds) {
  const auto count = [](int64_t from, int64_t to, int64_t step) {
    std::vector<std::string> keys;
    for (int64_t n = from; n <= to; n += step) keys.push_back(std::to_string(n));
    return keys;
  };
  std::vector<std::vector<std::string>> key_sets = {
      count(0, 4999, 1),                                          // dense from zero
      count(-2000, 3000, 2),                                      // dense, negative base, gaps
      count(0, 1'000'000'000, 9973),                              // sparse: numbers hashed
      {"9223372036854775807", "-9223372036854775808", "0", "1"},  // the whole range: hashed
      {"1", "01", "+1", "1.0", "-0", "0", "a", "", " 1", "true", "NaN", "1e20", "100000000000000000000"},
      {"5", "x", "5", "y", "x"},  // duplicates by number and by text
  };
  std::vector<std::string> extra_probes = {"",
                                           "-",
                                           "-0",
                                           "00",
                                           "01",
                                           "+1",
                                           "1 ",
                                           "1.0",
                                           "x",
                                           "y",
                                           "-1",
                                           "-2001",
                                           "5001",
                                           "3001",
                                           "1000000000",
                                           "9973",
                                           "9223372036854775808",
                                           "-9223372036854775809"};
  for (const std::vector<std::string>& keys : key_sets) {
    for (const bool pack : {false, true}) {
      EndpointIndex index;
      std::unordered_map<std::string, core::NodeId> texts;
      for (size_t i = 0; i < keys.size(); ++i) {
        const core::NodeId id{i * 3 + 1};
        const bool expected = texts.emplace(keys[i], id).second;
        EXPECT_EQ(index.insert(keys[i], id), expected) << keys[i];
      }
      if (pack) index.pack();
      EXPECT_EQ(index.size(), texts.size());
      std::vector<std::string> probes = extra_probes;
      probes.insert(probes.end(), keys.begin(), keys.end());
      for (const std::string& key : keys)
        if (const auto n = EndpointIndex::integer_text(key)) {
          if (*n > std::numeric_limits<int64_t>::min()) probes.push_back(std::to_string(*n - 1));
          if (*n < std::numeric_limits<int64_t>::max()) probes.push_back(std::to_string(*n + 1));
        }
      for (const std::string& probe : probes) {
        const auto it = texts.find(probe);
        const std::optional<core::NodeId> expected =
            it == texts.end() ? std::nullopt : std::optional<core::NodeId>(it->second);
        EXPECT_EQ(index.find(probe), expected) << "probe '" << probe << "', packed " << pack;
      }
      // Numbers added after packing are found beside the packed ones, and a
      // number already packed is refused.
      if (pack && !keys.empty()) {
        EXPECT_FALSE(index.insert(keys.front(), core::NodeId{999}));
        ASSERT_TRUE(index.insert(int64_t{-777'777'777'777}, core::NodeId{12}));
        EXPECT_EQ(index.find("-777777777777"), core::NodeId{12});
        EXPECT_EQ(index.find(keys.front()), texts.at(keys.front()));
      }
    }
  }
}

}  // namespace
}  // namespace server::import::tests::endpoint_index_test
