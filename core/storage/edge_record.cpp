/*
 * Converts a relationship to its archived bytes and back, and tells whether it fits a page. The
 * writer puts the properties first and the fixed root last, so the reader finds the root first and
 * follows the offset stored in it back to the properties.
 */
#include "core/storage/edge_record.h"

#include "core/storage/archive.h"
#include "core/storage/format.h"
#include "core/storage/record.h"
#include "core/util/try.h"

namespace core::storage {

namespace {

// Positions within the root, to which read adds the root's start. They must match the order and
// widths of the puts in archive.
constexpr size_t kIdAt = 0;
constexpr size_t kTypeAt = 8;
constexpr size_t kSourceAt = 16;
constexpr size_t kTargetAt = 24;
constexpr size_t kPropsAt = 32;
constexpr size_t kPropCountAt = 40;

}  // namespace

// 13 property bytes are padded to 16, so the payload takes 16 + 48 = 64 bytes.
size_t ArchivedEdge::archived_size(size_t prop_bytes) { return align_up(prop_bytes, 8) + kEdgeRootSize; }

StorageResult<void> ArchivedEdge::archive(EdgeId id, EdgeTypeId type, NodeId source, NodeId target,
                                          std::span<const uint8_t> props, uint16_t prop_count,
                                          std::vector<uint8_t>& out) {
  ArchiveWriter w(out);
  out.reserve(archived_size(props.size()));
  // Taken before the bytes go in, as put_vector stores where they start relative to its own field:
  // with 13 property bytes that field is at 16 + 32 = 48 and the offset is -48.
  const size_t props_at = w.pos();
  w.put_bytes(props);
  w.align(8);
  w.put(id.value);
  w.put(type.value);
  // Fills bytes 12..15 so that the source id lands on 16.
  w.put<uint32_t>(0);
  w.put(source.value);
  w.put(target.value);
  TRY(w.put_vector(props_at, props.size()));
  w.put(prop_count);
  w.put<uint16_t>(0);
  w.put<uint32_t>(0);
  return {};
}

StorageResult<ArchivedEdge> ArchivedEdge::read(std::span<const uint8_t> payload) {
  const ArchiveReader r(payload, "relationship record");
  const size_t root = TRY(r.root(kEdgeRootSize));
  ArchivedEdge edge;
  edge.id = EdgeId{r.get<uint64_t>(root + kIdAt)};
  edge.type = EdgeTypeId{r.get<uint32_t>(root + kTypeAt)};
  edge.source = NodeId{r.get<uint64_t>(root + kSourceAt)};
  edge.target = NodeId{r.get<uint64_t>(root + kTargetAt)};
  edge.prop_count = r.get<uint16_t>(root + kPropCountAt);
  if (!edge.bare())
    edge.props = TRY(r.bytes_at_offset(root + kPropsAt, r.get<uint32_t>(root + kPropsAt + 4)));
  return edge;
}

StorageResult<void> ArchivedEdge::check_fits(EdgeId id, EdgeTypeId type, NodeId source, NodeId target,
                                             std::span<const uint8_t> props, uint16_t prop_count) {
  // The added 1 is the envelope's flag byte. 16264 property bytes still pass (16313 in all); 16265
  // are padded to 16272 and do not.
  if (archived_size(props.size()) + 1 <= kMaxRecordSize) return {};
  std::vector<uint8_t> payload;
  // Past that size the answer depends on how well the content compresses, so the payload has to be
  // built.
  TRY(archive(id, type, source, target, props, prop_count, payload));
  return check_payload_fits(payload);
}

}  // namespace core::storage
