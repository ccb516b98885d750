// Database::write_aux_blob: the auxiliary blob (the server's user catalog)
// replaced in place, without reading or rewriting the rest of the file.
//
// The blob page and the header go through the write-ahead log like any
// checkpoint: written straight in place, a torn write of the page would
// leave a page whose checksum fails, and with it a file that no longer
// loads at all.

#include <array>

#include "core/storage/database.h"
#include "core/storage/file_header.h"
#include "core/storage/format.h"
#include "core/storage/page.h"
#include "core/storage/path_lock.h"
#include "core/storage/record.h"
#include "core/storage/wal.h"
#include "core/util/try.h"

namespace core::storage {

namespace {

StorageResult<void> read_exact_at(File& file, uint64_t offset, std::span<uint8_t> out) {
  TRY(file.seek(offset));
  if (TRY(file.read(out)) < out.size())
    return std::unexpected(StorageError::io_text("failed to fill whole buffer"));
  return {};
}

// Whether the page at `index` holds the blob now: only such a page is
// overwritten. A header naming any other page (the catalog, say) is not
// trusted with it; the blob then goes to a new page.
StorageResult<bool> is_blob_page(File& file, uint64_t index) {
  PageBuffer page;
  if (!read_exact_at(file, kHeaderSize + index * kPageSize, page)) return false;
  return Page::kind(page) == PageKind::Aux;
}

}  // namespace

StorageResult<void> Database::write_aux_blob(FileSystem& fs, std::string_view path,
                                             std::span<const uint8_t> blob) {
  const PathLock lock = TRY(PathLock::take(fs, path));
  const auto file = TRY(fs.open(path, OpenMode::ReadWrite));
  // A log left by an interrupted write holds what the file may half hold;
  // it must reach the file before this write replaces the log.
  TRY(recover_wal(fs, path));

  std::array<uint8_t, kHeaderSize> block{};
  TRY(read_exact_at(*file, 0, block));
  FileHeader header = TRY(FileHeader::parse(block));

  uint64_t index = header.aux_page_id;
  const bool reuse =
      index != 0 && index < header.page_count && index <= kMaxPageIndex && TRY(is_blob_page(*file, index));
  if (!reuse) {
    index = header.page_count;
    if (index > kMaxPageIndex)
      return std::unexpected(StorageError::InvalidFormat{"page count past any file"});
    header.page_count += 1;
  }

  PageBuffer page;
  Page::init(page, index, PageKind::Aux);
  TRY(Page::insert(page, encode_record(blob)));

  header.aux_page_id = index;
  header.checkpoint_seq += 1;
  Page::stamp(page, header.checkpoint_seq);
  const LoggedPage logged{index, page};
  bool log_pending = false;
  return write_through_log(fs, path, *file, header.checkpoint_seq, std::span(&logged, 1),
                           FileHeader::write(header), log_pending);
}

}  // namespace core::storage
