#include "server/registry/normalized_texts.h"

#include <mutex>
#include <tuple>

namespace server::registry {

namespace {

// What a string costs besides its characters: its object and the heap
// block's bookkeeping.
constexpr size_t kStringBytes = sizeof(std::string) + 16;

size_t value_bytes(const cypher::CypherValue& value) {
  // Literals are numbers, strings and lists of them.
  size_t bytes = sizeof(cypher::CypherValue);
  if (value.kind() == cypher::CypherValue::Kind::String) bytes += value.as_string().size() + 16;
  if (value.kind() == cypher::CypherValue::Kind::List) {
    bytes += 16;
    for (const cypher::CypherValue& item : value.as_list()) bytes += value_bytes(item);
  }
  return bytes;
}

}  // namespace

NormalizedTexts::NormalizedTexts(Limits limits) : limits_(limits) {}

NormalizedTexts::~NormalizedTexts() = default;

size_t NormalizedTexts::estimate(std::string_view text, const NormalizedText& entry) {
  // The map's node and the slot, the entry's block and its vectors.
  size_t bytes = 128 + sizeof(NormalizedText) + text.size() + kStringBytes + entry.text.size() + kStringBytes;
  for (const auto& [name, value] : entry.parameters) bytes += kStringBytes + name.size() + value_bytes(value);
  for (const std::string& column : entry.columns) bytes += kStringBytes + column.size();
  for (const std::string& field : entry.fields) bytes += kStringBytes + field.size();
  return bytes;
}

std::shared_ptr<const NormalizedText> NormalizedTexts::find(std::string_view text) const {
  const std::shared_lock lock(mutex_);
  const auto it = entries_.find(text);
  if (it == entries_.end()) return nullptr;
  // Readers on many threads find the same texts: write the flag only when
  // it changes.
  if (!it->second.found.load(std::memory_order_relaxed))
    it->second.found.store(true, std::memory_order_relaxed);
  return it->second.entry;
}

void NormalizedTexts::keep(std::string_view text, NormalizedText entry) {
  const size_t bytes = estimate(text, entry);
  if (limits_.entries == 0 || bytes > limits_.bytes / 16) return;
  auto shared = std::make_shared<const NormalizedText>(std::move(entry));
  const std::unique_lock lock(mutex_);
  // Another session may have kept the same text meanwhile.
  if (entries_.contains(text)) return;
  while ((entries_.size() >= limits_.entries || bytes_ + bytes > limits_.bytes) && evict_one()) {
  }
  size_t position = clock_.size();
  if (!free_places_.empty()) {
    position = free_places_.back();
    free_places_.pop_back();
  } else {
    clock_.push_back(nullptr);
  }
  auto [it, added] = entries_.emplace(std::piecewise_construct, std::forward_as_tuple(text), std::tuple<>());
  it->second.entry = std::move(shared);
  it->second.bytes = bytes;
  it->second.position = position;
  clock_[position] = &*it;
  bytes_ += bytes;
}

bool NormalizedTexts::evict_one() {
  if (entries_.empty()) return false;
  // Each pass clears the flags it meets, so two passes always settle.
  for (;;) {
    if (hand_ >= clock_.size()) hand_ = 0;
    Map::value_type* slot = clock_[hand_];
    const size_t place = hand_++;
    if (slot == nullptr) continue;
    if (slot->second.found.exchange(false, std::memory_order_relaxed)) continue;
    bytes_ -= slot->second.bytes;
    clock_[place] = nullptr;
    free_places_.push_back(place);
    entries_.erase(entries_.find(slot->first));
    return true;
  }
}

void NormalizedTexts::clear() {
  const std::unique_lock lock(mutex_);
  entries_.clear();
  clock_.clear();
  free_places_.clear();
  hand_ = 0;
  bytes_ = 0;
}

size_t NormalizedTexts::size() const {
  const std::shared_lock lock(mutex_);
  return entries_.size();
}

size_t NormalizedTexts::bytes() const {
  const std::shared_lock lock(mutex_);
  return bytes_;
}

}  // namespace server::registry
