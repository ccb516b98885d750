#pragma once

// The on-disk format of database files and their write-ahead logs, in one
// place. docs/file_format.md describes the layouts in prose. Every integer on
// disk is little-endian; every checksum is core::util::crc32.

#include <cstddef>
#include <cstdint>

namespace core::storage {

// --- File header (the first block of a database file) ---
inline constexpr size_t kHeaderSize = 4096;             // header block; page 0 starts right after it
inline constexpr uint32_t kFileMagic = 0x42444B53;      // "SKDB" at offset 0
inline constexpr uint32_t kFileVersion = 6;             // the only version written
inline constexpr uint32_t kOldestFileVersion = 1;       // oldest version still read
inline constexpr size_t kHeaderMagicOffset = 0;         // u32 magic
inline constexpr size_t kHeaderVersionOffset = 4;       // u32 version
inline constexpr size_t kHeaderPageCountOffset = 8;     // u64 pages after the header
inline constexpr size_t kHeaderCatalogPageOffset = 16;  // u64 index of the catalog page
inline constexpr size_t kHeaderReservedOffset = 24;     // u32 carried unchanged, no meaning
inline constexpr size_t kHeaderCheckpointOffset = 32;   // u64 last checkpoint through the log (versions 3+)
inline constexpr size_t kHeaderAuxPageOffset = 44;      // u64 auxiliary blob page, 0 = none (version 5)
inline constexpr size_t kHeaderCrcOffsetV1 = 28;        // CRC of bytes 0..27 (versions 1, 2)
inline constexpr size_t kHeaderCrcOffsetV3 = 40;        // CRC of bytes 0..39 (versions 3, 4)
inline constexpr size_t kHeaderCrcOffsetV5 = 52;        // CRC of bytes 0..51 (versions 5, 6)

// --- Pages ---
inline constexpr size_t kPageSize = 16384;      // every page; page i starts at kHeaderSize + i * kPageSize
inline constexpr size_t kPageHeaderSize = 64;   // page header; the slot array starts here
inline constexpr size_t kSlotSize = 4;          // slot entry: u16 offset, u16 length
inline constexpr uint16_t kTombstone = 0xFFFF;  // slot offset of a deleted record
inline constexpr size_t kMaxSlots = (kPageSize - kPageHeaderSize) / kSlotSize;     // 4080 slots fill a page
inline constexpr size_t kMaxRecordSize = kPageSize - kPageHeaderSize - kSlotSize;  // 16316, largest record
inline constexpr size_t kPageIdOffset = 0;                                         // u64 the page's own index
inline constexpr size_t kPageKindOffset = 8;                                       // u8 PageKind
inline constexpr size_t kPageSlotCountOffset = 10;  // u16 slots, deleted ones included
inline constexpr size_t kPageFreeStartOffset = 12;  // u16 first byte after the slot array
inline constexpr size_t kPageFreeEndOffset = 14;    // u16 lowest record byte (kPageSize when empty)
inline constexpr size_t kPageSeqOffset = 16;        // u64 checkpoint that last wrote the page
inline constexpr size_t kPageCrcOffset = 40;        // u32 CRC of the page without these 4 bytes
// The largest page index whose image still ends at a representable file
// offset.
inline constexpr uint64_t kMaxPageIndex = (uint64_t{INT64_MAX} - kHeaderSize) / kPageSize - 1;

// The kind byte of a page; any other byte value is no kind.
enum class PageKind : uint8_t {
  Node = 1,         // node records
  Edge = 2,         // relationship records
  Catalog = 3,      // the five catalog records in slots 0..4 (catalog_pages.h)
  Free = 4,         // no live record; reused by allocation
  Aux = 5,          // the auxiliary blob in slot 0
  CatalogMore = 6,  // one part of a catalog record too large for the catalog page (version 6)
};

// --- Records ---
inline constexpr uint8_t kRecordRaw = 0;  // envelope flag: the payload follows as is
inline constexpr uint8_t kRecordLz4 = 1;  // envelope flag: u32 length, then one LZ4 block
// Catalog slots only: the stored record lies on continuation pages. u32 its
// length, u64 the first page, u32 the number of pages.
inline constexpr uint8_t kRecordContinued = 2;
inline constexpr size_t kContinuedRefSize = 17;
inline constexpr size_t kMinCompressedPayload = 64;  // smaller payloads are never compressed

// Archive roots: the fixed-size object at the end of each payload.
inline constexpr size_t kNodeRootSize = 32;       // node record
inline constexpr size_t kEdgeRootSize = 48;       // relationship record
inline constexpr size_t kCatalogRootSize = 24;    // catalog slot 0
inline constexpr size_t kDefListRootSize = 8;     // catalog slots 1, 3, 4 (one vector)
inline constexpr size_t kStatsRootSize = 64;      // catalog slot 2
inline constexpr size_t kArchivedStringSize = 8;  // inline bytes or length + offset
inline constexpr size_t kArchivedVectorSize = 8;  // i32 offset + u32 count
inline constexpr size_t kInlineStringMax = 8;     // longer strings are stored out of line
inline constexpr uint8_t kInlinePad = 0xFF;       // fills an inline string up to 8 bytes
inline constexpr uint32_t kMaxArchivedString = (uint32_t{1} << 30) - 1;  // longest storable string

// Catalog page slots.
inline constexpr uint16_t kCatalogRootSlot = 0;  // names and id counters
inline constexpr uint16_t kNodeIndexSlot = 1;    // node property index definitions
inline constexpr uint16_t kStatsSlot = 2;        // statistics, or an empty payload
inline constexpr uint16_t kConstraintSlot = 3;   // constraint definitions
inline constexpr uint16_t kEdgeIndexSlot = 4;    // relationship index definitions
inline constexpr uint16_t kCatalogSlots = 5;
// The longest catalog record, as stored uncompressed (envelope included);
// what its payload decodes to is held to it as well.
inline constexpr size_t kMaxCatalogRecordSize = size_t{1} << 24;
// A continuation page (PageKind::CatalogMore) holds one record in slot 0:
// u64 the next page of the chain (kNoNextPage on the last), then its part of
// the stored record.
inline constexpr uint64_t kNoNextPage = ~uint64_t{0};
inline constexpr size_t kContinuationHeadSize = 8;
inline constexpr size_t kMaxContinuationPart = kMaxRecordSize - kContinuationHeadSize;  // 16308

// --- Write-ahead log (the database path followed by ".wal") ---
inline constexpr uint32_t kWalMagic = 0x4C574B53;  // "SKWL" at offset 0
inline constexpr uint32_t kWalVersion = 2;         // the version written
inline constexpr size_t kWalHeaderSize = 32;       // log header; entries follow it
inline constexpr size_t kWalSeqOffset = 8;         // u64 checkpoint number
inline constexpr size_t kWalCountOffset = 16;      // u32 page and header entries (not the commit)
inline constexpr size_t kWalSeqAgainOffset = 20;   // u64 checkpoint number again (version 2)
inline constexpr size_t kWalCrcOffsetV1 = 20;      // CRC of bytes 0..19 (version 1)
inline constexpr size_t kWalCrcOffsetV2 = 28;      // CRC of bytes 0..27 (version 2)
inline constexpr uint8_t kWalPageEntry = 1;        // entry: u64 page index, u32 length, page image, CRC
inline constexpr uint8_t kWalHeaderEntry = 2;      // entry: u64 zero, u32 length, header block, CRC
inline constexpr uint8_t kWalCommit = 0xFF;        // commit record: type byte and its CRC
inline constexpr size_t kWalEntryMetaSize = 13;    // type byte, u64 index, u32 length
inline constexpr size_t kWalPageEntrySize = kWalEntryMetaSize + kPageSize + 4;      // 16401
inline constexpr size_t kWalHeaderEntrySize = kWalEntryMetaSize + kHeaderSize + 4;  // 4113
inline constexpr size_t kWalCommitSize = 5;            // 0xFF then CRC-32 of that byte
inline constexpr uint32_t kWalCommitCrc = 0xFF000000;  // CRC-32 of the single byte 0xFF

}  // namespace core::storage
