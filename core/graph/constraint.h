#pragma once

// Constraints on node properties, each over one label and one property key:
// unique (no two nodes of the label hold equal values of the key, equality
// being that of IndexKey, so Int 3 equals Float 3.0; values without an
// IndexKey never collide) and exists (every node of the label holds a
// non-null value of the key). Relationships have no constraints.
//
// The store checks the existing data when a constraint is created and keeps
// the definitions; later writes are checked by the callers of the changing
// operations (constraint_checks.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/storage_error.h"
#include "core/str_hash.h"

namespace core::graph {

// The numbers are those of the kind byte that callers pass.
enum class ConstraintKind : uint8_t { Unique = 0, Exists = 1 };

// "unique" or "exists": the text of messages and of stored definitions.
[[nodiscard]] std::string_view constraint_kind_text(ConstraintKind kind);
// The kind of a stored text; none for any other text.
[[nodiscard]] std::optional<ConstraintKind> constraint_kind_from_text(std::string_view text);

struct Constraint {
  std::string name;
  uint32_t label = 0;
  uint32_t key = 0;
  ConstraintKind kind = ConstraintKind::Unique;

  friend bool operator==(const Constraint&, const Constraint&) = default;
};

// The constraints of a store in creation order, with their names. Names are
// unique, and so is each (label, key, kind); a unique and an exists
// constraint may share one (label, key).
//
// The store never changes a set that it has handed out: it replaces its set
// by a changed copy, so a reader may keep one for as long as it likes.
class ConstraintSet {
 public:
  [[nodiscard]] const std::vector<Constraint>& list() const { return list_; }
  [[nodiscard]] bool empty() const { return list_.empty(); }
  [[nodiscard]] bool contains_name(std::string_view name) const { return names_.contains(name); }
  // The constraint with this label, key and kind, or null.
  [[nodiscard]] const Constraint* find(uint32_t label, uint32_t key, ConstraintKind kind) const;

  // Appends a constraint whose name and (label, key, kind) are free.
  void add(Constraint constraint);
  // Removes the named constraint, keeping the order of the others;
  // ConstraintError "constraint '{}' not found" when there is none.
  [[nodiscard]] StorageResult<void> remove(std::string_view name);

 private:
  std::vector<Constraint> list_;
  boost::unordered_flat_set<std::string, FixedStrHash, std::equal_to<>> names_;
};

}  // namespace core::graph
