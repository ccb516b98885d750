/*
 * Serializes statistics into a relative-offset archive and reads them back. Writing goes bottom
 * up: long strings first, then the arrays that refer to them, and the fixed-size root last,
 * because an offset can only be written once its target has a position. Reading starts from the
 * root and follows the offsets down, returning an error for values the writer does not produce,
 * such as an unknown key kind. The size and position constants describe the same layout that the
 * sequence of put calls produces, so the two must change together.
 */
#include "core/storage/stats_record.h"

#include <bit>

#include <fmt/format.h>

#include "core/storage/archive.h"
#include "core/storage/format.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"

namespace core::storage {

namespace {

constexpr size_t kKeySize = 16;
constexpr size_t kLabelEntrySize = 24;
constexpr size_t kTypeEntrySize = 32;
// The sum of the puts per property: string 8, two counts 16, two keys 32, flag, depth and distinct
// 24, bounds vector 8.
constexpr size_t kPropertyEntrySize = 88;

// The maps follow two u64 totals and take 12 bytes each, giving 16, 28 and 40. They end at 52, and
// four bytes of padding bring the version to 56.
constexpr size_t kLabelsAt = 16;
constexpr size_t kTypesAt = 28;
constexpr size_t kPropertiesAt = 40;
constexpr size_t kVersionAt = 56;

// These numbers are stored in the archive, so renumbering them would change the meaning of
// existing files.
enum class KeyKind : uint8_t { None = 0, Bool = 1, Int = 2, Float = 3, String = 4 };

// A key whose string bytes (if long) are already written.
struct PendingKey {
  // The kind tells which of the other fields counts: text for a string, value for the rest,
  // neither for None.
  KeyKind kind = KeyKind::None;
  uint64_t value = 0;
  ArchiveWriter::PendingString text;
};

// Has to run before the array holding the key is begun, since a long string's bytes are written at
// the current position and would otherwise split the array.
StorageResult<PendingKey> prepare_key(ArchiveWriter& w, const StatsKey& key) {
  return std::visit(util::Overloaded{
                        [](bool b) -> StorageResult<PendingKey> {
                          return PendingKey{KeyKind::Bool, b ? 1u : 0u, {}};
                        },
                        [](int64_t i) -> StorageResult<PendingKey> {
                          // The cast keeps the bit pattern, so -1 is stored as all ones and
                          // read_key casts it back to -1.
                          return PendingKey{KeyKind::Int, static_cast<uint64_t>(i), {}};
                        },
                        [](double d) -> StorageResult<PendingKey> {
                          // Stores the exact bits, so negative zero and NaN survive the round
                          // trip.
                          return PendingKey{KeyKind::Float, std::bit_cast<uint64_t>(d), {}};
                        },
                        [&](const std::string& s) -> StorageResult<PendingKey> {
                          return PendingKey{KeyKind::String, 0, TRY(w.prepare_string(s))};
                        },
                    },
                    key);
}

StorageResult<PendingKey> prepare_key(ArchiveWriter& w, const std::optional<StatsKey>& key) {
  // A missing key becomes kind None with value 0 and still takes up a full key's space.
  if (!key) return PendingKey{};
  return prepare_key(w, *key);
}

StorageResult<void> put_key(ArchiveWriter& w, const PendingKey& key) {
  w.put(static_cast<uint8_t>(key.kind));
  // Pads the one-byte kind to 8, so the value is aligned and read_key finds it at offset 8.
  for (int i = 0; i < 7; ++i) w.put<uint8_t>(0);
  if (key.kind == KeyKind::String) return w.put_string(key.text);
  w.put(key.value);
  return {};
}

// A map field: offset, count and capacity.
StorageResult<void> put_map(ArchiveWriter& w, size_t first, size_t count) {
  // Writes the offset and the count. The offset is relative to the field itself, so this has to be
  // called exactly where the map field belongs.
  TRY(w.put_vector(first, count));
  w.put(static_cast<uint32_t>(count));
  return {};
}

StorageResult<std::optional<StatsKey>> read_key(ArchiveReader& r, size_t at) {
  const uint8_t kind = r.get<uint8_t>(at);
  // Loaded for each kind, but used only by the boolean, integer and float cases; a string is read
  // again through the reader.
  const uint64_t value = r.get<uint64_t>(at + 8);
  switch (kind) {
    case static_cast<uint8_t>(KeyKind::None):
      return std::nullopt;
    case static_cast<uint8_t>(KeyKind::Bool):
      // Only 0 and 1 are written for a boolean, so anything else is reported instead of being
      // taken as true.
      if (value > 1) return std::unexpected(r.error(fmt::format("boolean key at {} holds {}", at, value)));
      return StatsKey{value == 1};
    case static_cast<uint8_t>(KeyKind::Int):
      return StatsKey{static_cast<int64_t>(value)};
    case static_cast<uint8_t>(KeyKind::Float):
      return StatsKey{std::bit_cast<double>(value)};
    case static_cast<uint8_t>(KeyKind::String):
      return StatsKey{std::string(TRY(r.string(at + 8)))};
    default:
      return std::unexpected(r.error(fmt::format("unknown key kind {} at {}", kind, at)));
  }
}

}  // namespace

StorageResult<std::vector<uint8_t>> StatsRecord::archive(const StatsRecord& stats) {
  std::vector<uint8_t> out;
  ArchiveWriter w(out);

  std::vector<ArchiveWriter::PendingString> names;
  // A first pass over the names, so that the entries written after it are contiguous. Element i of
  // names belongs to label i.
  for (const auto& l : stats.labels) names.push_back(TRY(w.prepare_string(l.name)));
  w.align(8);
  // Taken after the alignment, so the root points at the first entry and not at the padding before
  // it.
  const size_t labels_first = w.pos();
  for (size_t i = 0; i < stats.labels.size(); ++i) {
    TRY(w.put_string(names[i]));
    w.put(stats.labels[i].node_count);
    w.put_f64(stats.labels[i].avg_degree);
  }

  names.clear();
  for (const auto& t : stats.edge_types) names.push_back(TRY(w.prepare_string(t.name)));
  w.align(8);
  const size_t types_first = w.pos();
  for (size_t i = 0; i < stats.edge_types.size(); ++i) {
    const auto& t = stats.edge_types[i];
    TRY(w.put_string(names[i]));
    w.put(t.count);
    w.put(t.distinct_sources);
    w.put(t.distinct_targets);
  }

  // Everything a property entry points to comes before the entries: its
  // long strings, then its array of bounds.
  struct PendingProperty {
    ArchiveWriter::PendingString key;
    PendingKey min, max;
    size_t bounds_first = 0;
  };
  std::vector<PendingProperty> props;
  for (const auto& p : stats.properties) {
    PendingProperty pp;
    pp.key = TRY(w.prepare_string(p.key));
    pp.min = TRY(prepare_key(w, p.stats.min));
    pp.max = TRY(prepare_key(w, p.stats.max));
    // All bounds are prepared before the first is put: their long strings come first, then the
    // 16-byte keys without gaps.
    std::vector<PendingKey> bounds;
    if (p.stats.histogram)
      for (const auto& b : p.stats.histogram->bounds) bounds.push_back(TRY(prepare_key(w, b)));
    w.align(8);
    // Without a histogram this is still a valid position, and the entry refers to it with a count
    // of 0.
    pp.bounds_first = w.pos();
    for (const auto& b : bounds) TRY(put_key(w, b));
    props.push_back(std::move(pp));
  }
  w.align(8);
  const size_t props_first = w.pos();
  for (size_t i = 0; i < props.size(); ++i) {
    const StatsProperty& s = stats.properties[i].stats;
    TRY(w.put_string(props[i].key));
    w.put(s.non_null);
    w.put(s.distinct);
    TRY(put_key(w, props[i].min));
    TRY(put_key(w, props[i].max));
    // The flag fills eight bytes, which puts the depth at 64. It also tells a histogram with no
    // bounds from no histogram at all.
    w.put<uint64_t>(s.histogram ? 1 : 0);
    w.put_f64(s.histogram ? s.histogram->depth : 0.0);
    w.put<uint64_t>(s.histogram ? s.histogram->distinct : 0);
    TRY(w.put_vector(props[i].bounds_first, s.histogram ? s.histogram->bounds.size() : 0));
  }

  // The root goes last, and nothing may be written after it, since the reader looks for it from
  // the payload's end.
  w.align(8);
  w.put(stats.total_nodes);
  w.put(stats.total_edges);
  TRY(put_map(w, labels_first, stats.labels.size()));
  TRY(put_map(w, types_first, stats.edge_types.size()));
  TRY(put_map(w, props_first, stats.properties.size()));
  w.put<uint32_t>(0);
  w.put(stats.version);
  return out;
}

StorageResult<StatsRecord> StatsRecord::read_archived(std::span<const uint8_t> payload) {
  ArchiveReader r(payload, "statistics");
  // The positions of the totals, the maps and the version below are relative to this.
  const size_t root = TRY(r.root(kStatsRootSize));
  StatsRecord s;
  s.total_nodes = r.get<uint64_t>(root);
  s.total_edges = r.get<uint64_t>(root + 8);
  s.version = r.get<uint64_t>(root + kVersionAt);

  const auto labels = TRY(r.vector(root + kLabelsAt, kLabelEntrySize));
  s.labels.reserve(labels.count);
  for (size_t i = 0; i < labels.count; ++i) {
    // Entries have a fixed stride: label 2 starts 48 bytes after the first.
    const size_t e = labels.first + i * kLabelEntrySize;
    s.labels.push_back({std::string(TRY(r.string(e))), r.get<uint64_t>(e + 8), r.get_f64(e + 16)});
  }

  const auto types = TRY(r.vector(root + kTypesAt, kTypeEntrySize));
  s.edge_types.reserve(types.count);
  for (size_t i = 0; i < types.count; ++i) {
    const size_t e = types.first + i * kTypeEntrySize;
    s.edge_types.push_back({std::string(TRY(r.string(e))), r.get<uint64_t>(e + 8), r.get<uint64_t>(e + 16),
                            r.get<uint64_t>(e + 24)});
  }

  const auto props = TRY(r.vector(root + kPropertiesAt, kPropertyEntrySize));
  s.properties.reserve(props.count);
  for (size_t i = 0; i < props.count; ++i) {
    const size_t e = props.first + i * kPropertyEntrySize;
    Property p;
    p.key = std::string(TRY(r.string(e)));
    p.stats.non_null = r.get<uint64_t>(e + 8);
    p.stats.distinct = r.get<uint64_t>(e + 16);
    p.stats.min = TRY(read_key(r, e + 24));
    p.stats.max = TRY(read_key(r, e + 40));
    const uint64_t has_histogram = r.get<uint64_t>(e + 56);
    if (has_histogram > 1)
      return std::unexpected(r.error(fmt::format("histogram flag at {} holds {}", e + 56, has_histogram)));
    // Read whatever the flag says, so a bounds vector the reader rejects fails the whole record
    // even where no histogram is declared.
    const auto bounds = TRY(r.vector(e + 80, kKeySize));
    // With the flag at 0, the depth, distinct count and bounds are dropped and the histogram stays
    // absent.
    if (has_histogram == 1) {
      StatsHistogram h;
      h.depth = r.get_f64(e + 64);
      h.distinct = r.get<uint64_t>(e + 72);
      h.bounds.reserve(bounds.count);
      for (size_t b = 0; b < bounds.count; ++b) {
        auto key = TRY(read_key(r, bounds.first + b * kKeySize));
        // None is valid for a minimum or maximum, but a histogram bound has to hold a value.
        if (!key)
          return std::unexpected(r.error(fmt::format("histogram bound {} of {} is missing", b, p.key)));
        h.bounds.push_back(std::move(*key));
      }
      p.stats.histogram = std::move(h);
    }
    s.properties.push_back(std::move(p));
  }
  return s;
}

}  // namespace core::storage
