#include "core/str_hash.h"

#include <gtest/gtest.h>

namespace core::tests::str_hash_test {
namespace {

// Values computed independently from the hash's definition; they must never
// change, since the hash is the same in every process and on every run.
TEST(StrHash, FixedHashGoldenValues) {
  const std::vector<std::pair<std::string, uint64_t>> cases = {
      {"", 0xc15c636231f9c328ULL},
      {"a", 0x54494a0e72ff0634ULL},
      {"abc", 0x46984880e1507cc2ULL},
      {"Person", 0x3947e2b2b81afd71ULL},
      {"name_key", 0xc19fb3cf95e8e55aULL},
      {"exactly16bytes!!", 0xa872e83c988df05eULL},
      {"seventeen bytes!!", 0x5ed61f44d86ac12dULL},
      {std::string(33, 'x'), 0xb5270295ef1cc46dULL},
      {std::string(48, 'y'), 0x47a2eca2c23b3dcfULL},
      {"The quick brown fox jumps over the lazy dog", 0x722e216089af8d32ULL},
  };
  for (const auto& [s, h] : cases) EXPECT_EQ(fixed_str_hash(s), h) << '"' << s << '"';
}

TEST(StrHash, SeedChangesTheHash) {
  EXPECT_NE(seeded_str_hash("Person", 1), seeded_str_hash("Person", 2));
  EXPECT_EQ(seeded_str_hash("Person", 0), fixed_str_hash("Person"));
  EXPECT_EQ(process_hash_seed(), process_hash_seed());
}

}  // namespace
}  // namespace core::tests::str_hash_test
