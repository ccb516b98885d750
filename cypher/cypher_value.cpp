/*
 * Implements the storage, copying, release and debug printing of a tagged value, and the
 * sorted-vector map it can hold. kind_ says which union member is live, and aux_ carries the
 * length of an inline string, the heap-string marker or an edge type id, so the three must change
 * together. Lists, maps and date-times are constructed inside the union, while nodes, edges, paths
 * and long strings sit behind owned pointers. Copying, releasing and printing nested containers
 * use explicit work lists instead of recursion, so deep nesting does not use up the call stack.
 */
#include "cypher/cypher_value.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <boost/container/small_vector.hpp>

#include "core/format/debug_text.h"
#include "core/format/float_text.h"
#include "core/util/map_entries.h"
#include "core/util/overloaded.h"

namespace cypher {

namespace {

// Compares an entry with a bare key, so a search needs no temporary entry. entries_ must stay
// sorted by this same order, or the binary searches below miss keys.
bool key_less(const CypherMap::Entry& e, std::string_view key) { return std::string_view(e.first) < key; }

void append_id_list(std::string& out, const std::vector<std::string>& names) {
  out += '[';
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    core::format::append_debug_string(out, names[i]);
  }
  out += ']';
}

void append_property_map(std::string& out, const core::PropertyMap& properties) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : properties) {
    if (!first) out += ", ";
    first = false;
    core::format::append_debug_string(out, key);
    out += ": ";
    core::append_debug_string(out, value);
  }
  out += '}';
}

// The debug text of a value that holds no other values.
void append_leaf_debug(std::string& out, const CypherValue& value) {
  // The iterator appends to the same string as the plain += calls, so formatted and literal pieces
  // come out in the order they are written here.
  auto it = std::back_inserter(out);
  value.visit(core::util::Overloaded{
      [&](std::monostate) { out += "Null"; },
      [&](bool b) { out += b ? "Bool(true)" : "Bool(false)"; },
      [&](int64_t i) { fmt::format_to(it, "Integer({})", i); },
      [&](double f) { fmt::format_to(it, "Float({})", core::format::debug_float(f)); },
      [&](std::string_view s) {
        out += "String(";
        core::format::append_debug_string(out, s);
        out += ')';
      },
      [&](const CypherList&) { VERIFY_NOT_REACHED(); },
      [&](const CypherMap&) { VERIFY_NOT_REACHED(); },
      [&](const CypherNode& n) {
        // Doubled braces are the format library's escape for a single one; the closing brace is
        // appended outside a format string and so is not doubled.
        fmt::format_to(it, "Node {{ id: {}, labels: ", core::debug_string(n.id));
        append_id_list(out, n.labels);
        out += ", properties: ";
        append_property_map(out, n.properties);
        out += " }";
      },
      [&](const CypherEdge& e) {
        fmt::format_to(it, "Edge {{ id: {}, edge_type: ", core::debug_string(e.id));
        core::format::append_debug_string(out, e.edge_type);
        fmt::format_to(it, ", source: {}, target: {}, properties: ", core::debug_string(e.source),
                       core::debug_string(e.target));
        append_property_map(out, e.properties);
        out += " }";
      },
      [&](core::NodeId id) { fmt::format_to(it, "NodeRef({})", core::debug_string(id)); },
      [&](CypherEdgeRef r) {
        fmt::format_to(it, "EdgeRef {{ id: {}, edge_type_id: {}, source: {}, target: {} }}",
                       core::debug_string(r.id), core::debug_string(r.edge_type_id),
                       core::debug_string(r.source), core::debug_string(r.target));
      },
      [&](const CypherPath&) { VERIFY_NOT_REACHED(); },
      [&](CypherDate d) { fmt::format_to(it, "Date(CypherDate {{ date: {} }})", d.date); },
      [&](CypherLocalTime t) { fmt::format_to(it, "LocalTime(CypherLocalTime {{ nanos: {} }})", t.nanos); },
      [&](CypherTime t) {
        fmt::format_to(it, "Time(CypherTime {{ nanos: {}, offset_secs: {} }})", t.nanos, t.offset_secs);
      },
      [&](CypherLocalDateTime t) {
        fmt::format_to(it, "LocalDateTime(CypherLocalDateTime {{ date: {}, nanos: {} }})", t.date, t.nanos);
      },
      [&](const CypherDateTime& t) {
        fmt::format_to(it,
                       "DateTime(CypherDateTime {{ date: {}, nanos: {}, offset_secs: {}, tz_name: ", t.date,
                       t.nanos, t.offset_secs);
        if (t.tz_name) {
          out += "Some(";
          core::format::append_debug_string(out, *t.tz_name);
          out += ')';
        } else {
          out += "None";
        }
        out += " })";
      },
      [&](CypherDuration d) {
        fmt::format_to(it, "Duration(CypherDuration {{ months: {}, days: {}, nanos: {} }})", d.months, d.days,
                       d.nanos);
      },
  });
}

}  // namespace

