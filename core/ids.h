#pragma once

// Identifier types of the graph store. Each is a distinct type so that a node
// id can never be passed where a relationship id is expected. Display forms
// ("node#42", "edge#9") are what error messages print; debug forms
// ("NodeId(42)") are for logs.

#include <compare>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace core {

struct NodeId {
  uint64_t value = 0;
  friend constexpr auto operator<=>(NodeId, NodeId) = default;
};

struct EdgeId {
  uint64_t value = 0;
  friend constexpr auto operator<=>(EdgeId, EdgeId) = default;
};

// An interned relationship-type name (an id of the store's Interner).
struct EdgeTypeId {
  uint32_t value = 0;
  friend constexpr auto operator<=>(EdgeTypeId, EdgeTypeId) = default;
};

[[nodiscard]] inline std::string debug_string(NodeId id) { return fmt::format("NodeId({})", id.value); }
[[nodiscard]] inline std::string debug_string(EdgeId id) { return fmt::format("EdgeId({})", id.value); }
[[nodiscard]] inline std::string debug_string(EdgeTypeId id) {
  return fmt::format("EdgeTypeId({})", id.value);
}

}  // namespace core

template <>
struct fmt::formatter<core::NodeId> : fmt::formatter<uint64_t> {
  auto format(core::NodeId id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "node#{}", id.value);
  }
};

template <>
struct fmt::formatter<core::EdgeId> : fmt::formatter<uint64_t> {
  auto format(core::EdgeId id, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "edge#{}", id.value);
  }
};
