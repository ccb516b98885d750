#include "server/import/endpoint_index.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "core/tx/tx_manager.h"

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

// The index of a label's nodes against a table of their key texts filled
// node by node: the first key the table already holds is the one reported,
// whatever kind of value holds it; without one every probe finds what the
// table finds. Numbers dense, sparse, and written by texts and floats.
TEST(EndpointIndex, BuiltFromNodesAsATableOfTextsFillsNodeByNode) {
  using core::PropertyValue;
  const auto ints = [](int64_t from, int64_t to, int64_t step) {
    std::vector<PropertyValue> out;
    for (int64_t n = from; n <= to; n += step) out.emplace_back(n);
    return out;
  };
  const auto with = [](std::vector<PropertyValue> values, std::initializer_list<PropertyValue> more) {
    values.insert(values.end(), more);
    return values;
  };
  const std::vector<std::vector<PropertyValue>> value_sets = {
      ints(0, 3000, 1),
      ints(-5000, 5000, 7),
      ints(0, 2'000'000'000, 1'000'003),
      with(ints(0, 100, 1),
           {PropertyValue("a"), PropertyValue("07"), PropertyValue(2.5), PropertyValue(true)}),
      // The same key by a text, a float and an integer; a text repeated
      // after a number repeated and before it.
      with(ints(0, 10, 1), {PropertyValue("a"), PropertyValue("7")}),
      with(ints(0, 10, 1), {PropertyValue(4.0)}),
      {PropertyValue("x"), PropertyValue(int64_t{3}), PropertyValue("x"), PropertyValue("3")},
      {PropertyValue("3"), PropertyValue("x"), PropertyValue(int64_t{3}), PropertyValue("x")},
      {PropertyValue(int64_t{3}), PropertyValue(int64_t{9'000'000'000}), PropertyValue(3.0)},
      {PropertyValue("b"), PropertyValue("a"), PropertyValue("b")},
  };
  for (const std::vector<PropertyValue>& values : value_sets) {
    core::tx::TxManager manager{core::graph::GraphStore()};
    std::vector<core::NodeId> ids;
    {
      auto tx = manager.begin_write();
      const std::string_view labels[] = {"P"};
      for (const PropertyValue& v : values) {
        ids.push_back(*tx.create_node(labels, core::PropertyMap({{"k", v}})));
        // A node of another label, and one without the key, are no keys.
        ASSERT_TRUE(tx.create_node(std::span<const std::string_view>{}, core::PropertyMap({{"k", v}})));
        ASSERT_TRUE(tx.create_node(labels, core::PropertyMap({{"other", v}})));
      }
      tx.commit();
    }
    std::unordered_map<std::string, core::NodeId> texts;
    std::optional<std::string> first_repeat;
    for (size_t i = 0; i < values.size() && !first_repeat; ++i) {
      const std::string text = *endpoint_key_text(values[i]);
      if (!texts.emplace(text, ids[i]).second) first_repeat = text;
    }
    auto read = manager.begin_read();
    ASSERT_TRUE(read);
    const auto built = build_endpoint_index(*read, "P", *read->interner().lookup("k"));
    const std::string what = *endpoint_key_text(values.front()) + " ... " + *endpoint_key_text(values.back());
    if (first_repeat) {
      ASSERT_FALSE(built) << what;
      EXPECT_EQ(built.error(), fmt::format("duplicate value '{}' for P.k", *first_repeat)) << what;
      continue;
    }
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->size(), texts.size());
    std::vector<std::string> probes = {"", "-1", "x", "07", "2.5", "true", "1000003", "1000004"};
    for (const auto& [text, id] : texts) {
      probes.push_back(text);
      if (const auto n = EndpointIndex::integer_text(text)) probes.push_back(std::to_string(*n + 1));
    }
    for (const std::string& probe : probes) {
      const auto it = texts.find(probe);
      EXPECT_EQ(built->find(probe),
                it == texts.end() ? std::nullopt : std::optional<core::NodeId>(it->second))
          << "probe '" << probe << "' in " << what;
    }
  }
}

}  // namespace
}  // namespace server::import::tests::endpoint_index_test
