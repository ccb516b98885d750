#include "cypher/operators/pipeline_par/node_top.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/operators/pipeline_par/pipeline_match.h"

namespace cypher::operators::pipeline_par {

namespace {

using core::NodeId;
using core::graph::GraphAccess;
using L = planner::LogicalPlan;

// What a name of the rows stands for, where evaluating it cannot fail.
struct Binding {
  enum class Kind : uint8_t { Node, Property, Value };
  Kind kind = Kind::Value;
  std::string key;  // Property: the key of the scanned node
};

using Scope = std::vector<std::pair<std::string, Binding>>;

const Binding* find(const Scope& scope, const std::string& name) {
  for (const auto& [n, b] : scope)
    if (n == name) return &b;
  return nullptr;
}

// What `e` gives on every row of `scope`, when it gives it without failing.
std::optional<Binding> safe_binding(const ast::Expr& e, const Scope& scope) {
  if (const auto* v = e.get_if<ast::Expr::Variable>()) {
    const Binding* b = find(scope, v->name);
    return b == nullptr ? std::nullopt : std::optional<Binding>(*b);
  }
  if (const auto* p = e.get_if<ast::Expr::Property>()) {
    const auto* v = p->object->get_if<ast::Expr::Variable>();
    const Binding* b = v == nullptr ? nullptr : find(scope, v->name);
    if (b == nullptr || b->kind != Binding::Kind::Node) return std::nullopt;
    return Binding{Binding::Kind::Property, p->key};
  }
  if (e.is<ast::Expr::Literal>()) return Binding{};
  return std::nullopt;
}

// An ORDER BY item's plain key: (rank, value) compared in that order, the
// item's direction applied, so that a smaller pair sorts first. Numbers and
// nulls only; false for any other value.
struct PlainKey {
  uint8_t rank;
  double value;
};

PlainKey null_key(bool ascending) { return PlainKey{static_cast<uint8_t>(ascending ? 1 : 0), 0.0}; }

PlainKey number_key(double x, bool ascending) {
  return PlainKey{static_cast<uint8_t>(ascending ? 0 : 1), ascending ? x : -x};
}

bool plain_key(const core::graph::CompactProps::Scalar& v, bool ascending, PlainKey& out) {
  double x = 0;
  switch (core::graph::read_plain_number(v, x)) {
    case core::graph::PlainNumber::Absent:
      // Nulls come last ascending, first descending.
      out = null_key(ascending);
      return true;
    case core::graph::PlainNumber::Number:
      out = number_key(x, ascending);
      return true;
    case core::graph::PlainNumber::Other:
      return false;
  }
  VERIFY_NOT_REACHED();
}

// Whether keys `a` sort before keys `b` (ties: false).
bool keys_before(const PlainKey* a, const PlainKey* b, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    if (a[j].rank != b[j].rank) return a[j].rank < b[j].rank;
    if (a[j].value != b[j].value) return a[j].value < b[j].value;
  }
  return false;
}

}  // namespace

std::optional<NodeTopSort> match_node_top(const L& plan, const L& source, uint64_t k,
                                          const GraphAccess& graph) {
  const auto* scan = source.get_if<L::AllNodesScan>();
  if (scan == nullptr || k == 0) return std::nullopt;
  // The chain from the source up; projections above the Limit see only the
  // rows the cut keeps, so they are the chain's business alone.
  std::vector<const L*> chain;
  for (const L* node = &plan; node != &source; node = input_of(*node)) {
    if (node == nullptr) return std::nullopt;
    chain.push_back(node);
  }
  std::reverse(chain.begin(), chain.end());
  Scope scope{{scan->variable, Binding{Binding::Kind::Node, {}}}};
  const L::Sort* sort = nullptr;
  std::vector<std::string> sort_keys;
  bool limited = false;
  for (const L* node : chain) {
    if (limited) {
      if (!node->is<L::Projection>()) return std::nullopt;
      continue;
    }
    if (const auto* projection = node->get_if<L::Projection>()) {
      if (projection->distinct || projection->filter) return std::nullopt;
      Scope next;
      for (const ast::ProjectionItem& item : projection->items) {
        std::optional<Binding> b = safe_binding(item.expr, scope);
        if (!b) return std::nullopt;
        next.emplace_back(ast::projection_column_name(item), std::move(*b));
      }
      scope = std::move(next);
    } else if (const auto* s = node->get_if<L::Sort>()) {
      if (sort != nullptr || s->items.empty()) return std::nullopt;
      sort = s;
      for (const ast::SortItem& item : s->items) {
        std::optional<Binding> b = safe_binding(item.expr, scope);
        if (!b || b->kind != Binding::Kind::Property) return std::nullopt;
        sort_keys.push_back(b->key);
      }
    } else if (node->is<L::Limit>()) {
      if (sort == nullptr) return std::nullopt;
      limited = true;
    } else {
      return std::nullopt;
    }
  }
  if (!limited) return std::nullopt;
  NodeTopSort top;
  top.k = k;
  for (size_t j = 0; j < sort_keys.size(); ++j) {
    top.keys.push_back(graph.interner().lookup(sort_keys[j]).value_or(GraphAccess::kNoKey));
    top.ascending.push_back(sort->items[j].ascending);
  }
  return top;
}

