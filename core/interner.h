#pragma once

// Interner: the names of labels, relationship types and property keys of one
// graph store, as dense 32-bit ids (0, 1, 2, … in order of first interning).
// The three kinds share one id space. An id names the same text for the life
// of the store and across save and load.
//
// Threads: one writer (intern) and any number of readers (lookup, name_of,
// size) may run at the same time; the interner takes no lock. A view returned
// by name_of stays valid until the interner is destroyed: names never move
// once interned. Lookups never allocate.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

class Interner {
 public:
  Interner();
  ~Interner();
  // A deep copy with the same ids (whole-graph snapshots copy the interner).
  Interner(const Interner& other);
  // The names of a stored database, name i getting id i. A name listed
  // twice keeps both ids; lookup finds the later one.
  explicit Interner(std::span<const std::string> names);
  Interner& operator=(const Interner&) = delete;

  // The id of `name`, or none if it was never interned. Exact byte equality:
  // no case folding or normalisation.
  [[nodiscard]] std::optional<uint32_t> lookup(std::string_view name) const;

  // The id of `name`, interning it when new. Only one thread may intern at a
  // time (the store's single writer).
  uint32_t intern(std::string_view name);

  // The name of `id`. An id this interner never issued yields an empty view
  // (it can only come from an internal inconsistency; nothing outside the
  // names is read).
  [[nodiscard]] std::string_view name_of(uint32_t id) const;

  // The number of names; ids below it are valid.
  [[nodiscard]] uint32_t size() const { return size_.load(std::memory_order_acquire); }

  // Calls fn(id, name) for every name in id order.
  template <typename F>
  void for_each(F&& fn) const {
    const uint32_t n = size();
    for (uint32_t id = 0; id < n; ++id) fn(id, name_of(id));
  }

 private:
  // Names live in chunks that double in size and are never reallocated, so
  // readers can hold views while the writer appends. Chunk c holds ids
  // [kFirstChunk * (2^c - 1), kFirstChunk * (2^(c+1) - 1)).
  static constexpr uint32_t kFirstChunk = 32;
  static constexpr int kMaxChunks = 28;  // covers every 32-bit id

  // The lookup table: open addressing over packed (hash high bits, id + 1)
  // slots; 0 is empty. A full table is replaced by a larger one; replaced
  // tables are kept until destruction because readers may still probe them.
  struct Table;

  [[nodiscard]] const std::string* slot_of(uint32_t id) const;
  [[nodiscard]] const std::string& name_at(uint32_t id) const;
  // Points the table's slot for the name of `id` at `id`: a new slot, or the
  // slot of an earlier id with the same name.
  void put_slot(Table& table, uint64_t hash, uint32_t id);
  // Gives the next id to `name`, even when the name is already held.
  uint32_t append(std::string_view name);

  std::array<std::atomic<std::string*>, kMaxChunks> chunks_{};
  std::atomic<uint32_t> size_{0};
  std::atomic<Table*> table_{nullptr};
  std::vector<std::unique_ptr<Table>> tables_;  // writer-only
  uint64_t seed_;
};

}  // namespace core
