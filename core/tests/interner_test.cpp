/*
 * Exercises the two-way mapping between names and dense ids: intern hands out the next id or
 * returns the existing one, while lookup and name_of only read. The tests also cover what must
 * survive growth, copying, loading from a stored list, and reading while one thread appends. Only
 * a single writer is ever run beside the readers.
 */
#include "core/interner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace core::tests::interner_test {
namespace {

TEST(Interner, DenseIdsInOrderOfFirstUse) {
  Interner in;
  EXPECT_EQ(in.intern("Person"), 0u);
  EXPECT_EQ(in.intern("name"), 1u);
  EXPECT_EQ(in.intern("KNOWS"), 2u);
  // Label and property key share one id space.
  EXPECT_EQ(in.intern("Person"), 0u);
  EXPECT_EQ(in.size(), 3u);
  EXPECT_EQ(in.name_of(1), "name");
  EXPECT_EQ(in.lookup("KNOWS"), 2u);
}

TEST(Interner, LookupIsExactAndNeverInterns) {
  Interner in;
  in.intern("Person");
  EXPECT_FALSE(in.lookup("person").has_value());
  EXPECT_FALSE(in.lookup("Person ").has_value());
  EXPECT_FALSE(in.lookup("").has_value());
  EXPECT_EQ(in.size(), 1u);
  // The failed lookups above added nothing, so the empty string, a name like any other, gets the
  // next id, 1.
  EXPECT_EQ(in.intern(""), 1u);
  EXPECT_EQ(in.lookup(""), 1u);
  // The explicit length keeps the zero byte inside the name; taken from the bare literal, the view
  // would end after "a" and the lookup below would find it.
  EXPECT_EQ(in.intern(std::string_view("a\0b", 3)), 2u);
  EXPECT_FALSE(in.lookup("a").has_value());
}

TEST(Interner, UnknownIdYieldsEmptyName) {
  Interner in;
  in.intern("x");
  // Id 1 is the first one not handed out, so this tests the bound exactly.
  EXPECT_EQ(in.name_of(1), "");
  EXPECT_EQ(in.name_of(UINT32_MAX), "");
}

TEST(Interner, ManyNamesRoundTripAndViewsStayValid) {
  Interner in;
  const uint32_t n = 100000;
  std::string_view first = in.name_of(in.intern("key_0"));
  for (uint32_t i = 1; i < n; ++i) ASSERT_EQ(in.intern("key_" + std::to_string(i)), i);
  EXPECT_EQ(first, "key_0");  // the view taken before growth still reads the name
  for (uint32_t i = 0; i < n; i += 997) {
    EXPECT_EQ(in.name_of(i), "key_" + std::to_string(i));
    EXPECT_EQ(in.lookup("key_" + std::to_string(i)), i);
  }
  uint32_t count = 0;
  in.for_each([&](uint32_t id, std::string_view name) {
    // Comparing with a running count shows that ids arrive in ascending order without gaps; the
    // total checked afterwards shows that the visit did not stop early.
    EXPECT_EQ(id, count++);
    EXPECT_FALSE(name.empty());
  });
  EXPECT_EQ(count, n);
}

TEST(Interner, CopyKeepsIdsAndIsIndependent) {
  Interner a;
  for (int i = 0; i < 1000; ++i) a.intern("n" + std::to_string(i));
  Interner b(a);
  EXPECT_EQ(b.size(), a.size());
  for (uint32_t i = 0; i < a.size(); ++i) EXPECT_EQ(b.name_of(i), a.name_of(i));
  b.intern("only_in_b");
  EXPECT_FALSE(a.lookup("only_in_b").has_value());
}

TEST(Interner, ReadersRunWhileTheWriterAppends) {
  Interner in;
  constexpr uint32_t n = 20000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> checked{0};
  auto reader = [&] {
    while (!done.load()) {
      const uint32_t size = in.size();
      // Reads the newest 64 names, where a size made visible before its name or its lookup entry
      // would show up. An id below the size just read must resolve in both directions.
      for (uint32_t id = size > 64 ? size - 64 : 0; id < size; ++id) {
        const std::string expect = "name" + std::to_string(id);
        ASSERT_EQ(in.name_of(id), expect);
        ASSERT_EQ(in.lookup(expect), id);
        checked.fetch_add(1);
      }
    }
  };
  std::thread r1(reader), r2(reader);
  for (uint32_t i = 0; i < n; ++i) in.intern("name" + std::to_string(i));
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(in.size(), n);
}

// A stored name list gives name i the id i, even for a name listed twice
// (a damaged file); lookup then finds the later id, and copies keep both.
TEST(Interner, FromStoredNames) {
  const std::vector<std::string> names = {"a", "b", "a", "c"};
  const Interner in(names);
  EXPECT_EQ(in.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(in.name_of(i), names[i]);
  EXPECT_EQ(in.lookup("a"), 2u);
  EXPECT_EQ(in.lookup("c"), 3u);
  const Interner copy(in);
  EXPECT_EQ(copy.name_of(3), "c");
  EXPECT_EQ(copy.lookup("a"), 2u);

  // Growing the table keeps the later id.
  std::vector<std::string> many;
  // The names n0 to n149 come twice, so "n5" has the ids 5 and 155, and lookup must answer 155.
  for (int i = 0; i < 300; ++i) many.push_back("n" + std::to_string(i % 150));
  const Interner big(many);
  for (int i = 0; i < 150; ++i)
    EXPECT_EQ(big.lookup("n" + std::to_string(i)), static_cast<uint32_t>(150 + i));
}

}  // namespace
}  // namespace core::tests::interner_test
