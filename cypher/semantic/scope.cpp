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

void Scope::set(std::string name, VarKind kind) { vars_.insert_or_assign(std::move(name), kind); }

void Scope::enter_if_absent(std::string name, VarKind kind) { vars_.try_emplace(std::move(name), kind); }

std::optional<VarKind> Scope::lookup(std::string_view name) const {
  auto it = vars_.find(name);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

}  // namespace cypher::semantic
