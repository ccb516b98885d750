#pragma once

// The header block at the start of every database file: page count, catalog
// and auxiliary page, last checkpoint number, protected by a CRC. Versions 1
// to 6 are read; only version 6 is written (its header is version 5's; the
// version says that the catalog may have continuation pages).

#include <array>
#include <cstdint>
#include <span>

#include "core/storage/format.h"
#include "core/storage_error.h"

namespace core::storage {

struct FileHeader {
  uint64_t page_count = 0;
  uint64_t catalog_page_id = 0;
  uint64_t checkpoint_seq = 0;
  uint64_t aux_page_id = 0;
  // Without meaning here; kept as read so that a rewrite preserves it.
  uint32_t reserved = 0;

  friend bool operator==(const FileHeader&, const FileHeader&) = default;

  // Decodes the header at the start of `bytes`. Checks, in order: length
  // (InvalidFormat), magic (InvalidFormat), version (UnsupportedVersion), CRC
  // (HeaderChecksumMismatch). Fields a version lacks read as 0.
  [[nodiscard]] static StorageResult<FileHeader> parse(std::span<const uint8_t> bytes);

  // The block of the current version for `header`: every byte not named by
  // a field is 0.
  [[nodiscard]] static std::array<uint8_t, kHeaderSize> write(const FileHeader& header);
};

}  // namespace core::storage
