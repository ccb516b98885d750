#pragma once

// The catalog of a database file in its pages. The header names the catalog
// page (PageKind::Catalog), whose slots 0..4 hold the five catalog records
// (catalog.h, stats_record.h). When they do not all fit one page, the largest
// go to chains of continuation pages (PageKind::CatalogMore) and their slots
// hold a reference instead: flag kRecordContinued, u32 the stored record's
// length, u64 the chain's first page, u32 its page count. Each continuation
// page holds one record in slot 0: u64 the next page of the chain
// (kNoNextPage on the last), then the next part of the stored record.
//
// The pages come from files: a chain is followed only through pages of the
// continuation kind whose records lie in their record area, each page at most
// once in the whole catalog, and no further than its reference's page count
// and length, which may not pass kMaxCatalogRecordSize. A joined record is
// no longer than the pages it came from, and no record decodes to more than
// kMaxCatalogRecordSize bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "core/storage/format.h"
#include "core/storage/page_manager.h"
#include "core/storage_error.h"

namespace core::storage {

// Allocates a catalog page and the continuation pages the records need,
// writes the stored records (in slot order) and makes the page the header's
// catalog page. Records stay on the catalog page while they fit there; of
// those that do not, the largest go first (the lowest slot of equal ones).
// RecordTooLarge for a record longer than kMaxCatalogRecordSize.
[[nodiscard]] StorageResult<void> write_catalog(
    PageManager& pages, const std::array<std::span<const uint8_t>, kCatalogSlots>& records);

// Frees the header's catalog page and the continuation pages of its records
// (those pages first, the catalog page last, so the next allocation gives the
// catalog its page back). A header that names a page of another kind came
// from a damaged file: nothing is freed then, and of a chain that breaks off
// only the pages before the break.
void free_catalog(PageManager& pages);

class CatalogReader {
 public:
  // PageNotFound when the header's catalog page lies past the pages or has
  // no slots; InvalidFormat when its records overlap or leave its record
  // area. The page table must outlive the reader.
  [[nodiscard]] static StorageResult<CatalogReader> open(const PageManager& pages);

  [[nodiscard]] uint64_t page_index() const { return index_; }
  [[nodiscard]] uint16_t slot_count() const;

  // The stored record of `slot`, joined from its continuation pages when it
  // has them; none when the page has no such slot or it is deleted.
  // InvalidFormat for a chain that breaks the rules above.
  [[nodiscard]] StorageResult<std::optional<std::vector<uint8_t>>> stored(uint16_t slot);
  // The same, decoded (record.h); the memory limit is checked for what it
  // decodes to first.
  [[nodiscard]] StorageResult<std::optional<std::vector<uint8_t>>> payload(uint16_t slot);

  // The continuation pages of the records read so far, in the order read.
  [[nodiscard]] const std::vector<uint64_t>& continuation_pages() const { return chain_pages_; }

 private:
  CatalogReader(const PageManager& pages, uint64_t index) : pages_(&pages), index_(index) {}

  [[nodiscard]] StorageResult<std::vector<uint8_t>> join(std::span<const uint8_t> reference, uint16_t slot);

  const PageManager* pages_;
  uint64_t index_;
  std::vector<uint64_t> chain_pages_;
  std::unordered_set<uint64_t> seen_;
};

}  // namespace core::storage
