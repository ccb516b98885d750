#pragma once

// UpdateCounters: what a query changed, counted while it runs. The update
// and schema operators add to them from whichever thread runs them; the
// execution driver reads them once the query is done. Counting is lock-free
// (relaxed atomics): the counts are only read after the threads that wrote
// them were joined.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace cypher::frame {

// The counts in the order clients receive them.
struct UpdateCounts {
  uint64_t nodes_created = 0;
  uint64_t nodes_deleted = 0;
  uint64_t relationships_created = 0;
  uint64_t relationships_deleted = 0;
  uint64_t properties_set = 0;
  uint64_t labels_added = 0;
  uint64_t labels_removed = 0;
  uint64_t indexes_added = 0;
  uint64_t indexes_removed = 0;
  uint64_t constraints_added = 0;
  uint64_t constraints_removed = 0;

  [[nodiscard]] bool any() const { return *this != UpdateCounts{}; }
  friend bool operator==(const UpdateCounts&, const UpdateCounts&) = default;
};

class UpdateCounters {
 public:
  // One per field of UpdateCounts, in the same order.
  enum class Counter : uint8_t {
    NodesCreated,
    NodesDeleted,
    RelationshipsCreated,
    RelationshipsDeleted,
    PropertiesSet,
    LabelsAdded,
    LabelsRemoved,
    IndexesAdded,
    IndexesRemoved,
    ConstraintsAdded,
    ConstraintsRemoved,
  };
  static constexpr size_t kCount = 11;

  // Counts wrap at 2^64 (unreachable in practice).
  void add(Counter counter, uint64_t n = 1) {
    values_[static_cast<size_t>(counter)].fetch_add(n, std::memory_order_relaxed);
  }
  [[nodiscard]] uint64_t get(Counter counter) const {
    return values_[static_cast<size_t>(counter)].load(std::memory_order_relaxed);
  }
  [[nodiscard]] UpdateCounts snapshot() const;

 private:
  std::array<std::atomic<uint64_t>, kCount> values_{};
};

}  // namespace cypher::frame
