#pragma once

// CypherValue: what every expression evaluates to and every result row holds.
// Eighteen kinds; their order is observable (type names, debug texts and the
// ranks of the total order key on it), so never reorder them.
//
// A value owns everything it holds, and copies are deep. Values built by
// queries can nest without bound (a reduce can wrap a list a million times),
// so copying, printing, comparing and destroying walk nested lists, maps and
// paths with explicit work stacks, never by recursion.
//
// Layout: 32 bytes, a kind byte and an inline payload. Scalars, entity
// references and every temporal kind are held inline; strings of up to 24
// bytes too. Lists and maps keep their vector inline; only longer strings,
// full nodes and relationships, paths and zone names live on the heap.

#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/ids.h"
#include "core/property_value.h"
#include "core/util/assert.h"
#include "core/util/function_ref.h"
#include "cypher/temporal_payloads.h"

namespace cypher {

class CypherValue;

using CypherList = std::vector<CypherValue>;

// A map from text keys to values with unique keys kept in byte-wise order (a
// shorter key before its extensions): the order of printing and comparing.
class CypherMap {
 public:
  using Entry = std::pair<std::string, CypherValue>;

  CypherMap() = default;
  // From entries in any order; a later duplicate key replaces an earlier one.
  explicit CypherMap(std::vector<Entry> entries);

  // Inserts or replaces; answers the replaced value, if any.
  std::optional<CypherValue> set(std::string key, CypherValue value);
  // The value of `key`, or null. Valid until the map changes.
  [[nodiscard]] const CypherValue* find(std::string_view key) const;
  [[nodiscard]] CypherValue* find(std::string_view key);
  std::optional<CypherValue> erase(std::string_view key);

  // Defined below CypherValue, which Entry needs complete.
  [[nodiscard]] size_t size() const;
  [[nodiscard]] bool empty() const;
  [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
  [[nodiscard]] std::vector<Entry>::const_iterator begin() const;
  [[nodiscard]] std::vector<Entry>::const_iterator end() const;

 private:
  friend class CypherValue;
  std::vector<Entry> entries_;
};

// A node with its names and stored properties (kept unconverted).
struct CypherNode {
  core::NodeId id;
  std::vector<std::string> labels;
  core::PropertyMap properties;
};

// A relationship with its type name and stored properties.
struct CypherEdge {
  core::EdgeId id;
  std::string edge_type;
  core::NodeId source;
  core::NodeId target;
  core::PropertyMap properties;
};

// A relationship by identity: what rows carry instead of the full value.
struct CypherEdgeRef {
  core::EdgeId id;
  core::EdgeTypeId edge_type_id;
  core::NodeId source;
  core::NodeId target;
  friend constexpr bool operator==(const CypherEdgeRef&, const CypherEdgeRef&) = default;
};

// k relationships between k+1 nodes; nodes are Node or NodeRef values,
// relationships Edge or EdgeRef values.
struct CypherPath {
  CypherList nodes;
  CypherList edges;
};

class CypherValue {
 public:
  enum class Kind : uint8_t {
    Null,
    Bool,
    Integer,
    Float,
    String,
    List,
    Map,
    Node,
    Edge,
    NodeRef,
    EdgeRef,
    Path,
    Date,
    LocalTime,
    Time,
    LocalDateTime,
    DateTime,
    Duration,
  };
  static constexpr int kKindCount = 18;

  CypherValue() noexcept : kind_(Kind::Null) {}
  CypherValue(std::nullptr_t) noexcept : kind_(Kind::Null) {}  // NOLINT(google-explicit-constructor)
  CypherValue(bool b) noexcept : kind_(Kind::Bool) { u_.b = b; }
  CypherValue(int64_t i) noexcept : kind_(Kind::Integer) { u_.i = i; }
  CypherValue(int i) noexcept : CypherValue(int64_t{i}) {}
  CypherValue(double f) noexcept : kind_(Kind::Float) { u_.f = f; }
  CypherValue(std::string_view s);
  CypherValue(const std::string& s) : CypherValue(std::string_view(s)) {}
  CypherValue(const char* s) : CypherValue(std::string_view(s)) {}
  // The text of `a` followed by `b`, written straight into the value: built
  // in a std::string first, a long concatenation was held twice.
  [[nodiscard]] static CypherValue joined(std::string_view a, std::string_view b);
  // A text of `size` bytes that `fill` writes straight into the value, a
  // long one without a copy after; nothing when `fill` answers false.
  [[nodiscard]] static std::optional<CypherValue> filled_text(size_t size,
                                                              core::util::FunctionRef<bool(char*)> fill);
  CypherValue(CypherList list) noexcept;
  CypherValue(CypherMap map) noexcept;
  CypherValue(CypherNode node);
  CypherValue(CypherEdge edge);
  CypherValue(core::NodeId id) noexcept : kind_(Kind::NodeRef) { u_.node_ref = id; }
  CypherValue(const CypherEdgeRef& ref) noexcept;
  CypherValue(CypherPath path);
  CypherValue(CypherDate v) noexcept : kind_(Kind::Date) { new (&u_.date) CypherDate(v); }
  CypherValue(CypherLocalTime v) noexcept : kind_(Kind::LocalTime) {
    new (&u_.local_time) CypherLocalTime(v);
  }
  CypherValue(CypherTime v) noexcept : kind_(Kind::Time) { new (&u_.time) CypherTime(v); }
  CypherValue(CypherLocalDateTime v) noexcept : kind_(Kind::LocalDateTime) {
    new (&u_.local_datetime) CypherLocalDateTime(v);
  }
  CypherValue(CypherDateTime v) noexcept : kind_(Kind::DateTime) {
    new (&u_.datetime) CypherDateTime(std::move(v));
  }
  CypherValue(CypherDuration v) noexcept : kind_(Kind::Duration) { new (&u_.duration) CypherDuration(v); }
  // Any other pointer would silently become a boolean.
  template <typename T>
  CypherValue(T*) = delete;

