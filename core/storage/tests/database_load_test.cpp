// Loading files built page by page: the catalog cases, deleted slots, pages
// of other kinds, the memory limit and damaged records.

#include <atomic>
#include <cerrno>
#include <functional>
#include <limits>
#include <new>

#include "core/memory_accounting.h"
#include "core/storage/edge_record.h"
#include "core/storage/node_record.h"
#include "core/storage/record.h"
#include "core/storage/tests/database_fixture.h"
#include "core/storage/tests/file_image.h"
#include "core/util/little_endian.h"

namespace core::storage::tests::database_load_test {
namespace {

using graph::GraphStore;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

graph::CompactProps props_of(uint32_t key, PropertyValue value) {
  graph::CompactProps p;
  EXPECT_TRUE(p.push(key, value));
  return p;
}

// A file image with verbs for the records of each page kind.
struct Image : testing::FileImage {
  // A catalog page with the root and, optionally, the four other slots.
  PageBuffer& catalog(std::vector<std::string> names, uint64_t next_node, uint64_t next_edge, int slots = 5) {
    PageBuffer& page = add_page(PageKind::Catalog);
    header.catalog_page_id = pages.size() - 1;
    put(page, *CatalogRoot::archive(names, next_node, next_edge));
    if (slots > 1) put(page, *IndexDefs::archive({}));
    if (slots > 2) put(page, {});
    if (slots > 3) put(page, *ConstraintDefs::archive({}));
    if (slots > 4) put(page, *IndexDefs::archive({}));
    return page;
  }
  static uint16_t put(PageBuffer& page, const std::vector<uint8_t>& payload) {
    return *Page::insert(page, encode_record(payload));
  }
  static uint16_t node(PageBuffer& page, uint64_t id, std::vector<uint32_t> labels = {},
                       const graph::CompactProps& props = {}) {
    std::vector<uint8_t> payload;
    EXPECT_TRUE(ArchivedNode::archive(NodeId{id}, labels, props.bytes(), props.count(), payload));
    return put(page, payload);
  }
  static uint16_t edge(PageBuffer& page, uint64_t id, uint64_t from, uint64_t to, uint32_t type,
                       const graph::CompactProps& props = {}, std::optional<uint16_t> count = std::nullopt) {
    std::vector<uint8_t> payload;
    EXPECT_TRUE(ArchivedEdge::archive(EdgeId{id}, EdgeTypeId{type}, NodeId{from}, NodeId{to}, props.bytes(),
                                      count.value_or(props.count()), payload));
    return put(page, payload);
  }
};

class LoadTest : public testing::DatabaseFixture {
 protected:
  void TearDown() override {
    set_memory_limit(0);
    set_memory_probe(nullptr);
  }
  StorageResult<Database> load(const std::vector<uint8_t>& file) {
    fs.put(path, file);
    return open();
  }
  std::string load_error(const std::vector<uint8_t>& file) {
    auto db = load(file);
    return db ? std::string("loaded") : db.error().message();
  }
};

TEST_F(LoadTest, AnEmptyFileIsAnEmptyDatabase) {
  auto db = load({});
  ASSERT_TRUE(db);
  EXPECT_EQ(db->store().node_count(), 0u);
  EXPECT_FALSE(db->pages().has_value());
  EXPECT_TRUE(db->aux_blob().empty());
}

TEST_F(LoadTest, CatalogFailures) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a header without pages", [] { return Image().bytes(); }, "page 0 not found"},
      {"a catalog page without slots",
       [] {
         Image img;
         img.add_page(PageKind::Node);
         img.add_page(PageKind::Catalog);
         img.header.catalog_page_id = 1;
         return img.bytes();
       },
       "page 1 not found"},
      {"a deleted catalog root",
       [] {
         Image img;
         PageBuffer& c = img.catalog({"A"}, 0, 0);
         EXPECT_TRUE(Page::tombstone(c, 0));
         return img.bytes();
       },
       "slot 0 on page 0 is tombstoned"},
      {"node index definitions that do not read",
       [] {
         Image img;
         PageBuffer& c = img.catalog({"A"}, 0, 0, 1);
         Image::put(c, {1, 2, 3});
         return img.bytes();
       },
       "serialization error: archived index definitions: 3 bytes are fewer than its 8-byte root"},
      {"id counters past the id limit",
       [] {
         Image img;
         img.catalog({}, (uint64_t{1} << 32) + 1, 0);
         return img.bytes();
       },
       "invalid format: id counters 4294967297 and 0 are past the id limit"},
  };
  for (const Case& c : cases) EXPECT_EQ(load_error(c.file()), c.error) << c.name;
}

