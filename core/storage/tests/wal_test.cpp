// The write-ahead log: its byte layout, replay and discard, and the promise
// that a crash or a failing write at any moment leaves the old or the new
// state of the file, never a mix.

#include "core/storage/wal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "core/storage/memory_file_system.h"
#include "core/storage/page_manager.h"
#include "core/storage/tests/file_image.h"
#include "core/util/crc32.h"
#include "core/util/little_endian.h"
#include "core/util/try.h"

namespace core::storage::tests::wal_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Crash = MemoryFileSystem::Crash;
using util::load_le;
using util::store_le;

const std::string kPath = "data/db.skdb";
const std::string kLog = "data/db.skdb.wal";
constexpr Crash kCrashes[] = {Crash::Everything, Crash::SyncedOnly, Crash::DataButNoNames,
                              Crash::LastWriteOnly};

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// What a reader sees of a file: the header's page fields and every page's
// kind and live records (not the checkpoint stamps).
struct DbState {
  uint64_t catalog_page_id = 0;
  uint64_t aux_page_id = 0;
  std::vector<std::pair<uint8_t, std::vector<Bytes>>> pages;
  friend bool operator==(const DbState&, const DbState&) = default;
};

DbState state_of(const PageManager& pm) {
  DbState s{pm.header().catalog_page_id, pm.header().aux_page_id, {}};
  for (uint64_t i = 0; i < pm.page_total(); ++i) {
    const ConstPageBytes page = *pm.page(i);
    std::vector<Bytes> records;
    for (uint16_t slot = 0; slot < Page::slot_count(page); ++slot)
      if (auto r = Page::slot(page, slot)) records.emplace_back(r->begin(), r->end());
    s.pages.emplace_back(page[kPageKindOffset], std::move(records));
  }
  return s;
}

// Opening as every open path does: replay the log, then read the file.
StorageResult<DbState> reopen(MemoryFileSystem& fs) {
  TRY(recover_wal(fs, kPath));
  auto pm = TRY(PageManager::map_file_for_flush(fs, kPath));
  return state_of(pm);
}

void insert(PageManager& pm, uint64_t page, std::string_view record) {
  ASSERT_TRUE(Page::insert(*pm.page_mut(page), text(record)));
}

// A durable file of three node pages holding a record each.
PageManager make_base(MemoryFileSystem& fs) {
  auto pm = PageManager::create(fs, kPath);
  EXPECT_TRUE(pm);
  for (int i = 0; i < 3; ++i) {
    const uint64_t p = pm->allocate(PageKind::Node);
    insert(*pm, p, "base record " + std::to_string(i));
  }
  EXPECT_TRUE(write_wal_and_checkpoint(*pm));
  // The file's own name is made durable by whoever created the file.
  EXPECT_TRUE(fs.sync_directory("data"));
  return std::move(*pm);
}

// The change the scenarios commit: records on pages 1 and 2, a new catalog
// page 3 named by the header (three changed pages).
void change(PageManager& pm) {
  insert(pm, 1, "new record on page 1");
  insert(pm, 2, "new record on page 2");
  const uint64_t cat = pm.allocate(PageKind::Catalog);
  insert(pm, cat, "catalog");
  pm.set_catalog_page_id(cat);
}

// Counted operations of a write of k changed pages, from its start: the log
// header, k page entries, the header entry, the commit record, the header
// rewrite, the log sync, the directory sync; then k page writes, the header
// write and the sync of the file.
constexpr uint64_t first_file_write(uint64_t k) { return 1 + k + 1 + 1 + 1 + 1 + 1; }
constexpr uint64_t header_rewrite(uint64_t k) { return 1 + k + 2; }

