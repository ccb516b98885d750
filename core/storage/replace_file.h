#pragma once

// A small file replaced whole: the new content is written and synced into a
// temporary file beside it ("<path>.tmp"), renamed over the file and the
// directory synced, so the file holds the old content or the new one,
// whatever fails or stops in between.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/storage/file_system.h"

namespace core::storage {

// Replaces (or creates) the file at `path` with `bytes`. On failure the
// temporary file is removed and the file is as it was.
[[nodiscard]] StorageResult<void> replace_file(FileSystem& fs, std::string_view path,
                                               std::span<const uint8_t> bytes);

}  // namespace core::storage
