// Archived record layouts: golden bytes for the cases the format fixes, round
// trips, and payloads damaged in every reference they hold.

#include <gtest/gtest.h>

#include <cmath>

#include "core/storage/archive.h"
#include "core/storage/catalog.h"
#include "core/storage/edge_record.h"
#include "core/storage/format.h"
#include "core/storage/node_record.h"
#include "core/storage/page.h"
#include "core/storage/record.h"
#include "core/storage/stats_record.h"
#include "core/util/little_endian.h"

namespace core::storage::tests::layouts_test {
namespace {

using Bytes = std::vector<uint8_t>;
using util::load_le;
using util::store_le;

// With no labels and no properties the payload is the 32-byte root alone, so the root starts at
// position 0. The stored offsets count from the position of the offset field itself: the one at
// byte 8 holds -8 and the one at byte 16 holds -16, both leading back to position 0.
TEST(NodeRecordLayout, BareNodeIsJustItsRoot) {
  Bytes p;
  ASSERT_TRUE(ArchivedNode::archive(NodeId{77}, {}, {}, 0, p));
  ASSERT_EQ(p.size(), 32u);
  EXPECT_EQ(load_le<uint64_t>(p.data()), 77u);
  EXPECT_EQ(load_le<int32_t>(p.data() + 8), -8);  // labels at position 0
  EXPECT_EQ(load_le<uint32_t>(p.data() + 12), 0u);
  EXPECT_EQ(load_le<int32_t>(p.data() + 16), -16);  // properties at position 0
  EXPECT_EQ(load_le<uint32_t>(p.data() + 20), 0u);
  // The property count (0 here) and the padding after it must be zero, so that equal nodes give
  // equal bytes.
  for (size_t i = 24; i < 32; ++i) EXPECT_EQ(p[i], 0) << i;
}

// Variable-length parts come first and the fixed root last, so a reader finds the root by counting
// 32 bytes back from the end of the payload.
TEST(NodeRecordLayout, LabelsThenPropertiesThenPaddingThenRoot) {
  const std::vector<uint32_t> labels{3, 1, 4};
  const Bytes props{9, 8, 7, 6, 5};
  Bytes p;
  ASSERT_TRUE(ArchivedNode::archive(NodeId{5}, labels, props, 2, p));
  // 12 label bytes, 5 property bytes, 7 zero bytes up to 24, root.
  ASSERT_EQ(p.size(), 24u + 32u);
  // The size computed from the counts alone has to agree with what archive really writes, padding
  // included.
  ASSERT_EQ(p.size(), ArchivedNode::archived_size(3, 5));
  // Labels keep the caller's order (3, 1, 4) and are not sorted, so byte 4 holds the second one,
  // 1.
  EXPECT_EQ(load_le<uint32_t>(p.data() + 4), 1u);
  // Property bytes need no alignment and follow the labels directly at 12.
  EXPECT_EQ(p[12], 9);
  for (size_t i = 17; i < 24; ++i) EXPECT_EQ(p[i], 0);
  // The root is at 24, so the label offset field sits at 32 and must hold 0 - 32 to reach the
  // labels at position 0.
  EXPECT_EQ(load_le<int32_t>(p.data() + 24 + 8), -32);
  // The property offset field sits at 40 and the properties start at 12, which gives -28.
  EXPECT_EQ(load_le<int32_t>(p.data() + 24 + 16), 12 - 40);
  // The count of properties is stored as given by the caller; it is separate from the byte length
  // of 5 and is not derived from it.
  EXPECT_EQ(load_le<uint16_t>(p.data() + 24 + 24), 2);

  // Reads the same bytes back through the public reader, so that the layout checked by hand above
  // and the reader's view of it can't drift apart.
  auto n = ArchivedNode::read(p);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->id, NodeId{5});
  ASSERT_EQ(n->label_count(), 3u);
  EXPECT_EQ(n->label(0), 3u);
  EXPECT_EQ(n->label(2), 4u);
  EXPECT_EQ(Bytes(n->props.begin(), n->props.end()), props);
  EXPECT_EQ(n->prop_count, 2);
}

// The 48-byte root is the whole payload of a relationship without properties. Its property offset
// field is at byte 32 and holds -32, which is position 0 again. Encoding adds one byte in front of
// the payload, hence 49.
TEST(EdgeRecordLayout, BareRelationshipIs48BytesStoredRawAs49) {
  Bytes p;
  ASSERT_TRUE(ArchivedEdge::archive(EdgeId{1}, EdgeTypeId{2}, NodeId{3}, NodeId{4}, {}, 0, p));
  ASSERT_EQ(p.size(), 48u);
  EXPECT_EQ(load_le<int32_t>(p.data() + 32), -32);
  EXPECT_EQ(encode_record(p).size(), 49u);
  auto e = ArchivedEdge::read(p);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->bare());
  EXPECT_EQ(e->id, EdgeId{1});
  EXPECT_EQ(e->type, EdgeTypeId{2});
  EXPECT_EQ(e->source, NodeId{3});
  EXPECT_EQ(e->target, NodeId{4});
}