TEST_F(LoadTest, RecordsThatTheStoreCouldNotHoldAreRefused) {
  struct Case {
    const char* name;
    std::function<void(PageBuffer& nodes, PageBuffer& edges)> fill;
    std::string error;
  };
  const uint64_t too_big = uint64_t{1} << 32;
  const std::vector<Case> cases = {
      {"a node id past the limit", [&](PageBuffer& n, PageBuffer&) { Image::node(n, too_big); },
       "invalid format: node id 4294967296 is past the id limit"},
      {"an unknown label", [](PageBuffer& n, PageBuffer&) { Image::node(n, 1, {7}); },
       "invalid format: node 1 has an unknown label id 7"},
      {"an unknown property key", [](PageBuffer& n, PageBuffer&) { Image::node(n, 1, {}, props_of(9, 1)); },
       "invalid format: node 1 holds an unknown property key"},
      {"a property list that does not decode",
       [](PageBuffer& n, PageBuffer&) {
         Image::node(n, 1, {}, graph::CompactProps(std::vector<uint8_t>{0x03, 0x00}, 1));
       },
       "invalid format: node 1: invalid format: property entry 0 is malformed"},
      {"an end node past the limit", [&](PageBuffer&, PageBuffer& e) { Image::edge(e, 1, 0, too_big, 0); },
       "invalid format: relationship 1 names an id past the id limit"},
      {"an unknown type", [](PageBuffer&, PageBuffer& e) { Image::edge(e, 1, 0, 0, 5); },
       "invalid format: relationship 1 has an unknown type id 5"},
  };
  for (const Case& c : cases) {
    Image img;
    PageBuffer& nodes = img.add_page(PageKind::Node);
    PageBuffer& edges = img.add_page(PageKind::Edge);
    c.fill(nodes, edges);
    img.catalog({"A", "T"}, 10, 10);
    EXPECT_EQ(load_error(img.bytes()), c.error) << c.name;
  }
}

TEST_F(LoadTest, DeletedSlotsAndOtherPagesAreSkipped) {
  Image img;
  PageBuffer& nodes = img.add_page(PageKind::Node);
  Image::node(nodes, 0, {0});
  Image::node(nodes, 1, {0});
  Image::node(nodes, 2, {0, 1, 2});
  ASSERT_TRUE(Page::tombstone(nodes, 1));
  // Records on pages of other kinds never become nodes.
  for (const PageKind kind : {PageKind::Free, PageKind::Aux}) Image::node(img.add_page(kind), 50);
  PageBuffer& edges = img.add_page(PageKind::Edge);
  // A property count of 0 makes a bare relationship whatever bytes follow.
  Image::edge(edges, 4, 0, 2, 1, props_of(0, 5), 0);
  Image::edge(edges, 5, 2, 0, 1, props_of(0, 6));
  img.catalog({"A", "B", "C"}, 3, 6);
  auto db = load(img.bytes());
  ASSERT_TRUE(db) << db.error().message();
  const GraphStore& g = db->store();
  EXPECT_THAT(g.all_node_ids(), ::testing::UnorderedElementsAre(NodeId{0}, NodeId{2}));
  EXPECT_THAT(g.nodes().at(NodeId{2}).labels, ElementsAre(0u, 1u, 2u));
  EXPECT_EQ(db->node_locations().at(NodeId{2}), (RecordLocation{0, 2}));
  EXPECT_TRUE(g.bare_edges().contains(EdgeId{4}));
  EXPECT_TRUE(g.edges().contains(EdgeId{5}));
  EXPECT_EQ(db->edge_locations().at(EdgeId{5}), (RecordLocation{3, 1}));
  EXPECT_THAT(graph::check_invariants(g), IsEmpty());
}