// ---- CypherMap ----------------------------------------------------------

CypherMap::CypherMap(std::vector<Entry> entries) {
  // Lookups binary-search entries_, so the entries are put in order before they are stored.
  core::util::order_map_entries(entries);
  entries_ = std::move(entries);
}

// Returns the value that was replaced, or empty when the key is new. Replacing a stored Null
// returns an optional that holds Null, which is not the same as empty.
std::optional<CypherValue> CypherMap::set(std::string key, CypherValue value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(key), key_less);
  if (it != entries_.end() && it->first == key) return std::exchange(it->second, std::move(value));
  // Inserting at the lower bound keeps the order. Later entries shift and the vector may
  // reallocate, so pointers obtained from find() must not be kept across this call.
  entries_.emplace(it, std::move(key), std::move(value));
  return std::nullopt;
}

// The pointer leads into entries_ and is valid only until the map is next changed by an insertion
// or an erasure.
const CypherValue* CypherMap::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

CypherValue* CypherMap::find(std::string_view key) {
  // The cast gives back only the mutability that the object already has in this non-const
  // overload.
  return const_cast<CypherValue*>(std::as_const(*this).find(key));
}

std::optional<CypherValue> CypherMap::erase(std::string_view key) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key, key_less);
  if (it == entries_.end() || it->first != key) return std::nullopt;
  // The value is moved out first because erase() overwrites or destroys the entry.
  CypherValue old = std::move(it->second);
  entries_.erase(it);
  return old;
}

// ---- construction, copy, release ----------------------------------------

CypherValue::CypherValue(std::string_view s) : kind_(Kind::String) {
  if (s.size() <= kInlineString) {
    // An empty view may have a null data pointer, which memcpy does not accept even for zero
    // bytes.
    if (!s.empty()) std::memcpy(u_.inline_string, s.data(), s.size());
    aux_ = static_cast<uint32_t>(s.size());
  } else {
    char* data = new char[s.size()];
    std::memcpy(data, s.data(), s.size());
    u_.heap_string = {data, s.size()};
    aux_ = kHeapString;
  }
}

// Builds the concatenation with at most one text allocation, without an intermediate string. The
// result follows the same inline or heap rule as the string constructor, which release() and
// as_string() depend on.
CypherValue CypherValue::joined(std::string_view a, std::string_view b) {
  const size_t size = a.size() + b.size();
  if (size <= kInlineString) {
    char text[kInlineString];
    if (!a.empty()) std::memcpy(text, a.data(), a.size());
    if (!b.empty()) std::memcpy(text + a.size(), b.data(), b.size());
    return CypherValue(std::string_view(text, size));
  }
  CypherValue value;
  char* data = new char[size];
  if (!a.empty()) std::memcpy(data, a.data(), a.size());
  if (!b.empty()) std::memcpy(data + a.size(), b.data(), b.size());
  // The kind is set only after the buffer exists, so a failed allocation leaves a value that owns
  // nothing.
  value.kind_ = Kind::String;
  value.u_.heap_string = {data, size};
  value.aux_ = kHeapString;
  return value;
}

// `fill` receives uninitialised memory and must write all `size` bytes before it returns true.
// When it returns false the bytes are dropped and the result is empty.
std::optional<CypherValue> CypherValue::filled_text(size_t size, core::util::FunctionRef<bool(char*)> fill) {
  if (size <= kInlineString) {
    char text[kInlineString];
    if (!fill(text)) return std::nullopt;
    return CypherValue(std::string_view(text, size));
  }
  // Owns the buffer while `fill` runs, so it is freed if `fill` fails or throws; release() below
  // hands it to the value.
  std::unique_ptr<char[]> data(new char[size]);
  if (!fill(data.get())) return std::nullopt;
  CypherValue value;
  value.kind_ = Kind::String;
  value.u_.heap_string = {data.release(), size};
  value.aux_ = kHeapString;
  return value;
}

