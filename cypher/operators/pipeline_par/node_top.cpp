#include "cypher/operators/pipeline_par/node_top.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"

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

const L* input_of(const L& node) {
  const L::ConstChildren children = node.children();
  return children.count == 1 ? &**children.items[0] : nullptr;
}

// An ORDER BY item's plain key: (rank, value) compared in that order, the
// item's direction applied, so that a smaller pair sorts first. Numbers and
// nulls only; false for any other value.
struct PlainKey {
  uint8_t rank;
  double value;
};

bool plain_key(const core::graph::CompactProps::Scalar& v, bool ascending, PlainKey& out) {
  using Kind = core::graph::CompactProps::Kind;
  if (!v.found || v.kind == Kind::Null) {
    // Nulls come last ascending, first descending.
    out = PlainKey{static_cast<uint8_t>(ascending ? 1 : 0), 0.0};
    return true;
  }
  double x = 0;
  if (v.kind == Kind::Int) {
    constexpr int64_t kExact = int64_t{1} << 53;
    if (v.int_value < -kExact || v.int_value > kExact) return false;
    x = static_cast<double>(v.int_value);
  } else if (v.kind == Kind::Float) {
    if (std::isnan(v.float_value)) return false;
    x = v.float_value;
  } else {
    return false;
  }
  out = PlainKey{static_cast<uint8_t>(ascending ? 0 : 1), ascending ? x : -x};
  return true;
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

QueryExpected<std::optional<std::vector<NodeId>>> pick_node_top(const NodeTopSort& sort,
                                                                const GraphAccess& graph,
                                                                std::span<const NodeId> ids,
                                                                const aggregate::Deadline& deadline) {
  constexpr size_t kBlock = 1024;
  const size_t n = sort.keys.size();
  const size_t k = static_cast<size_t>(std::min<uint64_t>(sort.k, ids.size()));
  // Entry s of the heap: its keys at keys[s * n], its scan position.
  std::vector<PlainKey> keys(k * n);
  std::vector<size_t> positions(k);
  std::vector<uint32_t> heap;  // entries; the last kept one of the order on top
  heap.reserve(k);
  const auto before = [&](uint32_t a, uint32_t b) {
    if (keys_before(&keys[a * n], &keys[b * n], n)) return true;
    if (keys_before(&keys[b * n], &keys[a * n], n)) return false;
    return positions[a] < positions[b];
  };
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
      if (heap.size() < k) {
        const auto entry = static_cast<uint32_t>(heap.size());
        std::copy(row.begin(), row.end(), keys.begin() + static_cast<ptrdiff_t>(entry * n));
        positions[entry] = start + r;
        heap.push_back(entry);
        std::push_heap(heap.begin(), heap.end(), before);
        return;
      }
      // A later row that ties with the last kept one loses to it.
      if (k == 0 || !keys_before(row.data(), &keys[heap.front() * n], n)) return;
      std::pop_heap(heap.begin(), heap.end(), before);
      const uint32_t entry = heap.back();
      std::copy(row.begin(), row.end(), keys.begin() + static_cast<ptrdiff_t>(entry * n));
      positions[entry] = start + r;
      std::push_heap(heap.begin(), heap.end(), before);
    });
  }
  if (!plain) return std::nullopt;
  std::vector<size_t> kept;
  kept.reserve(heap.size());
  for (const uint32_t entry : heap) kept.push_back(positions[entry]);
  std::sort(kept.begin(), kept.end());
  std::vector<NodeId> picked;
  picked.reserve(kept.size());
  for (const size_t p : kept) picked.push_back(ids[p]);
  return picked;
}

}  // namespace cypher::operators::pipeline_par
