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

void Scope::set(std::string name, VarKind kind) {
  if (auto it = index_.find(name); it != index_.end()) {
    vars_[it->second].second = kind;
    return;
  }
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

}  // namespace cypher::semantic
