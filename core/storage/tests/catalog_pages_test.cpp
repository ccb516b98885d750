// The catalog past its page: stores with tens of thousands of names save,
// load and checkpoint; a crash or a failed write at any moment leaves the old
// catalog or the new one; files of older versions load.

#include "core/storage/catalog_pages.h"

#include <fmt/format.h>

#include <map>

#include "core/memory_accounting.h"
#include "core/storage/catalog.h"
#include "core/storage/file_header.h"
#include "core/storage/node_record.h"
#include "core/storage/record.h"
#include "core/storage/tests/database_fixture.h"
#include "core/util/crc32.h"
#include "core/util/little_endian.h"

namespace core::storage::tests::catalog_pages_test {
namespace {

using graph::GraphStore;
using testing::crash_images;
using testing::DatabaseFixture;
using ::testing::IsEmpty;
using testing::open_image;
using testing::random_graph;
using testing::store_differences;

std::string key_name(int i) { return fmt::format("property key number {:06}", i); }

// Interns keys [from, from + count).
void add_keys(GraphStore& g, int from, int count) {
  for (int i = from; i < from + count; ++i) ASSERT_TRUE(g.intern_property_key(key_name(i)));
}

// The pages of the file at `path` by kind.
std::map<uint8_t, size_t> page_kinds(const std::vector<uint8_t>& file) {
  std::map<uint8_t, size_t> kinds;
  for (size_t at = kHeaderSize; at + kPageSize <= file.size(); at += kPageSize)
    ++kinds[file[at + kPageKindOffset]];
  return kinds;
}
size_t continuation_pages(const std::vector<uint8_t>& file) {
  return page_kinds(file)[static_cast<uint8_t>(PageKind::CatalogMore)];
}

// Every continuation page of the open database's pages is one its catalog
// reaches: none is left behind by a rewrite of the catalog.
void expect_no_stray_continuation_pages(const PageManager& pages) {
  auto reader = CatalogReader::open(pages);
  ASSERT_TRUE(reader) << reader.error().message();
  for (uint16_t s = 0; s < kCatalogSlots; ++s) ASSERT_TRUE(reader->payload(s));
  size_t present = 0;
  for (uint64_t i = 0; i < pages.page_total(); ++i)
    present += Page::kind(*pages.page(i)) == PageKind::CatalogMore ? 1 : 0;
  EXPECT_EQ(present, reader->continuation_pages().size());
}

// Names of every kind by the ten thousand, and definition lists and
// statistics that each take more than a page.
GraphStore many_names() {
  GraphStore g = random_graph(4, 300, 600);
  add_keys(g, 0, 30000);
  for (int i = 0; i < 3000; ++i) {
    const std::string label = fmt::format("Label{:05}", i);
    const std::vector<std::string_view> labels{label};
    const NodeId n = *g.create_node(labels, testing::one_property(key_name(i), int64_t{i}));
    EXPECT_TRUE(g.create_edge(n, n, fmt::format("TYPE_{:05}", i), PropertyMap()));
  }
  for (int i = 0; i < 600; ++i)
    EXPECT_TRUE(g.create_index(fmt::format("index_{:05}", i), fmt::format("Label{:05}", i), key_name(i)));
  for (int i = 0; i < 600; ++i) {
    EXPECT_TRUE(g.create_constraint(fmt::format("constraint_{:05}", i), fmt::format("Unused{:05}", i),
                                    key_name(i), graph::ConstraintKind::Exists));
    EXPECT_TRUE(g.create_edge_index(fmt::format("edge_index_{:05}", i), fmt::format("TYPE_{:05}", i),
                                    std::optional<std::string_view>(key_name(i))));
  }
  g.analyze_statistics({});
  return g;
}

TEST_F(DatabaseFixture, TensOfThousandsOfNamesSaveLoadAndCheckpoint) {
  GraphStore g = many_names();
  ASSERT_GT(g.interner().size(), 36000u);
  save(g);
  const std::vector<uint8_t> file = fs.contents(path);
  EXPECT_EQ(util::load_le<uint32_t>(file.data() + kHeaderVersionOffset), 6u);
  EXPECT_EQ(page_kinds(file)[static_cast<uint8_t>(PageKind::Catalog)], 1u);
  EXPECT_GT(continuation_pages(file), 20u);
  GraphStore loaded = reload();
  EXPECT_THAT(store_differences(g, loaded), IsEmpty());
  EXPECT_TRUE(loaded.intern_property_key("one more key"));

  // Checkpoints that make the catalog longer, then shorter: each reloads as
  // the store was, and the catalog's old pages are taken again.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto db = open();
    ASSERT_TRUE(db);
    GraphStore& s = db->store();
    if (round == 0) {
      add_keys(s, 30000, 20000);
      const std::vector<std::string_view> labels{"Fresh"};
      ASSERT_TRUE(s.create_node(labels, testing::one_property(key_name(49999), int64_t{1})));
    }
    if (round == 1) {
      for (int i = 0; i < 600; ++i) ASSERT_TRUE(s.drop_index(fmt::format("index_{:05}", i)));
      for (int i = 0; i < 600; ++i) ASSERT_TRUE(s.drop_constraint(fmt::format("constraint_{:05}", i)));
      s.analyze_statistics({});
    }
    const size_t pages_before = db->pages()->page_total();
    if (round == 2) {
      ASSERT_TRUE(s.set_node_properties(NodeId{0}, testing::one_property("k", int64_t{7})));
    }
    ASSERT_TRUE(db->checkpoint());
    expect_no_stray_continuation_pages(*db->pages());
    if (round == 1) {
      EXPECT_FALSE(db->pages()->free_pages().empty());
    }
    if (round == 2) {
      EXPECT_LE(db->pages()->page_total(), pages_before + 1);
    }
    const GraphStore expected = db->store().clone();
    db->set_closed(true);
    EXPECT_THAT(store_differences(expected, reload()), IsEmpty());
  }
}

// A store whose catalog takes a few pages, and the same store with more
// names, definitions and a node that uses a new name.
struct Grown {
  GraphStore before;
  GraphStore after;
};
// What makes the store bigger: more names, a node that uses one, an index
// dropped.
void grow(GraphStore& g) {
  add_keys(g, 2500, 2500);
  const std::vector<std::string_view> labels{"Grown"};
  ASSERT_TRUE(g.create_node(labels, testing::one_property(key_name(4999), int64_t{2})));
  ASSERT_TRUE(g.drop_index("person_name"));
}
Grown grown_catalog(uint64_t seed) {
  Grown out{random_graph(seed, 60, 90), GraphStore()};
  add_keys(out.before, 0, 2500);
  out.after = out.before.clone();
  grow(out.after);
  return out;
}

// A crash at any moment of a checkpoint or of a full write that changes a
// catalog on continuation pages leaves the old graph or the new one.
TEST_F(DatabaseFixture, ACrashWhileTheCatalogChangesLeavesTheOldOrTheNewGraph) {
  Grown g = grown_catalog(51);
  save(g.before);
  fs.sync_all();
  ASSERT_GE(continuation_pages(fs.contents(path)), 2u);
  const auto check = [&](const std::vector<std::unique_ptr<MemoryFileSystem>>& images) {
    for (size_t i = 0; i < images.size(); ++i) {
      SCOPED_TRACE(i);
      auto opened = open_image(*images[i], path);
      ASSERT_TRUE(std::holds_alternative<GraphStore>(opened)) << std::get<std::string>(opened);
      const GraphStore& loaded = std::get<GraphStore>(opened);
      EXPECT_TRUE(store_differences(g.before, loaded).empty() || store_differences(g.after, loaded).empty());
    }
  };
  {
    auto db = open();
    ASSERT_TRUE(db);
    grow(db->store());
    ASSERT_THAT(store_differences(g.after, db->store()), IsEmpty());
    check(crash_images(fs, [&] { ASSERT_TRUE(db->checkpoint()); }));
    db->set_closed(true);
  }
  save(g.before);
  fs.sync_all();
  check(crash_images(fs, [&] { ASSERT_TRUE(Database::create(fs, path, g.after, {})); }));
}

// Whichever write or sync of a checkpoint fails, the file opens to the old
// graph, and the next checkpoint (a full rewrite) saves the new one.
TEST_F(DatabaseFixture, AFailedCheckpointOfALongCatalogKeepsTheOldFile) {
  Grown g = grown_catalog(52);
  for (uint64_t n = 0;; ++n) {
    SCOPED_TRACE(n);
    save(g.before);
    fs.sync_all();
    auto db = open();
    ASSERT_TRUE(db);
    grow(db->store());
    fs.fail_at(fs.operation_count() + n, /*sticky=*/false);
    const auto r = db->checkpoint();
    fs.clear_faults();
    if (r) {
      db->set_closed(true);
      EXPECT_THAT(store_differences(g.after, reload()), IsEmpty());
      break;
    }
    {
      auto image = fs.crash_image(MemoryFileSystem::Crash::Everything);
      auto opened = open_image(*image, path);
      ASSERT_TRUE(std::holds_alternative<GraphStore>(opened)) << std::get<std::string>(opened);
      const GraphStore& loaded = std::get<GraphStore>(opened);
      EXPECT_TRUE(store_differences(g.before, loaded).empty() || store_differences(g.after, loaded).empty());
    }
    ASSERT_TRUE(db->checkpoint());
    db->set_closed(true);
    EXPECT_THAT(store_differences(g.after, reload()), IsEmpty());
  }
}

// A file written by an earlier version, whose catalog is on its page alone,
// loads; its next write is of the current version.
TEST_F(DatabaseFixture, FilesOfEarlierVersionsLoad) {
  const GraphStore g = random_graph(53, 100, 150);
  for (const uint32_t version : {1u, 3u, 5u}) {
    SCOPED_TRACE(version);
    save(g);
    std::vector<uint8_t> file = fs.contents(path);
    ASSERT_EQ(continuation_pages(file), 0u);
    // The fields the version has, at their places, and its CRC.
    const FileHeader header = *FileHeader::parse(file);
    std::fill(file.begin(), file.begin() + kHeaderSize, uint8_t{0});
    util::store_le(file.data() + kHeaderMagicOffset, kFileMagic);
    util::store_le(file.data() + kHeaderVersionOffset, version);
    util::store_le(file.data() + kHeaderPageCountOffset, header.page_count);
    util::store_le(file.data() + kHeaderCatalogPageOffset, header.catalog_page_id);
    if (version >= 3) util::store_le(file.data() + kHeaderCheckpointOffset, header.checkpoint_seq);
    const size_t crc_at = version == 1   ? kHeaderCrcOffsetV1
                          : version == 3 ? kHeaderCrcOffsetV3
                                         : kHeaderCrcOffsetV5;
    util::store_le(file.data() + crc_at, util::crc32(std::span<const uint8_t>(file).first(crc_at)));
    fs.put(path, file);

    auto db = open();
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_THAT(store_differences(g, db->store()), IsEmpty());
    ASSERT_TRUE(db->store().create_node(std::vector<std::string_view>{"Later"}, PropertyMap()));
    const GraphStore expected = db->store().clone();
    ASSERT_TRUE(db->checkpoint());
    db->set_closed(true);
    EXPECT_EQ(util::load_le<uint32_t>(fs.contents(path).data() + kHeaderVersionOffset), kFileVersion);
    EXPECT_THAT(store_differences(expected, reload()), IsEmpty());
  }
}

// Records stay on the catalog page while they fit there; past that the
// largest goes to a chain (of equal ones the lowest slot), then the next.
TEST(CatalogPages, TheLargestRecordsLeaveTheCatalogPage) {
  constexpr size_t kRoom = kPageSize - kPageHeaderSize - kCatalogSlots * kSlotSize;
  struct Case {
    std::array<size_t, kCatalogSlots> sizes;
    std::array<bool, kCatalogSlots> continued;
  };
  const Case cases[] = {
      {{kRoom - 4, 1, 1, 1, 1}, {}},
      {{kRoom - 3, 1, 1, 1, 1}, {true, false, false, false, false}},
      {{100, kRoom / 2, 50, kRoom / 2, 7}, {false, true, false, false, false}},
      {{3 * kPageSize, 3 * kPageSize, 2 * kPageSize, 10, 10}, {true, true, true, false, false}},
      {{1, 1, kMaxCatalogRecordSize, 1, 1}, {false, false, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sizes));
    MemoryFileSystem fs;
    auto pages = PageManager::create(fs, "d/x.skdb");
    ASSERT_TRUE(pages);
    std::array<std::vector<uint8_t>, kCatalogSlots> records;
    std::array<std::span<const uint8_t>, kCatalogSlots> spans;
    for (size_t s = 0; s < kCatalogSlots; ++s) {
      records[s].resize(c.sizes[s]);
      for (size_t i = 0; i < records[s].size(); ++i) records[s][i] = static_cast<uint8_t>(i * 7 + s);
      // As stored records begin: with an envelope's flag.
      records[s][0] = kRecordRaw;
      spans[s] = records[s];
    }
    ASSERT_TRUE(write_catalog(*pages, spans));
    const ConstPageBytes catalog = *pages->page(pages->header().catalog_page_id);
    EXPECT_EQ(Page::kind(catalog), PageKind::Catalog);
    auto reader = CatalogReader::open(*pages);
    ASSERT_TRUE(reader) << reader.error().message();
    size_t chained = 0;
    for (uint16_t s = 0; s < kCatalogSlots; ++s) {
      const auto on_page = *Page::slot(catalog, s);
      EXPECT_EQ(!on_page.empty() && on_page[0] == kRecordContinued && on_page.size() == kContinuedRefSize,
                c.continued[s])
          << s;
      auto stored = reader->stored(s);
      ASSERT_TRUE(stored && *stored) << s;
      EXPECT_EQ(**stored, records[s]) << s;
      if (c.continued[s]) chained += (records[s].size() + kMaxContinuationPart - 1) / kMaxContinuationPart;
    }
    EXPECT_EQ(reader->continuation_pages().size(), chained);
    EXPECT_EQ(pages->page_total(), chained + 1);
  }

  MemoryFileSystem fs;
  auto pages = PageManager::create(fs, "d/x.skdb");
  const std::vector<uint8_t> too_long(kMaxCatalogRecordSize + 1);
  const auto r = write_catalog(*pages, {std::span<const uint8_t>(), {}, too_long, {}, {}});
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<StorageError::RecordTooLarge>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->size, kMaxCatalogRecordSize + 1);
  EXPECT_EQ(e->capacity, kMaxCatalogRecordSize);
}

