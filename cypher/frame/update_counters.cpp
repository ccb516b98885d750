/*
 * Copies the atomic counters one by one into a plain UpdateCounts. Each load stands alone, so a
 * snapshot taken while workers still add can mix older and newer counts; join the workers first.
 */
#include "cypher/frame/update_counters.h"

namespace cypher::frame {

UpdateCounts UpdateCounters::snapshot() const {
  using C = Counter;
  UpdateCounts c;
  c.nodes_created = get(C::NodesCreated);
  c.nodes_deleted = get(C::NodesDeleted);
  c.relationships_created = get(C::RelationshipsCreated);
  c.relationships_deleted = get(C::RelationshipsDeleted);
  c.properties_set = get(C::PropertiesSet);
  c.labels_added = get(C::LabelsAdded);
  c.labels_removed = get(C::LabelsRemoved);
  c.indexes_added = get(C::IndexesAdded);
  c.indexes_removed = get(C::IndexesRemoved);
  c.constraints_added = get(C::ConstraintsAdded);
  c.constraints_removed = get(C::ConstraintsRemoved);
  return c;
}

}  // namespace cypher::frame
