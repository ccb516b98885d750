#pragma once

// NormalizedTexts: a database's memory of statement texts whose literals it
// has already made parameters, so that a text sent again is not parsed and
// checked again before its plan is looked up. Keyed by the exact text as
// sent; an entry holds what preparing that text made of it besides the plan
// (server/statement/prepare.h, the only user, decides which texts may enter:
// only those whose preparation reads nothing but the text).
//
// Bounded by a number of entries and by an estimate of the bytes they hold;
// a text whose entry alone would take more than a sixteenth of the bytes is
// never kept. When full, a new entry replaces one not found since the clock
// hand last passed it (second chance), so texts sent over and over stay.
//
// Threads: any; lookups share a read lock and mark their entry with an
// atomic flag, insertions take the write lock. Entries are immutable and
// shared: a lookup's result stays valid after it is evicted.

#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/str_hash.h"
#include "cypher/cypher_value.h"

namespace server::registry {

// What preparing a text made of it, but the plan.
struct NormalizedText {
  // The text the plan is kept under: its literals made parameters.
  std::string text;
  // The generated parameters, by name, the text's literals as values.
  std::vector<std::pair<std::string, cypher::CypherValue>> parameters;
  // The plan's columns, and the same columns as the client wrote them; the
  // latter hold only while a plan has the former.
  std::vector<std::string> columns;
  std::vector<std::string> fields;
};

class NormalizedTexts {
 public:
  struct Limits {
    size_t entries = 1024;
    size_t bytes = size_t{4} << 20;
  };

  NormalizedTexts() : NormalizedTexts(Limits{}) {}
  explicit NormalizedTexts(Limits limits);
  NormalizedTexts(const NormalizedTexts&) = delete;
  NormalizedTexts& operator=(const NormalizedTexts&) = delete;
  ~NormalizedTexts();

  // The entry kept for `text`, or null.
  [[nodiscard]] std::shared_ptr<const NormalizedText> find(std::string_view text) const;
  // Keeps `entry` for `text` unless the text is kept already or the entry is
  // too large; evicts what the limits ask for.
  void keep(std::string_view text, NormalizedText entry);
  void clear();

  [[nodiscard]] size_t size() const;
  // The estimated bytes of the entries kept.
  [[nodiscard]] size_t bytes() const;

  // The bytes `entry` is counted for under `text`.
  [[nodiscard]] static size_t estimate(std::string_view text, const NormalizedText& entry);

 private:
  struct Slot {
    std::shared_ptr<const NormalizedText> entry;
    size_t bytes = 0;
    // Set by each lookup that finds it, cleared as the hand passes.
    mutable std::atomic<bool> found{false};
    // This slot's place on the clock.
    size_t position = 0;
  };
  using Map = std::unordered_map<std::string, Slot, core::SeededStrHash, std::equal_to<>>;

  // Evicts the entry the hand settles on; false when none is kept.
  bool evict_one();

  Limits limits_;
  mutable std::shared_mutex mutex_;
  Map entries_;
  // The clock: a slot per place, null where none is kept.
  std::vector<Map::value_type*> clock_;
  std::vector<size_t> free_places_;
  size_t hand_ = 0;
  size_t bytes_ = 0;
};

}  // namespace server::registry
