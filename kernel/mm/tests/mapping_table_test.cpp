#include "kernel/mm/mapping_table.h"

#include <gtest/gtest.h>

#include <string>

namespace kernel::mm::tests::mapping_table_test {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kBase = 0x100000;
constexpr uint64_t kPages = 64;

uint64_t at(uint64_t page) { return kBase + page * kPage; }

// The table in pages from the base: "0-4:3 6-8:0".
std::string shape(const MappingTable& t) {
  std::string out;
  for (size_t i = 0; i < t.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += std::to_string((t[i].start - kBase) / kPage) + '-' + std::to_string((t[i].end - kBase) / kPage) +
           ':' + std::to_string(t[i].prot);
  }
  return out;
}

struct Fixture {
  MappingTable table{kBase, at(kPages)};
  // Reserves pages at the lowest gap; returns its first page, or -1.
  int64_t reserve(uint64_t pages, uint32_t prot) {
    uint64_t start = table.find_free(pages * kPage);
    if (start == 0 || !table.add(start, start + pages * kPage, prot)) return -1;
    return static_cast<int64_t>((start - kBase) / kPage);
  }
};

TEST(MappingTable, ReservationsTakeTheLowestGapThatFits) {
  Fixture f;
  EXPECT_EQ(f.reserve(4, 3), 0);
  EXPECT_EQ(f.reserve(8, 3), 4);
  EXPECT_EQ(f.reserve(2, 3), 12);
  ASSERT_TRUE(f.table.remove(at(4), at(12)));
  EXPECT_EQ(f.reserve(9, 3), 14);   // the hole of 8 is too small
  EXPECT_EQ(f.reserve(8, 3), 4);    // an exact fit
  EXPECT_EQ(f.reserve(42, 3), -1);  // 64 - 23 pages left
  EXPECT_EQ(f.reserve(41, 3), 23);
  EXPECT_EQ(f.table.find_free(kPage), 0u);
  EXPECT_EQ(f.table.find_free(0), 0u);
  EXPECT_EQ(f.table.find_free(uint64_t{1} << 62), 0u);
  // Overlaps and ranges outside the area are refused.
  MappingTable fresh(kBase, at(kPages));
  ASSERT_TRUE(fresh.add(at(2), at(4), 3));
  EXPECT_FALSE(fresh.add(at(3), at(5), 3));
  EXPECT_FALSE(fresh.add(at(0), at(3), 3));
  EXPECT_FALSE(fresh.add(at(60), at(65), 3));
  EXPECT_FALSE(fresh.add(kBase - kPage, kBase, 3));
  EXPECT_TRUE(fresh.add(at(0), at(2), 3));  // touching is fine
  EXPECT_EQ(shape(fresh), "0-2:3 2-4:3");
}

// Each step works on the table left by the one before, like a thread's
// stack: reserved without access, then opened above its guard page.
TEST(MappingTable, ProtectionsAndRemovalsSplitAndJoin) {
  struct Step {
    const char* what;
    char op;  // 'p' set_prot, 'r' remove
    uint64_t from, to;
    uint32_t prot;
    const char* shape;
  } steps[] = {
      {"open above the guard", 'p', 1, 16, 3, "0-1:0 1-16:3"},
      {"close the middle", 'p', 4, 6, 0, "0-1:0 1-4:3 4-6:0 6-16:3"},
      {"reopen it: neighbours join", 'p', 4, 6, 3, "0-1:0 1-16:3"},
      {"across the gap after the end", 'p', 14, 30, 1, "0-1:0 1-14:3 14-16:1"},
      {"remove a hole", 'r', 8, 10, 0, "0-1:0 1-8:3 10-14:3 14-16:1"},
      {"remove across two mappings", 'r', 12, 15, 0, "0-1:0 1-8:3 10-12:3 15-16:1"},
      {"release marks, then removes", 'p', 0, 16, kProtReleasing, "0-8:256 10-12:256 15-16:256"},
      {"remove the rest", 'r', 0, 16, 0, ""},
  };
  Fixture f;
  ASSERT_EQ(f.reserve(16, 0), 0);
  for (const Step& s : steps) {
    bool ok =
        s.op == 'p' ? f.table.set_prot(at(s.from), at(s.to), s.prot) : f.table.remove(at(s.from), at(s.to));
    ASSERT_TRUE(ok) << s.what;
    EXPECT_EQ(shape(f.table), s.shape) << s.what;
  }
}

TEST(MappingTable, FindCoversAndResize) {
  Fixture f;
  ASSERT_EQ(f.reserve(4, 3), 0);
  ASSERT_EQ(f.reserve(4, 0), 4);
  ASSERT_TRUE(f.table.add(at(10), at(12), 3));
  EXPECT_EQ(f.table.find(at(0))->start, at(0));
  EXPECT_EQ(f.table.find(at(4) - 1)->start, at(0));
  EXPECT_EQ(f.table.find(at(4))->prot, 0u);
  EXPECT_EQ(f.table.find(at(8)), nullptr);
  EXPECT_EQ(f.table.find(kBase - 1), nullptr);
  EXPECT_TRUE(f.table.covers(at(1), at(7)));
  EXPECT_FALSE(f.table.covers(at(6), at(11)));  // a gap at 8-10
  EXPECT_FALSE(f.table.covers(at(1), at(1)));
  ASSERT_TRUE(f.table.set_prot(at(10), at(11), kProtReleasing));
  EXPECT_FALSE(f.table.covers(at(10), at(11)));  // being released counts as gone
  // Growing in place needs free room after the mapping; shrinking always works.
  EXPECT_TRUE(f.table.resize(at(4), at(8), at(10)));
  EXPECT_FALSE(f.table.resize(at(4), at(10), at(11)));
  EXPECT_FALSE(f.table.resize(at(4), at(9), at(10)));  // not the mapping's end
  EXPECT_TRUE(f.table.resize(at(4), at(10), at(5)));
  EXPECT_FALSE(f.table.resize(at(11), at(12), at(kPages + 1)));
  EXPECT_EQ(shape(f.table), "0-4:3 4-5:0 10-11:256 11-12:3");
}

}  // namespace
}  // namespace kernel::mm::tests::mapping_table_test