// A file of a catalog alone, with the names in `names` and whatever records
// `records` gives the other slots, written by write_catalog: the root goes to
// continuation pages when it is long.
class ContinuedCatalogTest : public DatabaseFixture {
 protected:
  void TearDown() override {
    set_memory_limit(0);
    set_memory_probe(nullptr);
  }

  // Node pages first (one node), then the catalog page and its chains.
  std::vector<uint8_t> file_of(std::vector<std::string> names,
                               std::array<std::vector<uint8_t>, kCatalogSlots> records = {}) {
    MemoryFileSystem scratch;
    auto pages = PageManager::create(scratch, "d/f.skdb");
    EXPECT_TRUE(pages);
    std::optional<uint64_t> hint;
    std::vector<uint8_t> node;
    EXPECT_TRUE(ArchivedNode::archive(NodeId{0}, {}, {}, 0, node));
    EXPECT_TRUE(pages->insert_record(encode_record(node), PageKind::Node, hint));
    if (records[0].empty()) records[0] = encode_record(*CatalogRoot::archive(names, 1, 0));
    for (size_t s = 1; s < kCatalogSlots; ++s)
      if (records[s].empty())
        records[s] = encode_record(s == kStatsSlot ? std::vector<uint8_t>() : *IndexDefs::archive({}));
    std::array<std::span<const uint8_t>, kCatalogSlots> spans;
    for (size_t s = 0; s < kCatalogSlots; ++s) spans[s] = records[s];
    EXPECT_TRUE(write_catalog(*pages, spans));
    EXPECT_TRUE(pages->write_whole_file());
    return scratch.contents("d/f.skdb");
  }