// The property count decides whether a relationship is bare, not the length of the property bytes.
// The three bytes passed here are still written, but the reader must not follow the reference to
// them, which the overwritten offset proves: the field is 16 bytes before the end, at byte 32 of
// the 48-byte root.
TEST(EdgeRecordLayout, CountZeroIsBareEvenWithPropertyBytes) {
  Bytes p;
  ASSERT_TRUE(ArchivedEdge::archive(EdgeId{1}, EdgeTypeId{2}, NodeId{3}, NodeId{4}, Bytes{1, 2, 3}, 0, p));
  // Even a damaged property reference is not looked at.
  store_le<int32_t>(p.data() + p.size() - 16, 100000);
  auto e = ArchivedEdge::read(p);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->bare());
  EXPECT_TRUE(e->props.empty());
}

// 300 property bytes are padded to 304, the next multiple of 8, so that the root with its 64-bit
// ids starts aligned.
TEST(EdgeRecordLayout, RoundTripWithProperties) {
  const Bytes props(300, 0x42);
  Bytes p;
  ASSERT_TRUE(ArchivedEdge::archive(EdgeId{10}, EdgeTypeId{7}, NodeId{1}, NodeId{2}, props, 12, p));
  ASSERT_EQ(p.size(), 304u + 48u);
  auto e = ArchivedEdge::read(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->prop_count, 12);
  EXPECT_EQ(Bytes(e->props.begin(), e->props.end()), props);
}

// A string takes 8 bytes in place. Up to eight bytes of text are held there directly, with 0xFF
// filling the unused end. Longer text is stored elsewhere, and the 8 bytes become a 4-byte length
// tag followed by a 4-byte offset.
TEST(StringLayout, InlineUpToEightBytesThenOutOfLine) {
  struct Case {
    std::string text;
    Bytes first_four;  // of the 8-byte string
  };
  // The tag's first byte is 0x80 plus the low six bits of the length, and the remaining bits go
  // into the bytes after it. A length of 9 gives 0x89; 64 has no low bits and gives 0x80, 0x01;
  // 200 is 3 * 64 + 8 and gives 0x88, 0x03.
  const std::vector<Case> cases = {
      {"", {0xFF, 0xFF, 0xFF, 0xFF}},
      {"abc", {'a', 'b', 'c', 0xFF}},
      {"abcdefgh", {'a', 'b', 'c', 'd'}},
      {std::string(9, 'n'), {0x89, 0, 0, 0}},
      {std::string(64, 'n'), {0x80, 0x01, 0, 0}},
      {std::string(200, 'n'), {0x88, 0x03, 0, 0}},
  };
  for (const auto& c : cases) {
    Bytes buf;
    ArchiveWriter w(buf);
    // Preparing a string writes long text into the buffer ahead of its 8-byte form, so the
    // position of that form is known only afterwards. Taking w.pos() before this call would point
    // at the text instead.
    auto pending = w.prepare_string(c.text);
    ASSERT_TRUE(pending);
    const size_t at = w.pos();
    ASSERT_TRUE(w.put_string(*pending));
    EXPECT_EQ(Bytes(buf.begin() + at, buf.begin() + at + 4), c.first_four) << c.text.size();
    // Exactly eight bytes is the last inline length: the text fills the form completely, with no
    // filler and no tag, and the buffer ends right after it.
    if (c.text.size() == 8) {
      EXPECT_EQ(Bytes(buf.begin() + at + 4, buf.end()), (Bytes{'e', 'f', 'g', 'h'}));
    }
    // Unlike the offsets in the record roots, a string's offset counts from the start of its
    // 8-byte form, not from the offset field four bytes further on. The text is at 0, so the value
    // is -at.
    if (c.text.size() > 8) {
      EXPECT_EQ(load_le<int32_t>(buf.data() + at + 4), -static_cast<int32_t>(at));
    }
    ArchiveReader r(buf, "test");
    auto back = r.string(at);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.text);
  }
}