TEST(Wal, ThreeChangedPagesGiveA53353ByteLogThatIsGoneAfterwards) {
  MemoryFileSystem fs;
  auto pm = PageManager::create(fs, kPath);
  ASSERT_TRUE(pm);
  for (int i = 0; i < 3; ++i) pm->allocate(PageKind::Node);
  Bytes log;
  fs.on_change([&] {
    if (fs.exists(kLog)) log = fs.contents(kLog);
  });
  ASSERT_TRUE(write_wal_and_checkpoint(*pm));
  fs.on_change(nullptr);

  ASSERT_EQ(log.size(), 53353u);
  EXPECT_EQ(load_le<uint32_t>(log.data()), kWalMagic);
  EXPECT_EQ(load_le<uint32_t>(log.data() + 4), 2u);
  EXPECT_EQ(load_le<uint64_t>(log.data() + 8), 1u);
  EXPECT_EQ(load_le<uint32_t>(log.data() + 16), 4u);
  EXPECT_EQ(load_le<uint64_t>(log.data() + 20), 1u);
  EXPECT_EQ(load_le<uint32_t>(log.data() + 28), util::crc32(std::span(log).first(28)));
  EXPECT_EQ(log[32], kWalPageEntry);
  EXPECT_EQ(log[32 + 3 * 16401], kWalHeaderEntry);
  EXPECT_EQ(Bytes(log.end() - 5, log.end()), (Bytes{0xFF, 0x00, 0x00, 0x00, 0xFF}));
  EXPECT_FALSE(fs.exists(kLog));

  const Bytes file = fs.contents(kPath);
  ASSERT_EQ(file.size(), kHeaderSize + 3 * kPageSize);
  EXPECT_EQ(FileHeader::parse(file)->checkpoint_seq, 1u);
  EXPECT_EQ(FileHeader::parse(file)->page_count, 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(load_le<uint64_t>(file.data() + kHeaderSize + i * kPageSize + 16), 1u);
  EXPECT_TRUE(pm->dirty().empty());
  EXPECT_EQ(pm->seq(), 1u);
}

TEST(Wal, WriteWithoutChangesRewritesOnlyTheHeader) {
  MemoryFileSystem fs;
  auto pm = make_base(fs);
  const uint64_t seq = pm.seq();
  bool log_seen = false;
  fs.on_change([&] { log_seen = log_seen || fs.exists(kLog); });
  const uint64_t ops = fs.operation_count();
  ASSERT_TRUE(write_wal_and_checkpoint(pm));
  fs.on_change(nullptr);
  EXPECT_FALSE(log_seen);
  EXPECT_EQ(fs.operation_count() - ops, 2u);  // one write, one sync
  EXPECT_EQ(pm.seq(), seq);
  EXPECT_EQ(FileHeader::parse(fs.contents(kPath))->checkpoint_seq, seq);
}

TEST(Wal, CrashAtEveryStepLeavesTheOldOrTheNewState) {
  MemoryFileSystem fs;
  auto pm = make_base(fs);
  const DbState before = state_of(pm);
  change(pm);
  const DbState after = state_of(pm);
  ASSERT_NE(before, after);

  std::vector<std::unique_ptr<MemoryFileSystem>> images;
  fs.on_change([&] {
    for (Crash c : kCrashes) images.push_back(fs.crash_image(c));
  });
  ASSERT_TRUE(write_wal_and_checkpoint(pm));
  fs.on_change(nullptr);

  size_t olds = 0;
  size_t news = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i / 4 << " crash kind " << i % 4);
    auto s = reopen(*images[i]);
    ASSERT_TRUE(s) << s.error().message();
    if (*s == before) {
      ++olds;
    } else {
      ASSERT_EQ(*s, after);
      ++news;
    }
    EXPECT_FALSE(images[i]->exists(kLog));
    // Opening again changes nothing.
    EXPECT_EQ(reopen(*images[i]), *s);
  }
  EXPECT_GT(olds, 0u);
  EXPECT_GT(news, 0u);
}

