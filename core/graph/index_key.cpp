/*
 * Turns property values into index keys and back, and compares two keys. Comparison takes one of
 * two paths: keys holding the same alternative are compared directly, while mixed kinds go through
 * rank, and only an integer against a float needs the exact numeric comparison. The results depend
 * on the arguments alone, so no order of calls matters.
 */
#include "core/graph/index_key.h"

#include <bit>
#include <cmath>

#include "core/util/overloaded.h"

namespace core::graph {

namespace {

// Rank of the kind: Bool, then the numbers, then String.
int rank(const IndexKey::Storage& v) {
  return std::visit(util::Overloaded{
                        [](bool) { return 0; },
                        [](int64_t) { return 1; },
                        [](double) { return 1; },
                        [](const std::string&) { return 2; },
                    },
                    v);
}

// The IEEE-754 total order: the bit pattern as a signed integer, with all bits
// but the sign flipped for negative patterns.
int64_t total_order_key(double d) {
  int64_t k = std::bit_cast<int64_t>(d);
  // For a negative pattern k >> 63 is all ones, and the unsigned shift then clears only the sign
  // position of the mask. So -0.0 maps to -1 and +0.0 to 0, adjacent but distinct.
  return k ^ static_cast<int64_t>(static_cast<uint64_t>(k >> 63) >> 1);
}

std::weak_ordering cmp_int_float(int64_t i, double d) {
  if (std::isnan(d)) return std::signbit(d) ? std::weak_ordering::greater : std::weak_ordering::less;
  if (d == 0.0) {
    // Int 0 is the key +0.0; -0.0 sorts just below it.
    if (i != 0) return i <=> 0;
    return std::signbit(d) ? std::weak_ordering::greater : std::weak_ordering::equivalent;
  }
  // 2^63 is exact as a double, while the largest int64 is not. Values outside [-2^63, 2^63) are
  // settled here because casting them to int64_t is undefined.
  constexpr double two63 = 9223372036854775808.0;
  if (d >= two63) return std::weak_ordering::less;
  if (d < -two63) return std::weak_ordering::greater;
  // Comparing whole parts as integers avoids rounding i: 2^53 + 1 stays above 2^53, though as a
  // double it would round to equal. When they match, the fraction decides: 3 is below 3.5, and -3
  // is above -3.5.
  const double t = std::trunc(d);  // now within int64's range
  const int64_t ti = static_cast<int64_t>(t);
  if (i != ti) return i <=> ti;
  if (d > t) return std::weak_ordering::less;
  if (d < t) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

std::weak_ordering reverse(std::weak_ordering o) { return 0 <=> o; }

}  // namespace

std::optional<IndexKey> IndexKey::from_value(const PropertyValue& value) {
  using R = std::optional<IndexKey>;
  // A NaN becomes a key like any other float, because the order gives it a place.
  return std::visit(util::Overloaded{
                        [](std::monostate) -> R { return std::nullopt; },
                        [](bool b) -> R { return IndexKey(b); },
                        [](int64_t i) -> R { return IndexKey(i); },
                        [](double f) -> R { return IndexKey(f); },
                        [](const std::string& s) -> R { return IndexKey(s); },
                        [](const PropertyBytes&) -> R { return std::nullopt; },
                        [](const PropertyList&) -> R { return std::nullopt; },
                        [](const PropertyMap&) -> R { return std::nullopt; },
                        [](DateTimeValue) -> R { return std::nullopt; },
                        [](DurationValue) -> R { return std::nullopt; },
                        [](Point2D) -> R { return std::nullopt; },
                        [](Point3D) -> R { return std::nullopt; },
                        [](const PropertyVector&) -> R { return std::nullopt; },
                    },
                    value.storage());
}

PropertyValue IndexKey::to_value() const {
  return std::visit([](const auto& v) { return PropertyValue(v); }, v_);
}

std::weak_ordering IndexKey::cmp(const IndexKey& a, const IndexKey& b) {
  // Same kind first: the common case in an index, compared without a visit.
  if (a.v_.index() == b.v_.index()) {
    if (const int64_t* x = std::get_if<int64_t>(&a.v_)) return *x <=> *std::get_if<int64_t>(&b.v_);
    if (const std::string* x = std::get_if<std::string>(&a.v_)) {
      // Byte-wise: char_traits<char> compares as unsigned char.
      return std::string_view(*x).compare(*std::get_if<std::string>(&b.v_)) <=> 0;
    }
    if (const double* x = std::get_if<double>(&a.v_))
      return total_order_key(*x) <=> total_order_key(*std::get_if<double>(&b.v_));
    // bool is the only alternative left, and false sorts before true.
    return *std::get_if<bool>(&a.v_) <=> *std::get_if<bool>(&b.v_);
  }
  const int ra = rank(a.v_);
  const int rb = rank(b.v_);
  if (ra != rb) return ra <=> rb;
  // An integer and a float.
  if (const int64_t* ai = std::get_if<int64_t>(&a.v_)) return cmp_int_float(*ai, std::get<double>(b.v_));
  // cmp_int_float wants the integer first, so with the arguments swapped the answer has to be
  // turned around.
  return reverse(cmp_int_float(std::get<int64_t>(b.v_), std::get<double>(a.v_)));
}

std::string debug_string(const IndexKey& key) { return core::debug_string(key.to_value()); }

}  // namespace core::graph