TEST_F(LoadTest, UnreadableCatalogSlotsAfterTheFirstTwoAreDropped) {
  GraphStore g;
  ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"A"}, testing::one_property("k", 1)));
  ASSERT_TRUE(g.create_edge_index("by_type", "T", std::nullopt));
  save(g);
  // Slot 4 (relationship indexes) replaced by bytes that do not deserialise.
  std::vector<uint8_t> file = fs.contents(path);
  const FileHeader header = *FileHeader::parse(file);
  PageBuffer catalog;
  std::copy_n(file.begin() + kHeaderSize + header.catalog_page_id * kPageSize, kPageSize, catalog.begin());
  PageBuffer rebuilt;
  Page::init(rebuilt, header.catalog_page_id, PageKind::Catalog);
  for (uint16_t s = 0; s < 4; ++s) ASSERT_TRUE(Page::insert(rebuilt, *Page::slot(catalog, s)));
  ASSERT_TRUE(Page::insert(rebuilt, encode_record(std::vector<uint8_t>{1, 2, 3})));
  Page::stamp(rebuilt, 1);
  std::copy(rebuilt.begin(), rebuilt.end(), file.begin() + kHeaderSize + header.catalog_page_id * kPageSize);
  auto db = load(file);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->store().node_count(), 1u);
  EXPECT_TRUE(db->store().edge_indexes()->empty());

  // A catalog of the root alone: no definitions at all.
  Image img;
  Image::node(img.add_page(PageKind::Node), 0);
  img.catalog({"A"}, 1, 0, 1);
  auto bare = load(img.bytes());
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->store().node_count(), 1u);
}

TEST_F(LoadTest, TheBlobComesOnlyFromABlobPage) {
  const auto blob = std::vector<uint8_t>{'u', 's', 'e', 'r', 's'};
  struct Case {
    const char* name;
    std::function<void(Image&)> set;
    bool loads_blob;
  };
  const std::vector<Case> cases = {
      {"no blob page", [](Image& img) { img.header.aux_page_id = 0; }, false},
      {"an index past the pages", [](Image& img) { img.header.aux_page_id = 9; }, false},
      {"a page of another kind", [](Image& img) { img.header.aux_page_id = 1; }, false},
      {"the blob page", [](Image& img) { img.header.aux_page_id = 2; }, true},
  };
  for (const Case& c : cases) {
    Image img;
    Image::node(img.add_page(PageKind::Node), 0);
    img.catalog({}, 1, 0);
    Image::put(img.add_page(PageKind::Aux), blob);
    c.set(img);
    auto db = load(img.bytes());
    ASSERT_TRUE(db) << c.name << ": " << db.error().message();
    EXPECT_EQ(db->aux_blob(), c.loads_blob ? blob : std::vector<uint8_t>()) << c.name;
  }
}

TEST_F(LoadTest, OfTwoRecordsWithOneIdTheLaterWins) {
  Image img;
  PageBuffer& nodes = img.add_page(PageKind::Node);
  Image::node(nodes, 0, {0});
  Image::node(nodes, 1, {0});
  Image::node(nodes, 0, {1});
  PageBuffer& edges = img.add_page(PageKind::Edge);
  Image::edge(edges, 7, 0, 1, 2, props_of(0, 1));
  Image::edge(edges, 7, 1, 0, 2);
  img.catalog({"A", "B", "T"}, 2, 8);
  auto db = load(img.bytes());
  ASSERT_TRUE(db) << db.error().message();
  const GraphStore& g = db->store();
  EXPECT_THAT(g.nodes().at(NodeId{0}).labels, ElementsAre(1u));
  EXPECT_EQ(g.edge_count(), 1u);
  EXPECT_EQ(g.bare_edges().at(EdgeId{7}).source, NodeId{1});
  EXPECT_EQ(db->node_locations().at(NodeId{0}), (RecordLocation{0, 2}));
  EXPECT_EQ(db->edge_locations().at(EdgeId{7}), (RecordLocation{1, 1}));
  EXPECT_THAT(graph::check_invariants(g), IsEmpty());
}