// Texts that are not UTF-8 could be misread in the inline form; they go out
// of line and come back unchanged.
TEST(StringLayout, BytesThatLookLikeTheOtherFormStillRoundTrip) {
  // The first and third texts begin with a byte whose top bits are 10, just like a length tag, and
  // the second ends in the 0xFF filler byte, which an inline reader would drop. All are short
  // enough to go inline by length alone, so length can't be the sole test.
  for (std::string text : {std::string("\x85z"), std::string("a\xFF"), std::string(1, '\xBF')}) {
    Bytes buf;
    ArchiveWriter w(buf);
    auto pending = w.prepare_string(text);
    ASSERT_TRUE(pending);
    const size_t at = w.pos();
    ASSERT_TRUE(w.put_string(*pending));
    ArchiveReader r(buf, "test");
    EXPECT_EQ(r.string(at), text);
  }
}

// Mixes inline names (4 and 6 bytes) with one that goes out of line. The total must be a multiple
// of 8 because the root holds 64-bit numbers and ends the payload.
TEST(CatalogLayout, RootWithThreeNamesRoundTrips) {
  const std::vector<std::string> names{"Person", "name", "a_rather_long_property_key"};
  auto p = CatalogRoot::archive(names, 1000, 2000);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size() % 8, 0u);
  auto c = CatalogRoot::read(*p);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(*c, (CatalogRoot{names, 1000, 2000}));
}

TEST(CatalogLayout, GoldenBytesOfTwoNames) {
  // Two lengths on either side of the inline limit: "abcdefgh" stays in its element, while
  // "abcdefghi" is written at the very front and its element only refers to it.
  auto p = CatalogRoot::archive(std::vector<std::string>{"abcdefgh", "abcdefghi"}, 3, 4);
  ASSERT_TRUE(p);
  // "abcdefghi" at 0..8; elements at 12 (aligned to 4); root at 32.
  ASSERT_EQ(p->size(), 56u);
  EXPECT_EQ(std::string(p->begin(), p->begin() + 9), "abcdefghi");
  EXPECT_EQ(std::string(p->begin() + 12, p->begin() + 20), "abcdefgh");
  // The second element starts at 20, with tag 0x89 for nine bytes. Its offset, stored at 24,
  // counts from 20, so -20 leads to position 0.
  EXPECT_EQ(load_le<uint32_t>(p->data() + 20), 0x89u);
  EXPECT_EQ(load_le<int32_t>(p->data() + 24), -20);
  // The root's offset to the elements is the same number by coincidence. It counts from its own
  // field at 32, and 32 - 20 is 12, where the elements begin.
  EXPECT_EQ(load_le<int32_t>(p->data() + 32), -20);
  EXPECT_EQ(load_le<uint32_t>(p->data() + 36), 2u);
  EXPECT_EQ(load_le<uint64_t>(p->data() + 40), 3u);
  EXPECT_EQ(load_le<uint64_t>(p->data() + 48), 4u);
}

