/*
 * Converts the name list and the index and constraint definitions to archived bytes and back, and
 * computes their stored length without building them. Both directions go through a string table of
 * rows with N fields: writers pass pointers to the caller's strings, readers get owned strings and
 * move them into structs. The size functions repeat the writers' alignment steps, so a change to
 * the layout has to be made in both places.
 */
#include "core/storage/catalog.h"

#include <algorithm>
#include <array>

#include "core/storage/archive.h"
#include "core/storage/format.h"
#include "core/storage/record.h"
#include "core/util/try.h"

namespace core::storage {

namespace {

// Fields of one list element, as pointers into the caller's structs.
template <size_t N>
using Fields = std::array<const std::string*, N>;

// Long strings first (element by element, field by field), then the element
// array; returns the vector's (first, count) for the root to reference.
template <size_t N>
StorageResult<ArchiveReader::Vector> write_string_table(ArchiveWriter& w, std::span<const Fields<N>> rows) {
  // Two passes are needed because the entries must be contiguous for the reader to index them, so
  // no text bytes may fall between them. The pending items view the caller's strings, which must
  // outlive the second pass.
  std::vector<ArchiveWriter::PendingString> pending;
  pending.reserve(rows.size() * N);
  for (const auto& row : rows)
    for (const std::string* field : row) pending.push_back(TRY(w.prepare_string(*field)));
  w.align(4);
  // Taken after the padding, so it is the position of the first entry itself.
  const size_t first = w.pos();
  for (const auto& p : pending) TRY(w.put_string(p));
  // The count is in rows, not strings: two rows of three fields give 2, although six entries were
  // written.
  return ArchiveReader::Vector{first, rows.size()};
}

template <size_t N>
StorageResult<std::vector<std::array<std::string, N>>> read_string_table(ArchiveReader& r, size_t at) {
  // One element is a whole row. This checks the entire array against the payload, so the count is
  // bounded before it is used to reserve memory.
  const auto v = TRY(r.vector(at, N * kArchivedStringSize));
  std::vector<std::array<std::string, N>> rows;
  rows.reserve(v.count);
  for (size_t i = 0; i < v.count; ++i) {
    std::array<std::string, N> row;
    // For N = 3, row 2 and field 1 give entry 7, which is 56 bytes past the first. The assignment
    // copies the borrowed text, so the rows do not depend on the payload.
    for (size_t f = 0; f < N; ++f) row[f] = TRY(r.string(v.first + (i * N + f) * kArchivedStringSize));
    rows.push_back(std::move(row));
  }
  return rows;
}

template <size_t N>
StorageResult<std::vector<uint8_t>> archive_def_list(std::span<const Fields<N>> rows) {
  std::vector<uint8_t> out;
  ArchiveWriter w(out);
  const auto v = TRY(write_string_table<N>(w, rows));
  w.align(4);
  // The root must be the last thing written, since the reader locates it from the end.
  TRY(w.put_vector(v.first, v.count));
  return out;
}

template <size_t N>
StorageResult<std::vector<std::array<std::string, N>>> read_def_list(std::span<const uint8_t> payload,
                                                                     std::string_view what) {
  ArchiveReader r(payload, what);
  const size_t root = TRY(r.root(kDefListRootSize));
  // The root is nothing but the vector, so its position is the vector's position.
  return read_string_table<N>(r, root);
}

// The strings' bytes, then their entries from a 4-aligned position (the
// layout of write_string_table).
uint64_t string_table_end(const StringTableSize& t) {
  // Texts are packed without gaps, so their lengths simply add up. A 13-byte and a 3-byte string
  // give align_up(13, 4) + 2 * 8 = 32.
  return align_up(t.out_of_line, 4) + t.strings * kArchivedStringSize;
}

}  // namespace

void StringTableSize::add(std::string_view text) {
  out_of_line += out_of_line_size(text);
  // Inline strings count too, because each string takes an entry.
  ++strings;
}

uint64_t catalog_root_record_bound(const StringTableSize& names) {
  // The 8-byte alignment matches CatalogRoot::archive, whose root holds 64-bit counters. A table
  // ending at 36 puts the root at 40.
  return raw_record_size(align_up(string_table_end(names), 8) + kCatalogRootSize);
}

uint64_t def_list_record_bound(const StringTableSize& fields) {
  return raw_record_size(align_up(string_table_end(fields), 4) + kDefListRootSize);
}

StorageResult<void> check_catalog_fits(const CatalogSizes& sizes) {
  const uint64_t largest =
      std::max({sizes.root, sizes.node_indexes, sizes.stats, sizes.constraints, sizes.edge_indexes});
  // A record of exactly the limit passes.
  if (largest > kMaxCatalogRecordSize)
    return std::unexpected(StorageError::RecordTooLarge{largest, kMaxCatalogRecordSize});
  return {};
}

StorageResult<std::vector<uint8_t>> CatalogRoot::archive(std::span<const std::string> names,
                                                         uint64_t next_node_id, uint64_t next_edge_id) {
  std::vector<Fields<1>> rows;
  rows.reserve(names.size());
  // `n` is a reference, so this is the address of the caller's string and not of a loop copy.
  for (const auto& n : names) rows.push_back({&n});
  std::vector<uint8_t> out;
  ArchiveWriter w(out);
  const auto v = TRY(write_string_table<1>(w, rows));
  w.align(8);
  // The vector fills the root's first 8 bytes, which puts the counters at 8 and 16, where read
  // expects them.
  TRY(w.put_vector(v.first, v.count));
  w.put(next_node_id);
  w.put(next_edge_id);
  return out;
}

StorageResult<CatalogRoot> CatalogRoot::read(std::span<const uint8_t> payload) {
  ArchiveReader r(payload, "catalog root");
  const size_t root = TRY(r.root(kCatalogRootSize));
  CatalogRoot c;
  auto rows = TRY(read_string_table<1>(r, root));
  c.names.reserve(rows.size());
  for (auto& row : rows) c.names.push_back(std::move(row[0]));
  // The root check has already covered these bytes.
  c.next_node_id = r.get<uint64_t>(root + 8);
  c.next_edge_id = r.get<uint64_t>(root + 16);
  return c;
}

StorageResult<std::vector<uint8_t>> IndexDefs::archive(std::span<const IndexDef> defs) {
  std::vector<Fields<3>> rows;
  rows.reserve(defs.size());
  for (const auto& d : defs) rows.push_back(d.fields());
  return archive_def_list<3>(rows);
}

StorageResult<std::vector<IndexDef>> IndexDefs::read(std::span<const uint8_t> payload) {
  auto rows = TRY(read_def_list<3>(payload, "index definitions"));
  std::vector<IndexDef> defs;
  defs.reserve(rows.size());
  // The binding order must follow IndexDef::fields(), since rows carry no field names. A swap
  // would still compile, as all three are strings.
  for (auto& [name, target, key] : rows) defs.push_back({std::move(name), std::move(target), std::move(key)});
  return defs;
}

StorageResult<std::vector<uint8_t>> ConstraintDefs::archive(std::span<const ConstraintDef> defs) {
  std::vector<Fields<4>> rows;
  rows.reserve(defs.size());
  for (const auto& d : defs) rows.push_back(d.fields());
  return archive_def_list<4>(rows);
}

StorageResult<std::vector<ConstraintDef>> ConstraintDefs::read(std::span<const uint8_t> payload) {
  auto rows = TRY(read_def_list<4>(payload, "constraint definitions"));
  std::vector<ConstraintDef> defs;
  defs.reserve(rows.size());
  // Follows ConstraintDef::fields() in the same way. The kind is returned as stored text, without
  // being compared with the known kinds.
  for (auto& [name, label, key, kind] : rows)
    defs.push_back({std::move(name), std::move(label), std::move(key), std::move(kind)});
  return defs;
}

}  // namespace core::storage
