#pragma once

// A slotted page: a 64-byte header, an array of 4-byte slot entries growing
// up from byte 64, and record bytes growing down from the end. Records are
// addressed by slot number; a deleted record keeps its slot as a tombstone and
// slot numbers are never reused within a page.
//
// Pages come from files, so nothing here trusts the header or slot fields:
// a record is only returned when its bytes lie inside the page, and a page
// whose fields do not agree with each other offers no free space.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/storage/format.h"
#include "core/storage_error.h"

namespace core::storage {

// A page of its own, for pages that live outside a page table.
using PageBuffer = std::array<uint8_t, kPageSize>;
// The bytes of a page, wherever they live.
using PageBytes = std::span<uint8_t, kPageSize>;
using ConstPageBytes = std::span<const uint8_t, kPageSize>;

class Page {
 public:
  // Zeroes the page and makes it an empty page of `kind` with index `index`.
  static void init(PageBytes page, uint64_t index, PageKind kind);

  // Stores `bytes` as a new record below the lowest one and returns its slot
  // number; PageFull when the record and its slot entry do not fit.
  [[nodiscard]] static StorageResult<uint16_t> insert(PageBytes page, std::span<const uint8_t> bytes);

  // The bytes of the record in `slot`, borrowed from the page. PageNotFound
  // for a slot not below the slot count, SlotTombstoned for a deleted one,
  // InvalidFormat when the slot entry or the record lies outside the page.
  [[nodiscard]] static StorageResult<std::span<const uint8_t>> slot(ConstPageBytes page, uint16_t slot);

  // InvalidFormat unless every live slot's record lies in the page's record
  // area (below the page end, neither under the slot array nor under
  // free_end) and no two records share a byte: what every page this system
  // writes holds. A page that passes decodes each of its bytes at most once.
  // Checked before a page's records are read; `scratch` is reused.
  [[nodiscard]] static StorageResult<void> check_records(ConstPageBytes page,
                                                         std::vector<std::pair<uint16_t, uint16_t>>& scratch);

  // Marks the record in `slot` deleted; its bytes stay where they are.
  // PageNotFound for a slot not below the slot count or outside the page.
  [[nodiscard]] static StorageResult<void> tombstone(PageBytes page, uint16_t slot);
  // Slots whose record is not deleted.
  [[nodiscard]] static size_t live_slot_count(ConstPageBytes page);

  // CRC of the page without its CRC field (bytes 0..39, then 44..16383).
  [[nodiscard]] static uint32_t checksum(ConstPageBytes page);
  // Sets the checkpoint number and the CRC, as the write through the log does.
  static void stamp(PageBytes page, uint64_t seq);

  [[nodiscard]] static uint64_t page_id(ConstPageBytes page);
  // For a page built apart from the page table that gets its place later.
  static void set_page_id(PageBytes page, uint64_t index);
  // The kind, or none for a byte that is no page kind.
  [[nodiscard]] static std::optional<PageKind> kind(ConstPageBytes page);
  [[nodiscard]] static uint16_t slot_count(ConstPageBytes page);
  [[nodiscard]] static uint16_t free_start(ConstPageBytes page);
  [[nodiscard]] static uint16_t free_end(ConstPageBytes page);
  [[nodiscard]] static uint64_t page_seq(ConstPageBytes page);
  [[nodiscard]] static uint32_t stored_checksum(ConstPageBytes page);
  // free_end - free_start, or 0 when that is negative or the header fields
  // contradict each other (free_start not 64 + 4 x slot_count, free_end past
  // the page).
  [[nodiscard]] static size_t free_space(ConstPageBytes page);
};

}  // namespace core::storage