TEST_F(LoadTest, ASparseNodeIdCostsNoHugeAllocation) {
  const uint64_t far = 3'000'000'000;
  Image img;
  PageBuffer& nodes = img.add_page(PageKind::Node);
  Image::node(nodes, 0);
  Image::node(nodes, far);
  Image::edge(img.add_page(PageKind::Edge), 0, far, 0, 0);
  img.catalog({"T"}, 2, 1);
  auto db = load(img.bytes());
  ASSERT_TRUE(db) << db.error().message();
  const GraphStore& g = db->store();
  EXPECT_EQ(g.next_node_id(), far + 1);
  EXPECT_EQ(g.neighbor_ids(NodeId{far}, graph::Direction::Outgoing, {}).value(),
            std::vector<NodeId>{NodeId{0}});
  EXPECT_EQ(g.neighbor_ids(NodeId{0}, graph::Direction::Incoming, {}).value(),
            std::vector<NodeId>{NodeId{far}});
  EXPECT_THAT(graph::check_invariants(g), IsEmpty());
}

TEST_F(LoadTest, CorruptRecordsFailTheLoadWithOneError) {
  Image img;
  for (int p = 0; p < 8; ++p) {
    PageBuffer& nodes = img.add_page(PageKind::Node);
    for (int i = 0; i < 20; ++i) Image::node(nodes, p * 20 + i);
    ASSERT_TRUE(Page::insert(nodes, std::vector<uint8_t>{2, 0, 0}));  // an unknown record flag
  }
  img.catalog({}, 160, 0);
  EXPECT_EQ(load_error(img.bytes()), "serialization error: decompression error: unknown record flag: 0x02");
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The slot counts of a file size nothing by themselves: only live slots
// count, no more than a page has room for.
TEST_F(LoadTest, SlotCountsSizeNoTablePastWhatTheFileCanHold) {
  // Pages whose slots are deleted but the first load, with the tables
  // sized for the records, not for the slots.
  {
    const uint16_t slots = 4000;  // their entries end below the record
    Image img;
    for (uint64_t p = 0; p < 64; ++p) {
      PageBuffer& nodes = img.add_page(PageKind::Node);
      Image::node(nodes, p);
      PageBuffer& edges = img.add_page(PageKind::Edge);
      Image::edge(edges, p, p, p, 0);
      for (PageBuffer* page : {&nodes, &edges}) {
        util::store_le(page->data() + kPageSlotCountOffset, slots);
        for (size_t s = 1; s < slots; ++s)
          util::store_le(page->data() + kPageHeaderSize + s * kSlotSize, kTombstone);
      }
    }
    img.catalog({"T"}, 64, 64);
    auto db = load(img.bytes());
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(db->store().node_count(), 64u);
    EXPECT_EQ(db->store().edge_count(), 64u);
    EXPECT_LT(db->node_locations().bucket_count(), 1024u);
    EXPECT_LT(db->edge_locations().bucket_count(), 1024u);
  }
  // Pages that claim 65535 slots (4080 fill a page) fail the load before
  // anything is reserved for their records.
  {
    Image img;
    for (int p = 0; p < 256; ++p)
      util::store_le(img.add_page(PageKind::Node).data() + kPageSlotCountOffset, uint16_t{65535});
    img.catalog({}, 0, 0);
    const auto file = img.bytes();
#if defined(__SANITIZE_ADDRESS__)
    static std::atomic<size_t> peak{0};
    peak = __sanitizer_get_current_allocated_bytes();
    const size_t before = peak;
    // Measured at every poll of the memory limit, so while the tables are
    // reserved.
    set_memory_limit(std::numeric_limits<uint64_t>::max());
    set_memory_probe(+[]() -> uint64_t {
      const size_t now = __sanitizer_get_current_allocated_bytes();
      for (size_t p = peak; p < now && !peak.compare_exchange_weak(p, now);) {
      }
      return 0;
    });
#endif
    const auto db = load(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().message(), "invalid format: page 0 claims 65535 slots, more than a page holds");
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(peak - before, 32 * file.size());
#endif
  }
}

uint64_t measured = 0;
std::atomic<int> measurements{0};
uint64_t probe() {
  ++measurements;
  return measured;
}

// 4,000 nodes on 40 pages: enough pages and records for the memory polls of
// the page walk and of the decoding.
std::vector<uint8_t> forty_pages_of_nodes() {
  Image img;
  for (int p = 0; p < 40; ++p) {
    PageBuffer& nodes = img.add_page(PageKind::Node);
    for (int i = 0; i < 100; ++i) Image::node(nodes, p * 100 + i);
  }
  img.catalog({}, 4000, 0);
  return img.bytes();
}

// The bytes the records of a file's record pages decode to.
uint64_t decoded_bytes(const std::vector<uint8_t>& file) {
  uint64_t total = 0;
  for (size_t at = kHeaderSize; at + kPageSize <= file.size(); at += kPageSize) {
    const ConstPageBytes page(file.data() + at, kPageSize);
    if (Page::kind(page) != PageKind::Node && Page::kind(page) != PageKind::Edge) continue;
    for (uint16_t s = 0; s < Page::slot_count(page); ++s)
      total += decode_record(*Page::slot(page, s))->size();
  }
  return total;
}

TEST_F(LoadTest, TheMemoryLimit) {
  const auto file = forty_pages_of_nodes();
  const uint64_t decoded = decoded_bytes(file);
  set_memory_probe(probe);

  // No limit: nothing is measured.
  measurements = 0;
  ASSERT_TRUE(load(file));
  EXPECT_EQ(measurements, 0);

  // The use and what the records decode to may reach the limit, and not
  // pass it: that is checked before anything is decoded.
  set_memory_limit(1000 + decoded);
  measured = 1000;
  ASSERT_TRUE(load(file));
  EXPECT_GT(measurements, 4);
  EXPECT_EQ(memory_in_use(), 1000u);
  measured = 1001;
  EXPECT_TRUE(load(file).error().is<StorageError::MemoryLimitExceeded>());

  // Anything above fails, also when measured in the middle of decoding.
  set_memory_limit(10 + decoded);
  measured = 11 + decoded;
  set_memory_probe(+[]() -> uint64_t { return ++measurements > 12 ? measured : 10; });
  measurements = 0;
  const auto db = load(file);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().is<StorageError::MemoryLimitExceeded>());
  EXPECT_GT(measurements, 12);
}

