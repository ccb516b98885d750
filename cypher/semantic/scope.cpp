/*
 * Keeps the variables in a vector in binding order, with an index from name to position for
 * lookups. While a Shadow is open, set logs the earlier kind of the name in undo_, and the
 * destructor of the Shadow works that log off backwards down to its mark. names_in_order hands out
 * one cached list for as long as the number of names fits it.
 */
#include "cypher/semantic/scope.h"

#include "core/util/assert.h"

namespace cypher::semantic {

std::string_view var_kind_name(VarKind kind) {
  switch (kind) {
    case VarKind::Node:
      return "Node";
    case VarKind::Relationship:
      return "Relationship";
    case VarKind::Path:
      return "Path";
    case VarKind::Scalar:
      return "Scalar";
    case VarKind::LiteralScalar:
      return "LiteralScalar";
    case VarKind::ListScalar:
      return "ListScalar";
    case VarKind::MapScalar:
      return "MapScalar";
  }
  VERIFY_NOT_REACHED();
}

Scope::Shadow::Shadow(Scope& scope) : scope_(scope), mark_(scope.undo_.size()), strict_(scope.strict_) {
  ++scope.shadows_;
}

// Newest entries are undone first, so a name set twice under one Shadow ends with the kind it had
// before both.
Scope::Shadow::~Shadow() {
  while (scope_.undo_.size() > mark_) {
    auto& [name, kind] = scope_.undo_.back();
    if (kind) {
      scope_.vars_[scope_.index_.find(name)->second].second = *kind;
    } else {
      // A name bound under the Shadow was bound after every name still in
      // the scope.
      VERIFY(!scope_.vars_.empty() && scope_.vars_.back().first == name);
      scope_.index_.erase(name);
      scope_.vars_.pop_back();
    }
    // Popped last, because name and kind are references into this entry.
    scope_.undo_.pop_back();
  }
  scope_.strict_ = strict_;
  --scope_.shadows_;
}

void Scope::remember(const std::string& name) {
  // Has to run before the change, since it logs the current kind.
  if (shadows_ > 0) undo_.emplace_back(name, lookup(name));
}

void Scope::set(std::string name, VarKind kind) {
  remember(name);
  if (auto it = index_.find(name); it != index_.end()) {
    vars_[it->second].second = kind;
    return;
  }
  // The index copies the name and takes the size as its position before the next line moves the
  // name and grows the vector.
  index_.emplace(name, vars_.size());
  vars_.emplace_back(std::move(name), kind);
}

void Scope::enter_if_absent(std::string name, VarKind kind) {
  if (!contains(name)) set(std::move(name), kind);
}

std::optional<VarKind> Scope::lookup(std::string_view name) const {
  auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return vars_[it->second].second;
}

std::shared_ptr<const std::vector<std::string>> Scope::names_in_order() const {
  if (ordered_ && ordered_->size() == vars_.size()) return ordered_;
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(vars_.size());
  for (const auto& [name, kind] : vars_) names->push_back(name);
  // Names bound under a Shadow go again: such a list is not kept.
  if (shadows_ > 0) return names;
  ordered_ = std::move(names);
  return ordered_;
}

}  // namespace cypher::semantic
