#pragma once

// Schema sampling: for every label (or relationship type) of a store, the
// property keys seen on a sample of its members, each with the type name of
// the value seen first. The sample is the first kSampleSize members in the
// order of the label's set, so the work is bounded whatever the graph's size,
// and a key held only by members outside the sample is not reported.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace core::graph {

class GraphStore;

struct SchemaItem {
  // The label or relationship type.
  std::string name;
  // (key name, PropertyValue type name), sorted by key name byte-wise.
  std::vector<std::pair<std::string, std::string_view>> properties;

  friend bool operator==(const SchemaItem&, const SchemaItem&) = default;
};

// A sequence of items, advanced by next(). It borrows the store: use it
// before the store's next change.
class SchemaSampling {
 public:
  static constexpr size_t kSampleSize = 200;

  // The next label's or type's item; none at the end.
  [[nodiscard]] std::optional<SchemaItem> next();

 private:
  friend class GraphStore;
  enum class Kind : uint8_t { Labels, Types };

  SchemaSampling(const GraphStore& store, Kind kind, std::vector<uint32_t> ids)
      : store_(&store), kind_(kind), ids_(std::move(ids)) {}

  const GraphStore* store_;
  Kind kind_;
  // The labels or types still to sample, taken from the set map up front.
  std::vector<uint32_t> ids_;
  size_t next_ = 0;
};

}  // namespace core::graph
