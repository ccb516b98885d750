#pragma once

// FrameLayout: the slots of a query's rows. Variable and column names are
// resolved to slot numbers once, before rows flow, so reading a variable
// during evaluation is an array access. Slots are numbered densely from 0 in
// order of declaration and never removed; names are unique.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/value_map.h"

namespace cypher::frame {

class FrameLayout {
 public:
  // The kind byte of slots declared by the evaluator's own walks; the
  // execution driver chooses the kinds of the slots it declares.
  static constexpr uint8_t kDeclaredSlotKind = 8;

  FrameLayout() = default;

  // Appends `name` as the next slot with `kind`; a name already declared
  // keeps its slot and kind.
  void declare(std::string name, uint8_t kind);

  // The slot of `name`, or empty when it was never declared.
  [[nodiscard]] std::optional<size_t> slot_of(std::string_view name) const;

  // Declares, with kind 8, the variables that `expr` introduces for its own
  // use: those of list comprehensions and quantifiers, and a reduce's
  // accumulator and then its element variable, in walk order. Subqueries,
  // pattern predicates and pattern comprehensions are not entered (they run
  // on rows of their own), nor the property names of a map projection.
  void add_expr_variables(const ast::Expr& expr);

  // One slot per key of `map`, of kind 8, in the map's iteration order.
  [[nodiscard]] static FrameLayout from_map(const ValueMap& map);

  // The slot names in slot order; their number is the width of the rows.
  [[nodiscard]] const std::vector<std::string>& names() const { return names_; }
  [[nodiscard]] const std::vector<uint8_t>& kinds() const { return kinds_; }
  [[nodiscard]] size_t width() const { return names_.size(); }

 private:
  std::vector<std::string> names_;
  std::vector<uint8_t> kinds_;
  NameMap<uint32_t> index_;
};

}  // namespace cypher::frame