  // Names that do not compress, 76,000 bytes of them.
  static std::vector<std::string> noisy_names() {
    std::vector<std::string> names;
    uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < 2000; ++i) {
      std::string n(30, ' ');
      for (char& c : n) c = static_cast<char>('a' + (x ^= x << 13, x ^= x >> 7, x ^= x << 17) % 26);
      names.push_back(std::move(n));
    }
    return names;
  }

  // Changes page `index` of `file` and restamps its checksum.
  static void change_page(std::vector<uint8_t>& file, uint64_t index,
                          const std::function<void(PageBytes)>& change) {
    const PageBytes page(file.data() + kHeaderSize + index * kPageSize, kPageSize);
    change(page);
    Page::stamp(page, Page::page_seq(page));
  }
  // The bytes of the record in `slot` of `page`, for change.
  static std::span<uint8_t> record_of(PageBytes page, uint16_t slot) {
    const auto r = *Page::slot(page, slot);
    return {page.data() + (r.data() - page.data()), r.size()};
  }
  static uint64_t catalog_page(const std::vector<uint8_t>& file) {
    return FileHeader::parse(file)->catalog_page_id;
  }
  // The continuation pages of the root, in chain order.
  static std::vector<uint64_t> root_chain(const std::vector<uint8_t>& file) {
    const uint64_t c = catalog_page(file);
    const ConstPageBytes catalog(file.data() + kHeaderSize + c * kPageSize, kPageSize);
    const auto ref = *Page::slot(catalog, kCatalogRootSlot);
    EXPECT_EQ(ref[0], kRecordContinued);
    std::vector<uint64_t> chain;
    for (uint64_t at = util::load_le<uint64_t>(ref.data() + 5); at != kNoNextPage;) {
      chain.push_back(at);
      const ConstPageBytes page(file.data() + kHeaderSize + at * kPageSize, kPageSize);
      at = util::load_le<uint64_t>(Page::slot(page, 0)->data());
    }
    return chain;
  }
  std::string load_error(const std::vector<uint8_t>& file) {
    fs.put(path, file);
    auto db = open();
    return db ? std::string("loaded") : db.error().message();
  }
};

