#pragma once

// ChildFactory: a child of an operator that the operator builds only when
// its turn comes (the input of a materialising operator at its first pull,
// the right part of a UNION once the left one is done) or more than once.
// The operator builder makes one per such child; the operator calls it
// instead of reaching for the builder, so the whole tree is chosen in one
// place while each child keeps the moment, and the lifetime, of its
// operator as before: built late, released as soon as it is drained.

#include <functional>
#include <utility>

#include "cypher/operators/operator.h"

namespace cypher::operators {

class ChildFactory {
 public:
  // `build` makes a fresh operator of the child each time it is called; it
  // may borrow the plan, which must outlive the factory.
  explicit ChildFactory(std::function<OperatorPtr()> build) : build_(std::move(build)) {}

  // A fresh operator of the child, owned by the caller.
  [[nodiscard]] OperatorPtr build() const { return build_(); }

  // Every row of the child: its operator built, drained (drain_rows, with
  // its deadline checks and `charge`) and released before returning.
  [[nodiscard]] QueryExpected<FrameList> drain(core::graph::GraphAccess& graph, const ExecContext& ctx,
                                               frame::BudgetCharge* charge = nullptr) const;

 private:
  std::function<OperatorPtr()> build_;
};

}  // namespace cypher::operators
