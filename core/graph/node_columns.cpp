/*
 * Builds arrays indexed by node id that hold one property's numbers, text codes or text hashes,
 * and the id list of a label, all under a byte budget. The column builders share one path: the
 * listing fixes the array's length, the ids are split into parts, and a visitor reads each part in
 * blocks and writes the slot of each node. Parts cover disjoint stretches of the listing, so
 * workers write without locks as long as the listed ids are distinct. A null result means the
 * budget was exceeded, while a column marked not plain or not usable records that the values
 * themselves don't fit.
 */
#include "core/graph/node_columns.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/graph/graph_access.h"
#include "core/parallel/parallel.h"
#include "core/str_hash.h"
#include "core/util/assert.h"
#include "core/util/function_ref.h"

namespace core::graph {

// Writes `out` only when the result is Number, so callers must not read it otherwise.
PlainNumber read_plain_number(const CompactProps::Scalar& scalar, double& out) {
  using Kind = CompactProps::Kind;
  if (!scalar.found || scalar.kind == Kind::Null) return PlainNumber::Absent;
  if (scalar.kind == Kind::Int) {
    // Up to 2^53 every integer has an exact double. Beyond it neighbours merge: 2^53 + 1 would
    // become 2^53 and compare equal to it, so larger magnitudes are refused.
    constexpr int64_t kExact = int64_t{1} << 53;
    if (scalar.int_value < -kExact || scalar.int_value > kExact) return PlainNumber::Other;
    out = static_cast<double>(scalar.int_value);
    return PlainNumber::Number;
  }
  // A stored NaN is refused because the number column fills empty slots with NaN, and the two
  // could not be told apart. Infinities pass.
  if (scalar.kind == Kind::Float && !std::isnan(scalar.float_value)) {
    out = scalar.float_value;
    return PlainNumber::Number;
  }
  return PlainNumber::Other;
}

namespace {

// Ids per visit: a writer waiting for the reader's protection waits for one
// block only.
constexpr size_t kBlock = 1024;

// How many parts of `part_ids` make `ids` (without overflow for the largest
// part size).
size_t part_count(size_t ids, size_t part_ids) { return ids == 0 ? 0 : 1 + (ids - 1) / part_ids; }

// The last part may be short: 10 ids in parts of 4 give part 2 the start 8 and 2 ids. `part` must
// be below part_count, or the subtraction wraps.
std::span<const NodeId> part_of(std::span<const NodeId> ids, size_t part_ids, size_t part) {
  const size_t begin = part * part_ids;
  return ids.subspan(begin, std::min(part_ids, ids.size() - begin));
}

// Calls fn(part, its ids, reader) for each part of `part_ids` ids: on the
// pool through the shareable handle when `graph` has one, else one after
// another on the calling thread.
void for_each_part(const GraphAccess& graph, std::span<const NodeId> ids, size_t part_ids,
                   util::FunctionRef<void(size_t, std::span<const NodeId>, const GraphAccess&)> fn) {
  const size_t parts = part_count(ids.size(), part_ids);
  const GraphAccess* shared = graph.as_sync_graph();
  if (shared == nullptr || parts <= 1) {
    for (size_t p = 0; p < parts; ++p) fn(p, part_of(ids, part_ids, p), graph);
    return;
  }
  // The range counts parts, not ids, and each part is handled whole within one call. That lets
  // callers keep state per part, indexed by `p`, without locking it.
  parallel::parallel_for(0, parts, 1, [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) fn(p, part_of(ids, part_ids, p), *shared);
  });
}

// Calls fn(i, stored value of `key`) for each ids[i] in order (absent for a
// missing node) while fn returns true.
void visit_key(const GraphAccess& graph, std::span<const NodeId> ids, uint32_t key,
               util::FunctionRef<bool(size_t, const CompactProps::Scalar&)> fn) {
  const uint32_t keys[] = {key};
  CompactProps::Scalar scalar[1];
  bool going = true;
  for (size_t start = 0; start < ids.size() && going; start += kBlock) {
    const std::span<const NodeId> block = ids.subspan(start, std::min(kBlock, ids.size() - start));
    graph.visit_node_properties(block, [&](size_t i, const CompactProps* props) {
      // The visit has no way to stop from inside, so after a refusal the rest of the block is
      // skipped here and the outer loop starts no further block.
      if (!going) return;
      // `scalar` is reused between nodes, so it is reset for a missing node; otherwise the
      // previous node's value would be reported again.
      if (props == nullptr)
        scalar[0] = CompactProps::Scalar{};
      else
        props->get_many_scalars(keys, scalar);
      going = fn(start + i, scalar[0]);
    });
  }
}

// The ids the graph lists and one past the largest: a column's length.
struct Listing {
  std::vector<NodeId> ids;
  uint64_t end = 0;
};

// The listing, when a column of it takes at most `max_slots` slots.
std::optional<Listing> list_ids(const GraphAccess& graph, size_t max_slots) {
  // The count alone can rule the column out before the ids are copied. It isn't sufficient,
  // because ids may be sparse: 3 nodes with a largest id of 999 need 1000 slots, hence the second
  // test on `end`.
  if (graph.node_count() > max_slots) return std::nullopt;
  Listing listing{graph.all_node_ids(), 0};
  // Widened before adding one, so the largest id of a narrower type can't wrap to 0.
  for (const NodeId id : listing.ids) listing.end = std::max<uint64_t>(listing.end, uint64_t{id.value} + 1);
  if (listing.end > max_slots) return std::nullopt;
  return listing;
}

using TextIndex = boost::unordered_flat_map<std::string, uint16_t, SeededStrHash, std::equal_to<>>;

// The code of `text` in `index`/`texts`, added when new; none past kMaxTexts.
std::optional<uint16_t> text_code(TextIndex& index, std::vector<std::string>& texts, std::string_view text) {
  // Looked up before the limit is tested, so a full dictionary still codes the texts it knows and
  // fails only on a new one.
  if (const auto it = index.find(text); it != index.end()) return it->second;
  if (texts.size() == NodeTextColumn::kMaxTexts) return std::nullopt;
  texts.emplace_back(text);
  // Taken after the append, so codes start at 1 and the text of code c is texts[c - 1].
  const auto code = static_cast<uint16_t>(texts.size());
  // The index keeps its own copy of the string, so growth of `texts` can't invalidate its keys.
  index.emplace(texts.back(), code);
  return code;
}

}  // namespace

