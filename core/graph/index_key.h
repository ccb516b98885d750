#pragma once

// IndexKey: the indexable form of a property value (Bool, Int, Float or
// String) and the one order that property indexes, unique checks and
// statistics sort by.
//
// The order ranks Bool below the numbers below String. Integers and floats
// form one rank compared by exact numeric value, so Int 1 and Float 1.0 are
// the same key; floats among themselves follow the IEEE-754 total order
// (negative NaNs < -inf < ... < -0.0 < +0.0 < ... < +inf < positive NaNs) and
// Int 0 equals +0.0 only. The comparison is exact even above 2^53, so it is a
// strict weak order and ordered containers and sorts over it are well defined.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/property_value.h"

namespace core::graph {

class IndexKey {
 public:
  using Storage = std::variant<bool, int64_t, double, std::string>;

  IndexKey(bool b) : v_(b) {}
  IndexKey(int64_t i) : v_(i) {}
  IndexKey(int i) : v_(int64_t{i}) {}
  IndexKey(double f) : v_(f) {}
  IndexKey(std::string s) : v_(std::move(s)) {}
  IndexKey(std::string_view s) : v_(std::string(s)) {}
  IndexKey(const char* s) : v_(std::string(s)) {}

  // The key of a Bool, Int, Float or String value; none for every other kind.
  [[nodiscard]] static std::optional<IndexKey> from_value(const PropertyValue& value);

  // The value this key was made from.
  [[nodiscard]] PropertyValue to_value() const;

  [[nodiscard]] static std::weak_ordering cmp(const IndexKey& a, const IndexKey& b);

  friend std::weak_ordering operator<=>(const IndexKey& a, const IndexKey& b) { return cmp(a, b); }
  // Equivalence under the order (Int 1 == Float 1.0), not identity.
  friend bool operator==(const IndexKey& a, const IndexKey& b) { return cmp(a, b) == 0; }

  [[nodiscard]] const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// The comparator for ordered containers, with heterogeneous lookup.
struct IndexKeyLess {
  using is_transparent = void;
  bool operator()(const IndexKey& a, const IndexKey& b) const { return IndexKey::cmp(a, b) < 0; }
};

// Bool(true), Int(-3), Float(2.5), String("a"): the value's diagnostic form.
[[nodiscard]] std::string debug_string(const IndexKey& key);

}  // namespace core::graph
