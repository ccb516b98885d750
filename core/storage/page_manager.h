#pragma once

// The page table of one open database file: every page in memory, the header
// fields, the free pages, the pages changed since the last write, and the
// open file. Pages change only in memory; write_wal_and_checkpoint (wal.h) is
// the one way they reach the file.
//
// One thread at a time (the owning database's exclusive access); no locks.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/storage/file_header.h"
#include "core/storage/file_system.h"
#include "core/storage/page.h"
#include "core/storage/record_location.h"

namespace core::storage {

class PageManager {
 public:
  // Builds the page table from the whole content of a database file and the
  // file opened for reading and writing (both consumed). Verifies the header
  // and the CRC of every page the header counts; bytes after the last page
  // are ignored. On failure the file is closed.
  [[nodiscard]] static StorageResult<PageManager> map_file(FileSystem& fs, std::string path,
                                                           std::vector<uint8_t> data,
                                                           std::unique_ptr<File> file);
  // Opens and reads the file at `path` itself, then as map_file.
  [[nodiscard]] static StorageResult<PageManager> map_file_for_flush(FileSystem& fs, std::string path);
  // An empty page table over a new or truncated file whose header block is
  // written (not synced: the first write through the log does that).
  [[nodiscard]] static StorageResult<PageManager> create(FileSystem& fs, std::string path);

  PageManager(PageManager&&) noexcept = default;
  PageManager& operator=(PageManager&&) noexcept = default;
  ~PageManager();

  // A page initialised with `kind`: the most recently freed page, else a new
  // one at the end. Marks it changed and returns its index.
  uint64_t allocate(PageKind kind);
  // The page for change (marked changed); PageNotFound past the last page.
  [[nodiscard]] StorageResult<PageBytes> page_mut(uint64_t index);
  // The page for reading; PageNotFound past the last page.
  [[nodiscard]] StorageResult<ConstPageBytes> page(uint64_t index) const;
  void mark_dirty(uint64_t index) { dirty_.insert(index); }
  // Puts a freed page (already re-initialised as PageKind::Free) on the stack
  // that allocate() takes from.
  void push_free_page(uint64_t index) { free_pages_.push_back(index); }

  // Stores an encoded record in a page of `kind`: the hinted page if it is
  // of that kind and has room, else the lowest-numbered other page of that kind with room, else a
  // new page, which becomes the hint. RecordTooLarge, before anything
  // changes, for a record no page can hold.
  [[nodiscard]] StorageResult<RecordLocation> insert_record(std::span<const uint8_t> bytes, PageKind kind,
                                                            std::optional<uint64_t>& hint);

  // Bulk writing of pages built apart (in parallel, say): appends them at
  // the end in their order, each getting its index there, and returns the
  // index of the first. Records stay in the slots they were given.
  uint64_t append_pages(std::vector<std::unique_ptr<PageBuffer>> pages);

  // Writes every page and the header straight into the file, then syncs
  // it: for a new file that nothing reads until it is complete (it is
  // renamed into place afterwards), where a log would only double the
  // writing. Same page and header contents as a write through the log.
  // The pages' checksums are computed in parallel on the calling thread's
  // pool.
  [[nodiscard]] StorageResult<void> write_whole_file();

  [[nodiscard]] size_t page_total() const { return pages_.size(); }
  // The header fields as the next write will store them (page_count is set
  // from page_total() by that write).
  [[nodiscard]] const FileHeader& header() const { return header_; }
  void set_catalog_page_id(uint64_t index) { header_.catalog_page_id = index; }
  void set_aux_page_id(uint64_t index) { header_.aux_page_id = index; }
  // The checkpoint counter; advanced by every write of changed pages.
  [[nodiscard]] uint64_t seq() const { return seq_; }
  [[nodiscard]] const std::vector<uint64_t>& free_pages() const { return free_pages_; }
  [[nodiscard]] const std::unordered_set<uint64_t>& dirty() const { return dirty_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  friend StorageResult<void> write_wal_and_checkpoint(PageManager& pages);

  PageManager(FileSystem& fs, std::string path, std::unique_ptr<File> file);
  [[nodiscard]] PageBytes bytes_of(uint64_t index) const { return PageBytes(pages_[index], kPageSize); }

  FileSystem* fs_;
  // Page i starts at pages_[i]: inside file_bytes_ for the pages read from
  // the file (kept where they were read, not copied), in new_pages_ for the
  // pages appended since.
  std::vector<uint8_t*> pages_;
  std::vector<uint8_t> file_bytes_;
  std::vector<std::unique_ptr<PageBuffer>> new_pages_;
  std::vector<uint64_t> free_pages_;
  std::string path_;
  std::unordered_set<uint64_t> dirty_;
  FileHeader header_;
  uint64_t seq_ = 0;
  std::unique_ptr<File> file_;
  // A log was committed but not fully written into the file: it must reach
  // the file before another log replaces it.
  bool log_pending_ = false;
};

}  // namespace core::storage