  // Deep copy.
  CypherValue(const CypherValue& other);
  CypherValue& operator=(const CypherValue& other);
  CypherValue(CypherValue&& other) noexcept { take(other); }
  CypherValue& operator=(CypherValue&& other) noexcept {
    if (this == &other) return *this;
    if (owns_heap())
      move_assign_owning(other);
    else
      take(other);
    return *this;
  }
  ~CypherValue() {
    if (owns_heap()) release();
  }

  // The deep copy, spelled out where a copy is meant.
  [[nodiscard]] CypherValue clone() const { return *this; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::Null; }

  // "NULL", "BOOLEAN", "INTEGER", "FLOAT", "STRING", "LIST", "MAP", "NODE",
  // "RELATIONSHIP", "PATH", "DATE", "LOCAL_TIME", "TIME", "LOCAL_DATE_TIME",
  // "DATE_TIME", "DURATION": the name every message uses for a value's type.
  // References share the names of the full forms.
  [[nodiscard]] std::string_view type_name() const { return kind_type_name(kind_); }
  [[nodiscard]] static std::string_view kind_type_name(Kind kind);

  // Payload access. Precondition: the value is of the named kind. Views and
  // references stay valid until the value is changed, moved or destroyed.
  [[nodiscard]] bool as_bool() const { return checked(Kind::Bool).u_.b; }
  [[nodiscard]] int64_t as_int() const { return checked(Kind::Integer).u_.i; }
  [[nodiscard]] double as_float() const { return checked(Kind::Float).u_.f; }
  [[nodiscard]] std::string_view as_string() const;
  [[nodiscard]] const CypherList& as_list() const { return checked(Kind::List).u_.list; }
  [[nodiscard]] CypherList& mutable_list() { return checked(Kind::List).u_.list; }
  [[nodiscard]] const CypherMap& as_map() const { return checked(Kind::Map).u_.map; }
  [[nodiscard]] CypherMap& mutable_map() { return checked(Kind::Map).u_.map; }
  [[nodiscard]] const CypherNode& as_node() const { return *checked(Kind::Node).u_.node; }
  [[nodiscard]] const CypherEdge& as_edge() const { return *checked(Kind::Edge).u_.edge; }
  [[nodiscard]] core::NodeId as_node_ref() const { return checked(Kind::NodeRef).u_.node_ref; }
  [[nodiscard]] CypherEdgeRef as_edge_ref() const;
  [[nodiscard]] const CypherPath& as_path() const { return *checked(Kind::Path).u_.path; }
  [[nodiscard]] CypherDate as_date() const { return checked(Kind::Date).u_.date; }
  [[nodiscard]] CypherLocalTime as_local_time() const { return checked(Kind::LocalTime).u_.local_time; }
  [[nodiscard]] CypherTime as_time() const { return checked(Kind::Time).u_.time; }
  [[nodiscard]] CypherLocalDateTime as_local_datetime() const {
    return checked(Kind::LocalDateTime).u_.local_datetime;
  }
  [[nodiscard]] const CypherDateTime& as_datetime() const { return checked(Kind::DateTime).u_.datetime; }
  [[nodiscard]] CypherDuration as_duration() const { return checked(Kind::Duration).u_.duration; }

  // Calls `f` with the payload: std::monostate for Null, then bool, int64_t,
  // double, std::string_view, const CypherList&, const CypherMap&,
  // const CypherNode&, const CypherEdge&, core::NodeId, CypherEdgeRef,
  // const CypherPath&, and the six temporal payloads. With
  // core::util::Overloaded naming every alternative, a new kind breaks the
  // build where it must be handled.
  template <typename F>
  decltype(auto) visit(F&& f) const;

  // The debug text messages quote: Integer(-5), Float(1.0), String("a"),
  // List([Integer(1), Null]), Map({"a": Null}), NodeRef(NodeId(7)),
  // Date(CypherDate { date: 2024-01-31 }), Node { id: NodeId(1), ... }.
  [[nodiscard]] std::string fmt_debug() const;
  void append_debug(std::string& out) const;

 private:
  // Lengths up to this are stored inline; longer strings are marked with
  // kHeapString in aux_.
  static constexpr size_t kInlineString = 24;
  static constexpr uint32_t kHeapString = UINT32_MAX;