TEST(Wal, FailingEachWriteOrSyncInTurnNeverLosesCommittedData) {
  for (uint64_t n = 0;; ++n) {
    SCOPED_TRACE(::testing::Message() << "failing operation " << n);
    MemoryFileSystem fs;
    auto pm = make_base(fs);
    const DbState before = state_of(pm);
    change(pm);
    const DbState after = state_of(pm);

    fs.fail_at(fs.operation_count() + n);
    const auto r = write_wal_and_checkpoint(pm);
    fs.clear_faults();
    for (Crash c : {Crash::SyncedOnly, Crash::Everything}) {
      auto image = fs.crash_image(c);
      auto s = reopen(*image);
      ASSERT_TRUE(s) << s.error().message();
      if (r) {
        EXPECT_EQ(*s, after);
      } else {
        EXPECT_TRUE(*s == before || *s == after);
      }
    }
    // The page table keeps its changes and writes them on the next try.
    ASSERT_TRUE(write_wal_and_checkpoint(pm));
    EXPECT_EQ(reopen(fs), after);
    if (r) break;
    ASSERT_TRUE(r.error().is<StorageError::Io>()) << r.error().message();
  }
}

// A write that fails after its log committed leaves the file half written;
// the next write must not truncate that log before the file holds its
// content, or a crash in between leaves a mix of old and new pages.
TEST(Wal, FailedInPlaceWriteIsRepairedBeforeTheNextLogReplacesIt) {
  MemoryFileSystem fs;
  auto pm = make_base(fs);
  change(pm);
  const DbState first = state_of(pm);
  // Fail the second page write into the file (3 changed pages).
  fs.fail_at(fs.operation_count() + first_file_write(3) + 1);
  ASSERT_FALSE(write_wal_and_checkpoint(pm));
  fs.clear_faults();

  insert(pm, 0, "second change");
  const DbState second = state_of(pm);
  std::vector<std::unique_ptr<MemoryFileSystem>> images;
  fs.on_change([&] {
    for (Crash c : kCrashes) images.push_back(fs.crash_image(c));
  });
  ASSERT_TRUE(write_wal_and_checkpoint(pm));
  fs.on_change(nullptr);
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i / 4 << " crash kind " << i % 4);
    auto s = reopen(*images[i]);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(*s == first || *s == second);
  }
}

// Logs taken from a write stopped after its commit (so the file is
// untouched), then damaged.
struct WalReplayTest : ::testing::Test {
  MemoryFileSystem fs;
  Bytes base_file;
  Bytes good_log;
  DbState after;

  void SetUp() override {
    auto pm = make_base(fs);
    change(pm);
    after = state_of(pm);
    base_file = fs.contents(kPath);
    fs.fail_at(fs.operation_count() + first_file_write(3));
    ASSERT_FALSE(write_wal_and_checkpoint(pm));
    fs.clear_faults();
    good_log = fs.contents(kLog);
    ASSERT_EQ(good_log.size(), 32u + 3 * 16401 + 4113 + 5);
    ASSERT_EQ(fs.contents(kPath), base_file);
  }

  // A file system holding the untouched file and `log`.
  std::unique_ptr<MemoryFileSystem> with_log(const Bytes& log) {
    auto image = std::make_unique<MemoryFileSystem>();
    image->put(kPath, base_file);
    image->put(kLog, log);
    return image;
  }

  static void set_log_header(Bytes& log, uint32_t version, uint32_t count) {
    store_le(log.data() + 4, version);
    store_le(log.data() + 16, count);
    store_le(log.data() + 28, util::crc32(std::span(log).first(28)));
  }
};

TEST_F(WalReplayTest, CompleteLogIsAppliedAndRemoved) {
  auto image = with_log(good_log);
  ASSERT_TRUE(recover_wal(*image, kPath));
  EXPECT_FALSE(image->exists(kLog));
  auto pm = PageManager::map_file_for_flush(*image, kPath);
  ASSERT_TRUE(pm);
  EXPECT_EQ(state_of(*pm), after);

  // Replaying the same log again gives the same bytes.
  const Bytes once = image->contents(kPath);
  image->put(kLog, good_log);
  ASSERT_TRUE(recover_wal(*image, kPath));
  EXPECT_EQ(image->contents(kPath), once);
}

