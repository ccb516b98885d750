/*
 * Converts constraint kinds to and from their text, and keeps a set's definition list and name
 * index in step: add() and remove() change both, while find() scans only the list.
 */
#include "core/graph/constraint.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/util/assert.h"

namespace core::graph {

std::string_view constraint_kind_text(ConstraintKind kind) {
  switch (kind) {
    case ConstraintKind::Unique:
      return "unique";
    case ConstraintKind::Exists:
      return "exists";
  }
  VERIFY_NOT_REACHED();
}

std::optional<ConstraintKind> constraint_kind_from_text(std::string_view text) {
  if (text == "unique") return ConstraintKind::Unique;
  if (text == "exists") return ConstraintKind::Exists;
  return std::nullopt;
}

const Constraint* ConstraintSet::find(uint32_t label, uint32_t key, ConstraintKind kind) const {
  for (const Constraint& c : list_)
    if (c.label == label && c.key == key && c.kind == kind) return &c;
  return nullptr;
}

void ConstraintSet::add(Constraint constraint) {
  // Only the name is verified here. A free (label, key, kind) is up to the caller; with a
  // duplicate, find() would return the earlier one.
  VERIFY(!contains_name(constraint.name));
  // The name is copied before the move below empties the constraint.
  names_.insert(constraint.name);
  list_.push_back(std::move(constraint));
}

StorageResult<void> ConstraintSet::remove(std::string_view name) {
  const auto it =
      std::find_if(list_.begin(), list_.end(), [&](const Constraint& c) { return c.name == name; });
  if (it == list_.end())
    return std::unexpected(StorageError::ConstraintError{fmt::format("constraint '{}' not found", name)});
  names_.erase(name);
  list_.erase(it);
  return {};
}

}  // namespace core::graph
