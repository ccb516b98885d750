#include "core/storage/wal.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/storage/file_header.h"
#include "core/storage/page_manager.h"
#include "core/util/crc32.h"
#include "core/util/little_endian.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"

namespace core::storage {

using util::load_le;
using util::store_le;

namespace {

uint64_t page_offset(uint64_t index) { return kHeaderSize + index * kPageSize; }

StorageError corrupted(std::string text) { return StorageError::WalCorrupted{std::move(text)}; }

// Fills `out` from the log; on failure the reason as the log's errors quote
// it (the platform's text, or "failed to fill whole buffer" at the end).
std::optional<std::string> read_exact(File& log, std::span<uint8_t> out) {
  auto got = log.read(out);
  if (!got) {
    const auto* io = got.error().get_if<StorageError::Io>();
    return io ? io->message : got.error().message();
  }
  if (*got < out.size()) return std::string("failed to fill whole buffer");
  return std::nullopt;
}

// A log header that may be applied: magic, version 1 or 2 and its CRC.
std::optional<uint32_t> valid_log_header(std::span<const uint8_t, kWalHeaderSize> h) {
  if (load_le<uint32_t>(h.data()) != kWalMagic) return std::nullopt;
  const uint32_t version = load_le<uint32_t>(h.data() + 4);
  size_t crc_at;
  switch (version) {
    case 1:
      crc_at = kWalCrcOffsetV1;
      break;
    case 2:
      crc_at = kWalCrcOffsetV2;
      break;
    default:
      return std::nullopt;
  }
  if (util::crc32(h.first(crc_at)) != load_le<uint32_t>(h.data() + crc_at)) return std::nullopt;
  return load_le<uint32_t>(h.data() + kWalCountOffset);
}

// Reads an entry's index, length, image and CRC after its type byte.
// `what` is "page" or "header" as the texts name them.
StorageResult<void> read_image(File& log, uint8_t type, std::string_view what, std::string_view size_name,
                               std::span<uint8_t> image, uint64_t& index) {
  std::array<uint8_t, kWalEntryMetaSize> meta{};
  meta[0] = type;
  if (auto e = read_exact(log, std::span(meta).subspan(1)))
    return std::unexpected(corrupted(fmt::format("failed to read {} entry meta: {}", what, *e)));
  index = load_le<uint64_t>(meta.data() + 1);
  const uint32_t len = load_le<uint32_t>(meta.data() + 9);
  if (len != image.size())
    return std::unexpected(
        corrupted(fmt::format("{} entry data_len {} != {} {}", what, len, size_name, image.size())));
  if (auto e = read_exact(log, image))
    return std::unexpected(corrupted(fmt::format("failed to read {} data: {}", what, *e)));
  std::array<uint8_t, 4> crc{};
  if (auto e = read_exact(log, crc))
    return std::unexpected(corrupted(fmt::format("failed to read {} entry crc: {}", what, *e)));
  if (util::crc32(image, util::crc32(meta)) != load_le<uint32_t>(crc.data()))
    return std::unexpected(corrupted(fmt::format("{} entry checksum mismatch", what)));
  return {};
}

// Reads a log's header and every entry it counts plus the commit record.
// Empty when the log is not to be applied.
std::optional<std::vector<WalEntry>> read_complete_log(File& log) {
  std::array<uint8_t, kWalHeaderSize> header{};
  if (read_exact(log, header)) return std::nullopt;
  const auto count = valid_log_header(header);
  if (!count) return std::nullopt;
  std::vector<WalEntry> entries;
  // The count is not trusted for a reservation: reading stops at the end of
  // the log.
  for (uint64_t i = 0; i <= *count; ++i) {
    auto entry = Wal::read_entry(log);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  if (!std::holds_alternative<WalCommit>(entries.back())) return std::nullopt;
  return entries;
}

// Every log this system writes names only pages the file already holds or
// pages it appends, and each appended page has an entry of its own. A log
// that names a page much further out is not one of ours: applying it would
// grow the file without bound (and the next open would read all of it). A
// gap of up to kReplayGapPages zero pages is still applied as written.
constexpr uint64_t kReplayGapPages = 64;

bool grows_file_within_bounds(const std::vector<WalEntry>& entries, uint64_t file_size) {
  const uint64_t present = file_size < kHeaderSize ? 0 : (file_size - kHeaderSize) / kPageSize;
  const auto page_entries =
      static_cast<uint64_t>(std::count_if(entries.begin(), entries.end(), [](const WalEntry& e) {
        return std::holds_alternative<WalPageEntry>(e);
      }));
  return std::all_of(entries.begin(), entries.end(), [&](const WalEntry& e) {
    const auto* page = std::get_if<WalPageEntry>(&e);
    return page == nullptr || page->index < present + page_entries + kReplayGapPages;
  });
}

StorageResult<void> apply_entry(File& db, const WalEntry& entry) {
  return std::visit(util::Overloaded{
                        [&](const WalPageEntry& p) -> StorageResult<void> {
                          const uint64_t end = page_offset(p.index + 1);
                          if (TRY(db.size()) < end) TRY(db.truncate(end));
                          TRY(db.seek(page_offset(p.index)));
                          return db.write(*p.image);
                        },
                        [&](const WalHeaderEntry& h) -> StorageResult<void> {
                          TRY(db.seek(0));
                          return db.write(h.image);
                        },
                        [](const WalCommit&) -> StorageResult<void> { return {}; },
                    },
                    entry);
}

}  // namespace

std::string wal_path(std::string_view db_path) { return std::string(db_path) + ".wal"; }

std::array<uint8_t, kWalHeaderSize> wal_header(uint64_t seq, uint32_t count) {
  std::array<uint8_t, kWalHeaderSize> h{};
  store_le(h.data(), kWalMagic);
  store_le(h.data() + 4, kWalVersion);
  store_le(h.data() + kWalSeqOffset, seq);
  store_le(h.data() + kWalCountOffset, count);
  store_le(h.data() + kWalSeqAgainOffset, seq);
  store_le(h.data() + kWalCrcOffsetV2, util::crc32(std::span<const uint8_t>(h).first(kWalCrcOffsetV2)));
  return h;
}

StorageResult<Wal> Wal::create(FileSystem& fs, std::string_view path, uint64_t seq) {
  Wal wal(TRY(fs.open(path, OpenMode::WriteCreateTruncate)), seq);
  TRY(wal.file_->write(wal_header(seq, 0)));
  return wal;
}

StorageResult<void> Wal::write_entry(uint8_t type, uint64_t index, std::span<const uint8_t> image) {
  // One write per entry, from one buffer.
  buffer_.resize(kWalEntryMetaSize + image.size() + 4);
  uint8_t* p = buffer_.data();
  p[0] = type;
  store_le(p + 1, index);
  store_le(p + 9, static_cast<uint32_t>(image.size()));
  std::copy(image.begin(), image.end(), p + kWalEntryMetaSize);
  const size_t covered = kWalEntryMetaSize + image.size();
  store_le(p + covered, util::crc32(std::span<const uint8_t>(buffer_).first(covered)));
  TRY(file_->write(buffer_));
  ++count_;
  return {};
}

StorageResult<void> Wal::write_page_entry(uint64_t index, ConstPageBytes page) {
  return write_entry(kWalPageEntry, index, page);
}

StorageResult<void> Wal::write_header_entry(std::span<const uint8_t, kHeaderSize> block) {
  return write_entry(kWalHeaderEntry, 0, block);
}

StorageResult<void> Wal::commit() && {
  // Closes the log however this ends.
  const std::unique_ptr<File> file = std::move(file_);
  std::array<uint8_t, kWalCommitSize> record{kWalCommit};
  store_le(record.data() + 1, kWalCommitCrc);
  TRY(file->write(record));
  // Until this header is durable the log counts 0 entries and is never
  // applied.
  TRY(file->seek(0));
  TRY(file->write(wal_header(seq_, count_)));
  return file->sync();
}

StorageResult<WalEntry> Wal::read_entry(File& log) {
  uint8_t type = 0;
  if (auto e = read_exact(log, std::span(&type, 1)))
    return std::unexpected(corrupted(fmt::format("failed to read entry type: {}", *e)));
  switch (type) {
    case kWalPageEntry: {
      WalPageEntry entry{0, std::make_unique_for_overwrite<PageBuffer>()};
      TRY(read_image(log, type, "page", "PAGE_SIZE", *entry.image, entry.index));
      // A page image must land at an offset the file can have.
      if (entry.index > kMaxPageIndex)
        return std::unexpected(
            corrupted(fmt::format("page entry index {} lies beyond any file", entry.index)));
      return entry;
    }
    case kWalHeaderEntry: {
      WalHeaderEntry entry;
      uint64_t ignored = 0;
      TRY(read_image(log, type, "header", "HEADER_SIZE", entry.image, ignored));
      return entry;
    }
    case kWalCommit: {
      std::array<uint8_t, 4> crc{};
      if (auto e = read_exact(log, crc))
        return std::unexpected(corrupted(fmt::format("failed to read commit crc: {}", *e)));
      if (load_le<uint32_t>(crc.data()) != kWalCommitCrc)
        return std::unexpected(corrupted("commit record checksum mismatch"));
      return WalCommit{};
    }
    default:
      return std::unexpected(corrupted(fmt::format("unknown entry type: {}", type)));
  }
}

StorageResult<void> write_through_log(FileSystem& fs, std::string_view db_path, File& db, uint64_t seq,
                                      std::span<const LoggedPage> pages,
                                      std::span<const uint8_t, kHeaderSize> header, bool& log_pending) {
  const std::string log_path = wal_path(db_path);
  {
    Wal wal = TRY(Wal::create(fs, log_path, seq));
    for (const LoggedPage& p : pages) TRY(wal.write_page_entry(p.index, p.image));
    TRY(wal.write_header_entry(header));
    TRY(std::move(wal).commit());
  }
  // The log's name must be durable too before the file changes: a log
  // whose directory entry is lost after a crash cannot repair a file that
  // holds part of the new pages.
  TRY(fs.sync_directory(parent_directory(log_path)));
  log_pending = true;
  for (const LoggedPage& p : pages) {
    TRY(db.seek(page_offset(p.index)));
    TRY(db.write(p.image));
  }
  TRY(db.seek(0));
  TRY(db.write(header));
  TRY(db.sync());
  log_pending = false;
  static_cast<void>(fs.remove(log_path));
  return {};
}

StorageResult<void> write_wal_and_checkpoint(PageManager& pm) {
  FileSystem& fs = *pm.fs_;
  File& db = *pm.file_;

  // A log committed by an earlier write that then failed is the only full
  // record of what the file may now half hold; it must reach the file before
  // a new log replaces it.
  if (pm.log_pending_) {
    TRY(recover_wal(fs, pm.path_));
    pm.log_pending_ = false;
  }

  if (pm.dirty_.empty()) {
    pm.header_.page_count = pm.pages_.size();
    TRY(db.seek(0));
    TRY(db.write(FileHeader::write(pm.header_)));
    return db.sync();
  }

  pm.seq_ += 1;
  std::vector<uint64_t> changed;
  changed.reserve(pm.dirty_.size());
  for (uint64_t index : pm.dirty_)
    if (index < pm.pages_.size()) changed.push_back(index);
  // Ascending, so the in-place writes go front to back.
  std::sort(changed.begin(), changed.end());
  std::vector<LoggedPage> pages;
  pages.reserve(changed.size());
  for (uint64_t index : changed) {
    Page::stamp(pm.bytes_of(index), pm.seq_);
    pages.push_back(LoggedPage{index, pm.bytes_of(index)});
  }
  pm.header_.page_count = pm.pages_.size();
  pm.header_.checkpoint_seq = pm.seq_;
  TRY(write_through_log(fs, pm.path_, db, pm.seq_, pages, FileHeader::write(pm.header_), pm.log_pending_));
  pm.dirty_.clear();
  return {};
}

StorageResult<void> recover_wal(FileSystem& fs, std::string_view db_path) {
  const std::string log_path = wal_path(db_path);
  const auto size = fs.file_size(log_path);
  if (!size) return {};  // no log
  auto discard = [&]() -> StorageResult<void> {
    (void)fs.remove(log_path);
    return {};
  };
  if (*size < kWalHeaderSize) return discard();

  std::optional<std::vector<WalEntry>> entries;
  {
    auto log = TRY(fs.open(log_path, OpenMode::ReadOnly));
    entries = read_complete_log(*log);
  }
  if (!entries) return discard();

  auto db = fs.open(db_path, OpenMode::ReadWrite);
  if (!db) {
    const auto* io = db.error().get_if<StorageError::Io>();
    return std::unexpected(StorageError::WalRecoveryFailed{
        fmt::format("cannot open main file: {}", io ? io->message : db.error().message())});
  }
  if (!grows_file_within_bounds(*entries, TRY((*db)->size()))) {
    db->reset();
    return discard();
  }
  for (const WalEntry& entry : *entries) TRY(apply_entry(**db, entry));
  TRY((*db)->sync());
  return discard();
}

}  // namespace core::storage