// An empty list is just its root, an offset and a count. The root is at position 0, so the offset
// is 0 as well.
TEST(CatalogLayout, EmptyDefinitionListsAreEightZeroBytes) {
  auto i = IndexDefs::archive({});
  auto c = ConstraintDefs::archive({});
  ASSERT_TRUE(i && c);
  EXPECT_EQ(*i, Bytes(8, 0));
  EXPECT_EQ(*c, Bytes(8, 0));
  EXPECT_EQ(IndexDefs::read(*i)->size(), 0u);
}

// Covers an empty field (the property of by_type) and both short and long strings in one list,
// since each field of a definition is laid out as a string of its own.
TEST(CatalogLayout, DefinitionListsRoundTrip) {
  const std::vector<IndexDef> idx{{"idx_person_name", "Person", "name"}, {"by_type", "KNOWS", ""}};
  const std::vector<ConstraintDef> cons{{"c1", "Person", "email_address", "unique"},
                                        {"c2", "P", "k", "exists"}};
  auto ip = IndexDefs::archive(idx);
  auto cp = ConstraintDefs::archive(cons);
  ASSERT_TRUE(ip && cp);
  EXPECT_EQ(IndexDefs::read(*ip), idx);
  EXPECT_EQ(ConstraintDefs::read(*cp), cons);
  // Element size: three (index) or four (constraint) 8-byte strings.
  EXPECT_EQ(load_le<uint32_t>(ip->data() + ip->size() - 4), 2u);
}

// The running figures the store keeps must give exactly the length of the
// record a save writes uncompressed, whatever mix of inline and out-of-line
// strings (the alignment of the entries and of the root depends on it).
TEST(CatalogLayout, SizeBoundsAreTheUncompressedRecordLengths) {
  // These two are short but can't be stored inline: one starts like a length tag, the other
  // contains the filler byte. A size worked out from the text length alone would come out too
  // small for them.
  const std::string looks_out_of_line = "\x80x";
  const std::string holds_pad = "ab\xFF";
  // The lengths are varied so that the out-of-line text ends at different distances from the next
  // multiple of 4 and of 8, which changes the padding before the elements and before the root.
  const std::vector<std::vector<std::string>> tables{
      {},
      {""},
      {"a", "abcdefgh"},
      {"abcdefghi"},
      {"abcdefghi", "abcdefghij", "x"},
      {looks_out_of_line, holds_pad, "twelve bytes"},
      {"a name of thirty-one bytes here", "b", "c", "thirteen byte"},
  };
  // Feeds the strings in one at a time, so the expected size comes from the running figure and not
  // from a finished archive.
  const auto table_size = [](std::span<const std::string> strings) {
    StringTableSize t;
    for (const std::string& s : strings) t.add(s);
    return t;
  };
  for (const auto& names : tables) {
    SCOPED_TRACE(::testing::PrintToString(names));
    const Bytes root = *CatalogRoot::archive(names, 7, 9);
    // Equality matters here: a bound that is too high would refuse a catalog that fits, and one
    // that is too low would let a save fail later.
    EXPECT_EQ(catalog_root_record_bound(table_size(names)), raw_record_size(root.size()));
    // encode_record may store the payload compressed, so the written record can be shorter than
    // the raw size but not longer.
    EXPECT_GE(raw_record_size(root.size()), encode_record(root).size());
    // The same strings as fields of index definitions (three per element)
    // and of constraints (four).
    std::vector<IndexDef> indexes;
    std::vector<std::string> index_fields;
    std::vector<ConstraintDef> constraints;
    std::vector<std::string> constraint_fields;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string& n = names[i];
      // Pairs each name with its neighbour, wrapping at the end so that a single name is paired
      // with itself. For the empty table the loop body does not run, so there is no division by
      // zero.
      const std::string& other = names[(i + 1) % names.size()];
      indexes.push_back({n, other, n});
      // The flat list must hold the same strings as the definitions just built, field for field,
      // or the two sizes would describe different data.
      index_fields.insert(index_fields.end(), {n, other, n});
      constraints.push_back({other, n, "key", "unique"});
      constraint_fields.insert(constraint_fields.end(), {other, n, "key", "unique"});
    }
    EXPECT_EQ(def_list_record_bound(table_size(index_fields)),
              raw_record_size(IndexDefs::archive(indexes)->size()));
    EXPECT_EQ(def_list_record_bound(table_size(constraint_fields)),
              raw_record_size(ConstraintDefs::archive(constraints)->size()));
  }
}