TEST_F(WalReplayTest, IncompleteOrDamagedLogIsRemovedWithoutApplyingAnything) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
  };
  const size_t entries = 32;
  const size_t commit = good_log.size() - 5;
  const std::vector<Case> cases = {
      {"shorter than its header", [](Bytes& b) { b.resize(31); }},
      {"header alone", [](Bytes& b) { b.resize(32); }},
      {"cut inside the first page entry", [&](Bytes& b) { b.resize(entries + 5000); }},
      {"cut before the commit record", [&](Bytes& b) { b.resize(commit); }},
      {"cut inside the commit record", [&](Bytes& b) { b.resize(commit + 3); }},
      {"byte of a page image", [&](Bytes& b) { b[entries + 13 + 100] ^= 1; }},
      {"byte of a page index", [&](Bytes& b) { b[entries + 1] ^= 1; }},
      {"byte of an entry checksum", [&](Bytes& b) { b[entries + 16400] ^= 1; }},
      {"byte of the header image", [&](Bytes& b) { b[entries + 3 * 16401 + 20] ^= 1; }},
      {"commit type byte", [&](Bytes& b) { b[commit] = 0xFE; }},
      {"commit checksum", [&](Bytes& b) { b[commit + 4] = 0; }},
      {"header still counts 0 entries", [](Bytes& b) { set_log_header(b, 2, 0); }},
      {"header counts one entry less", [](Bytes& b) { set_log_header(b, 2, 3); }},
      {"header counts one entry more", [](Bytes& b) { set_log_header(b, 2, 5); }},
      {"header counts billions", [](Bytes& b) { set_log_header(b, 2, 0xFFFFFFFF); }},
      {"header checksum", [](Bytes& b) { b[28] ^= 1; }},
      {"wrong magic", [](Bytes& b) { b[0] = 'X'; }},
      {"version 3", [](Bytes& b) { set_log_header(b, 3, 5); }},
      {"version 0", [](Bytes& b) { set_log_header(b, 0, 5); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes log = good_log;
    c.damage(log);
    auto image = with_log(log);
    ASSERT_TRUE(recover_wal(*image, kPath));
    EXPECT_FALSE(image->exists(kLog));
    EXPECT_EQ(image->contents(kPath), base_file);
  }
}

TEST_F(WalReplayTest, VersionOneHeaderWithItsChecksumAt20IsAccepted) {
  Bytes log = good_log;
  store_le<uint32_t>(log.data() + 4, 1);
  store_le(log.data() + 20, util::crc32(std::span(log).first(20)));
  store_le<uint32_t>(log.data() + 24, 0xABABABAB);
  store_le<uint32_t>(log.data() + 28, 0xABABABAB);
  auto image = with_log(log);
  ASSERT_TRUE(recover_wal(*image, kPath));
  EXPECT_EQ(state_of(*PageManager::map_file_for_flush(*image, kPath)), after);
}

TEST_F(WalReplayTest, LogStoppedBeforeItsCommitIsDiscarded) {
  // Stop at the rewrite of the log header: every entry and the commit
  // record are in the log, but the header still counts 0 entries.
  MemoryFileSystem fresh;
  auto pm = make_base(fresh);
  change(pm);
  const Bytes file = fresh.contents(kPath);
  fresh.fail_at(fresh.operation_count() + header_rewrite(3));
  ASSERT_FALSE(write_wal_and_checkpoint(pm));
  fresh.clear_faults();
  const Bytes log = fresh.contents(kLog);
  ASSERT_EQ(log.size(), good_log.size());
  EXPECT_EQ(load_le<uint32_t>(log.data() + 16), 0u);
  ASSERT_TRUE(recover_wal(fresh, kPath));
  EXPECT_FALSE(fresh.exists(kLog));
  EXPECT_EQ(fresh.contents(kPath), file);
}

TEST_F(WalReplayTest, MissingDatabaseFileKeepsTheLogForALaterAttempt) {
  MemoryFileSystem image;
  image.put(kLog, good_log);
  auto r = recover_wal(image, kPath);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "WAL recovery failed: cannot open main file: No such file or directory");
  EXPECT_TRUE(image.exists(kLog));
}