// Returns null when over budget, and an emptied column with `plain` false when some value can't be
// held exactly as a double.
std::shared_ptr<const NodeNumberColumn> build_node_number_column(const GraphAccess& graph, uint32_t key,
                                                                 size_t max_bytes, size_t part_ids) {
  VERIFY(part_ids > 0);
  // The division rounds down: 100 bytes allow 12 slots.
  const std::optional<Listing> listing = list_ids(graph, max_bytes / sizeof(double));
  if (!listing) return nullptr;
  const std::vector<NodeId>& ids = listing->ids;
  auto column = std::make_shared<NodeNumberColumn>();
  column->values.assign(listing->end, std::numeric_limits<double>::quiet_NaN());
  struct Kinds {
    bool ints = false;
    bool floats = false;
  };
  // One entry per part, merged after the visit, so that workers don't write to shared flags.
  std::vector<Kinds> kinds(part_count(ids.size(), part_ids));
  std::atomic<bool> other{false};
  for_each_part(
      graph, ids, part_ids, [&](size_t part, std::span<const NodeId> mine, const GraphAccess& reader) {
        visit_key(reader, mine, key, [&](size_t i, const CompactProps::Scalar& scalar) {
          double x = 0;
          switch (read_plain_number(scalar, x)) {
            case PlainNumber::Absent:
              // Absent values keep their NaN. Reading the flag here also lets this part stop once
              // another has met an unsuitable value.
              return !other.load(std::memory_order_relaxed);
            case PlainNumber::Number:
              column->values[mine[i].value] = x;
              (scalar.kind == CompactProps::Kind::Int ? kinds[part].ints : kinds[part].floats) = true;
              return !other.load(std::memory_order_relaxed);
            case PlainNumber::Other:
              // Relaxed order is enough, since the flag only ends work early and carries no other
              // data; the result is decided after the parts have finished.
              other.store(true, std::memory_order_relaxed);
              return false;
          }
          VERIFY_NOT_REACHED();
        });
      });
  if (other.load()) {
    column->plain = false;
    column->values.clear();
    column->values.shrink_to_fit();
    return column;
  }
  // The values are all doubles by now, so an integer 3 and a float 3.0 look alike. These flags are
  // what still tells which kinds occurred; both may be set.
  for (const Kinds& k : kinds) {
    column->has_ints = column->has_ints || k.ints;
    column->has_floats = column->has_floats || k.floats;
  }
  return column;
}

size_t NodeTextColumn::bytes() const {
  size_t total = codes.capacity() * sizeof(uint16_t) + texts.capacity() * sizeof(std::string);
  for (const std::string& text : texts) total += text.capacity();
  return total;
}