void attach_node_columns(NodeTopSort& sort, const GraphAccess& graph, size_t scanned) {
  sort.columns.clear();
  const auto* source = dynamic_cast<const core::graph::NodeColumnSource*>(&graph);
  // A column holds every node: worth building for scans of a good part of
  // the graph only.
  if (source == nullptr || scanned < graph.node_count() / 4) return;
  std::vector<std::shared_ptr<const core::graph::NodeNumberColumn>> columns;
  for (const uint32_t key : sort.keys) {
    // A key no node holds sorts every row alike: no column needed, but the
    // pick reads all keys one way.
    std::shared_ptr<const core::graph::NodeNumberColumn> column =
        key == GraphAccess::kNoKey ? std::make_shared<core::graph::NodeNumberColumn>()
                                   : source->node_number_column(key);
    if (column == nullptr || !column->plain) return;
    columns.push_back(std::move(column));
  }
  sort.columns = std::move(columns);
}

namespace {

// The heap of pick_node_top: k entries of n keys and a scan position, the
// entry the order keeps last on top.
class TopHeap {
 public:
  TopHeap(size_t n, size_t k) : n_(n), k_(k), keys_(k * n), positions_(k) { heap_.reserve(k); }

  [[nodiscard]] bool full() const { return heap_.size() == k_; }
  // The keys of the last kept entry (the heap must be full).
  [[nodiscard]] const PlainKey* top() const { return &keys_[heap_.front() * n_]; }

  // Keeps `row` at scan position `position`: added while the heap is not
  // full, else in place of the top (which `row` must sort before).
  void keep(const PlainKey* row, size_t position) {
    const auto before = [this](uint32_t a, uint32_t b) {
      if (keys_before(&keys_[a * n_], &keys_[b * n_], n_)) return true;
      if (keys_before(&keys_[b * n_], &keys_[a * n_], n_)) return false;
      return positions_[a] < positions_[b];
    };
    uint32_t entry = 0;
    if (!full()) {
      entry = static_cast<uint32_t>(heap_.size());
      heap_.push_back(entry);
    } else {
      std::pop_heap(heap_.begin(), heap_.end(), before);
      entry = heap_.back();
    }
    std::copy(row, row + n_, keys_.begin() + static_cast<ptrdiff_t>(entry * n_));
    positions_[entry] = position;
    std::push_heap(heap_.begin(), heap_.end(), before);
  }

  // The kept ids among `ids`, in scan order.
  [[nodiscard]] std::vector<NodeId> picked(std::span<const NodeId> ids) const {
    std::vector<size_t> kept;
    kept.reserve(heap_.size());
    for (const uint32_t entry : heap_) kept.push_back(positions_[entry]);
    std::sort(kept.begin(), kept.end());
    std::vector<NodeId> out;
    out.reserve(kept.size());
    for (const size_t p : kept) out.push_back(ids[p]);
    return out;
  }

