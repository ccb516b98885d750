#pragma once

// AllNodesScan: every node the handle sees, or every node of one label, in
// the order the graph lists them (none is promised). Inside a parallel
// pipeline copy it scans the morsel that the driver handed to the thread
// (executor/morsel_input.h) instead, whatever the label.

#include <optional>
#include <string_view>

#include "cypher/operators/scan/id_list_scan.h"

namespace cypher::operators::scan {

class AllNodesScan final : public IdListScan {
 public:
  // Both names are borrowed from the plan node.
  AllNodesScan(std::string_view variable, std::optional<std::string_view> label)
      : IdListScan(variable), label_(label) {}

 private:
  [[nodiscard]] QueryExpected<std::vector<core::NodeId>> collect_ids(
      core::graph::GraphAccess& graph, const operators::ExecContext& ctx) override;

  std::optional<std::string_view> label_;
};

}  // namespace cypher::operators::scan
