#include "cypher/frame/frame_layout.h"

#include "core/util/assert.h"

namespace cypher::frame {

void FrameLayout::declare(std::string name, uint8_t kind) {
  if (index_.contains(name)) return;
  // Slot numbers are 32-bit in the index; a query cannot hold 2^32 names.
  VERIFY(names_.size() < UINT32_MAX);
  index_.emplace(name, static_cast<uint32_t>(names_.size()));
  names_.push_back(std::move(name));
  kinds_.push_back(kind);
}

std::optional<size_t> FrameLayout::slot_of(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

FrameLayout FrameLayout::from_map(const ValueMap& map) {
  FrameLayout layout;
  for (const auto& entry : map) layout.declare(entry.first, kDeclaredSlotKind);
  return layout;
}

}  // namespace cypher::frame
