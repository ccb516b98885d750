/*
 * Answers a property comparison for many node ids from stored values, and runs the interpreter
 * just for the nodes those values cannot settle. property_comparison recognizes the program's
 * shape, and filter_columns and filter_node_ids both build on it. The operand then picks the path:
 * a String under Eq goes to text hashes or text matching, an Integer to batch reads, the rest to
 * run_predicate. Undecided nodes fall back at their own place in the loop, which keeps both the
 * order of `kept` and the first error.
 */
#include "cypher/eval/bytecode/node_filter.h"

#include <algorithm>
#include <array>
#include <functional>

#include "core/format/escape.h"
#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/ast/comparison.h"
#include "cypher/eval/bytecode/interpreter.h"
#include "cypher/eval/query_state.h"
#include "cypher/frame/frame.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::eval::bytecode {

namespace {

// Relies on the six comparison opcodes being contiguous, from Eq to Gte.
bool is_comparison(Opcode op) { return op >= Opcode::Eq && op <= Opcode::Gte; }

// The comparison of the same operands in the other order.
Opcode mirrored(Opcode op) {
  const auto first = static_cast<uint16_t>(Opcode::Eq);
  // The offset from Eq is used as an ast::ComparisonOperator, so both enums must list the
  // comparisons in the same order.
  const auto swapped = ast::mirrored(static_cast<ast::ComparisonOperator>(static_cast<uint16_t>(op) - first));
  return static_cast<Opcode>(first + static_cast<uint16_t>(swapped));
}

bool is_value_load(const Instruction& ins) {
  return ins.opcode == Opcode::LoadConst || ins.opcode == Opcode::LoadParam;
}

// Calls fn with the comparison of `op` as a function object.
template <typename F>
decltype(auto) with_comparison(Opcode op, F&& fn) {
  // The operator is chosen once per call, so the caller's loop is instantiated for each function
  // object and does not switch per node. All branches must give the same return type.
  switch (op) {
    case Opcode::Eq:
      return fn(std::equal_to<int64_t>());
    case Opcode::Neq:
      return fn(std::not_equal_to<int64_t>());
    case Opcode::Lt:
      return fn(std::less<int64_t>());
    case Opcode::Lte:
      return fn(std::less_equal<int64_t>());
    case Opcode::Gt:
      return fn(std::greater<int64_t>());
    default:  // Gte
      return fn(std::greater_equal<int64_t>());
  }
}

// The integer the comparison's value load gives, when it gives one.
std::optional<int64_t> integer_operand(const Program& program, const PropertyComparison& c) {
  if (c.load == Opcode::LoadConst) {
    const CypherValue& v = program.constants[c.value];
    if (v.kind() == CypherValue::Kind::Integer) return v.as_int();
    return std::nullopt;
  }
  // An unbound parameter or one of another kind gives nothing here, which sends the nodes through
  // run_predicate.
  const std::optional<CypherValue> v = eval::get_param(program.param_names[c.value]);
  if (v && v->kind() == CypherValue::Kind::Integer) return v->as_int();
  return std::nullopt;
}

// The value the comparison's load gives.
std::optional<CypherValue> operand(const Program& program, const PropertyComparison& c) {
  if (c.load == Opcode::LoadConst) return program.constants[c.value];
  return eval::get_param(program.param_names[c.value]);
}

// The text of an equality with a String that the stored bytes decide alone:
// one that no stored temporal tag can equal (a tagged text reads back as a
// temporal value, which equals no string).
std::optional<std::string> equality_text(const Program& program, const PropertyComparison& c) {
  if (c.op != Opcode::Eq) return std::nullopt;
  const std::optional<CypherValue> v = operand(program, c);
  if (!v || v->kind() != CypherValue::Kind::String) return std::nullopt;
  const std::string_view text = v->as_string();
  // Such texts are left to the interpreter, since comparing bytes might not give its answer.
  if (text.starts_with(stored_values::kTemporalTagPrefix) || !core::format::is_valid_utf8(text))
    return std::nullopt;
  // Copied because `text` views `v`, which ends with this function.
  return std::string(text);
}

// Ids per batch read: the outputs stay on the stack.
constexpr size_t kBlock = 512;

}  // namespace

std::optional<PropertyComparison> property_comparison(const Program& p) {
  const std::vector<Instruction>& code = p.instructions;
  if (code.size() != 4 || !is_comparison(code[3].opcode)) return std::nullopt;
  PropertyComparison c;
  c.op = code[3].opcode;
  size_t at = 0;  // where LoadSlot, GetProperty start
  if (is_value_load(code[0])) {
    at = 1;
    // With the value on the left the operator turns round: 5 < v.key becomes v.key > 5.
    c.op = mirrored(c.op);
    c.load = code[0].opcode;
    c.value = code[0].a;
  } else if (is_value_load(code[2])) {
    c.load = code[2].opcode;
    c.value = code[2].a;
  } else {
    return std::nullopt;
  }
  if (code[at].opcode != Opcode::LoadSlot || code[at + 1].opcode != Opcode::GetProperty) return std::nullopt;
  c.slot = code[at].a;
  c.key = code[at + 1].a;
  // The accessors above index the tables unchecked and depend on this test. A program with a bad
  // index is no comparison here and is left to the interpreter.
  const size_t table = c.load == Opcode::LoadConst ? p.constants.size() : p.param_names.size();
  if (c.key >= p.property_keys.size() || c.value >= table) return std::nullopt;
  return c;
}

