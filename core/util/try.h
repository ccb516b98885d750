#pragma once

// Errors travel as values: fallible functions return std::expected<T, E>,
// where E is the error type of their layer. TRY(expr) evaluates expr and
// returns its error from the enclosing function early; otherwise it yields the
// value (nothing for std::expected<void, E>). It relies on GCC's statement
// expressions, which clang supports too.

#include <expected>
#include <type_traits>
#include <utility>

#define TRY(expr)                                             \
  __extension__({                                             \
    auto&& _try_result = (expr);                              \
    if (!_try_result.has_value()) [[unlikely]]                \
      return std::unexpected(std::move(_try_result).error()); \
    ::core::util::detail::take_value(std::move(_try_result)); \
  })

namespace core::util::detail {

template <typename T, typename E>
decltype(auto) take_value(std::expected<T, E>&& r) {
  if constexpr (std::is_void_v<T>)
    return;
  else
    return std::move(r).value();
}

}  // namespace core::util::detail
