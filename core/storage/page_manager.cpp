/*
 * Builds and changes the in-memory page table of a database file. Loading checks a whole-file
 * buffer and leaves pages_ pointing into it, while allocate and append_pages add separately owned
 * buffers; bytes_of reaches both alike. Changes collect page indexes in dirty_, and
 * write_whole_file stamps and writes the pages, then the header, syncs, and clears that set. The
 * pointers from loading hold only while the storage of file_bytes_ stays put, so new pages must
 * not be added to that buffer.
 */
#include "core/storage/page_manager.h"

#include <algorithm>
#include <cstring>

#include "core/parallel/parallel.h"
#include "core/util/try.h"

namespace core::storage {

PageManager::PageManager(FileSystem& fs, std::string path, std::unique_ptr<File> file)
    : fs_(&fs), path_(std::move(path)), file_(std::move(file)) {}

PageManager::~PageManager() = default;

StorageResult<PageManager> PageManager::map_file(FileSystem& fs, std::string path, std::vector<uint8_t> data,
                                                 std::unique_ptr<File> file) {
  if (data.size() < kHeaderSize)
    return std::unexpected(StorageError::InvalidFormat{"file too small for header"});
  const FileHeader header = TRY(FileHeader::parse(data));

  PageManager pm(fs, std::move(path), std::move(file));
  // The count comes from the file: never trust it for an allocation.
  const uint64_t present = (data.size() - kHeaderSize) / kPageSize;
  // A header that claims a million pages over ten present ones reserves ten entries, and the loop
  // then stops at i = 10 with PageNotFound.
  pm.pages_.reserve(static_cast<size_t>(std::min(header.page_count, present)));
  for (uint64_t i = 0; i < header.page_count; ++i) {
    if (i >= present) return std::unexpected(StorageError::PageNotFound{i});
    const ConstPageBytes page(data.data() + kHeaderSize + i * kPageSize, kPageSize);
    const uint32_t stored = Page::stored_checksum(page);
    const uint32_t actual = Page::checksum(page);
    if (stored != actual) return std::unexpected(StorageError::ChecksumMismatch{i, stored, actual});
    // Pushed in ascending order: with free pages 3 and 7 in the file, allocate hands out 7 first,
    // then 3.
    if (Page::kind(page) == PageKind::Free) pm.free_pages_.push_back(i);
    pm.pages_.push_back(data.data() + kHeaderSize + i * kPageSize);
  }
  // The pages stay in the buffer they were read into. Bytes past the last
  // page are dropped when they would waste much of it.
  const size_t used = kHeaderSize + pm.pages_.size() * kPageSize;
  // With 800,000 bytes used, more than 100,000 trailing bytes cause the copy; up to that many stay
  // in memory behind the last page.
  if (data.size() - used > used / 8) {
    std::vector<uint8_t> fitted(data.begin(), data.begin() + static_cast<ptrdiff_t>(used));
    // Must run while data still owns the old buffer, since each offset is measured from its start.
    // The vector moves below hand over the storage itself, so the new pointers stay valid.
    for (auto& p : pm.pages_) p = fitted.data() + (p - data.data());
    data = std::move(fitted);
  }
  pm.file_bytes_ = std::move(data);
  pm.header_ = header;
  pm.seq_ = header.checkpoint_seq;
  return pm;
}

StorageResult<PageManager> PageManager::map_file_for_flush(FileSystem& fs, std::string path) {
  auto file = TRY(fs.open(path, OpenMode::ReadWrite));
  const uint64_t size = TRY(file->size());
  if (size < kHeaderSize) return std::unexpected(StorageError::InvalidFormat{"file too small"});
  std::vector<uint8_t> data(static_cast<size_t>(size));
  TRY(file->seek(0));
  const size_t got = TRY(file->read(data));
  // After a short read the tail of the buffer would still be the zeros it was created with, not
  // file content.
  if (got < data.size()) return std::unexpected(StorageError::io_text("failed to fill whole buffer"));
  return map_file(fs, std::move(path), std::move(data), std::move(file));
}

StorageResult<PageManager> PageManager::create(FileSystem& fs, std::string path) {
  auto file = TRY(fs.open(path, OpenMode::ReadWriteCreateTruncate));
  PageManager pm(fs, std::move(path), std::move(file));
  const auto block = FileHeader::write(pm.header_);
  TRY(pm.file_->seek(0));
  TRY(pm.file_->write(block));
  return pm;
}

uint64_t PageManager::allocate(PageKind kind) {
  uint64_t index;
  if (!free_pages_.empty()) {
    index = free_pages_.back();
    free_pages_.pop_back();
  } else {
    index = pages_.size();
    // Left uninitialised because Page::init zeroes it below. Each page has its own heap block, so
    // when new_pages_ grows only the owning pointers move and the addresses in pages_ stay valid.
    new_pages_.push_back(std::make_unique_for_overwrite<PageBuffer>());
    pages_.push_back(new_pages_.back()->data());
  }
  Page::init(bytes_of(index), index, kind);
  dirty_.insert(index);
  return index;
}

StorageResult<PageBytes> PageManager::page_mut(uint64_t index) {
  if (index >= pages_.size()) return std::unexpected(StorageError::PageNotFound{index});
  dirty_.insert(index);
  return bytes_of(index);
}

StorageResult<ConstPageBytes> PageManager::page(uint64_t index) const {
  if (index >= pages_.size()) return std::unexpected(StorageError::PageNotFound{index});
  return bytes_of(index);
}

StorageResult<RecordLocation> PageManager::insert_record(std::span<const uint8_t> bytes, PageKind kind,
                                                         std::optional<uint64_t>& hint) {
  if (bytes.size() > kMaxRecordSize)
    return std::unexpected(StorageError::RecordTooLarge{bytes.size(), kMaxRecordSize});
  // A record costs its bytes plus one slot entry: 100 bytes need 104 free.
  const size_t need = bytes.size() + kSlotSize;
  auto put = [&](uint64_t index) -> StorageResult<RecordLocation> {
    // The page counts as changed even if the insert fails; the hint moves only once it has
    // succeeded.
    dirty_.insert(index);
    const uint16_t slot = TRY(Page::insert(bytes_of(index), bytes));
    hint = index;
    return RecordLocation{index, slot};
  };
  // A hint to a page of another kind (reused since) would hide the record
  // from the loader, which only reads records from pages of their kind.
  if (hint && *hint < pages_.size() && Page::kind(bytes_of(*hint)) == kind &&
      Page::free_space(bytes_of(*hint)) >= need)
    return put(*hint);
  for (uint64_t i = 0; i < pages_.size(); ++i) {
    if (hint && i == *hint) continue;
    if (Page::kind(bytes_of(i)) == kind && Page::free_space(bytes_of(i)) >= need) return put(i);
  }
  return put(allocate(kind));
}

}  // namespace core::storage