// Each catalog record may take kMaxCatalogRecordSize bytes, the others
// whatever their sizes; the error names the longest.
TEST(CatalogLayout, EachCatalogRecordHasTheSameLimit) {
  const uint64_t max = kMaxCatalogRecordSize;
  // All five at the limit together are accepted, so the sizes are not added up.
  EXPECT_TRUE(check_catalog_fits(CatalogSizes{max, max, max, max, max}));
  for (size_t i = 0; i < 5; ++i) {
    std::array<uint64_t, 5> sizes{max, 1, max - 1, 0, 7};
    // Puts one size over the limit while the others stay at or below it. The excess differs per
    // position (max + 1 for the first, max + 5 for the last), so the check on e->size shows that
    // the error reports the right record.
    sizes[i] = max + 1 + i;
    const auto fits = check_catalog_fits(CatalogSizes{sizes[0], sizes[1], sizes[2], sizes[3], sizes[4]});
    ASSERT_FALSE(fits) << i;
    const auto* e = fits.error().get_if<StorageError::RecordTooLarge>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, max + 1 + i);
    EXPECT_EQ(e->capacity, max);
  }
}

TEST(CatalogLayout, TooLongStringIsASerializationError) {
  // Only the length is looked at before refusing, so a view over a small
  // buffer stands in for a gigabyte string.
  static const char data[1] = {'x'};
  Bytes buf;
  ArchiveWriter w(buf);
  // The addition is done in size_t so that it can't wrap in a narrower type. The view's length is
  // far beyond the one real byte behind it, so nothing may read the text.
  auto r = w.prepare_string(std::string_view(data, size_t{kMaxArchivedString} + 1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::Serialization>());
}

// Builds statistics that use each kind of key the tests write (bool, integer, floating point,
// string) and strings of both storage forms. Several tests depend on its exact counts: two labels,
// one edge type and three properties.
StatsRecord sample_stats() {
  StatsRecord s;
  s.total_nodes = 10;
  s.total_edges = 20;
  s.version = 3;
  s.labels = {{"Person", 7, 2.5}, {"a_label_longer_than_eight", 3, 0.0}};
  s.edge_types = {{"KNOWS", 20, 6, 7}};
  StatsProperty age;
  age.non_null = 2;
  age.distinct = 1;
  age.min = StatsKey{int64_t{30}};
  age.max = StatsKey{int64_t{30}};
  age.histogram = StatsHistogram{{StatsKey{int64_t{30}}, StatsKey{int64_t{30}}}, 1.0, 1};
  StatsProperty mixed;
  mixed.non_null = 5;
  mixed.distinct = 5;
  mixed.min = StatsKey{false};
  mixed.max = StatsKey{std::string("zebra crossing text")};
  // One histogram holds keys of different kinds side by side, including a short and a long string,
  // so the reader has to look at the kind of each key separately.
  mixed.histogram = StatsHistogram{{StatsKey{false}, StatsKey{-1.5}, StatsKey{std::string("ab")},
                                    StatsKey{std::string("a string beyond eight")}},
                                   1.25,
                                   5};
  // Leaves min, max and the histogram unset, to check that absent values come back absent and not
  // as zeros.
  StatsProperty none;
  none.non_null = 1;
  none.distinct = 1;
  s.properties = {{"Person.age", age}, {"Person.mixed", mixed}, {"Person.blob", none}};
  return s;
}

TEST(StatsLayout, RoundTripsEveryKindOfKey) {
  const StatsRecord s = sample_stats();
  auto p = StatsRecord::archive(s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->size() % 8, 0u);
  auto back = StatsRecord::read_archived(*p);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing whole records covers the content, but would miss a writer and reader that moved a
  // field together. The fixed positions checked next catch that.
  EXPECT_EQ(*back, s);
  // Root fields at their fixed places.
  const uint8_t* root = p->data() + p->size() - kStatsRootSize;
  EXPECT_EQ(load_le<uint64_t>(root), 10u);
  EXPECT_EQ(load_le<uint64_t>(root + 8), 20u);
  EXPECT_EQ(load_le<uint32_t>(root + 20), 2u);  // label count
  // The capacity is written equal to the count.
  EXPECT_EQ(load_le<uint32_t>(root + 24), 2u);  // capacity
  EXPECT_EQ(load_le<uint32_t>(root + 44), 3u);  // property count
  // This is the version, which happens to equal the property count above.
  EXPECT_EQ(load_le<uint64_t>(root + 56), 3u);
}

TEST(StatsLayout, EmptyStatisticsRoundTrip) {
  auto p = StatsRecord::archive(StatsRecord{});
  ASSERT_TRUE(p);
  // Empty maps add no entries, so nothing precedes the root.
  EXPECT_EQ(p->size(), kStatsRootSize);
  EXPECT_EQ(StatsRecord::read_archived(*p), StatsRecord{});
}

// Comparing with == would not do here: -0.0 equals 0.0, and NaN is unequal even to itself. The
// sign bit and isnan are tested instead.
TEST(StatsLayout, NanAndSignedZeroKeepTheirBits) {
  StatsRecord s;
  StatsProperty p;
  p.min = StatsKey{-0.0};
  p.max = StatsKey{std::nan("")};
  s.properties = {{"L.k", p}};
  auto back = StatsRecord::read_archived(*StatsRecord::archive(s));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::signbit(std::get<double>(*back->properties[0].stats.min)));
  EXPECT_TRUE(std::isnan(std::get<double>(*back->properties[0].stats.max)));
}