TEST_F(WalReplayTest, FailingWriteDuringReplayKeepsTheLog) {
  auto image = with_log(good_log);
  image->fail_at(2);
  auto r = recover_wal(*image, kPath);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<StorageError::Io>());
  EXPECT_TRUE(image->exists(kLog));
  image->clear_faults();
  ASSERT_TRUE(recover_wal(*image, kPath));
  EXPECT_EQ(state_of(*PageManager::map_file_for_flush(*image, kPath)), after);
}

TEST(Wal, PageBeyondTheEndExtendsTheFile) {
  MemoryFileSystem fs;
  testing::FileImage img;
  for (int i = 0; i < 5; ++i) img.add_page(PageKind::Node);
  fs.put(kPath, img.bytes());

  PageBuffer page7;
  Page::init(page7, 7, PageKind::Edge);
  ASSERT_TRUE(Page::insert(page7, text("seventh")));
  Page::stamp(page7, 1);
  FileHeader h;
  h.page_count = 8;
  h.checkpoint_seq = 1;
  {
    auto wal = Wal::create(fs, kLog, 1);
    ASSERT_TRUE(wal);
    ASSERT_TRUE(wal->write_page_entry(7, page7));
    ASSERT_TRUE(wal->write_header_entry(FileHeader::write(h)));
    ASSERT_TRUE(std::move(*wal).commit());
  }
  ASSERT_TRUE(recover_wal(fs, kPath));
  const Bytes file = fs.contents(kPath);
  ASSERT_EQ(file.size(), kHeaderSize + 8 * kPageSize);
  // Pages 5 and 6 read as zeros, so the file no longer opens: the header
  // counts them and their checksums fail. Only page 7 was asked for.
  EXPECT_TRUE(std::all_of(file.begin() + kHeaderSize + 5 * kPageSize,
                          file.begin() + kHeaderSize + 7 * kPageSize, [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(page7.begin(), page7.end(), file.begin() + kHeaderSize + 7 * kPageSize));
}

// A log of one entry must not turn a small file into a huge one: a page far
// past the file's end is not something this system writes.
TEST(Wal, LogNamingAPageFarPastTheEndIsDiscarded) {
  MemoryFileSystem fs;
  testing::FileImage img;
  for (int i = 0; i < 5; ++i) img.add_page(PageKind::Node);
  const Bytes file = img.bytes();
  fs.put(kPath, file);
  for (uint64_t index : {uint64_t{5 + 1 + 64}, uint64_t{1} << 40}) {
    PageBuffer page;
    Page::init(page, index, PageKind::Node);
    auto wal = Wal::create(fs, kLog, 1);
    ASSERT_TRUE(wal);
    ASSERT_TRUE(wal->write_page_entry(index, page));
    ASSERT_TRUE(wal->write_header_entry(FileHeader::write({.page_count = index + 1})));
    ASSERT_TRUE(std::move(*wal).commit());
    ASSERT_TRUE(recover_wal(fs, kPath));
    EXPECT_FALSE(fs.exists(kLog));
    EXPECT_EQ(fs.contents(kPath), file) << index;
  }
}

TEST(Wal, ReadEntryErrors) {
  auto page_entry = [](uint64_t index, uint32_t len, size_t data, bool with_crc, bool good_crc) {
    Bytes b(13 + data + (with_crc ? 4 : 0), 0x11);
    b[0] = kWalPageEntry;
    store_le(b.data() + 1, index);
    store_le(b.data() + 9, len);
    if (with_crc)
      store_le(b.data() + 13 + data, util::crc32(std::span(b).first(13 + data)) ^ (good_crc ? 0 : 1));
    return b;
  };
  auto header_entry = [&](uint32_t len, size_t data, bool with_crc, bool good_crc) {
    Bytes b = page_entry(0, len, data, with_crc, good_crc);
    b[0] = kWalHeaderEntry;
    if (with_crc)
      store_le(b.data() + b.size() - 4, util::crc32(std::span(b).first(b.size() - 4)) ^ (good_crc ? 0 : 1));
    return b;
  };
  const std::string eof = "failed to fill whole buffer";
  struct Case {
    Bytes bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{}, "failed to read entry type: " + eof},
      {{kWalPageEntry, 1, 2, 3}, "failed to read page entry meta: " + eof},
      {page_entry(0, 100, 0, false, false), "page entry data_len 100 != PAGE_SIZE 16384"},
      {page_entry(0, 16384, 10, false, false), "failed to read page data: " + eof},
      {page_entry(0, 16384, 16384, false, false), "failed to read page entry crc: " + eof},
      {page_entry(0, 16384, 16384, true, false), "page entry checksum mismatch"},
      {page_entry(uint64_t{1} << 62, 16384, 16384, true, true),
       "page entry index 4611686018427387904 lies beyond any file"},
      {{kWalHeaderEntry}, "failed to read header entry meta: " + eof},
      {header_entry(16384, 0, false, false), "header entry data_len 16384 != HEADER_SIZE 4096"},
      {header_entry(4096, 4000, false, false), "failed to read header data: " + eof},
      {header_entry(4096, 4096, false, false), "failed to read header entry crc: " + eof},
      {header_entry(4096, 4096, true, false), "header entry checksum mismatch"},
      {{kWalCommit, 0, 0}, "failed to read commit crc: " + eof},
      {{kWalCommit, 1, 2, 3, 4}, "commit record checksum mismatch"},
      {{7}, "unknown entry type: 7"},
  };
  MemoryFileSystem fs;
  for (const auto& c : cases) {
    fs.put("log", c.bytes);
    auto file = fs.open("log", OpenMode::ReadOnly);
    ASSERT_TRUE(file);
    auto r = Wal::read_entry(**file);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), "WAL corrupted: " + c.text);
  }
  fs.put("log", page_entry(3, 16384, 16384, true, true));
  auto file = fs.open("log", OpenMode::ReadOnly);
  auto ok = Wal::read_entry(**file);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<WalPageEntry>(*ok).index, 3u);
}