// A node record whose payload is one string of `bytes` letters, which LZ4
// shrinks to a few hundred times less.
std::vector<uint8_t> compressible_node(uint64_t id, size_t bytes) {
  const graph::CompactProps props = props_of(0, PropertyValue(std::string(bytes, 'x')));
  std::vector<uint8_t> payload;
  EXPECT_TRUE(ArchivedNode::archive(NodeId{id}, {}, props.bytes(), props.count(), payload));
  return encode_record(payload);
}

// Slot entries of a crafted page: each names the bytes another one names,
// or bytes outside the record area. A file of 40 KB whose slots all name
// one record that decodes to 3 MB would take gigabytes to load.
TEST_F(LoadTest, RecordsMustLieApartInTheirPagesRecordArea) {
  const std::vector<uint8_t> big = compressible_node(0, 3'000'000);
  ASSERT_LT(big.size(), kMaxRecordSize);
  const auto set_slot = [](PageBuffer& page, size_t slot, uint16_t offset, uint16_t length) {
    util::store_le(page.data() + kPageHeaderSize + slot * kSlotSize, offset);
    util::store_le(page.data() + kPageHeaderSize + slot * kSlotSize + 2, length);
  };
  const auto set_count = [](PageBuffer& page, uint16_t count) {
    util::store_le(page.data() + kPageSlotCountOffset, count);
    util::store_le(page.data() + kPageFreeStartOffset,
                   static_cast<uint16_t>(kPageHeaderSize + count * kSlotSize));
  };
  struct Case {
    const char* name;
    std::function<void(PageBuffer&)> craft;  // on a page holding the big record in slot 0
    std::string error;
  };
  const std::vector<Case> cases = {
      {"every slot names the one record",
       [&](PageBuffer& page) {
         const uint16_t offset = Page::free_end(page);
         set_count(page, 700);
         for (size_t s = 1; s < 700; ++s) set_slot(page, s, offset, static_cast<uint16_t>(big.size()));
       },
       "invalid format: page 0 has records that overlap"},
      {"two records share their last bytes",
       [&](PageBuffer& page) {
         Image::node(page, 1);
         set_slot(page, 1, static_cast<uint16_t>(kPageSize - big.size() - 10), 20);
       },
       "invalid format: page 0 has records that overlap"},
      {"a record in the slot array",
       [&](PageBuffer& page) {
         set_count(page, 2);
         set_slot(page, 1, kPageHeaderSize, 8);
       },
       "invalid format: page 0 has the record of slot 1 outside its record area"},
      {"a record under the lowest record byte",
       [&](PageBuffer& page) {
         set_count(page, 2);
         set_slot(page, 1, static_cast<uint16_t>(Page::free_end(page) - 16), 8);
       },
       "invalid format: page 0 has the record of slot 1 outside its record area"},
      {"a record past the page",
       [&](PageBuffer& page) {
         set_count(page, 2);
         set_slot(page, 1, static_cast<uint16_t>(kPageSize - 4), 8);
       },
       "invalid format: page 0 has the record of slot 1 outside its record area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image img;
    PageBuffer& page = img.add_page(PageKind::Node);
    ASSERT_EQ(*Page::insert(page, big), 0);
    c.craft(page);
    img.catalog({"k"}, 2, 0);
    EXPECT_EQ(load_error(img.bytes()), c.error);
  }
  // Deleted slots may name anything; the catalog page is held to the rule
  // too.
  {
    Image img;
    PageBuffer& page = img.add_page(PageKind::Node);
    ASSERT_EQ(*Page::insert(page, big), 0);
    set_count(page, 3);
    set_slot(page, 1, kTombstone, 40000);
    set_slot(page, 2, kTombstone, 0);
    PageBuffer& catalog = img.catalog({"k"}, 2, 0);
    EXPECT_EQ(load(img.bytes())->store().node_count(), 1u);
    set_count(catalog, 6);
    set_slot(catalog, 5, Page::free_end(catalog), 4);
    EXPECT_EQ(load_error(img.bytes()), "invalid format: page 1 has records that overlap");
  }
}

// What the records decode to must fit under the memory limit before one is
// decoded: memory is otherwise polled only now and then, and a record may
// decode to megabytes. A pass then polls at least once per mebibyte.
TEST_F(LoadTest, WhatTheRecordsDecodeToIsCheckedUpFront) {
  Image img;
  for (uint64_t p = 0; p < 3; ++p) {
    PageBuffer& page = img.add_page(PageKind::Node);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(Page::insert(page, compressible_node(p * 3 + i, 1'100'000)));
  }
  img.catalog({"k"}, 9, 0);
  const auto file = img.bytes();
  ASSERT_LT(file.size(), 100'000u);
  const uint64_t decoded = decoded_bytes(file);
  ASSERT_GT(decoded, 9'000'000u);

  set_memory_probe(probe);
  measured = 1000;
  set_memory_limit(1000 + decoded - 1);
  const auto refused = load(file);
  ASSERT_FALSE(refused);
  const auto* exceeded = refused.error().get_if<StorageError::MemoryLimitExceeded>();
  ASSERT_NE(exceeded, nullptr) << refused.error().message();
  EXPECT_EQ(exceeded->current, 1000u);
  set_memory_limit(1000 + decoded);
  measurements = 0;
  ASSERT_TRUE(load(file));
  EXPECT_GE(measurements, 9);
}

// An allocation that fails, on the loading thread or on a worker, fails the
// load with an error.
TEST_F(LoadTest, AnAllocationFailureIsAnError) {
  const auto file = forty_pages_of_nodes();
  // The memory polls stand for allocations: the first ones come from the
  // walk over the pages, the later ones from the decoding.
  static std::atomic<int> fail_at{0};
  set_memory_limit(std::numeric_limits<uint64_t>::max());
  set_memory_probe(+[]() -> uint64_t {
    if (++measurements == fail_at) throw std::bad_alloc();
    return 0;
  });
  for (const int at : {1, 6, 12}) {
    fail_at = at;
    measurements = 0;
    const auto db = load(file);
    ASSERT_FALSE(db) << at;
    const auto* io = db.error().get_if<StorageError::Io>();
    ASSERT_NE(io, nullptr) << db.error().message();
    EXPECT_EQ(io->code, ENOMEM);
  }
  fail_at = 0;
  EXPECT_TRUE(load(file));
}

}  // namespace
}  // namespace core::storage::tests::database_load_test