CypherValue::CypherValue(CypherList list) noexcept : kind_(Kind::List) {
  // No list object exists in the union yet, so it is constructed in place; plain assignment would
  // act on an object that was never created.
  new (&u_.list) CypherList(std::move(list));
}

CypherValue::CypherValue(CypherMap map) noexcept : kind_(Kind::Map) {
  new (&u_.map) CypherMap(std::move(map));
}

// The node is moved to the heap and the union keeps only an owning pointer, which release()
// deletes. Edges and paths work the same way.
CypherValue::CypherValue(CypherNode node) : kind_(Kind::Node) { u_.node = new CypherNode(std::move(node)); }

CypherValue::CypherValue(CypherEdge edge) : kind_(Kind::Edge) { u_.edge = new CypherEdge(std::move(edge)); }

CypherValue::CypherValue(const CypherEdgeRef& ref) noexcept
    : kind_(Kind::EdgeRef), aux_(ref.edge_type_id.value) {
  // The edge type id does not go into the union: it travels in aux_, and as_edge_ref() puts the
  // four parts together again.
  u_.edge_ref = {ref.id, ref.source, ref.target};
}

CypherValue::CypherValue(CypherPath path) : kind_(Kind::Path) { u_.path = new CypherPath(std::move(path)); }

// For inline text the view points into this value itself, so moving, assigning or destroying the
// value invalidates it.
std::string_view CypherValue::as_string() const {
  const CypherValue& v = checked(Kind::String);
  if (v.aux_ == kHeapString) return {v.u_.heap_string.data, v.u_.heap_string.size};
  return {v.u_.inline_string, v.aux_};
}

CypherEdgeRef CypherValue::as_edge_ref() const {
  const CypherValue& v = checked(Kind::EdgeRef);
  return {v.u_.edge_ref.id, core::EdgeTypeId{v.aux_}, v.u_.edge_ref.source, v.u_.edge_ref.target};
}

// Overwrites the payload without freeing anything, so the target must own nothing; the copy
// constructor passes fresh null values.
void CypherValue::copy_leaf(const CypherValue& other) {
  if (!other.owns_heap()) {
    // Kinds that own nothing, inline strings among them, are copied as raw bytes of the whole
    // union.
    std::memcpy(static_cast<void*>(&u_), &other.u_, sizeof u_);
  } else if (other.kind_ == Kind::String) {
    const HeapString& s = other.u_.heap_string;
    char* data = new char[s.size];
    std::memcpy(data, s.data, s.size);
    u_.heap_string = {data, s.size};
  } else if (other.kind_ == Kind::Node) {
    u_.node = new CypherNode(*other.u_.node);
  } else if (other.kind_ == Kind::Edge) {
    u_.edge = new CypherEdge(*other.u_.edge);
  } else if (other.kind_ == Kind::DateTime) {
    new (&u_.datetime) CypherDateTime(other.u_.datetime);
  } else {
    VERIFY_NOT_REACHED();  // containers are copied by the caller's walk
  }
  // Set last, because the allocations above may throw: until then the target keeps its old kind
  // and does not claim a payload it lacks.
  aux_ = other.aux_;
  kind_ = other.kind_;
}