// The same protocol on the operating system's files.
TEST(Wal, RoundTripOnRealFiles) {
  std::string tmpl = ::testing::TempDir() + "skelvorn_wal_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string path = tmpl + "/db.skdb";
  FileSystem& fs = FileSystem::platform();
  {
    auto pm = PageManager::create(fs, path);
    ASSERT_TRUE(pm);
    std::optional<uint64_t> hint;
    for (int i = 0; i < 500; ++i)
      ASSERT_TRUE(pm->insert_record(text("record number " + std::to_string(i)), PageKind::Node, hint));
    ASSERT_TRUE(write_wal_and_checkpoint(*pm));
    insert(*pm, 0, "later");
    ASSERT_TRUE(write_wal_and_checkpoint(*pm));
  }
  EXPECT_FALSE(fs.file_size(wal_path(path)));
  ASSERT_TRUE(recover_wal(fs, path));
  auto pm = PageManager::map_file_for_flush(fs, path);
  ASSERT_TRUE(pm) << pm.error().message();
  EXPECT_EQ(pm->seq(), 2u);
  const auto s = state_of(*pm);
  size_t records = 0;
  for (const auto& page : s.pages) records += page.second.size();
  EXPECT_EQ(records, 501u);
  std::system(("rm -rf '" + tmpl + "'").c_str());
}

}  // namespace
}  // namespace core::storage::tests::wal_test
