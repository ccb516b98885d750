// GraphStore: creating and dropping constraints, with the check of the
// existing data.

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "core/util/try.h"

namespace core::graph {

namespace {

StorageError constraint_error(std::string text) { return StorageError::ConstraintError{std::move(text)}; }

}  // namespace

StorageResult<void> GraphStore::create_constraint(std::string_view name, std::string_view label,
                                                  std::string_view property, ConstraintKind kind) {
  const std::array<std::string_view, 2> names{label, property};
  TRY(check_names(names));
  const uint32_t l = interner_->intern(label);
  const uint32_t k = interner_->intern(property);

  // Ascending ids: the data check then reports the same nodes whatever the
  // order of the label's set.
  std::vector<NodeId> ids;
  if (const auto members = label_sets_.find(l); members != label_sets_.end())
    ids.assign(members->second.begin(), members->second.end());
  std::sort(ids.begin(), ids.end());

  // The unique check keeps the keys seen so far in an ordered map, which
  // finds an equal key of another kind (Int 3 and Float 3.0) where a hash
  // would not; once the data passes, it becomes the constraint's entries.
  IndexEntries entries;
  for (const NodeId id : ids) {
    const auto node = nodes_.find(id);
    if (node == nodes_.end()) return std::unexpected(StorageError::NodeNotFound{id});
    const std::optional<PropertyValue> value = node->second.properties.get(k);
    switch (kind) {
      case ConstraintKind::Exists:
        if (!value || value->is_null())
          return std::unexpected(
              constraint_error(fmt::format("existing data violates existence constraint: node({}) with label "
                                           "`{}` is missing property `{}`",
                                           id.value, label, property)));
        break;
      case ConstraintKind::Unique: {
        if (!value) break;
        std::optional<IndexKey> key = IndexKey::from_value(*value);
        if (!key) break;
        if (const IdList* first = entries.find(*key))
          return std::unexpected(constraint_error(fmt::format(
              "existing data violates unique constraint: node({}) and node({}) both have label `{}` "
              "with property `{}` = same value",
              first->front(), id.value, label, property)));
        entries.add(std::move(*key), id.value);
        break;
      }
    }
  }

  if (constraints_->contains_name(name))
    return std::unexpected(constraint_error(fmt::format("constraint '{}' already exists", name)));
  if (constraints_->find(l, k, kind))
    return std::unexpected(constraint_error(fmt::format(
        "a {} constraint already exists for that label/property combination", constraint_kind_text(kind))));

  auto next = std::make_shared<ConstraintSet>(*constraints_);
  next->add(Constraint{std::string(name), l, k, kind});
  constraints_ = std::move(next);
  ++index_version_;
  if (kind == ConstraintKind::Unique) unique_entries_.insert_or_assign(IdPair{l, k}, std::move(entries));
  note_schema();
  return {};
}

StorageResult<void> GraphStore::drop_constraint(std::string_view name) {
  auto next = std::make_shared<ConstraintSet>(*constraints_);
  TRY(next->remove(name));
  for (const Constraint& c : constraints_->list())
    if (c.name == name && c.kind == ConstraintKind::Unique) unique_entries_.erase(IdPair{c.label, c.key});
  constraints_ = std::move(next);
  ++index_version_;
  note_schema();
  return {};
}

}  // namespace core::graph
