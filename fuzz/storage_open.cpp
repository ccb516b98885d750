// Opening a database file image and its write-ahead log, and reading every
// record in it, never crashes, never reads out of bounds and never allocates
// without bound, whatever the bytes. A file that opened must still open after
// a record is added and written back through the log.
//
// Input: one mode byte, a u32 log length, the log, then the file image.
// Mode bit 0 recomputes every checksum first, so that mutations reach the
// page, record and log parsers instead of stopping at a CRC; bit 1 also reads
// everything after the length field as one stored record.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/storage/catalog.h"
#include "core/storage/catalog_pages.h"
#include "core/storage/edge_record.h"
#include "core/storage/file_header.h"
#include "core/storage/memory_file_system.h"
#include "core/storage/node_record.h"
#include "core/storage/page_manager.h"
#include "core/storage/record.h"
#include "core/storage/stats_record.h"
#include "core/storage/wal.h"
#include "core/util/crc32.h"
#include "core/util/little_endian.h"

namespace {

using namespace core::storage;
using core::util::crc32;
using core::util::load_le;
using core::util::store_le;

const std::string kPath = "d/db.skdb";

void fix_file_checksums(std::vector<uint8_t>& file) {
  if (file.size() < kHeaderSize) return;
  const uint32_t version = load_le<uint32_t>(file.data() + 4);
  const size_t crc_at = version <= 2 ? 28 : version <= 4 ? 40 : 52;
  store_le(file.data() + crc_at, crc32(std::span<const uint8_t>(file).first(crc_at)));
  for (size_t at = kHeaderSize; at + kPageSize <= file.size(); at += kPageSize) {
    const PageBytes page(file.data() + at, kPageSize);
    store_le(page.data() + kPageCrcOffset, Page::checksum(page));
  }
}

void fix_log_checksums(std::vector<uint8_t>& log) {
  if (log.size() < kWalHeaderSize) return;
  const size_t crc_at = load_le<uint32_t>(log.data() + 4) == 1 ? 20 : 28;
  store_le(log.data() + crc_at, crc32(std::span<const uint8_t>(log).first(crc_at)));
  size_t at = kWalHeaderSize;
  while (at < log.size()) {
    const uint8_t type = log[at];
    const size_t image = type == kWalPageEntry ? kPageSize : type == kWalHeaderEntry ? kHeaderSize : 0;
    if (image == 0 || log.size() - at < kWalEntryMetaSize + image + 4) return;
    store_le<uint32_t>(log.data() + at + 9, static_cast<uint32_t>(image));
    const size_t covered = kWalEntryMetaSize + image;
    store_le(log.data() + at + covered, crc32(std::span<const uint8_t>(log).subspan(at, covered)));
    at += covered + 4;
  }
}

void read_payload(PageKind kind, uint16_t slot, std::span<const uint8_t> payload) {
  switch (kind) {
    case PageKind::Node:
      if (auto n = ArchivedNode::read(payload)) {
        uint64_t sum = 0;
        for (size_t i = 0; i < n->label_count(); ++i) sum += n->label(i);
        for (uint8_t b : n->props) sum += b;
        if (sum == 0xFFFFFFFFFFFFFFFF) std::abort();  // keeps the reads
      }
      break;
    case PageKind::Edge:
      (void)ArchivedEdge::read(payload);
      break;
    case PageKind::Catalog:
      switch (slot) {
        case kCatalogRootSlot:
          (void)CatalogRoot::read(payload);
          break;
        case kNodeIndexSlot:
        case kEdgeIndexSlot:
          (void)IndexDefs::read(payload);
          break;
        case kStatsSlot:
          (void)StatsRecord::read_archived(payload);
          break;
        case kConstraintSlot:
          (void)ConstraintDefs::read(payload);
          break;
        default:
          break;
      }
      break;
    case PageKind::Free:
    case PageKind::Aux:
    case PageKind::CatalogMore:
      break;
  }
}

void read_every_record(const PageManager& pm) {
  std::vector<uint8_t> scratch;
  for (uint64_t i = 0; i < pm.page_total(); ++i) {
    const ConstPageBytes page = *pm.page(i);
    const auto kind = Page::kind(page);
    if (!kind) continue;
    for (uint16_t s = 0; s < Page::slot_count(page) && s < 5000; ++s) {
      auto record = Page::slot(page, s);
      if (!record) continue;
      auto payload = decode_record_view(*record, scratch);
      if (!payload) continue;
      read_payload(*kind, s, *payload);
    }
  }
  // The catalog's records joined from their continuation pages.
  if (auto catalog = CatalogReader::open(pm)) {
    for (uint16_t s = 0; s < kCatalogSlots; ++s)
      if (auto payload = catalog->payload(s); payload && *payload)
        read_payload(PageKind::Catalog, s, **payload);
  }
}

void read_as_record(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> scratch;
  auto payload = decode_record_view(bytes, scratch);
  if (!payload) return;
  for (PageKind k : {PageKind::Node, PageKind::Edge}) read_payload(k, 0, *payload);
  for (uint16_t s = 0; s < 5; ++s) read_payload(PageKind::Catalog, s, *payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t mode = data[0];
  if (mode & 2) read_as_record({data + 5, size - 5});
  const size_t log_len = std::min<size_t>(load_le<uint32_t>(data + 1), size - 5);
  std::vector<uint8_t> log(data + 5, data + 5 + log_len);
  std::vector<uint8_t> file(data + 5 + log_len, data + size);
  if (mode & 1) {
    fix_file_checksums(file);
    fix_log_checksums(log);
  }

  MemoryFileSystem fs;
  fs.put(kPath, std::move(file));
  if (!log.empty()) fs.put(wal_path(kPath), std::move(log));
  if (!recover_wal(fs, kPath)) return 0;
  auto pm = PageManager::map_file_for_flush(fs, kPath);
  if (!pm) return 0;
  read_every_record(*pm);

  // Writing back through the log keeps the file openable.
  std::optional<uint64_t> hint;
  const uint8_t record[] = {kRecordRaw, 'f', 'u', 'z', 'z'};
  if (!pm->insert_record(record, PageKind::Node, hint)) std::abort();
  if (!write_wal_and_checkpoint(*pm)) std::abort();
  auto again = PageManager::map_file_for_flush(fs, kPath);
  if (!again) std::abort();
  if (again->page_total() != pm->page_total()) std::abort();
  return 0;
}