 private:
  size_t n_;
  size_t k_;
  std::vector<PlainKey> keys_;
  std::vector<size_t> positions_;
  std::vector<uint32_t> heap_;
};

// The pick over the sort's columns: each node's first key is compared with
// the last kept row's before anything else is read, so a node that loses
// on it costs one read of one array.
QueryExpected<std::optional<std::vector<NodeId>>> pick_from_columns(const NodeTopSort& sort,
                                                                    std::span<const NodeId> ids,
                                                                    const aggregate::Deadline& deadline) {
  constexpr size_t kCheck = size_t{1} << 16;
  const size_t n = sort.keys.size();
  const size_t k = static_cast<size_t>(std::min<uint64_t>(sort.k, ids.size()));
  if (k == 0) return std::vector<NodeId>{};
  std::vector<std::span<const double>> columns;
  for (const auto& column : sort.columns) columns.emplace_back(column->values);
  const auto key_at = [&](size_t j, uint64_t id) {
    const bool ascending = sort.ascending[j];
    if (id >= columns[j].size()) return null_key(ascending);
    const double x = columns[j][id];
    return std::isnan(x) ? null_key(ascending) : number_key(x, ascending);
  };
  TopHeap heap(n, k);
  std::vector<PlainKey> row(n);
  // The first key of the last kept row, held here while the heap is full:
  // most nodes lose on their first key alone.
  const std::span<const double> first = columns[0];
  const bool first_ascending = sort.ascending[0];
  PlainKey bound{};
  const NodeId* const id_at = ids.data();
  const double* const first_at = first.data();
  const uint64_t first_size = first.size();
  const uint8_t number_rank = number_key(0, first_ascending).rank;
  // The next position from `r` whose first key could beat the bound, a
  // number: a raw compare per node, so that the run of losers costs two
  // loads each. Nulls, ties and ids past the column are left to the exact
  // test below.
  const auto skip_losers = [&](size_t r, size_t end) {
    const double b = first_ascending ? bound.value : -bound.value;
    if (first_ascending)
      for (; r < end; ++r) {
        const uint64_t id = id_at[r].value;
        if (id >= first_size || !(first_at[id] > b)) break;
      }
    else
      for (; r < end; ++r) {
        const uint64_t id = id_at[r].value;
        if (id >= first_size || !(first_at[id] < b)) break;
      }
    return r;
  };
  for (size_t r = 0; r < ids.size(); ++r) {
    if (r % kCheck == 0) TRY(deadline.check());
    if (heap.full() && bound.rank == number_rank) {
      const size_t end = std::min(ids.size(), (r / kCheck + 1) * kCheck);
      const size_t next = skip_losers(r, end);
      if (next == end) {
        r = end - 1;  // the deadline's check comes first
        continue;
      }
      r = next;
    }
    const uint64_t id = ids[r].value;
    if (heap.full()) {
      const double x = id < first.size() ? first[id] : std::nan("");
      row[0] = std::isnan(x) ? null_key(first_ascending) : number_key(x, first_ascending);
      if (row[0].rank > bound.rank || (row[0].rank == bound.rank && row[0].value > bound.value)) continue;
      // The first key that differs decides; a row that ties with the last
      // kept one loses to it.
      const PlainKey* top = heap.top();
      bool wins = row[0].rank < top[0].rank || (row[0].rank == top[0].rank && row[0].value < top[0].value);
      size_t j = 0;
      if (!wins)
        for (j = 1; j < n; ++j) {
          row[j] = key_at(j, id);
          if (row[j].rank != top[j].rank) {
            wins = row[j].rank < top[j].rank;
            break;
          }
          if (row[j].value != top[j].value) {
            wins = row[j].value < top[j].value;
            break;
          }
        }
      if (!wins) continue;
      for (++j; j < n; ++j) row[j] = key_at(j, id);
    } else {
      for (size_t j = 0; j < n; ++j) row[j] = key_at(j, id);
    }
    heap.keep(row.data(), r);
    if (heap.full()) bound = heap.top()[0];
  }
  return heap.picked(ids);
}

}  // namespace

QueryExpected<std::optional<std::vector<NodeId>>> pick_node_top(const NodeTopSort& sort,
                                                                const GraphAccess& graph,
                                                                std::span<const NodeId> ids,
                                                                const aggregate::Deadline& deadline) {
  if (!sort.columns.empty() && sort.columns.size() == sort.keys.size())
    return pick_from_columns(sort, ids, deadline);
  constexpr size_t kBlock = 1024;
  const size_t n = sort.keys.size();
  const size_t k = static_cast<size_t>(std::min<uint64_t>(sort.k, ids.size()));
  if (k == 0) return std::vector<NodeId>{};
  TopHeap heap(n, k);
  std::vector<core::graph::CompactProps::Scalar> scalars(n);
  std::vector<PlainKey> row(n);
  bool plain = true;
  for (size_t start = 0; start < ids.size() && plain; start += kBlock) {
    TRY(deadline.check());
    const std::span<const NodeId> block = ids.subspan(start, std::min(kBlock, ids.size() - start));
    // Keys are read in place from the stored lists: numbers straight from
    // their bytes, nothing built for a node that loses.
    graph.visit_node_properties(block, [&](size_t r, const core::graph::CompactProps* props) {
      if (!plain) return;
      if (props == nullptr) {
        std::fill(scalars.begin(), scalars.end(), core::graph::CompactProps::Scalar{});
      } else {
        props->get_many_scalars(sort.keys, scalars);
      }
      for (size_t j = 0; j < n; ++j)
        if (!plain_key(scalars[j], sort.ascending[j], row[j])) {
          plain = false;
          return;
        }
      // A later row that ties with the last kept one loses to it.
      if (heap.full() && !keys_before(row.data(), heap.top(), n)) return;
      heap.keep(row.data(), start + r);
    });
  }
  if (!plain) return std::nullopt;
  return heap.picked(ids);
}

}  // namespace cypher::operators::pipeline_par
