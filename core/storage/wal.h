#pragma once

// The write-ahead log of a database file (the file's path followed by
// ".wal"). Changed pages reach the database file only through it: full images
// of the changed pages and of the new header are written to the log with a
// commit record, the log header's entry count is set and the log is synced;
// only then are the pages and the header written in place and the database
// file synced, and the log is removed. A crash before the log is durable
// leaves a log that is discarded; after it, a log that recover_wal replays.
//
//   log header  32 bytes: "SKWL", u32 version 2, u64 checkpoint number,
//               u32 entry count, u64 checkpoint number again, CRC of 0..27
//   page entry  u8 1, u64 page index, u32 16384, page image, CRC
//   header entry u8 2, u64 0, u32 4096, header block, CRC
//   commit      u8 0xFF, CRC of that byte
//
// A log whose header counts 0 entries, or whose entries or commit record do
// not all read back intact, is never applied.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/storage/file_system.h"
#include "core/storage/format.h"
#include "core/storage/page.h"
#include "core/storage_error.h"

namespace core::storage {

class PageManager;

// The log of the database file at `db_path`.
[[nodiscard]] std::string wal_path(std::string_view db_path);

struct WalPageEntry {
  uint64_t index = 0;
  std::unique_ptr<PageBuffer> image;
};
struct WalHeaderEntry {
  std::array<uint8_t, kHeaderSize> image{};
};
struct WalCommit {};
using WalEntry = std::variant<WalPageEntry, WalHeaderEntry, WalCommit>;

// A log being written: the open file, the checkpoint number and the entries
// written so far.
class Wal {
 public:
  // Creates or truncates the log at `path` and writes its header, counting
  // 0 entries.
  [[nodiscard]] static StorageResult<Wal> create(FileSystem& fs, std::string_view path, uint64_t seq);

  [[nodiscard]] StorageResult<void> write_page_entry(uint64_t index, ConstPageBytes page);
  [[nodiscard]] StorageResult<void> write_header_entry(std::span<const uint8_t, kHeaderSize> block);
  // Writes the commit record, rewrites the header with the final entry count
  // and syncs. Closes the log on every path.
  [[nodiscard]] StorageResult<void> commit() &&;

  // Reads the next entry of an open log. Every failure is WalCorrupted with
  // the reason.
  [[nodiscard]] static StorageResult<WalEntry> read_entry(File& log);

 private:
  Wal(std::unique_ptr<File> file, uint64_t seq) : file_(std::move(file)), seq_(seq) {}
  [[nodiscard]] StorageResult<void> write_entry(uint8_t type, uint64_t index, std::span<const uint8_t> image);

  std::unique_ptr<File> file_;
  uint64_t seq_;
  uint32_t count_ = 0;
  std::vector<uint8_t> buffer_;
};

// The log header for `seq` and `count` entries.
[[nodiscard]] std::array<uint8_t, kWalHeaderSize> wal_header(uint64_t seq, uint32_t count);

// A page image to write at a page index.
struct LoggedPage {
  uint64_t index = 0;
  ConstPageBytes image;
};

// Writes the pages (stamped by the caller with checkpoint number `seq`) and
// the header block into the database file `db` at `db_path` through its
// log: the log is committed and synced and its name made durable, then the
// file is written in place and synced, then the log is removed.
// `log_pending` is true exactly while a committed log has not fully reached
// the file: after a failure it tells that the log must be applied before
// another one replaces it.
[[nodiscard]] StorageResult<void> write_through_log(FileSystem& fs, std::string_view db_path, File& db,
                                                    uint64_t seq, std::span<const LoggedPage> pages,
                                                    std::span<const uint8_t, kHeaderSize> header,
                                                    bool& log_pending);

// Writes every changed page and the header into the page table's file
// through the log, advancing the checkpoint number. Without changed pages
// only the header is rewritten (and synced), without a log. On failure
// (Io) the changed pages stay marked for the next write; a log that was
// committed stays for replay, and the next write applies it first.
[[nodiscard]] StorageResult<void> write_wal_and_checkpoint(PageManager& pages);

// Applies a complete log of the database file at `db_path` and removes it;
// an incomplete or damaged log is removed without applying anything. Errors:
// Io when the log cannot be read or the file cannot be written or synced (the
// log then stays for another attempt), WalRecoveryFailed when the database
// file cannot be opened. Replaying a log twice gives the same file.
[[nodiscard]] StorageResult<void> recover_wal(FileSystem& fs, std::string_view db_path);

}  // namespace core::storage