FilterColumns filter_columns(const Program& program, size_t slot, const core::graph::GraphAccess& graph) {
  const std::optional<PropertyComparison> c = property_comparison(program);
  if (!c || c->slot != slot || !equality_text(program, *c)) return {};
  const auto* source = dynamic_cast<const core::graph::NodeColumnSource*>(&graph);
  const std::optional<uint32_t> key = graph.interner().lookup(program.property_keys[c->key]);
  if (source == nullptr || !key) return {};
  return FilterColumns{*key, source->node_text_hashes(*key)};
}

QueryExpected<void> filter_node_ids(const Program& program, size_t slot, size_t width,
                                    std::span<const core::NodeId> ids, const core::graph::GraphAccess& graph,
                                    std::vector<core::NodeId>& kept, const FilterColumns* columns) {
  frame::Frame row;
  auto general = [&](core::NodeId id) -> QueryExpected<void> {
    // The row is taken at the first node that needs it and reused after that, with just `slot`
    // overwritten, so a block settled by stored values takes none.
    if (row.empty()) row = frame::take_row_sized(std::max(width, slot + 1));
    row[slot] = frame::FrameValue::from_value(CypherValue(id));
    if (TRY(run_predicate(program, row, graph))) kept.push_back(id);
    return {};
  };

  const std::optional<PropertyComparison> c = property_comparison(program);
  if (const std::optional<std::string> text =
          c && c->slot == slot ? equality_text(program, *c) : std::nullopt) {
    const std::optional<uint32_t> key = graph.interner().lookup(program.property_keys[c->key]);
    // Without an id for the key there is nothing to ask the graph by, so the interpreter decides
    // each node.
    if (!key) {
      for (const core::NodeId id : ids) TRY(general(id));
      return {};
    }
    using TextMatch = core::graph::GraphAccess::TextMatch;
    const auto decide = [&](core::NodeId id, TextMatch match) -> QueryExpected<void> {
      // Other means undecided, not different; a node that is neither Other nor Equal is dropped.
      if (match == TextMatch::Other)
        TRY(general(id));
      else if (match == TextMatch::Equal)
        kept.push_back(id);
      return {};
    };
    // Hashes found for another key say nothing about this one, so the keys must agree.
    if (columns != nullptr && columns->text_hashes != nullptr && columns->key == *key) {
      // A hash that is not the text's is another text's: that node differs.
      using core::graph::NodeTextHashes;
      const std::vector<uint32_t>& hashes = columns->text_hashes->hashes;
      const uint32_t wanted = NodeTextHashes::text_hash(*text);
      for (const core::NodeId id : ids) {
        // An id past the end of the hashes counts as not a text and goes to run_predicate.
        const uint32_t hash = id.value < hashes.size() ? hashes[id.value] : NodeTextHashes::kNotText;
        // Two texts may share a hash, so a hit is confirmed against the stored text.
        if (hash == wanted) {
          TextMatch match = TextMatch::Other;
          graph.node_text_matches(std::span(&id, 1), *key, *text, std::span(&match, 1));
          TRY(decide(id, match));
        } else if (hash == NodeTextHashes::kNotText) {
          TRY(general(id));
        }
      }
      return {};
    }
    std::array<TextMatch, kBlock> matches;
    for (size_t begin = 0; begin < ids.size(); begin += kBlock) {
      // The last block may be short: 1200 ids give blocks of 512, 512 and 176, and just that many
      // leading entries of `matches` are read.
      const std::span<const core::NodeId> block = ids.subspan(begin, std::min(kBlock, ids.size() - begin));
      graph.node_text_matches(block, *key, *text, matches);
      for (size_t i = 0; i < block.size(); ++i) TRY(decide(block[i], matches[i]));
    }
    return {};
  }
  const std::optional<int64_t> value = c && c->slot == slot ? integer_operand(program, *c) : std::nullopt;
  // `value` is set only when `c` is, so c-> is valid here. An empty key below therefore covers
  // both an unsuitable predicate and an unknown key name.
  const std::optional<uint32_t> key =
      value ? graph.interner().lookup(program.property_keys[c->key]) : std::nullopt;
  if (!key) {
    for (const core::NodeId id : ids) TRY(general(id));
    return {};
  }
  const uint32_t keys[] = {*key};
  std::array<int64_t, kBlock> values;
  std::array<uint8_t, kBlock> present;
  for (size_t begin = 0; begin < ids.size(); begin += kBlock) {
    const std::span<const core::NodeId> block = ids.subspan(begin, std::min(kBlock, ids.size() - begin));
    graph.node_int_properties_batch(block, keys, values, present);
    // The inner TRY leaves just the lambda; the outer one passes the error on and stops the
    // remaining blocks.
    TRY(with_comparison(c->op, [&](auto holds) -> QueryExpected<void> {
      for (size_t i = 0; i < block.size(); ++i) {
        if (present[i] == 0)
          TRY(general(block[i]));
        else if (holds(values[i], *value))
          kept.push_back(block[i]);
      }
      return {};
    }));
  }
  return {};
}

}  // namespace cypher::eval::bytecode
