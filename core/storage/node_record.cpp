/*
 * Turns a node into an archived payload and back. archive writes the variable-length parts first
 * and the fixed root last, with offsets in the root pointing back to them; read starts from the
 * root and returns spans into the payload without copying. check_fits uses the same size formula
 * and encodes only when the plain size is too large.
 */
#include "core/storage/node_record.h"

#include "core/storage/archive.h"
#include "core/storage/format.h"
#include "core/storage/record.h"
#include "core/util/little_endian.h"
#include "core/util/try.h"

namespace core::storage {

namespace {

constexpr size_t kNodeIdAt = 0;
constexpr size_t kNodeLabelsAt = 8;
constexpr size_t kNodePropsAt = 16;
constexpr size_t kNodePropCountAt = 24;

}  // namespace

// `i` is not checked and must be below label_count().
uint32_t ArchivedNode::label(size_t i) const { return util::load_le<uint32_t>(label_bytes.data() + 4 * i); }

size_t ArchivedNode::archived_size(size_t label_count, size_t prop_bytes) {
  // 3 labels and 5 property bytes take 17 bytes, padded to 24; the root's 32 bytes make 56.
  return align_up(4 * label_count + prop_bytes, 8) + kNodeRootSize;
}

StorageResult<void> ArchivedNode::archive(NodeId id, std::span<const uint32_t> labels,
                                          std::span<const uint8_t> props, uint16_t prop_count,
                                          std::vector<uint8_t>& out) {
  ArchiveWriter w(out);
  out.reserve(archived_size(labels.size(), props.size()));
  const size_t labels_at = w.pos();
  for (uint32_t label : labels) w.put(label);
  const size_t props_at = w.pos();
  w.put_bytes(props);
  w.align(8);
  w.put(id.value);
  // Offsets count from the field itself. In the 56-byte case the root is at 24, so the labels
  // field at 32 stores -32 and the property field at 40 stores -28.
  TRY(w.put_vector(labels_at, labels.size()));
  TRY(w.put_vector(props_at, props.size()));
  w.put(prop_count);
  w.put<uint16_t>(0);
  w.put<uint32_t>(0);
  return {};
}

StorageResult<ArchivedNode> ArchivedNode::read(std::span<const uint8_t> payload) {
  const ArchiveReader r(payload, "node record");
  const size_t root = TRY(r.root(kNodeRootSize));
  ArchivedNode node;
  node.id = NodeId{r.get<uint64_t>(root + kNodeIdAt)};
  const auto labels = TRY(r.vector(root + kNodeLabelsAt, 4));
  // The reader's vector call has to succeed before this subspan is taken, as subspan checks
  // nothing itself.
  node.label_bytes = payload.subspan(labels.first, 4 * labels.count);
  node.props = TRY(r.bytes_at_offset(root + kNodePropsAt, r.get<uint32_t>(root + kNodePropsAt + 4)));
  node.prop_count = r.get<uint16_t>(root + kNodePropCountAt);
  return node;
}

StorageResult<void> ArchivedNode::check_fits(NodeId id, std::span<const uint32_t> labels,
                                             std::span<const uint8_t> props, uint16_t prop_count) {
  // The + 1 leaves room for one byte beside the payload.
  if (archived_size(labels.size(), props.size()) + 1 <= kMaxRecordSize) return {};
  std::vector<uint8_t> payload;
  TRY(archive(id, labels, props, prop_count, payload));
  return check_payload_fits(payload);
}

}  // namespace core::storage