// Every reader refuses payloads whose roots, offsets, counts or lengths leave
// the payload, with a Serialization error and no large allocation.
TEST(ArchiveReaders, DamagedPayloadsAreRefused) {
  Bytes node;
  ASSERT_TRUE(ArchivedNode::archive(NodeId{1}, std::vector<uint32_t>{1, 2}, Bytes{1, 2, 3}, 1, node));
  Bytes edge;
  // The property count has to be non-zero. With 0 the relationship would be bare, its property
  // reference would not be read, and the damaged length below would go unnoticed.
  ASSERT_TRUE(ArchivedEdge::archive(EdgeId{1}, EdgeTypeId{1}, NodeId{1}, NodeId{2}, Bytes{1, 2, 3}, 1, edge));
  // One inline and one out-of-line name: the text takes bytes 0 to 15, the elements 16 to 31 and
  // the root 32 to 55. The cases that damage a long string rely on it being the second element.
  const Bytes catalog = *CatalogRoot::archive(std::vector<std::string>{"short", "a long name here"}, 1, 2);
  const Bytes stats = *StatsRecord::archive(sample_stats());

  using Mutation = std::function<void(Bytes&)>;
  // Makes a change that overwrites a value a given distance before the end. Callers write the
  // distance as root size minus field offset, so 32 - 12 means byte 12 of a 32-byte root. The type
  // of the value sets how many bytes are written, and both arguments are captured by copy because
  // the change runs after this call has returned.
  auto at_end = [](size_t from_end, auto value) {
    return [=](Bytes& b) { store_le(b.data() + b.size() - from_end, value); };
  };
  struct Case {
    const char* name;
    const Bytes* payload;
    Mutation damage;
    std::function<bool(const Bytes&)> reads;
  };
  auto node_reads = [](const Bytes& b) { return ArchivedNode::read(b).has_value(); };
  auto edge_reads = [](const Bytes& b) { return ArchivedEdge::read(b).has_value(); };
  auto catalog_reads = [](const Bytes& b) { return CatalogRoot::read(b).has_value(); };
  auto stats_reads = [](const Bytes& b) { return StatsRecord::read_archived(b).has_value(); };
  // Joined with "or" so that the damaged payload passes the test only if both readers refuse it.
  auto defs_reads = [](const Bytes& b) {
    return IndexDefs::read(b).has_value() || ConstraintDefs::read(b).has_value();
  };
  // The definition list case borrows the node payload. Its last eight bytes are the property count
  // 1 followed by zeros, which a list reader sees as offset 1 and count 0, an empty list, so the
  // undamaged check holds. Cut to 7 bytes, it is one short of a list root.
  const std::vector<Case> cases = {
      {"node shorter than its root", &node, [](Bytes& b) { b.resize(31); }, node_reads},
      {"node label count huge", &node, at_end(32 - 12, uint32_t{0xFFFFFFFF}), node_reads},
      {"node label offset before start", &node, at_end(32 - 8, int32_t{-100000}), node_reads},
      {"node property offset past end", &node, at_end(32 - 16, int32_t{64}), node_reads},
      {"node property length past end", &node, at_end(32 - 20, uint32_t{1000}), node_reads},
      {"edge shorter than its root", &edge, [](Bytes& b) { b.resize(47); }, edge_reads},
      {"edge property length past end", &edge, at_end(48 - 36, uint32_t{0x7FFFFFFF}), edge_reads},
      {"catalog names count huge", &catalog, at_end(24 - 4, uint32_t{0x10000000}), catalog_reads},
      {"catalog long string length huge", &catalog,
       [](Bytes& b) {
         // The second element's tag: length (0xFFFFFF / 256) * 64 + ...
         const size_t elems = b.size() - 24 + static_cast<size_t>(load_le<int32_t>(b.data() + b.size() - 24));
         // Keeps the out-of-line mark in the low byte and sets all bits above it, which claims
         // 0xFFFFFF * 64 = 1073741760 bytes in a 56-byte payload.
         store_le<uint32_t>(b.data() + elems + 8, 0xFFFFFF80);
       },
       catalog_reads},
      {"catalog long string offset out", &catalog,
       [](Bytes& b) {
         const size_t elems = b.size() - 24 + static_cast<size_t>(load_le<int32_t>(b.data() + b.size() - 24));
         // Four bytes into the second element is its offset, which now points about 5000 bytes
         // past the element.
         store_le<int32_t>(b.data() + elems + 12, 5000);
       },
       catalog_reads},
      {"definition list shorter than root", &node, [](Bytes& b) { b.resize(7); }, defs_reads},
      {"stats shorter than its root", &stats, [](Bytes& b) { b.resize(63); }, stats_reads},
      {"stats label map count huge", &stats, at_end(64 - 20, uint32_t{0x01000000}), stats_reads},
      {"stats property map out", &stats, at_end(64 - 40, int32_t{0x7FFFFFF0}), stats_reads},
  };
  for (const auto& c : cases) {
    Bytes b = *c.payload;
    // Without this check a payload that was unreadable from the start would make the damaged case
    // pass for the wrong reason.
    ASSERT_TRUE(c.reads(b)) << c.name << " (undamaged)";
    c.damage(b);
    EXPECT_FALSE(c.reads(b)) << c.name;
  }
}

