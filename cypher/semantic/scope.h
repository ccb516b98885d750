#pragma once

// The variable table of one query being checked: what kind of value each
// visible variable names. The typing is shallow: kinds come from the clause
// that binds a variable or from the WITH item that projects it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cypher/frame/value_map.h"

namespace cypher::semantic {

// Printed in messages by these names; never reorder.
enum class VarKind : uint8_t {
  Node,
  Relationship,
  Path,
  Scalar,         // any value
  LiteralScalar,  // projected from a constant literal
  ListScalar,     // projected from a list literal
  MapScalar,      // projected from a map literal
};

// "Node", "Relationship", ..., "MapScalar".
[[nodiscard]] std::string_view var_kind_name(VarKind kind);

class Scope {
 public:
  // Empty, and not strict.
  Scope() = default;

  // Inserts the name, or overwrites the kind of a name already present.
  void set(std::string name, VarKind kind);
  // Inserts the name only when it is absent; a present name keeps its kind.
  void enter_if_absent(std::string name, VarKind kind);
  [[nodiscard]] std::optional<VarKind> lookup(std::string_view name) const;
  [[nodiscard]] bool contains(std::string_view name) const { return lookup(name).has_value(); }

  // While off, an unknown variable in an expression is not reported.
  [[nodiscard]] bool strict() const { return strict_; }
  void set_strict(bool strict) { strict_ = strict; }

  [[nodiscard]] bool empty() const { return vars_.empty(); }
  // (name, kind) pairs in binding order: the order in which the names were
  // first set. `*` projects the variables in this order.
  [[nodiscard]] auto begin() const { return vars_.begin(); }
  [[nodiscard]] auto end() const { return vars_.end(); }

 private:
  std::vector<std::pair<std::string, VarKind>> vars_;
  frame::NameMap<size_t> index_;  // name -> position in vars_
  bool strict_ = false;
};

}  // namespace cypher::semantic
