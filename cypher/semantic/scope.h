#pragma once

// The variable table of one query being checked: what kind of value each
// visible variable names. The typing is shallow: kinds come from the clause
// that binds a variable or from the WITH item that projects it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cypher/value_map.h"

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

  // While a Shadow is open, every change to the scope (set, enter_if_absent,
  // set_strict) is undone when it ends: the nested forms of an expression
  // bind their own names this way instead of copying the scope, so checking
  // costs the same however many names are in scope. Shadows nest and must
  // end in reverse order of opening.
  class Shadow {
   public:
    explicit Shadow(Scope& scope);
    ~Shadow();
    Shadow(const Shadow&) = delete;
    Shadow& operator=(const Shadow&) = delete;

   private:
    Scope& scope_;
    size_t mark_;
    bool strict_;
  };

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
  // The names in binding order. The list never changes; it is shared until
  // another name is bound, so a chain of WITH * takes one list.
  [[nodiscard]] std::shared_ptr<const std::vector<std::string>> names_in_order() const;

 private:
  // Notes the kind `name` has now, for the open Shadows to restore.
  void remember(const std::string& name);

  std::vector<std::pair<std::string, VarKind>> vars_;
  NameMap<size_t> index_;  // name -> position in vars_
  bool strict_ = false;
  // The names of vars_ as names_in_order last gave them; still valid while
  // it has as many names as vars_ (names are only ever taken off the end,
  // by a Shadow, after names_in_order was called outside it).
  mutable std::shared_ptr<const std::vector<std::string>> ordered_;
  // The earlier kinds (none: absent) of names changed under open Shadows.
  std::vector<std::pair<std::string, std::optional<VarKind>>> undo_;
  uint32_t shadows_ = 0;
};

}  // namespace cypher::semantic