TEST_F(ContinuedCatalogTest, AHandBuiltChainLoads) {
  const std::vector<std::string> names = noisy_names();
  const std::vector<uint8_t> file = file_of(names);
  ASSERT_EQ(root_chain(file).size(), 5u);
  fs.put(path, file);
  auto db = open();
  ASSERT_TRUE(db) << db.error().message();
  std::vector<std::string> loaded;
  db->store().interner().for_each([&](uint32_t, std::string_view n) { loaded.emplace_back(n); });
  EXPECT_EQ(loaded, names);
}

// Every reference and every page of a chain is checked before it is used;
// what breaks the rules fails the load with a text naming the slot.
TEST_F(ContinuedCatalogTest, DamagedChainsAreRefused) {
  const std::vector<uint8_t> good = file_of(noisy_names());
  const std::vector<uint64_t> chain = root_chain(good);
  ASSERT_EQ(chain.size(), 5u);
  const uint64_t c = catalog_page(good);
  const auto reference = [&](const std::function<void(std::span<uint8_t>)>& change) {
    return [=](std::vector<uint8_t>& f) { change_page(f, c, [&](PageBytes p) { change(record_of(p, 0)); }); };
  };
  const auto part = [&](size_t k, const std::function<void(PageBytes)>& change) {
    return [=](std::vector<uint8_t>& f) { change_page(f, chain[k], change); };
  };
  const auto next_of = [](uint64_t next) {
    return [=](PageBytes p) { util::store_le(record_of(p, 0).data(), next); };
  };
  const uint32_t length = util::load_le<uint32_t>(
      Page::slot(ConstPageBytes(good.data() + kHeaderSize + c * kPageSize, kPageSize), 0)->data() + 1);
  struct Case {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a longer length", reference([&](auto r) { util::store_le(r.data() + 1, length + 1); }),
       fmt::format("invalid format: catalog slot 0: continuation page {} holds {} bytes where {} belong",
                   chain[4], length - 4 * kMaxContinuationPart, length + 1 - 4 * kMaxContinuationPart)},
      {"a length past the limit",
       reference([&](auto r) { util::store_le(r.data() + 1, uint32_t{kMaxCatalogRecordSize + 1}); }),
       "invalid format: catalog slot 0: a continued record of 16777217 bytes, more than 16777216"},
      {"a length its pages cannot hold",
       reference([&](auto r) { util::store_le(r.data() + 13, uint32_t{3}); }),
       fmt::format("invalid format: catalog slot 0: a continued record of {} bytes on 3 pages", length)},
      {"no pages", reference([&](auto r) { util::store_le(r.data() + 13, uint32_t{0}); }),
       fmt::format("invalid format: catalog slot 0: a continued record of {} bytes on 0 pages", length)},
      {"more pages than the file has",
       reference([&](auto r) { util::store_le(r.data() + 13, uint32_t{1000}); }),
       fmt::format("invalid format: catalog slot 0: a continued record of {} bytes on 1000 pages", length)},
      {"a first page past the file", reference([&](auto r) { util::store_le(r.data() + 5, uint64_t{99}); }),
       "invalid format: catalog slot 0: page 99 is no continuation page"},
      {"a first page of nodes", reference([&](auto r) { util::store_le(r.data() + 5, uint64_t{0}); }),
       "invalid format: catalog slot 0: page 0 is no continuation page"},
      {"the catalog page in the chain", part(1, next_of(c)),
       fmt::format("invalid format: catalog slot 0: page {} is no continuation page", c)},
      {"a page of another kind",
       part(2, [](PageBytes p) { p[kPageKindOffset] = static_cast<uint8_t>(PageKind::Free); }),
       fmt::format("invalid format: catalog slot 0: page {} is no continuation page", chain[2])},
      {"a loop", part(2, next_of(chain[1])),
       fmt::format("invalid format: catalog slot 0: continuation page {} is used twice", chain[1])},
      {"a chain past its count", part(4, next_of(chain[0])),
       "invalid format: catalog slot 0: the chain goes on past its 5 pages"},
      {"a deleted part", part(1, [](PageBytes p) { ASSERT_TRUE(Page::tombstone(p, 0)); }),
       fmt::format("invalid format: catalog slot 0: continuation page {} holds no part", chain[1])},
      {"a short part",
       part(1, [](PageBytes p) { util::store_le<uint16_t>(p.data() + kPageHeaderSize + 2, 5); }),
       fmt::format("invalid format: catalog slot 0: continuation page {} holds no part", chain[1])},
      {"a part outside its record area",
       part(1, [](PageBytes p) { util::store_le<uint16_t>(p.data() + kPageHeaderSize, kPageHeaderSize); }),
       fmt::format("invalid format: page {} has the record of slot 0 outside its record area", chain[1])},
      {"two slots on one chain",
       [&](std::vector<uint8_t>& f) {
         change_page(f, c, [&](PageBytes p) {
           // Slot 1 holds a copy of the root's reference.
           const PageBuffer old = [&] {
             PageBuffer b;
             std::copy(p.begin(), p.end(), b.begin());
             return b;
           }();
           Page::init(p, c, PageKind::Catalog);
           for (uint16_t s = 0; s < kCatalogSlots; ++s)
             ASSERT_TRUE(Page::insert(p, *Page::slot(old, s == kNodeIndexSlot ? kCatalogRootSlot : s)));
         });
       },
       fmt::format("invalid format: catalog slot 1: continuation page {} is used twice", chain[0])},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> file = good;
    k.damage(file);
    EXPECT_EQ(load_error(file), k.error);
  }
}

