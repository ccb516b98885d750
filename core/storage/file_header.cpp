/*
 * Decodes and encodes the header block of a database file. Parsing picks the checksum's place and
 * the optional fields by version, while writing knows only the current layout, so reading an old
 * header and writing it back upgrades it. The version itself is not kept in FileHeader.
 */
#include "core/storage/file_header.h"

#include <fmt/format.h>

#include "core/util/crc32.h"
#include "core/util/little_endian.h"

namespace core::storage {

using util::load_le;
using util::store_le;

StorageResult<FileHeader> FileHeader::parse(std::span<const uint8_t> bytes) {
  // Covers all the fixed-offset reads below, the furthest of which ends at byte 56.
  if (bytes.size() < kHeaderSize)
    return std::unexpected(StorageError::InvalidFormat{"file too small for header"});
  const uint8_t* p = bytes.data();
  if (load_le<uint32_t>(p + kHeaderMagicOffset) != kFileMagic)
    return std::unexpected(StorageError::InvalidFormat{
        fmt::format("bad magic: expected SKDB, got [{}, {}, {}, {}]", p[0], p[1], p[2], p[3])});
  // Needed before the checksum can be verified, because it decides where the checksum lies.
  const uint32_t version = load_le<uint32_t>(p + kHeaderVersionOffset);
  if (version < kOldestFileVersion || version > kFileVersion)
    return std::unexpected(StorageError::UnsupportedVersion{version});

  // Serves as both the checksum's position and the number of bytes it covers: version 4 hashes the
  // first 40 bytes and compares with the u32 at 40.
  const size_t crc_at = version <= 2   ? kHeaderCrcOffsetV1
                        : version <= 4 ? kHeaderCrcOffsetV3
                                       : kHeaderCrcOffsetV5;
  if (util::crc32(bytes.first(crc_at)) != load_le<uint32_t>(p + crc_at))
    return std::unexpected(StorageError::HeaderChecksumMismatch{});

  FileHeader h;
  h.page_count = load_le<uint64_t>(p + kHeaderPageCountOffset);
  h.catalog_page_id = load_le<uint64_t>(p + kHeaderCatalogPageOffset);
  h.reserved = load_le<uint32_t>(p + kHeaderReservedOffset);
  // In versions 1 and 2 this field lies beyond the checksummed bytes, as the auxiliary page does
  // in 3 and 4, so it keeps its 0.
  if (version >= 3) h.checkpoint_seq = load_le<uint64_t>(p + kHeaderCheckpointOffset);
  if (version >= 5) h.aux_page_id = load_le<uint64_t>(p + kHeaderAuxPageOffset);
  return h;
}

std::array<uint8_t, kHeaderSize> FileHeader::write(const FileHeader& header) {
  std::array<uint8_t, kHeaderSize> block{};
  uint8_t* p = block.data();
  store_le(p + kHeaderMagicOffset, kFileMagic);
  store_le(p + kHeaderVersionOffset, kFileVersion);
  store_le(p + kHeaderPageCountOffset, header.page_count);
  store_le(p + kHeaderCatalogPageOffset, header.catalog_page_id);
  store_le(p + kHeaderReservedOffset, header.reserved);
  store_le(p + kHeaderCheckpointOffset, header.checkpoint_seq);
  store_le(p + kHeaderAuxPageOffset, header.aux_page_id);
  // Must come last, since it covers all the fields stored above and the zero gaps between them.
  store_le(p + kHeaderCrcOffsetV5, util::crc32(std::span<const uint8_t>(block).first(kHeaderCrcOffsetV5)));
  return block;
}

}  // namespace core::storage
