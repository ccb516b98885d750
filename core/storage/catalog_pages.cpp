/*
 * Writes the catalog's records into pages, reads them back and frees them. write_catalog first
 * decides which records stay on the catalog page, then write_chain spreads the others over linked
 * continuation pages and hands back the short reference stored in their slot. CatalogReader goes
 * the other way: stored fetches a slot's bytes, through join when they are a reference, and
 * payload decodes them. A reader remembers the continuation pages it has passed, which
 * free_catalog uses to learn what to free; it also means one reader can join a given chain once,
 * as a second read finds its pages already used.
 */
#include "core/storage/catalog_pages.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/memory_accounting.h"
#include "core/storage/record.h"
#include "core/util/little_endian.h"
#include "core/util/try.h"

namespace core::storage {

namespace {

using util::load_le;
using util::store_le;

// What the five records and their slot entries may take of the catalog page.
constexpr size_t kCatalogRoom = kPageSize - kPageHeaderSize;

StorageError invalid_slot(uint16_t slot, std::string_view problem) {
  return StorageError::InvalidFormat{fmt::format("catalog slot {}: {}", slot, problem)};
}

// Writes `record` into new continuation pages and returns the reference
// that stands for it on the catalog page.
StorageResult<std::array<uint8_t, kContinuedRefSize>> write_chain(PageManager& pages,
                                                                  std::span<const uint8_t> record) {
  // Rounds up, so a record one byte longer than kMaxContinuationPart takes two pages. The record
  // must not be empty: count would be 0 and chain.front() below would have no element.
  const size_t count = (record.size() + kMaxContinuationPart - 1) / kMaxContinuationPart;
  std::vector<uint64_t> chain(count);
  // The whole chain is allocated before anything is written, because each part starts with the
  // index of the page after it.
  for (uint64_t& index : chain) index = pages.allocate(PageKind::CatalogMore);
  std::vector<uint8_t> part;
  for (size_t k = 0; k < count; ++k) {
    const size_t from = k * kMaxContinuationPart;
    const auto bytes = record.subspan(from, std::min(kMaxContinuationPart, record.size() - from));
    part.assign(kContinuationHeadSize, 0);
    store_le(part.data(), k + 1 < count ? chain[k + 1] : kNoNextPage);
    part.insert(part.end(), bytes.begin(), bytes.end());
    TRY(Page::insert(TRY(pages.page_mut(chain[k])), part));
  }
  std::array<uint8_t, kContinuedRefSize> ref{};
  ref[0] = kRecordContinued;
  store_le(ref.data() + 1, static_cast<uint32_t>(record.size()));
  store_le(ref.data() + 5, chain.front());
  store_le(ref.data() + 13, static_cast<uint32_t>(count));
  return ref;
}

}  // namespace

StorageResult<void> write_catalog(PageManager& pages,
                                  const std::array<std::span<const uint8_t>, kCatalogSlots>& records) {
  // Checked before the first allocation, so a record refused here leaves the pages untouched.
  for (const auto& record : records)
    if (record.size() > kMaxCatalogRecordSize)
      return std::unexpected(StorageError::RecordTooLarge{record.size(), kMaxCatalogRecordSize});
  std::array<bool, kCatalogSlots> continued{};
  const auto used = [&] {
    size_t total = 0;
    for (size_t i = 0; i < kCatalogSlots; ++i)
      total += kSlotSize + (continued[i] ? kContinuedRefSize : records[i].size());
    return total;
  };
  // Each pass moves one more record out and counts its reference instead. With room for 8000 bytes
  // and records of 50, 9000, 20, 9000 and 10 bytes, slot 1 goes first, the rest still does not
  // fit, then slot 3 goes. The strict comparison keeps the lower slot on a tie.
  while (used() > kCatalogRoom) {
    size_t largest = kCatalogSlots;
    for (size_t i = 0; i < kCatalogSlots; ++i)
      if (!continued[i] && (largest == kCatalogSlots || records[i].size() > records[largest].size()))
        largest = i;
    continued[largest] = true;
  }

  const uint64_t index = pages.allocate(PageKind::Catalog);
  // Insertion order gives the slot numbers, so record i must be the i-th insertion, whether as
  // itself or as a reference.
  for (size_t i = 0; i < kCatalogSlots; ++i) {
    if (continued[i]) {
      const auto ref = TRY(write_chain(pages, records[i]));
      TRY(Page::insert(TRY(pages.page_mut(index)), ref));
    } else {
      TRY(Page::insert(TRY(pages.page_mut(index)), records[i]));
    }
  }
  // Set last: if an insertion fails, the header does not name a half-filled page.
  pages.set_catalog_page_id(index);
  return {};
}

void free_catalog(PageManager& pages) {
  const uint64_t index = pages.header().catalog_page_id;
  const auto page = pages.page(index);
  if (!page || Page::kind(*page) != PageKind::Catalog) return;
  std::vector<uint64_t> freed;
  if (auto reader = CatalogReader::open(pages)) {
    // Called for its side effect: join notes the continuation pages it passes. An error is
    // ignored, since the pages noted before it can still be freed.
    for (uint16_t slot = 0; slot < reader->slot_count(); ++slot) static_cast<void>(reader->stored(slot));
    freed = reader->continuation_pages();
  }
  freed.push_back(index);
  for (const uint64_t i : freed) {
    Page::init(*pages.page_mut(i), i, PageKind::Free);
    pages.push_free_page(i);
  }
}

StorageResult<CatalogReader> CatalogReader::open(const PageManager& pages) {
  const uint64_t index = pages.header().catalog_page_id;
  if (index >= pages.page_total()) return std::unexpected(StorageError::PageNotFound{index});
  const ConstPageBytes page = TRY(pages.page(index));
  if (Page::slot_count(page) == 0) return std::unexpected(StorageError::PageNotFound{index});
  std::vector<std::pair<uint16_t, uint16_t>> scratch;
  TRY(Page::check_records(page, scratch));
  CatalogReader reader(pages, index);
  // No chain may pass through the catalog page itself.
  reader.seen_.insert(index);
  return reader;
}

uint16_t CatalogReader::slot_count() const { return Page::slot_count(*pages_->page(index_)); }

StorageResult<std::optional<std::vector<uint8_t>>> CatalogReader::stored(uint16_t slot) {
  const ConstPageBytes page = TRY(pages_->page(index_));
  if (slot >= Page::slot_count(page)) return std::nullopt;
  auto bytes = Page::slot(page, slot);
  // A deleted slot counts as absent, while other slot errors are passed on to the caller by the
  // TRY below.
  if (!bytes && bytes.error().is<StorageError::SlotTombstoned>()) return std::nullopt;
  const std::span<const uint8_t> record = TRY(std::move(bytes));
  if (!record.empty() && record[0] == kRecordContinued) return TRY(join(record, slot));
  return std::vector<uint8_t>(record.begin(), record.end());
}

StorageResult<std::optional<std::vector<uint8_t>>> CatalogReader::payload(uint16_t slot) {
  auto record = TRY(stored(slot));
  if (!record) return std::nullopt;
  // The bound comes from the stored bytes, so a small record that would expand beyond the limit is
  // refused before memory is taken for it.
  const uint64_t bound = decoded_size_bound(*record);
  if (bound > kMaxCatalogRecordSize)
    return std::unexpected(invalid_slot(
        slot,
        fmt::format("the record decodes to up to {} bytes, more than {}", bound, kMaxCatalogRecordSize)));
  TRY(check_memory_for(bound));
  return TRY(decode_record(*record));
}

StorageResult<std::vector<uint8_t>> CatalogReader::join(std::span<const uint8_t> reference, uint16_t slot) {
  if (reference.size() != kContinuedRefSize)
    return std::unexpected(invalid_slot(slot, fmt::format("a reference of {} bytes", reference.size())));
  // These three numbers come from the file and are checked before they size the buffer or steer
  // the loop. Three pages, for instance, fit only lengths from 2 * kMaxContinuationPart + 1 to 3 *
  // kMaxContinuationPart. The products are computed in 64 bits so that a large count cannot wrap.
  const uint32_t length = load_le<uint32_t>(reference.data() + 1);
  uint64_t next = load_le<uint64_t>(reference.data() + 5);
  const uint32_t count = load_le<uint32_t>(reference.data() + 13);
  if (length > kMaxCatalogRecordSize)
    return std::unexpected(invalid_slot(
        slot, fmt::format("a continued record of {} bytes, more than {}", length, kMaxCatalogRecordSize)));
  // Every page but the last is full.
  if (count == 0 || count > pages_->page_total() || length > uint64_t{count} * kMaxContinuationPart ||
      length <= uint64_t{count - 1} * kMaxContinuationPart)
    return std::unexpected(
        invalid_slot(slot, fmt::format("a continued record of {} bytes on {} pages", length, count)));

  std::vector<uint8_t> out;
  out.reserve(length);
  std::vector<std::pair<uint16_t, uint16_t>> scratch;
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t at = next;
    const auto page = pages_->page(at);
    if (!page || Page::kind(*page) != PageKind::CatalogMore)
      return std::unexpected(invalid_slot(slot, fmt::format("page {} is no continuation page", at)));
    if (!seen_.insert(at).second)
      return std::unexpected(invalid_slot(slot, fmt::format("continuation page {} is used twice", at)));
    // Noted before the page's contents are checked, so free_catalog also gets a continuation page
    // whose part turns out to be damaged.
    chain_pages_.push_back(at);
    TRY(Page::check_records(*page, scratch));
    auto part = Page::slot(*page, 0);
    if (!part || part->size() < kContinuationHeadSize)
      return std::unexpected(invalid_slot(slot, fmt::format("continuation page {} holds no part", at)));
    next = load_le<uint64_t>(part->data());
    const auto bytes = part->subspan(kContinuationHeadSize);
    // The last page holds what is left: a record of 2 * kMaxContinuationPart + 5 bytes has two
    // full parts and one of 5. Exact sizes make the joined record exactly length bytes long.
    const size_t expected = k + 1 < count ? kMaxContinuationPart : length - out.size();
    if (bytes.size() != expected)
      return std::unexpected(invalid_slot(
          slot,
          fmt::format("continuation page {} holds {} bytes where {} belong", at, bytes.size(), expected)));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  if (next != kNoNextPage)
    return std::unexpected(invalid_slot(slot, fmt::format("the chain goes on past its {} pages", count)));
  return out;
}

}  // namespace core::storage