// Runs in three steps: code each part with its own dictionary, merge the dictionaries one after
// another, then rewrite the codes of the parts whose numbering changed.
std::shared_ptr<const NodeTextColumn> build_node_text_column(const GraphAccess& graph, uint32_t key,
                                                             size_t max_bytes, size_t part_ids) {
  VERIFY(part_ids > 0);
  const std::optional<Listing> listing = list_ids(graph, max_bytes / sizeof(uint16_t));
  if (!listing) return nullptr;
  const std::vector<NodeId>& ids = listing->ids;
  auto column = std::make_shared<NodeTextColumn>();
  column->codes.assign(listing->end, NodeTextColumn::kAbsent);
  // Each part codes its nodes by its own dictionary (its texts in the order
  // of its first nodes); the dictionaries are merged in part order below.
  struct Part {
    TextIndex index;
    std::vector<std::string> texts;
  };
  const size_t parts = part_count(ids.size(), part_ids);
  std::vector<Part> dictionaries(parts);
  std::atomic<bool> unusable{false};
  for_each_part(graph, ids, part_ids,
                [&](size_t part, std::span<const NodeId> mine, const GraphAccess& reader) {
                  Part& dictionary = dictionaries[part];
                  visit_key(reader, mine, key, [&](size_t i, const CompactProps::Scalar& scalar) {
                    if (unusable.load(std::memory_order_relaxed)) return false;
                    if (!scalar.found || scalar.kind == CompactProps::Kind::Null) return true;
                    // A value that isn't a string and a new text in a full dictionary both end up
                    // without a code, and either makes the whole column unusable.
                    const std::optional<uint16_t> code =
                        scalar.kind == CompactProps::Kind::String
                            ? text_code(dictionary.index, dictionary.texts, scalar.text)
                            : std::nullopt;
                    // One overfull part settles the outcome, as the merged dictionary would need
                    // at least as many texts.
                    if (!code) {
                      unusable.store(true, std::memory_order_relaxed);
                      return false;
                    }
                    column->codes[mine[i].value] = *code;
                    return true;
                  });
                });
  // Part p's code c becomes remaps[p][c]; a part whose texts all came first
  // (the first part always) keeps its codes.
  std::vector<std::vector<uint16_t>> remaps(parts);
  std::vector<bool> identity(parts, true);
  TextIndex index;
  // Merging in part order makes the final codes follow the first appearance in the listing,
  // whatever order the workers ran in. If part 0 has texts a, b and part 1 has b, c, the merged
  // codes are a = 1, b = 2, c = 3, and part 1 maps its 1 to 2 and its 2 to 3.
  for (size_t p = 0; p < parts && !unusable.load(); ++p) {
    std::vector<uint16_t>& remap = remaps[p];
    // Fills position 0, so that a part's codes, which start at 1, index the table directly.
    remap.push_back(NodeTextColumn::kAbsent);
    for (std::string& text : dictionaries[p].texts) {
      std::optional<uint16_t> code = text_code(index, column->texts, text);
      if (!code) {
        unusable.store(true);
        break;
      }
      // Must come before the push: at this point the table's size equals the part's own code for
      // this text.
      identity[p] = identity[p] && *code == remap.size();
      remap.push_back(*code);
    }
    // Releases the part's dictionary as soon as it is merged, so that both copies of all texts
    // aren't held to the end.
    dictionaries[p] = Part{};
  }
  if (unusable.load()) {
    column->usable = false;
    column->codes = {};
    column->texts = {};
    return column;
  }
  // Uses the same `part_ids` as the first pass, so each range meets the table of the dictionary
  // that coded it. A slot must be rewritten once only, since a second pass would remap a code that
  // is already final.
  parallel::parallel_for(0, parts, 1, [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) {
      if (identity[p]) continue;
      for (const NodeId id : part_of(ids, part_ids, p))
        column->codes[id.value] = remaps[p][column->codes[id.value]];
    }
  });
  // The listing bounded only the codes; the size of the texts is known only now.
  if (column->bytes() > max_bytes) return nullptr;
  return column;
}

// Folds both halves of the 64-bit hash into 32 bits and moves a result equal to the marker to 1.
// Different texts can share a hash, so equal hashes don't prove equal texts.
uint32_t NodeTextHashes::text_hash(std::string_view bytes) {
  const uint64_t h = seeded_str_hash(bytes, process_hash_seed());
  const auto folded = static_cast<uint32_t>(h ^ (h >> 32));
  return folded == kNotText ? 1 : folded;
}

// Has no unusable outcome: values other than strings keep the marker, and the number of distinct
// texts is unlimited because no text is stored.
std::shared_ptr<const NodeTextHashes> build_node_text_hashes(const GraphAccess& graph, uint32_t key,
                                                             size_t max_bytes, size_t part_ids) {
  VERIFY(part_ids > 0);
  const std::optional<Listing> listing = list_ids(graph, max_bytes / sizeof(uint32_t));
  if (!listing) return nullptr;
  auto column = std::make_shared<NodeTextHashes>();
  column->hashes.assign(listing->end, NodeTextHashes::kNotText);
  for_each_part(graph, listing->ids, part_ids,
                [&](size_t, std::span<const NodeId> mine, const GraphAccess& reader) {
                  visit_key(reader, mine, key, [&](size_t i, const CompactProps::Scalar& scalar) {
                    if (scalar.found && scalar.kind == CompactProps::Kind::String)
                      column->hashes[mine[i].value] = NodeTextHashes::text_hash(scalar.text);
                    return true;
                  });
                });
  return column;
}

std::shared_ptr<const NodeIdList> build_label_node_ids(const GraphAccess& graph, std::string_view label,
                                                       size_t max_bytes) {
  // Checks the count first to avoid fetching a list that is too long; the later check measures the
  // list actually obtained.
  if (graph.node_count_by_label(label) > max_bytes / sizeof(NodeId)) return nullptr;
  auto list = std::make_shared<NodeIdList>();
  list->ids = graph.nodes_by_label(label);
  if (list->bytes() > max_bytes) return nullptr;
  return list;
}

}  // namespace core::graph