CypherValue::CypherValue(const CypherValue& other) : kind_(Kind::Null) {
  if (!other.is_container()) {
    copy_leaf(other);
    return;
  }
  // Containers are built top-down: each gets its full set of (null) slots
  // before any child is copied, so the slots a pending job points at never
  // move.
  struct Job {
    const CypherValue* from;
    CypherValue* to;
  };
  // Pending containers, each with the null slot it fills. For [1, [2]], 1 is copied at once into
  // slot 0, the inner list is queued for slot 1, and the next round builds it there. The order of
  // jobs does not matter, since each has its own slot.
  boost::container::small_vector<Job, 16> jobs;
  jobs.push_back({&other, this});
  while (!jobs.empty()) {
    const Job job = jobs.back();
    jobs.pop_back();
    auto copy_child = [&jobs](const CypherValue& from, CypherValue& to) {
      if (from.is_container())
        jobs.push_back({&from, &to});
      else
        to.copy_leaf(from);
    };
    const CypherValue& from = *job.from;
    CypherValue& to = *job.to;
    if (from.kind_ == Kind::List) {
      const CypherList& src = from.u_.list;
      new (&to.u_.list) CypherList(src.size());
      to.kind_ = Kind::List;
      for (size_t i = 0; i < src.size(); ++i) copy_child(src[i], to.u_.list[i]);
    } else if (from.kind_ == Kind::Map) {
      const auto& src = from.u_.map.entries_;
      new (&to.u_.map) CypherMap();
      to.kind_ = Kind::Map;
      auto& dst = to.u_.map.entries_;
      // Without this, emplace_back could reallocate and move slots that queued jobs already point
      // at. The source is sorted, so copying in its order keeps the new map sorted.
      dst.reserve(src.size());
      for (const auto& [key, value] : src) {
        dst.emplace_back(key, CypherValue());
        copy_child(value, dst.back().second);
      }
    } else {
      const CypherPath& src = *from.u_.path;
      to.u_.path = new CypherPath{CypherList(src.nodes.size()), CypherList(src.edges.size())};
      to.kind_ = Kind::Path;
      for (size_t i = 0; i < src.nodes.size(); ++i) copy_child(src.nodes[i], to.u_.path->nodes[i]);
      for (size_t i = 0; i < src.edges.size(); ++i) copy_child(src.edges[i], to.u_.path->edges[i]);
    }
  }
}

CypherValue& CypherValue::operator=(const CypherValue& other) {
  // The copy is complete before the old payload goes, so a failed copy leaves this value
  // unchanged, and `other` may be a part of it.
  if (this != &other) *this = CypherValue(other);
  return *this;
}

void CypherValue::move_assign_owning(CypherValue& other) noexcept {
  // `other` may live inside this value: keep the old payload alive until
  // `other` has been moved out of it.
  CypherValue old(std::move(*this));
  // This value's own payload is in `old` by now and is freed when `old` goes out of scope, after
  // `other` has been read.
  take(other);
}

// Handles the kinds whose payload is a real object inside the union: it has to be move-constructed
// here and then destroyed in `other`, not copied as bytes.
void CypherValue::take_by_constructor(CypherValue& other) noexcept {
  if (other.kind_ == Kind::List) {
    new (&u_.list) CypherList(std::move(other.u_.list));
    other.u_.list.~CypherList();
  } else if (other.kind_ == Kind::Map) {
    new (&u_.map) CypherMap(std::move(other.u_.map));
    other.u_.map.~CypherMap();
  } else if (other.kind_ == Kind::DateTime) {
    new (&u_.datetime) CypherDateTime(std::move(other.u_.datetime));
    other.u_.datetime.~CypherDateTime();
  } else {
    VERIFY_NOT_REACHED();
  }
  aux_ = other.aux_;
  kind_ = other.kind_;
  // The payload of `other` was destroyed above, so marking it Null keeps its destructor from
  // destroying it a second time.
  other.kind_ = Kind::Null;
}

void CypherValue::release() noexcept {
  // Lists, maps and paths hand their nested containers to a work list first,
  // so each destructor below sees at most one level of nesting.
  auto children = [](CypherValue& v, auto&& f) {
    if (v.kind_ == Kind::List) {
      for (auto& c : v.u_.list) f(c);
    } else if (v.kind_ == Kind::Map) {
      for (auto& e : v.u_.map.entries_) f(e.second);
    } else if (v.kind_ == Kind::Path) {
      for (auto& c : v.u_.path->nodes) f(c);
      for (auto& c : v.u_.path->edges) f(c);
    }
  };
  if (is_container()) {
    // A container of leaves only is the simple case and skips the work list and its allocation.
    bool nested = false;
    children(*this, [&](CypherValue& c) { nested = nested || c.is_container(); });
    if (nested) {
      std::vector<CypherValue> pending;
      // Moving a child out leaves Null in its slot, so the parent's destructor no longer descends
      // into it.
      auto detach = [&](CypherValue& c) {
        if (c.is_container()) pending.push_back(std::move(c));
      };
      children(*this, detach);
      while (!pending.empty()) {
        // Taken out before pop_back() and before `detach` pushes, which may reallocate `pending`.
        // When v dies at the end of the round it calls release() again, but with no containers
        // left inside. For [[[1]]], the middle list is queued, gives up the innermost one and dies
        // flat; then the innermost dies, and the outer list goes last.
        CypherValue v = std::move(pending.back());
        pending.pop_back();
        children(v, detach);
      }
    }
  }
  if (kind_ == Kind::String)
    delete[] u_.heap_string.data;  // only heap strings get here
  else if (kind_ == Kind::List)
    u_.list.~CypherList();
  else if (kind_ == Kind::Map)
    u_.map.~CypherMap();
  else if (kind_ == Kind::Node)
    delete u_.node;
  else if (kind_ == Kind::Edge)
    delete u_.edge;
  else if (kind_ == Kind::Path)
    delete u_.path;
  else if (kind_ == Kind::DateTime)
    u_.datetime.~CypherDateTime();
  else
    VERIFY_NOT_REACHED();  // the destructor calls this only when owns_heap()
  // Marks the payload as gone, so a later destructor call does not free it again.
  kind_ = Kind::Null;
}

