#pragma once

// PropertyValue: one stored property. Thirteen kinds whose numbering is part
// of the stored formats (compact property lists, database files) and indexes
// the type-name table: never reorder them.
//
// A PropertyValue owns everything it holds; copies are deep and independent.
// Nesting depth is bounded by whoever builds values from outside input (the
// decoders refuse deeper input), so recursive copy, compare and release stay
// within the stack.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace core {

enum class PropertyKind : uint8_t {
  Null = 0,
  Bool = 1,
  Int = 2,
  Float = 3,
  String = 4,
  Bytes = 5,
  List = 6,
  Map = 7,
  DateTime = 8,
  Duration = 9,
  Point2D = 10,
  Point3D = 11,
  Vector = 12,
};

inline constexpr int kPropertyKindCount = 13;

class PropertyValue;

// The store gives these two integers no unit; they are distinct kinds only.
struct DateTimeValue {
  int64_t value = 0;
  friend bool operator==(DateTimeValue, DateTimeValue) = default;
};
struct DurationValue {
  int64_t value = 0;
  friend bool operator==(DurationValue, DurationValue) = default;
};

struct Point2D {
  double x = 0;
  double y = 0;
  uint32_t srid = 0;
  friend bool operator==(const Point2D&, const Point2D&) = default;
};

struct Point3D {
  double x = 0;
  double y = 0;
  double z = 0;
  uint32_t srid = 0;
  friend bool operator==(const Point3D&, const Point3D&) = default;
};

using PropertyBytes = std::vector<uint8_t>;
using PropertyList = std::vector<PropertyValue>;
using PropertyVector = std::vector<float>;

// A map with unique UTF-8 keys kept in byte-wise ascending order (a shorter
// key before its extensions). A sorted vector: maps are small and are read far
// more often than built.
class PropertyMap {
 public:
  using Entry = std::pair<std::string, PropertyValue>;

  PropertyMap() = default;
  // Builds from entries in any order; a later duplicate key replaces an
  // earlier one.
  explicit PropertyMap(std::vector<Entry> entries);

  // Inserts or replaces the value of `key`.
  void set(std::string key, PropertyValue value);
  // The value of `key`, or null when absent. Valid until the map changes.
  [[nodiscard]] const PropertyValue* find(std::string_view key) const;
  bool erase(std::string_view key);

  // Defined below PropertyValue, which Entry needs complete.
  [[nodiscard]] size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] std::vector<Entry>::const_iterator begin() const;
  [[nodiscard]] std::vector<Entry>::const_iterator end() const;
  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }

  friend bool operator==(const PropertyMap&, const PropertyMap&);

 private:
  std::vector<Entry> entries_;
};

class PropertyValue {
 public:
  // Alternatives in tag order: index() == static_cast<int>(kind()).
  using Storage =
      std::variant<std::monostate, bool, int64_t, double, std::string, PropertyBytes, PropertyList,
                   PropertyMap, DateTimeValue, DurationValue, Point2D, Point3D, PropertyVector>;

  PropertyValue() = default;
  PropertyValue(std::nullptr_t) {}
  PropertyValue(bool b) : v_(b) {}
  PropertyValue(int64_t i) : v_(i) {}
  PropertyValue(int i) : v_(int64_t{i}) {}
  PropertyValue(double f) : v_(f) {}
  PropertyValue(std::string s) : v_(std::move(s)) {}
  PropertyValue(std::string_view s) : v_(std::string(s)) {}
  PropertyValue(const char* s) : v_(std::string(s)) {}
  PropertyValue(PropertyBytes b) : v_(std::move(b)) {}
  PropertyValue(PropertyList l) : v_(std::move(l)) {}
  PropertyValue(PropertyMap m) : v_(std::move(m)) {}
  PropertyValue(DateTimeValue d) : v_(d) {}
  PropertyValue(DurationValue d) : v_(d) {}
  PropertyValue(Point2D p) : v_(p) {}
  PropertyValue(Point3D p) : v_(p) {}
  PropertyValue(PropertyVector v) : v_(std::move(v)) {}

  [[nodiscard]] PropertyKind kind() const { return static_cast<PropertyKind>(v_.index()); }
  [[nodiscard]] bool is_null() const { return kind() == PropertyKind::Null; }

  // "Null", "Boolean", "Integer", "Float", "String", "Bytes", "List", "Map",
  // "DateTime", "Duration", "Point2D", "Point3D", "Vector".
  [[nodiscard]] std::string_view type_name() const { return kind_type_name(kind()); }
  [[nodiscard]] static std::string_view kind_type_name(PropertyKind kind);

  // The payload of the given alternative, or null for another kind.
  template <typename T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  [[nodiscard]] T* get_if() {
    return std::get_if<T>(&v_);
  }

  [[nodiscard]] const Storage& storage() const { return v_; }
  [[nodiscard]] Storage& storage() { return v_; }

  // Structural equality of the stored representation: kinds must match (Int 1
  // differs from Float 1.0) and floats compare as IEEE numbers.
  friend bool operator==(const PropertyValue&, const PropertyValue&) = default;

 private:
  Storage v_;
};

inline size_t PropertyMap::size() const { return entries_.size(); }
inline bool PropertyMap::empty() const { return entries_.empty(); }
inline std::vector<PropertyMap::Entry>::const_iterator PropertyMap::begin() const { return entries_.begin(); }
inline std::vector<PropertyMap::Entry>::const_iterator PropertyMap::end() const { return entries_.end(); }

// The diagnostic rendering used by logs: Int(-3), Float(2.5),
// String("a\"b"), List([Int(1), Null]), Map({"k": Bool(true)}),
// Point2D { x: 1.0, y: 2.0, srid: 0 }, Vector([1.0, 0.5]).
[[nodiscard]] std::string debug_string(const PropertyValue& value);
void append_debug_string(std::string& out, const PropertyValue& value);

}  // namespace core
