// Loading a database file builds a store whatever the bytes: no crash, no
// read out of bounds, no allocation sized by a count from the file. A file
// that loads takes a change, writes it back record by record and loads
// again with the change in it.
//
// Input: one mode byte, then the file image. Mode bit 0 recomputes every
// checksum first, so that mutations reach the records instead of stopping
// at a page's CRC.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/storage/database.h"
#include "core/storage/memory_file_system.h"
#include "core/util/crc32.h"
#include "core/util/little_endian.h"

namespace {

using namespace core::storage;

const std::string kPath = "d/db.skdb";

void check(bool ok) {
  if (!ok) std::abort();
}

void fix_checksums(std::vector<uint8_t>& file) {
  if (file.size() < kHeaderSize) return;
  const uint32_t version = core::util::load_le<uint32_t>(file.data() + 4);
  const size_t crc_at = version <= 2   ? kHeaderCrcOffsetV1
                        : version <= 4 ? kHeaderCrcOffsetV3
                                       : kHeaderCrcOffsetV5;
  core::util::store_le(file.data() + crc_at, core::util::crc32(std::span<const uint8_t>(file).first(crc_at)));
  for (size_t at = kHeaderSize; at + kPageSize <= file.size(); at += kPageSize) {
    const PageBytes page(file.data() + at, kPageSize);
    core::util::store_le(page.data() + kPageCrcOffset, Page::checksum(page));
  }
}

core::StorageResult<Database> open(MemoryFileSystem& fs) {
  auto opened = Database::read_for_load(fs, kPath);
  if (!opened) return std::unexpected(opened.error().error);
  return Database::load(fs, kPath, std::move(opened->data), std::move(opened->files));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if (data[0] & 1) fix_checksums(file);
  MemoryFileSystem fs;
  fs.put(kPath, std::move(file));
  uint64_t nodes = 0;
  {
    auto db = open(fs);
    if (!db) return 0;
    core::graph::GraphStore& g = db->store();
    // Reads over whatever was loaded.
    for (const core::NodeId id : g.all_node_ids())
      static_cast<void>(g.neighbor_ids(id, core::graph::Direction::Both, {}));
    if (!g.create_node(std::vector<std::string_view>{"Fuzz"}, {})) return 0;
    nodes = g.node_count();
    check(db->checkpoint().has_value());
    db->set_closed(true);
  }
  auto again = open(fs);
  check(again.has_value());
  check(again->store().node_count() == nodes);
  check(!again->store().nodes_by_label("Fuzz").empty());
  return 0;
}