// ---- names and debug text -----------------------------------------------

std::string_view CypherValue::kind_type_name(Kind kind) {
  // Indexed by the numeric value of Kind, so the order here must follow the enum. Two names appear
  // twice because a full node or relationship and a reference to one report the same type.
  static constexpr std::array<std::string_view, kKindCount> names = {
      "NULL", "BOOLEAN",         "INTEGER",   "FLOAT",        "STRING", "LIST", "MAP",
      "NODE", "RELATIONSHIP",    "NODE",      "RELATIONSHIP", "PATH",   "DATE", "LOCAL_TIME",
      "TIME", "LOCAL_DATE_TIME", "DATE_TIME", "DURATION",
  };
  const auto i = static_cast<size_t>(kind);
  VERIFY(i < names.size());
  return names[i];
}

// Prints depth first with a stack of open containers. For [1, [2]] the result is List([Integer(1),
// List([Integer(2)])]): leaves print at once, and a container prints its opening and pushes a
// frame that later prints the rest.
void CypherValue::append_debug(std::string& out) const {
  // One frame per open list, map or path: the container and the index of the
  // next child to print.
  struct Frame {
    const CypherValue* value;
    size_t next;
    size_t count;
  };
  boost::container::small_vector<Frame, 16> open;
  auto start = [&](const CypherValue& v) {
    if (v.kind_ == Kind::List) {
      out += "List([";
      open.push_back({&v, 0, v.u_.list.size()});
    } else if (v.kind_ == Kind::Map) {
      out += "Map({";
      open.push_back({&v, 0, v.u_.map.size()});
    } else if (v.kind_ == Kind::Path) {
      out += "Path { nodes: [";
      // A path counts its nodes and then its edges as one run of children.
      open.push_back({&v, 0, v.u_.path->nodes.size() + v.u_.path->edges.size()});
    } else {
      append_leaf_debug(out, v);
    }
  };
  start(*this);
  while (!open.empty()) {
    Frame& frame = open.back();
    const CypherValue& v = *frame.value;
    if (frame.next == frame.count) {
      if (v.kind_ == Kind::List)
        out += "])";
      else if (v.kind_ == Kind::Map)
        out += "})";
      else  // a path; the edges' bracket opens at the first edge
        out += v.u_.path->edges.empty() ? "], edges: [] }" : "] }";
      open.pop_back();
      continue;
    }
    // Advanced before the child starts, because a push may move the frames and leave this
    // reference dangling.
    const size_t i = frame.next++;
    const CypherValue* child;
    if (v.kind_ == Kind::List) {
      if (i > 0) out += ", ";
      child = &v.u_.list[i];
    } else if (v.kind_ == Kind::Map) {
      if (i > 0) out += ", ";
      const auto& entry = v.u_.map.entries_[i];
      core::format::append_debug_string(out, entry.first);
      out += ": ";
      child = &entry.second;
    } else {
      const CypherPath& path = *v.u_.path;
      // With two nodes and one edge, indexes 0 and 1 are the nodes, and index 2 closes the node
      // list, opens the edge list and prints edge 0.
      const size_t nodes = path.nodes.size();
      if (i == nodes)
        out += "], edges: [";
      else if (i > 0)
        out += ", ";
      child = i < nodes ? &path.nodes[i] : &path.edges[i - nodes];
    }
    start(*child);  // may grow `open`: `frame` is not used after this
  }
}

std::string CypherValue::fmt_debug() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace cypher