  struct HeapString {
    char* data;
    size_t size;
  };
  struct EdgeRefPayload {
    core::EdgeId id;
    core::NodeId source;
    core::NodeId target;
  };

  union Payload {
    Payload() {}
    ~Payload() {}
    bool b;
    int64_t i;
    double f;
    char inline_string[kInlineString];
    HeapString heap_string;
    CypherList list;
    CypherMap map;
    CypherNode* node;
    CypherEdge* edge;
    core::NodeId node_ref;
    EdgeRefPayload edge_ref;  // the type id is in aux_
    CypherPath* path;
    CypherDate date;
    CypherLocalTime local_time;
    CypherTime time;
    CypherLocalDateTime local_datetime;
    CypherDateTime datetime;
    CypherDuration duration;
  };

  [[nodiscard]] const CypherValue& checked([[maybe_unused]] Kind kind) const {
    ASSERT(kind_ == kind);
    return *this;
  }
  [[nodiscard]] CypherValue& checked([[maybe_unused]] Kind kind) {
    ASSERT(kind_ == kind);
    return *this;
  }
  // The one list of the kinds that own heap memory; copying, moving and
  // releasing treat every other kind as plain bytes.
  [[nodiscard]] bool owns_heap() const {
    switch (kind_) {
      case Kind::String:
        return aux_ == kHeapString;
      case Kind::List:
      case Kind::Map:
      case Kind::Node:
      case Kind::Edge:
      case Kind::Path:
      case Kind::DateTime:
        return true;
      case Kind::Null:
      case Kind::Bool:
      case Kind::Integer:
      case Kind::Float:
      case Kind::NodeRef:
      case Kind::EdgeRef:
      case Kind::Date:
      case Kind::LocalTime:
      case Kind::Time:
      case Kind::LocalDateTime:
      case Kind::Duration:
        return false;
    }
    return false;
  }
  [[nodiscard]] bool is_container() const {
    return kind_ == Kind::List || kind_ == Kind::Map || kind_ == Kind::Path;
  }

  // Frees the payload and leaves Null. Nested containers are first moved to
  // a work list so that no destructor recurses deeper than one level.
  void release() noexcept;
  // Moves other's payload here (this holds nothing) and leaves other Null.
  // Most kinds move as bytes (owning raw pointers included); lists, maps and
  // zone names move through their own constructors.
  void take(CypherValue& other) noexcept {
    constexpr uint32_t kMovedByConstructor = 1u << static_cast<int>(Kind::List) |
                                             1u << static_cast<int>(Kind::Map) |
                                             1u << static_cast<int>(Kind::DateTime);
    if ((kMovedByConstructor >> static_cast<int>(other.kind_) & 1u) != 0) {
      take_by_constructor(other);
      return;
    }
    std::memcpy(static_cast<void*>(&u_), &other.u_, sizeof u_);
    aux_ = other.aux_;
    kind_ = other.kind_;
    other.kind_ = Kind::Null;
  }
  void take_by_constructor(CypherValue& other) noexcept;
  void move_assign_owning(CypherValue& other) noexcept;
  // Copies a value that is not a list, map or path; this holds nothing.
  void copy_leaf(const CypherValue& other);

  Kind kind_;
  uint32_t aux_ = 0;
  Payload u_;
};

static_assert(sizeof(CypherValue) == 32);

inline size_t CypherMap::size() const { return entries_.size(); }
inline bool CypherMap::empty() const { return entries_.empty(); }
inline std::vector<CypherMap::Entry>::const_iterator CypherMap::begin() const { return entries_.begin(); }
inline std::vector<CypherMap::Entry>::const_iterator CypherMap::end() const { return entries_.end(); }

template <typename F>
decltype(auto) CypherValue::visit(F&& f) const {
  switch (kind_) {
    case Kind::Null:
      return f(std::monostate{});
    case Kind::Bool:
      return f(u_.b);
    case Kind::Integer:
      return f(u_.i);
    case Kind::Float:
      return f(u_.f);
    case Kind::String:
      return f(as_string());
    case Kind::List:
      return f(u_.list);
    case Kind::Map:
      return f(u_.map);
    case Kind::Node:
      return f(static_cast<const CypherNode&>(*u_.node));
    case Kind::Edge:
      return f(static_cast<const CypherEdge&>(*u_.edge));
    case Kind::NodeRef:
      return f(u_.node_ref);
    case Kind::EdgeRef:
      return f(as_edge_ref());
    case Kind::Path:
      return f(static_cast<const CypherPath&>(*u_.path));
    case Kind::Date:
      return f(u_.date);
    case Kind::LocalTime:
      return f(u_.local_time);
    case Kind::Time:
      return f(u_.time);
    case Kind::LocalDateTime:
      return f(u_.local_datetime);
    case Kind::DateTime:
      return f(u_.datetime);
    case Kind::Duration:
      return f(u_.duration);
  }
  VERIFY_NOT_REACHED();
}

}  // namespace cypher