// A continued record may not decode to more than a catalog record may be,
// nor to more than the memory limit leaves: both are known before decoding.
TEST_F(ContinuedCatalogTest, WhatAContinuedRecordDecodesToIsBoundedUpFront) {
  // Zeros compress 255 to 1: a chain of a few pages that decodes to 17 MB.
  std::array<std::vector<uint8_t>, kCatalogSlots> records;
  records[kStatsSlot] = encode_record(std::vector<uint8_t>(kMaxCatalogRecordSize + (1 << 20), 0));
  ASSERT_GT(records[kStatsSlot].size(), kMaxRecordSize);
  EXPECT_EQ(load_error(file_of({"A"}, records)),
            fmt::format("invalid format: catalog slot 2: the record decodes to up to {} bytes, more than {}",
                        kMaxCatalogRecordSize + (1 << 20), kMaxCatalogRecordSize));

  std::vector<std::string> names = noisy_names();
  const std::vector<uint8_t> file = file_of(names);
  set_memory_probe(+[]() -> uint64_t { return 1000; });
  set_memory_limit(1000 + 200000);
  EXPECT_EQ(load_error(file), "loaded");
  set_memory_limit(1000 + 50000);
  EXPECT_EQ(load_error(file), StorageError(StorageError::MemoryLimitExceeded{1000, 51000}).message());
}

}  // namespace
}  // namespace core::storage::tests::catalog_pages_test
