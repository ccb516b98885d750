#pragma once

// Pattern-chain planning: one pattern part of a MATCH, a node followed by
// relationship-and-node hops, becomes a linear plan: a start (a scan, an
// index scan, or an EmptyRow at an already bound node), one expansion per
// hop, label and property checks as Filters, and a BindPath when the part
// names a path. The chain is planned from its first node as written;
// reordering is the optimizer's.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/name_set.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::planner {

struct ChainPlan {
  // For each variable bound before the pattern that the chain binds afresh:
  // (the generated name bound instead, the variable), in the order met. The
  // caller compares the two with a Filter on id().
  std::vector<std::pair<std::string, std::string>> rechecks;
  LogicalPlan plan;
  // The plan starts from an EmptyRow at an already bound node, or at a
  // start looked up per incoming row: the caller puts its current plan in
  // place of that EmptyRow (graft_plan).
  bool anchored = false;
  // Property-map predicates that mention other variables of the pattern; the
  // caller applies each as a Filter once the whole pattern is bound.
  std::vector<ast::Expr> deferred_predicates;
  // The relationships the chain binds (single ones and lists), in path
  // order, under the names the plan binds them to.
  std::vector<std::string> rels;
};

// The names bound before a pattern part: those of earlier clauses and those
// that earlier parts of the same MATCH added, looked up together without
// copying either set. Both sets must outlive the view.
class BoundNames {
 public:
  BoundNames(const NameSet& names) : before_(names) {}  // NOLINT(google-explicit-constructor)
  BoundNames(const NameSet& before, const NameSet& added) : before_(before), added_(&added) {}

  [[nodiscard]] bool contains(std::string_view name) const {
    return before_.contains(name) || (added_ != nullptr && added_->contains(name));
  }
  [[nodiscard]] bool empty() const { return before_.empty() && (added_ == nullptr || added_->empty()); }
  // Bound by an earlier clause, which may have bound it to null.
  [[nodiscard]] bool bound_before(std::string_view name) const { return before_.contains(name); }

 private:
  const NameSet& before_;
  const NameSet* added_ = nullptr;
};

// Plans one part whose shortest_path is None. `bound` holds the names bound
// before the part (by earlier clauses and earlier parts of the same MATCH)
// and is only read; the catalog decides whether the start node can use an
// index. `earlier` lists the relationships that earlier parts of the same
// MATCH bound: an anchored chain runs over their rows, so it keeps its own
// relationships apart from them too (an unanchored one is the caller's to
// check). The part is only read; every name and expression in the result is
// a copy. Draws generated names (generated_names.h).
[[nodiscard]] ChainPlan plan_pattern_chain(const ast::PatternPart& part, BoundNames bound,
                                           const IndexCatalog& catalog,
                                           std::span<const std::string> earlier = {});

// The planner's test that the relationships of one MATCH are pairwise
// different: kAllDifferent(r, s, ...), each argument a relationship or a
// list of them; true unless some relationship occurs twice.
inline constexpr char kAllDifferent[] = "__all_different";

// The test kAllDifferent(r, s, ...) over `rels`.
[[nodiscard]] ast::Expr all_different_predicate(std::span<const std::string> rels);

// A pattern's start found through an index once per incoming row, as the
// list an Unwind binds it from: kNodeIndexSeek('label', 'key', value), the
// nodes of the label whose key equals the value (as `=` judges) in id
// order. The value is what that row gives; when it fails on a label
// without nodes the list is empty, as the scan and filter the seek stands
// for would never have evaluated it.
inline constexpr char kNodeIndexSeek[] = "__node_index_seek";

// What an Unwind of kNodeIndexSeek looks up, for the plan's text and its
// description, which show it as the seek it is; none for any other Unwind.
struct NodeIndexSeekParts {
  const std::string* label;
  const std::string* property;
  const ast::Expr* value;
};
[[nodiscard]] std::optional<NodeIndexSeekParts> node_index_seek_parts(const LogicalPlan::Unwind& unwind);

// An OPTIONAL MATCH's WHERE with its indexed equalities moved into the
// patterns of the nodes they test, so that such a node gets the index start
// or per-row seek its written map would give it (the optional part is run
// per incoming row, where a scan and filter would read the whole label each
// time). A conjunct `n.key = value` (either way round) moves when n is a
// part of its own (one node, one label, no map, no path name) not bound
// before, (label, key) is indexed and `value` gives one value per row from
// `bound` names alone; it becomes n's map {key: value}, which tests what it
// tested. At most one conjunct per node moves. Answers the conjuncts left,
// joined with AND in written order, or none when every one moved; without a
// move, `where` as it is.
[[nodiscard]] std::optional<ast::Expr> move_indexed_equalities(std::vector<ast::PatternPart>& parts,
                                                               const ast::Expr& where, BoundNames bound,
                                                               const IndexCatalog& catalog);

// The label test __has_label(name, 'label').
[[nodiscard]] ast::Expr has_label_predicate(const std::string& name, const std::string& label);

}  // namespace cypher::planner