TEST(ArchiveReaders, StatsWithUnknownKeyKindIsRefused) {
  StatsRecord s;
  StatsProperty p;
  p.min = StatsKey{int64_t{1}};
  s.properties = {{"L.k", p}};
  Bytes b = *StatsRecord::archive(s);
  // The single property entry sits right before the root; its min key at 24.
  const size_t entry = b.size() - kStatsRootSize - 88;
  // Confirms that the computed position really holds a kind byte, 2 for an integer, before it is
  // overwritten.
  ASSERT_EQ(b[entry + 24], 2);
  b[entry + 24] = 9;
  auto r = StatsRecord::read_archived(b);
  ASSERT_FALSE(r);
  // The position in the message is absolute within the payload, not relative to the entry.
  EXPECT_EQ(r.error().message(),
            fmt::format("serialization error: archived statistics: unknown key kind 9 at {}", entry + 24));
}

// A damaged list whose elements all name the same long string would make a
// reader copy it once per element; the copies are bounded by the payload.
TEST(ArchiveReaders, SharedStringBytesAreNotCopiedOverAndOver) {
  const std::string long_name(1000, 'q');
  std::vector<std::string> names(100, "x");
  names[0] = long_name;
  Bytes b = *CatalogRoot::archive(names, 0, 0);
  ASSERT_TRUE(CatalogRoot::read(b));
  // The cast of the negative offset wraps, and so does the addition, which leaves the position of
  // the first element.
  const size_t elems = b.size() - 24 + static_cast<size_t>(load_le<int32_t>(b.data() + b.size() - 24));
  const uint32_t tag = load_le<uint32_t>(b.data() + elems);
  const int32_t off = load_le<int32_t>(b.data() + elems + 4);
  for (size_t i = 1; i < names.size(); ++i) {
    store_le(b.data() + elems + 8 * i, tag);
    // Offsets count from each element, and element i lies 8 * i bytes further on, so that much is
    // subtracted to reach the same text. With the text at 0 and the elements at 1000, element 3 at
    // 1024 gets -1024.
    store_le(b.data() + elems + 8 * i + 4, static_cast<int32_t>(off - static_cast<int32_t>(8 * i)));
  }
  // Each element is valid taken alone, so checking them one by one finds nothing. Together they
  // claim 100 * 1000 bytes from a payload of under 2000, and the running total stops the read.
  auto r = CatalogRoot::read(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "serialization error: archived catalog root: its strings add up to more bytes than the payload holds");
}

