#pragma once

// The shape every layer's error type shares: a variant of kind structs (the
// variant index is the kind's stable tag), a user-visible message(), and
// printing through fmt by that message. An error type derives from
// TaggedError<Itself> and provides payload() and message(); callers then test
// kinds the same way in every layer (`e.is<StorageError::NodeNotFound>()`).

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace core::util {

template <typename Derived>
class TaggedError {
 public:
  // The tag of the kind: the index of its alternative in the payload.
  [[nodiscard]] int tag() const { return static_cast<int>(self().payload().index()); }
  template <typename Kind>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<Kind>(self().payload());
  }
  template <typename Kind>
  [[nodiscard]] const Kind* get_if() const {
    return std::get_if<Kind>(&self().payload());
  }

 private:
  [[nodiscard]] const Derived& self() const { return static_cast<const Derived&>(*this); }
};

template <typename E>
concept DisplayError = std::derived_from<E, TaggedError<E>> && requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

}  // namespace core::util

// Every layer's error prints as its user-visible message.
template <core::util::DisplayError E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(const E& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
