/*
 * Writes the new bytes to a sibling file and renames it over the target, so a failure before the
 * rename leaves the target untouched.
 */
#include "core/storage/replace_file.h"

#include <string>

#include "core/util/try.h"

namespace core::storage {

StorageResult<void> replace_file(FileSystem& fs, std::string_view path, std::span<const uint8_t> bytes) {
  const std::string temp = std::string(path) + ".tmp";
  auto write = [&]() -> StorageResult<void> {
    {
      // The block ends the handle's life before the rename.
      auto file = TRY(fs.open(temp, OpenMode::WriteCreateTruncate));
      TRY(file->write(bytes));
      TRY(file->sync());
    }
    TRY(fs.rename(temp, path));
    return fs.sync_directory(parent_directory(path));
  };
  auto written = write();
  // A failed removal is ignored; the caller gets the first error.
  if (!written) static_cast<void>(fs.remove(temp));
  return written;
}

}  // namespace core::storage