TEST(RecordFit, NodesAndEdgesTooLargeForAPageAreRefusedUpFront) {
  std::vector<uint8_t> props(20000);
  uint32_t x = 1;
  // Fills the properties with pseudo-random bytes that hardly compress, so the stored size stays
  // close to the raw size. The multiplication wraps in 32 bits, and the top byte is taken because
  // the low bits of such a generator repeat quickly.
  for (auto& b : props) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  const std::vector<uint32_t> labels{1};
  auto n = ArchivedNode::check_fits(NodeId{1}, labels, props, 3);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is<StorageError::RecordTooLarge>());
  auto e = ArchivedEdge::check_fits(EdgeId{1}, EdgeTypeId{1}, NodeId{1}, NodeId{2}, props, 3);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is<StorageError::RecordTooLarge>());

  EXPECT_TRUE(ArchivedNode::check_fits(NodeId{1}, labels, std::span(props).first(16000), 3));
  // 100000 equal bytes fit although 20000 mixed ones do not: the check goes by the size after
  // compression, not by the raw length.
  EXPECT_TRUE(ArchivedNode::check_fits(NodeId{1}, labels, std::vector<uint8_t>(100000, 'a'), 3));
  // Right at the limit: flag byte, 4 label bytes, properties padded to 8,
  // 32-byte root: 1 + 16280 + 32 = 16313, and 8 more no longer fit.
  const size_t fits = 16276;
  // 4 + 16276 is already a multiple of 8, so there is no padding and the record is 16313 bytes,
  // within the limit of 16316. Eight more give 16321.
  EXPECT_TRUE(ArchivedNode::check_fits(NodeId{1}, labels, std::span(props).first(fits), 3));
  EXPECT_FALSE(ArchivedNode::check_fits(NodeId{1}, labels, std::span(props).first(fits + 8), 3));
}

}  // namespace
}  // namespace core::storage::tests::layouts_test
