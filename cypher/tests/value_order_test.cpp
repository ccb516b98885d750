/*
 * Pins down five ways of comparing runtime values: order_cmp, cmp_same_kind, sort_cmp,
 * values_equal and cypher_equals. Most of the work is done by tables whose rows hold two values,
 * with the wanted answer where it varies, and by loops that print the operands on failure.
 * sort_cmp is also tested by its properties, over the pairs and triples of a pool. The tests share
 * constants and small factories but no mutable state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/util/merge_sort.h"
#include "cypher/cypher_value.h"
#include "cypher/tests/value_builders.h"
#include "cypher/value_order.h"

namespace cypher::tests::value_order_test {
namespace {

using namespace value_builders;

const CypherValue kNull;
const double kNaN = std::nan("");
constexpr auto kLess = std::weak_ordering::less;
constexpr auto kEquiv = std::weak_ordering::equivalent;
constexpr auto kGreater = std::weak_ordering::greater;
constexpr auto kUnordered = std::partial_ordering::unordered;

std::string name(std::weak_ordering o) { return o == kLess ? "Less" : o == kGreater ? "Greater" : "Equal"; }

CypherValue edge_ref_value() {
  return CypherEdgeRef{core::EdgeId{3}, core::EdgeTypeId{0}, core::NodeId{1}, core::NodeId{2}};
}

CypherValue full_node(uint64_t id) { return CypherValue(CypherNode{core::NodeId{id}, {"A"}, {}}); }

// The hour is on the local clock, and the offset is the seconds subtracted to reach UTC:
// datetime(12, 3600) is the instant 11:00 UTC. The zone name plays no part in comparisons, which
// use the instant alone.
CypherValue datetime(int64_t h, int32_t offset, std::string_view zone = {}) {
  return CypherDateTime(ymd(2024, 6, 1), hms(static_cast<uint64_t>(h), 0, 0), offset,
                        zone.empty() ? ZoneName() : ZoneName(zone));
}

// Pairs that cmp_leaf can compare are ordered by it; the rest fall back to order_rank, which runs
// map, node, edge, list, path, string, bool, numbers with temporals, NaN, null.
TEST(OrderCmp, Cases) {
  struct Case {
    CypherValue a, b;
    std::weak_ordering want;
  };
  // Integers meet floats as doubles here, so 9007199254740993 rounds to 9007199254740992.0 and the
  // two are equivalent. For [1, "a"] and [1, 2] the first elements tie, then a string (rank 5)
  // meets an integer (rank 7), which gives Less. Two durations are unordered by nature and share
  // rank 7, hence Equal.
  const Case cases[] = {
      {1, 1.0, kEquiv},
      {2, 1.5, kGreater},
      {1, kNaN, kLess},
      {1e300, kNaN, kLess},
      {kNaN, kNaN, kEquiv},
      {kNull, 1, kGreater},
      {kNull, kNaN, kGreater},
      {kNull, kNull, kEquiv},
      {0.0, -0.0, kEquiv},
      {int64_t{9007199254740993}, 9007199254740992.0, kEquiv},
      {"b", "a", kGreater},
      {"a", "ab", kLess},
      {"\xc3\xa9", "z", kGreater},  // bytes compare unsigned
      {false, true, kLess},
      {L({1, 2}), L({1, 2, 0}), kLess},
      {L({1, kNull}), L({1, 2}), kGreater},
      {L({1, "a"}), L({1, 2}), kLess},
      {L({L({1})}), L({L({2})}), kLess},
      {L({}), L({}), kEquiv},
      {CypherDuration{1, 0, 0}, CypherDuration{0, 400, 0}, kEquiv},
      {CypherDate{ymd(2024, 1, 1)}, 5, kEquiv},  // same rank, not comparable
      {M({{"a", 1}}), full_node(1), kLess},
      {full_node(1), edge_ref_value(), kLess},
      {CypherPath{}, "s", kLess},
      {L({}), CypherPath{}, kLess},
      {"s", true, kLess},
      {true, 0, kLess},
      {CypherTime{hms(12, 0, 0), 3600}, CypherTime{hms(11, 0, 0), 0}, kEquiv},
      {CypherTime{hms(12, 0, 0), 3600}, CypherTime{hms(11, 30, 0), 0}, kLess},
      {CypherLocalDateTime{ymd(2024, 1, 2), 0}, CypherLocalDateTime{ymd(2024, 1, 1), hms(23, 0, 0)},
       kGreater},
      {datetime(12, 3600, "Europe/Paris"), datetime(11, 0), kEquiv},
      {datetime(12, 3600), datetime(12, 0), kLess},
      {CypherLocalTime{1}, CypherLocalTime{2}, kLess},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(order_cmp(c.a, c.b)), name(c.want)) << c.a.fmt_debug() << " vs " << c.b.fmt_debug();
    // The order is antisymmetric.
    EXPECT_EQ(name(order_cmp(c.b, c.a)), name(0 <=> order_cmp(c.a, c.b))) << c.a.fmt_debug();
  }
}

// cmp_same_kind has no rank to fall back on, so a pair without a natural order stays unordered.
// That holds even for a value against its equal: durations, maps, nodes and paths have no order at
// all.
TEST(CmpSameKind, IncomparablePairs) {
  const std::pair<CypherValue, CypherValue> unordered[] = {
      {L({1, "a"}), L({1, 2})},
      {CypherDuration{}, CypherDuration{}},
      {M({}), M({})},
      {full_node(1), full_node(1)},
      {core::NodeId{1}, core::NodeId{1}},
      {CypherPath{}, CypherPath{}},
      {1, kNaN},
      {kNaN, kNaN},
      {kNull, 1},
      {1, "1"},
      {CypherLocalDateTime{ymd(2024, 1, 1), 0}, datetime(0, 0)},
      {CypherDate{ymd(2024, 1, 1)}, CypherLocalDateTime{ymd(2024, 1, 1), 0}},
  };
  for (const auto& [a, b] : unordered)
    EXPECT_EQ(cmp_same_kind(a, b), kUnordered) << a.fmt_debug() << " vs " << b.fmt_debug();
  EXPECT_EQ(cmp_same_kind(CypherTime{hms(12, 0, 0), 3600}, CypherTime{hms(11, 0, 0), 0}),
            std::partial_ordering::equivalent);
  EXPECT_EQ(cmp_same_kind(kNull, kNull), std::partial_ordering::equivalent);
  // The 1s tie, then null against 2 is unordered, and walk_lists returns the first result that is
  // not 0, unordered included. order_cmp answers Greater for the same lists.
  EXPECT_EQ(cmp_same_kind(L({1, kNull}), L({1, 2})), kUnordered);
  // Times of day from the unchecked map constructors may exceed a day; the
  // move to UTC must not overflow for any of them.
  EXPECT_EQ(
      cmp_same_kind(CypherTime{std::numeric_limits<uint64_t>::max(), std::numeric_limits<int32_t>::min()},
                    CypherTime{0, std::numeric_limits<int32_t>::max()}),
      std::partial_ordering::greater);
  // The instant of a datetime is computed without overflow at the range ends.
  EXPECT_EQ(cmp_same_kind(CypherDateTime(CalendarDate::min(), 0, std::numeric_limits<int32_t>::min()),
                          CypherDateTime(CalendarDate::max(), 0, std::numeric_limits<int32_t>::max())),
            std::partial_ordering::less);
}

// The six values have six different ranks, so only one sorted result is possible and the stability
// of the sort does not matter.
TEST(OrderCmp, SortsMixedValuesByRank) {
  std::vector<CypherValue> values = {kNull, "b", 3, true, L({1}), M({})};
  core::util::merge_sort(values,
                         [](const CypherValue& a, const CypherValue& b) { return order_cmp(a, b) < 0; });
  std::string text;
  for (const auto& v : values) text += v.fmt_debug() + " ";
  EXPECT_EQ(text, "Map({}) List([Integer(1)]) String(\"b\") Bool(true) Integer(3) Null ");
}

// The order of sorting is order_cmp wherever that decides, and a strict
// weak order over every set of values: the kind decides between values of
// rank 7 that cannot be compared, integers and floats compare exactly, and
// lists follow element by element. Checked over every pair and triple of a
// pool that holds each such mix.
TEST(SortCmp, IsAStrictWeakOrderThatKeepsOrderCmpsDecisions) {
  const CypherValue date1 = CypherDate{ymd(2024, 1, 1)};
  const CypherValue date2 = CypherDate{ymd(2024, 1, 2)};
  // The numbers cluster where doubles lose integers: near 2^53, where 9007199254740993 has no
  // double of its own, and at 2^63, one past INT64_MAX. The loops below are cubic: these 46 values
  // already make 97,336 triples, and one more would add 6,487.
  const std::vector<CypherValue> pool = {kNull,
                                         kNaN,
                                         0,
                                         -0.0,
                                         0.5,
                                         5,
                                         9007199254740992.0,
                                         int64_t{9007199254740992},
                                         int64_t{9007199254740993},
                                         9007199254740994.0,
                                         int64_t{INT64_MAX},
                                         9223372036854775808.0,
                                         int64_t{INT64_MIN},
                                         -9223372036854775808.0,
                                         -1e300,
                                         1e300,
                                         std::numeric_limits<double>::infinity(),
                                         date1,
                                         date2,
                                         CypherLocalTime{1},
                                         CypherLocalTime{2},
                                         CypherTime{hms(12, 0, 0), 3600},
                                         CypherTime{hms(11, 0, 0), 0},
                                         CypherLocalDateTime{ymd(2024, 1, 1), 0},
                                         datetime(12, 3600),
                                         datetime(12, 0),
                                         CypherDuration{1, 0, 0},
                                         CypherDuration{0, 400, 0},
                                         "a",
                                         "b",
                                         true,
                                         false,
                                         L({}),
                                         L({1}),
                                         L({date1}),
                                         L({5, 1}),
                                         L({date2, 0}),
                                         L({int64_t{9007199254740993}}),
                                         L({9007199254740992.0}),
                                         L({L({date1})}),
                                         L({L({1})}),
                                         M({}),
                                         M({{"a", 1}}),
                                         full_node(1),
                                         edge_ref_value(),
                                         CypherPath{}};
  for (const CypherValue& a : pool)
    for (const CypherValue& b : pool) {
      const std::weak_ordering ab = sort_cmp(a, b);
      // The pairs include each value with itself, where this can hold only if the answer is Equal.
      // NaN against NaN passes because both sides have rank 8 and family 0.
      EXPECT_EQ(name(sort_cmp(b, a)), name(0 <=> ab)) << a.fmt_debug() << " vs " << b.fmt_debug();
      // Outside lists, where order_cmp tells two values apart it is kept.
      const std::weak_ordering natural = order_cmp(a, b);
      // Lists are left out because the two orders may part ways at an early element. For [5, 1]
      // and [date2, 0], order_cmp ties 5 with the date and goes on to 1 against 0, giving Greater;
      // sort_cmp already decides at 5 against the date, giving Less.
      if (natural != 0 && a.kind() != CypherValue::Kind::List && b.kind() != CypherValue::Kind::List)
        EXPECT_EQ(name(ab), name(natural)) << a.fmt_debug() << " vs " << b.fmt_debug();
      for (const CypherValue& c : pool) {
        const std::weak_ordering bc = sort_cmp(b, c);
        if (ab <= 0 && bc <= 0)
          EXPECT_TRUE(sort_cmp(a, c) <= 0) << a.fmt_debug() << " " << b.fmt_debug() << " " << c.fmt_debug();
        // Equivalence must carry over too, and order_cmp would fail here: with b = 5 it ties both
        // date1 and date2 with b, yet puts date1 before date2. sort_cmp avoids this by placing
        // numbers (family 0) before dates (family 1).
        if (ab == 0 && bc == 0)
          EXPECT_TRUE(sort_cmp(a, c) == 0) << a.fmt_debug() << " " << b.fmt_debug() << " " << c.fmt_debug();
      }
    }
  // The properties above would also hold for another arrangement of kinds, so these rows fix the
  // direction. For -1 against -1.5, int_float_cmp truncates to -1, ties on the whole part and
  // finds a fraction of -0.5, so the integer is Greater. INT64_MAX against 2^63 is settled before
  // the cast to int64_t, which could not hold 2^63.
  const struct {
    CypherValue a, b;
    std::weak_ordering want;
  } cases[] = {
      {int64_t{9007199254740993}, 9007199254740992.0, kGreater},
      {int64_t{9007199254740992}, 9007199254740992.0, kEquiv},
      {int64_t{INT64_MAX}, 9223372036854775808.0, kLess},
      {int64_t{INT64_MIN}, -9223372036854775808.0, kEquiv},
      {1, 1.5, kLess},
      {-1, -1.5, kGreater},
      {5, date1, kLess},
      {date1, CypherLocalTime{1}, kLess},
      {datetime(12, 0), CypherDuration{}, kLess},
      {CypherDuration{1, 0, 0}, CypherDuration{0, 400, 0}, kEquiv},
      {L({5, 1}), L({date2, 0}), kLess},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name(sort_cmp(c.a, c.b)), name(c.want)) << c.a.fmt_debug() << " vs " << c.b.fmt_debug();
}

// Unlike cypher_equals, this answers plain true or false: null equals null, while NaN still
// differs from itself. Nodes and edges are equal by id alone, whether full or references.
TEST(ValuesEqual, Cases) {
  struct Case {
    CypherValue a, b;
    bool want;
  };
  // Containers are compared by shape first: [1] and [1, 2] differ in size, {a: 1} and {b: 1} in
  // keys, so no element is looked at. A local datetime and a datetime are different kinds, hence
  // unequal even at the same clock time.
  const Case cases[] = {
      {kNull, kNull, true},
      {core::NodeId{4}, CypherValue(CypherNode{core::NodeId{4}, {"X"}, {}}), true},
      {full_node(4), full_node(5), false},
      {edge_ref_value(), CypherValue(CypherEdge{core::EdgeId{3}, "T", {}, {}, {}}), true},
      {1, 1.0, true},
      {1.0, 1, true},
      {0.0, -0.0, true},
      {kNaN, kNaN, false},
      {1, "1", false},
      {L({1, L({2})}), L({1.0, L({2})}), true},
      {L({1}), L({1, 2}), false},
      {M({{"a", 1}}), M({{"a", 1}}), true},
      {M({{"a", 1}}), M({{"b", 1}}), false},
      {M({{"a", kNull}}), M({{"a", kNull}}), true},
      {CypherPath{{core::NodeId{1}}, {}}, CypherPath{{full_node(1)}, {}}, true},
      {CypherPath{{core::NodeId{1}}, {}}, CypherPath{{core::NodeId{1}, core::NodeId{2}}, {}}, false},
      {CypherTime{hms(12, 0, 0), 3600}, CypherTime{hms(11, 0, 0), 0}, true},
      {datetime(12, 3600, "Europe/Paris"), datetime(11, 0, "UTC"), true},
      {CypherLocalDateTime{ymd(2024, 6, 1), hms(11, 0, 0)}, datetime(11, 0), false},
      {CypherDuration{0, 1, 0}, CypherDuration{0, 0, 86'400 * int64_t{kNanosPerSecond}}, false},
      {CypherDuration{1, 2, 3}, CypherDuration{1, 2, 3}, true},
      {L({}), M({}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(values_equal(c.a, c.b), c.want) << c.a.fmt_debug() << " vs " << c.b.fmt_debug();
    EXPECT_EQ(values_equal(c.b, c.a), c.want) << c.b.fmt_debug() << " vs " << c.a.fmt_debug();
  }
}

TEST(CypherEquals, ThreeValued) {
  const CypherValue T(true), F(false);
  struct Case {
    CypherValue a, b, want;
  };
  // Null is tested before NaN, so NaN against null is null. [1] against [1, null] is false on size
  // alone, before the null is reached. [[null]] against [[1]] opens both levels, notes the null
  // pair and, with no false pair found, ends in null.
  const Case cases[] = {
      {kNull, kNull, kNull},
      {kNull, 1, kNull},
      {kNaN, kNaN, F},
      {kNaN, kNull, kNull},
      {L({1, kNull}), L({1, kNull}), kNull},
      {L({1, kNull}), L({2, kNull}), F},
      {L({kNull, 1}), L({kNull, 2}), F},  // a later false beats an earlier null
      {L({1}), L({1.0}), T},
      {L({1}), L({1, kNull}), F},
      {L({}), L({}), T},
      {L({L({kNull})}), L({L({1})}), kNull},
      {L({kNaN}), L({kNaN}), F},
      {M({{"a", 1}}), M({{"a", 1}, {"b", 2}}), F},
      {M({{"a", kNull}}), M({{"a", kNull}}), kNull},
      {M({{"a", kNull}}), M({{"b", kNull}}), F},
      {M({}), M({}), T},
      {1, "1", F},
      {1, 1.0, T},
      {core::NodeId{1}, full_node(1), T},
      {L({}), M({}), F},
  };
  for (const auto& c : cases) {
    // The debug text is compared because cypher_equals itself would answer null, not true, for an
    // expected null.
    EXPECT_EQ(cypher_equals(c.a, c.b).fmt_debug(), c.want.fmt_debug())
        << c.a.fmt_debug() << " = " << c.b.fmt_debug();
  }
}

}  // namespace
}  // namespace cypher::tests::value_order_test
