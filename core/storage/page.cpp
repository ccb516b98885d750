/*
 * Reads and edits slotted pages in place. Slot entries grow upward from the header and records
 * grow downward from the end of the page, with the free space between them. insert adds to both
 * sides, slot and check_records read them back with bounds checks, and tombstone marks an entry
 * dead without moving anything. Edits leave the stored checksum stale, so stamp has to be the last
 * step after a change.
 */
#include "core/storage/page.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/util/crc32.h"
#include "core/util/little_endian.h"

namespace core::storage {

using util::load_le;
using util::store_le;

namespace {

// An entry holds the record's u16 offset, then its u16 length.
size_t slot_entry_at(size_t slot) { return kPageHeaderSize + kSlotSize * slot; }

}  // namespace

void Page::init(PageBytes page, uint64_t index, PageKind kind) {
  // Zeroing also clears the sequence number and checksum, which stay 0 until stamp.
  std::fill(page.begin(), page.end(), uint8_t{0});
  store_le(page.data() + kPageIdOffset, index);
  page[kPageKindOffset] = static_cast<uint8_t>(kind);
  store_le<uint16_t>(page.data() + kPageSlotCountOffset, 0);
  store_le(page.data() + kPageFreeStartOffset, static_cast<uint16_t>(kPageHeaderSize));
  store_le(page.data() + kPageFreeEndOffset, static_cast<uint16_t>(kPageSize));
}

uint64_t Page::page_id(ConstPageBytes page) { return load_le<uint64_t>(page.data() + kPageIdOffset); }

void Page::set_page_id(PageBytes page, uint64_t index) { store_le(page.data() + kPageIdOffset, index); }

std::optional<PageKind> Page::kind(ConstPageBytes page) {
  const uint8_t k = page[kPageKindOffset];
  // A range test on the raw byte, so the enumerators between these two must stay contiguous for
  // the cast to give a named kind.
  if (k < static_cast<uint8_t>(PageKind::Node) || k > static_cast<uint8_t>(PageKind::CatalogMore))
    return std::nullopt;
  return static_cast<PageKind>(k);
}

uint16_t Page::slot_count(ConstPageBytes page) {
  return load_le<uint16_t>(page.data() + kPageSlotCountOffset);
}
uint16_t Page::free_start(ConstPageBytes page) {
  return load_le<uint16_t>(page.data() + kPageFreeStartOffset);
}
uint16_t Page::free_end(ConstPageBytes page) { return load_le<uint16_t>(page.data() + kPageFreeEndOffset); }
uint64_t Page::page_seq(ConstPageBytes page) { return load_le<uint64_t>(page.data() + kPageSeqOffset); }
uint32_t Page::stored_checksum(ConstPageBytes page) {
  return load_le<uint32_t>(page.data() + kPageCrcOffset);
}

size_t Page::free_space(ConstPageBytes page) {
  const size_t count = slot_count(page);
  const size_t start = free_start(page);
  const size_t end = free_end(page);
  // The free start must agree with the slot count. A header that contradicts itself counts as
  // having no room, so insert refuses the page instead of writing by bad offsets.
  if (count > kMaxSlots || start != slot_entry_at(count) || end > kPageSize || end < start) return 0;
  return end - start;
}

StorageResult<uint16_t> Page::insert(PageBytes page, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  // The new slot entry comes out of the same free space, so a record needs kSlotSize bytes beyond
  // its own. An empty record is allowed and still takes a slot.
  if (n + kSlotSize > free_space(page)) return std::unexpected(StorageError::PageFull{page_id(page)});
  const uint16_t slot = slot_count(page);
  // Records stack downward: with the free end at 4000, a 100-byte record occupies 3900 to 3999 and
  // the free end becomes 3900.
  const auto new_end = static_cast<uint16_t>(free_end(page) - n);
  if (n > 0) std::memcpy(page.data() + new_end, bytes.data(), n);
  store_le(page.data() + kPageFreeEndOffset, new_end);
  store_le(page.data() + slot_entry_at(slot), new_end);
  store_le(page.data() + slot_entry_at(slot) + 2, static_cast<uint16_t>(n));
  // The new slot goes at the end of the array; tombstoned slots are not reused, so a slot number
  // keeps its meaning.
  store_le(page.data() + kPageSlotCountOffset, static_cast<uint16_t>(slot + 1));
  store_le(page.data() + kPageFreeStartOffset, static_cast<uint16_t>(slot_entry_at(slot + 1)));
  return slot;
}

StorageResult<std::span<const uint8_t>> Page::slot(ConstPageBytes page, uint16_t slot) {
  if (slot >= slot_count(page)) return std::unexpected(StorageError::PageNotFound{page_id(page)});
  // The count is read from the page and may be damaged, so the entry itself can lie outside the
  // page.
  if (slot_entry_at(slot) + kSlotSize > kPageSize)
    return std::unexpected(StorageError::InvalidFormat{
        fmt::format("slot {} of page {} lies outside the page", slot, page_id(page))});
  const uint16_t offset = load_le<uint16_t>(page.data() + slot_entry_at(slot));
  const uint16_t length = load_le<uint16_t>(page.data() + slot_entry_at(slot) + 2);
  // Tested before the range check, because the mark stands in place of an offset and the length
  // beside it is left over from the old record.
  if (offset == kTombstone) return std::unexpected(StorageError::SlotTombstoned{page_id(page), slot});
  if (size_t{offset} + length > kPageSize)
    return std::unexpected(StorageError::InvalidFormat{
        fmt::format("record in slot {} of page {} runs past the end of the page", slot, page_id(page))});
  return std::span<const uint8_t>(page.data() + offset, length);
}

StorageResult<void> Page::check_records(ConstPageBytes page,
                                        std::vector<std::pair<uint16_t, uint16_t>>& scratch) {
  const auto invalid = [&](std::string_view what) -> StorageResult<void> {
    return std::unexpected(StorageError::InvalidFormat{fmt::format("page {} {}", page_id(page), what)});
  };
  const size_t count = slot_count(page);
  if (count > kMaxSlots) return invalid(fmt::format("claims {} slots, more than a page holds", count));
  // Live records must start above both the slot array and the free space, so the higher of the two
  // bounds applies.
  const size_t area = std::max<size_t>(slot_entry_at(count), free_end(page));
  // The caller's buffer is emptied but keeps its capacity, which saves an allocation when many
  // pages are checked.
  scratch.clear();
  for (size_t s = 0; s < count; ++s) {
    const uint16_t offset = load_le<uint16_t>(page.data() + slot_entry_at(s));
    const uint16_t length = load_le<uint16_t>(page.data() + slot_entry_at(s) + 2);
    if (offset == kTombstone) continue;
    if (offset < area || size_t{offset} + length > kPageSize)
      return invalid(fmt::format("has the record of slot {} outside its record area", s));
    // An empty record covers no bytes and cannot overlap, so it is left out of the comparison.
    if (length != 0) scratch.emplace_back(offset, length);
  }
  // Integer pairs: the standard sort is safe here.
  std::sort(scratch.begin(), scratch.end());
  // Sorted by offset, any overlap shows up between some pair of neighbours. (100, 50) followed by
  // (140, 10) fails as 150 > 140; a neighbour starting at 150 only touches and passes.
  for (size_t i = 1; i < scratch.size(); ++i)
    if (size_t{scratch[i - 1].first} + scratch[i - 1].second > scratch[i].first)
      return invalid("has records that overlap");
  return {};
}

StorageResult<void> Page::tombstone(PageBytes page, uint16_t slot) {
  if (slot >= slot_count(page) || slot_entry_at(slot) + kSlotSize > kPageSize)
    return std::unexpected(StorageError::PageNotFound{page_id(page)});
  // Overwrites the offset alone. The length, the record bytes and the slot count stay, so other
  // slots keep their numbers and no space is freed. Repeating it succeeds.
  store_le(page.data() + slot_entry_at(slot), kTombstone);
  return {};
}

size_t Page::live_slot_count(ConstPageBytes page) {
  // The clamp keeps a damaged count from driving the loop past the slots a page can hold.
  const size_t count = std::min<size_t>(slot_count(page), kMaxSlots);
  size_t live = 0;
  for (size_t s = 0; s < count; ++s)
    if (load_le<uint16_t>(page.data() + slot_entry_at(s)) != kTombstone) ++live;
  return live;
}

uint32_t Page::checksum(ConstPageBytes page) {
  const std::span<const uint8_t> all = page;
  const uint32_t head = util::crc32(all.first(kPageCrcOffset));
  // Skips the 4 checksum bytes, which cannot cover themselves, and carries the first part's CRC
  // into the second.
  return util::crc32(all.subspan(kPageCrcOffset + 4), head);
}

void Page::stamp(PageBytes page, uint64_t seq) {
  // The sequence number goes in first because the checksum covers it.
  store_le(page.data() + kPageSeqOffset, seq);
  store_le(page.data() + kPageCrcOffset, checksum(page));
}

}  // namespace core::storage