namespace core::storage {

uint64_t PageManager::append_pages(std::vector<std::unique_ptr<PageBuffer>> pages) {
  const uint64_t first = pages_.size();
  new_pages_.reserve(new_pages_.size() + pages.size());
  pages_.reserve(pages_.size() + pages.size());
  for (auto& page : pages) {
    // With 5 pages present, the first appended page gets index 5 and the next 6.
    const uint64_t index = pages_.size();
    Page::set_page_id(*page, index);
    pages_.push_back(page->data());
    new_pages_.push_back(std::move(page));
    dirty_.insert(index);
  }
  return first;
}

StorageResult<void> PageManager::write_whole_file() {
  seq_ += 1;
  header_.page_count = pages_.size();
  header_.checkpoint_seq = seq_;
  // Stamping must precede the copy into run, because it changes the sequence number and CRC inside
  // the page. The chunks cover separate pages, so no two threads write the same one.
  parallel::parallel_for(0, pages_.size(), 64, [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) Page::stamp(bytes_of(i), seq_);
  });
  // Pages go out in runs of up to kRun, in page order.
  constexpr size_t kRun = 64;
  std::vector<uint8_t> run;
  run.reserve(kRun * kPageSize);
  TRY(file_->seek(kHeaderSize));
  for (size_t i = 0; i < pages_.size(); ++i) {
    run.insert(run.end(), pages_[i], pages_[i] + kPageSize);
    // 130 pages go out as runs of 64, 64 and 2; the second condition flushes the short last run.
    if (run.size() == kRun * kPageSize || i + 1 == pages_.size()) {
      TRY(file_->write(run));
      run.clear();
    }
  }
  TRY(file_->seek(0));
  TRY(file_->write(FileHeader::write(header_)));
  TRY(file_->sync());
  dirty_.clear();
  return {};
}

}  // namespace core::storage
