#include "cypher/eval/bytecode/interpreter.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/eval/property_access.h"
#include "cypher/eval/query_state.h"
#include "cypher/eval/value_operators.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/stored_values/stored_values.h"
#include "cypher/value_order.h"

namespace cypher::eval::bytecode {

namespace {

using Kind = CypherValue::Kind;
namespace cu = core::util;

QueryError malformed(std::string_view what) {
  return QueryError::runtime(fmt::format("malformed predicate program: {}", what))
      .with_kind(QueryError::Kind::Internal);
}

QueryError type_error(std::string_view format, const CypherValue& l, const CypherValue& r) {
  return QueryError::type(fmt::format(fmt::runtime(format), l.type_name(), r.type_name()));
}

QueryError by_zero() { return QueryError::type("/ by zero").with_kind(QueryError::Kind::Arithmetic); }

ast::BinaryOperator evaluator_operator(Opcode op) {
  switch (op) {
    case Opcode::Add:
      return ast::BinaryOperator::Add;
    case Opcode::Sub:
      return ast::BinaryOperator::Sub;
    case Opcode::Mul:
      return ast::BinaryOperator::Mul;
    case Opcode::Div:
      return ast::BinaryOperator::Div;
    default:
      return ast::BinaryOperator::Mod;
  }
}

bool is_number(const CypherValue& v) { return v.kind() == Kind::Integer || v.kind() == Kind::Float; }

double as_double(const CypherValue& v) {
  return v.kind() == Kind::Integer ? static_cast<double>(v.as_int()) : v.as_float();
}

// The arithmetic instructions: numbers only, and strings for Add.
QueryExpected<CypherValue> arithmetic(Opcode op, const CypherValue& l, const CypherValue& r) {
  if (l.is_null() || r.is_null()) return CypherValue();
  // Lists and durations combine as the evaluator combines them, so that a
  // compiled predicate answers what the evaluator answers.
  if (l.kind() == Kind::List || r.kind() == Kind::List || l.kind() == Kind::Duration ||
      r.kind() == Kind::Duration)
    return eval::arith_binary(l, evaluator_operator(op), r);
  if (l.kind() == Kind::Integer && r.kind() == Kind::Integer) {
    const int64_t a = l.as_int();
    const int64_t b = r.as_int();
    switch (op) {
      case Opcode::Add:
        return CypherValue(cu::wrapping_add(a, b));
      case Opcode::Sub:
        return CypherValue(cu::wrapping_sub(a, b));
      case Opcode::Mul:
        return CypherValue(cu::wrapping_mul(a, b));
      case Opcode::Div:
        if (b == 0) return std::unexpected(by_zero());
        return CypherValue(cu::checked_div(a, b).value_or(a));  // MIN / -1 wraps to MIN
      case Opcode::Mod:
        if (b == 0) return std::unexpected(by_zero());
        return CypherValue(*cu::checked_rem(a, b));
      default:
        break;
    }
  } else if (is_number(l) && is_number(r)) {
    const double a = as_double(l);
    const double b = as_double(r);
    switch (op) {
      case Opcode::Add:
        return CypherValue(a + b);
      case Opcode::Sub:
        return CypherValue(a - b);
      case Opcode::Mul:
        return CypherValue(a * b);
      case Opcode::Div:
        return CypherValue(a / b);
      case Opcode::Mod:
        return CypherValue(std::fmod(a, b));
      default:
        break;
    }
  } else if (op == Opcode::Add && l.kind() == Kind::String && r.kind() == Kind::String) {
    // The evaluator's concatenation, which checks the memory budget first.
    return eval::arith_binary(l, ast::BinaryOperator::Add, r);
  }
  switch (op) {
    case Opcode::Add:
      return std::unexpected(type_error("cannot add {} and {}", l, r));
    case Opcode::Sub:
      return std::unexpected(type_error("cannot subtract {} and {}", l, r));
    case Opcode::Mul:
      return std::unexpected(type_error("cannot multiply {} and {}", l, r));
    case Opcode::Div:
      return std::unexpected(type_error("cannot divide {} by {}", l, r));
    case Opcode::Mod:
      return std::unexpected(type_error("cannot modulo {} by {}", l, r));
    default:
      break;
  }
  return std::unexpected(malformed("not an arithmetic instruction"));
}

// The four orderings; two integers or two floats are answered here, every
// other pair by the evaluator's comparison, whose answer this equals.
CypherValue ordering(Opcode op, const CypherValue& l, const CypherValue& r) {
  const auto cmp =
      static_cast<ast::ComparisonOperator>(static_cast<uint16_t>(op) - static_cast<uint16_t>(Opcode::Eq));
  if (l.kind() == r.kind() && (l.kind() == Kind::Integer || l.kind() == Kind::Float)) {
    const bool ints = l.kind() == Kind::Integer;
    const int64_t ia = ints ? l.as_int() : 0;
    const int64_t ib = ints ? r.as_int() : 0;
    const double fa = ints ? 0.0 : l.as_float();
    const double fb = ints ? 0.0 : r.as_float();
    switch (op) {
      case Opcode::Lt:
        return CypherValue(ints ? ia < ib : fa < fb);
      case Opcode::Lte:
        return CypherValue(ints ? ia <= ib : fa <= fb);
      case Opcode::Gt:
        return CypherValue(ints ? ia > ib : fa > fb);
      case Opcode::Gte:
        return CypherValue(ints ? ia >= ib : fa >= fb);
      default:
        break;
    }
  }
  return eval::compare_op(l, cmp, r);
}

CypherValue equality(const CypherValue& l, const CypherValue& r, bool negate) {
  if (l.is_null() || r.is_null()) return CypherValue();
  if (l.kind() == Kind::Integer && r.kind() == Kind::Integer)
    return CypherValue((l.as_int() == r.as_int()) != negate);
  CypherValue eq = cypher_equals(l, r);
  if (negate && !eq.is_null()) return CypherValue(!eq.as_bool());
  return eq;
}

QueryExpected<CypherValue> membership(const CypherValue& element, const CypherValue& list) {
  if (list.is_null()) return CypherValue();
  if (list.kind() != Kind::List)
    return std::unexpected(
        QueryError::type(fmt::format("IN requires a list on the right side, got {}", list.type_name())));
  return eval::list_contains(element, list.as_list());
}

CypherValue logical_not(const CypherValue& v) {
  if (v.is_null()) return CypherValue();
  if (v.kind() == Kind::Bool) return CypherValue(!v.as_bool());
  return CypherValue(false);
}

// AND once the left side is known not to be false.
CypherValue logical_and(const CypherValue& l, const CypherValue& r) {
  const std::optional<bool> tr = eval::truth_of(r);
  if (tr == false) return CypherValue(false);
  if (!tr) return CypherValue();
  const std::optional<bool> tl = eval::truth_of(l);
  if (!tl) return CypherValue();
  return CypherValue(*tl);
}

// OR once the left side is known to be false or Null.
CypherValue logical_or(const CypherValue& l, const CypherValue& r) {
  const std::optional<bool> tr = eval::truth_of(r);
  if (!tr) return CypherValue();
  if (*tr) return CypherValue(true);
  return l.is_null() ? CypherValue() : CypherValue(false);
}

// NOT v.key IN [strings] as the general path computes it: the property as
// GetProperty reads it, IN over the strings, NOT.
QueryExpected<CypherValue> not_in_strings_general(const frame::FrameValue& cell, std::string_view key,
                                                  const std::vector<std::string>& set,
                                                  const core::graph::GraphAccess& graph) {
  const CypherValue v = cell.to_value();
  CypherValue property;
  if (v.kind() == Kind::NodeRef || v.kind() == Kind::EdgeRef) {
    property = TRY(eval::reference_property(v, key, graph));
  } else {
    if ((v.kind() == Kind::Node && !graph.get_node(v.as_node().id)) ||
        (v.kind() == Kind::Edge && !graph.get_edge(v.as_edge().id)))
      return std::unexpected(eval::deleted_entity_access());
    property = eval::temporal_property(v, key);
  }
  if (set.empty()) return CypherValue(true);
  if (property.is_null()) return CypherValue();
  // Only a string equals a string.
  if (property.kind() != Kind::String) return CypherValue(true);
  for (const std::string& s : set)
    if (s == property.as_string()) return CypherValue(false);
  return CypherValue(true);
}

// The fused NOT v.key IN [strings]. A reference whose stored property is a
// plain string is answered from the stored bytes, without building a value;
// everything else (no such property, another kind, a tagged temporal text,
// an unreadable record, a slot that holds no reference) takes the general
// path, so that the answer is the same.
QueryExpected<CypherValue> not_in_strings(const frame::FrameValue& cell, std::string_view key,
                                          const std::vector<std::string>& set,
                                          const core::graph::GraphAccess& graph) {
  const bool node = cell.kind() == frame::FrameValue::Kind::NodeRef;
  if (node || cell.kind() == frame::FrameValue::Kind::EdgeRef) {
    if (const std::optional<uint32_t> key_id = graph.interner().lookup(key)) {
      // The records stay here while the text is read: a handle may hand
      // out owned copies, and the text points into them.
      std::optional<core::graph::NodeRecordRef> node_record;
      std::optional<core::graph::EdgeRecordRef> edge_record;
      std::optional<std::string_view> text;
      if (node) {
        if (auto record = graph.get_node(cell.as_node_ref())) {
          node_record.emplace(std::move(*record));
          text = (*node_record)->properties.get_str(*key_id);
        }
      } else if (auto record = graph.get_edge(cell.as_edge_ref().id)) {
        edge_record.emplace(std::move(*record));
        text = (*edge_record)->properties.get_str(*key_id);
      }
      if (text && !text->starts_with(stored_values::kTemporalTagPrefix)) {
        for (const std::string& s : set)
          if (s == *text) return CypherValue(false);
        return CypherValue(true);
      }
    }
  }
  return not_in_strings_general(cell, key, set, graph);
}

// The value stack of one run. Entries above the count keep their last
// value until overwritten or until the run ends.
struct Stack {
  CypherValue entries[Program::kMaxStack];
  size_t count = 0;
};

// Runs the program; on success the result is entries[0] and count is 1.
QueryExpected<void> execute(const Program& p, const frame::Frame& row, const core::graph::GraphAccess& graph,
                            Stack& st) {
  const Instruction* code = p.instructions.data();
  const size_t n = p.instructions.size();
  CypherValue* s = st.entries;
  size_t& count = st.count;
  size_t pc = 0;

  auto push = [&](CypherValue v) -> bool {
    if (count == Program::kMaxStack) return false;
    s[count++] = std::move(v);
    return true;
  };
  // The list a run of additions grows in place on the stack, and its bytes,
  // kept as it grows (as the evaluator's runs do): building it anew at each
  // step made a long run of concatenations quadratic. Any instruction that
  // may write its slot, other than the next addition onto it, forgets it.
  struct Grown {
    size_t slot;
    uint64_t bytes;
  };
  std::optional<Grown> grown;

  while (pc < n) {
    const Instruction ins = code[pc++];
    if (grown && count <= grown->slot + 2 && !(ins.opcode == Opcode::Add && count == grown->slot + 2))
      grown.reset();
    switch (ins.opcode) {
      case Opcode::LoadSlot:
        // A slot past the row is unbound, as the evaluator reads it; a
        // large value is copied only if the copy fits the budget, as there.
        if (ins.a < row.size() && row[ins.a].kind() == frame::FrameValue::Kind::Boxed) {
          TRY(eval::room_for_copy(row[ins.a].boxed()));
          if (!push(TRY(frame::copy_value(row[ins.a].boxed()))))
            return std::unexpected(malformed("stack overflow"));
          continue;
        }
        if (!push(ins.a < row.size() ? row[ins.a].to_value() : CypherValue()))
          return std::unexpected(malformed("stack overflow"));
        continue;
      case Opcode::LoadConst:
        if (ins.a >= p.constants.size()) return std::unexpected(malformed("constant outside the pool"));
        if (!push(p.constants[ins.a])) return std::unexpected(malformed("stack overflow"));
        continue;
      case Opcode::LoadParam: {
        if (ins.a >= p.param_names.size()) return std::unexpected(malformed("parameter outside the table"));
        if (!push(TRY(eval::param_value(p.param_names[ins.a]))))
          return std::unexpected(malformed("stack overflow"));
        continue;
      }
      case Opcode::PropertyNotInStrings: {
        if (ins.b >= p.property_keys.size() || ins.c >= p.string_sets.size())
          return std::unexpected(malformed("operand outside its table"));
        static const frame::FrameValue kUnbound;
        const frame::FrameValue& cell = ins.a < row.size() ? row[ins.a] : kUnbound;
        if (!push(TRY(not_in_strings(cell, p.property_keys[ins.b], p.string_sets[ins.c], graph))))
          return std::unexpected(malformed("stack overflow"));
        continue;
      }
      case Opcode::JumpIfFalse:
      case Opcode::JumpIfTrue: {
        if (count == 0) return std::unexpected(malformed("stack underflow"));
        if (ins.a < pc) return std::unexpected(malformed("backward jump"));
        const CypherValue& top = s[count - 1];
        const bool jump = ins.opcode == Opcode::JumpIfFalse ? top.kind() == Kind::Bool && !top.as_bool()
                                                            : eval::truth_of(top) == true;
        if (jump) {
          // The answer of the whole OR is true, whatever true value its
          // left side held.
          if (ins.opcode == Opcode::JumpIfTrue) s[count - 1] = CypherValue(true);
          pc = ins.a;
        }
        continue;
      }
      case Opcode::GetProperty:
      case Opcode::Not:
      case Opcode::IsNull:
      case Opcode::IsNotNull:
      case Opcode::Neg: {
        if (count == 0) return std::unexpected(malformed("stack underflow"));
        CypherValue& top = s[count - 1];
        switch (ins.opcode) {
          case Opcode::GetProperty: {
            if (ins.a >= p.property_keys.size()) return std::unexpected(malformed("key outside the table"));
            const std::string& key = p.property_keys[ins.a];
            if (top.kind() == Kind::NodeRef || top.kind() == Kind::EdgeRef) {
              top = TRY(eval::reference_property(top, key, graph));
            } else {
              // A full value answers from what it carries, once the graph
              // confirms the entity still exists.
              if ((top.kind() == Kind::Node && !graph.get_node(top.as_node().id)) ||
                  (top.kind() == Kind::Edge && !graph.get_edge(top.as_edge().id)))
                return std::unexpected(eval::deleted_entity_access());
              top = eval::temporal_property(top, key);
            }
            break;
          }
          case Opcode::Not:
            top = logical_not(top);
            break;
          case Opcode::IsNull:
            top = CypherValue(top.is_null());
            break;
          case Opcode::IsNotNull:
            top = CypherValue(!top.is_null());
            break;
          default:  // Neg
            if (top.kind() == Kind::Integer)
              top = CypherValue(cu::wrapping_neg(top.as_int()));
            else if (top.kind() == Kind::Float)
              top = CypherValue(-top.as_float());
            else if (!top.is_null())
              return std::unexpected(QueryError::type(fmt::format("cannot negate {}", top.type_name())));
            break;
        }
        continue;
      }
      case Opcode::Eq:
      case Opcode::Neq:
      case Opcode::Lt:
      case Opcode::Lte:
      case Opcode::Gt:
      case Opcode::Gte:
      case Opcode::And:
      case Opcode::Or:
      case Opcode::Add:
      case Opcode::Sub:
      case Opcode::Mul:
      case Opcode::Div:
      case Opcode::Mod:
      case Opcode::StartsWith:
      case Opcode::EndsWith:
      case Opcode::Contains:
      case Opcode::In: {
        if (count < 2) return std::unexpected(malformed("stack underflow"));
        CypherValue& l = s[count - 2];
        const CypherValue& r = s[count - 1];
        if (ins.opcode == Opcode::Add && l.kind() == Kind::List && !r.is_null() &&
            r.kind() != Kind::Duration) {
          if (!grown || grown->slot != count - 2) grown = Grown{count - 2, frame::value_heap_bytes(l)};
          TRY(eval::append_in_place(l, std::move(s[count - 1]), grown->bytes));
          --count;
          continue;
        }
        if (grown && grown->slot == count - 2) grown.reset();
        switch (ins.opcode) {
          case Opcode::Eq:
            l = equality(l, r, false);
            break;
          case Opcode::Neq:
            l = equality(l, r, true);
            break;
          case Opcode::Lt:
          case Opcode::Lte:
          case Opcode::Gt:
          case Opcode::Gte:
            l = ordering(ins.opcode, l, r);
            break;
          case Opcode::And:
            l = logical_and(l, r);
            break;
          case Opcode::Or:
            l = logical_or(l, r);
            break;
          case Opcode::StartsWith:
            l = TRY(eval::string_predicate(l, ast::StringOperator::StartsWith, r));
            break;
          case Opcode::EndsWith:
            l = TRY(eval::string_predicate(l, ast::StringOperator::EndsWith, r));
            break;
          case Opcode::Contains:
            l = TRY(eval::string_predicate(l, ast::StringOperator::Contains, r));
            break;
          case Opcode::In:
            l = TRY(membership(l, r));
            break;
          default:
            l = TRY(arithmetic(ins.opcode, l, r));
            break;
        }
        --count;
        continue;
      }
    }
    return std::unexpected(malformed("unknown opcode"));
  }
  if (count != 1) return std::unexpected(malformed("the run did not end with one value"));
  return {};
}

}  // namespace

QueryExpected<CypherValue> run_program(const Program& program, const frame::Frame& row,
                                       const core::graph::GraphAccess& graph) {
  Stack st;
  TRY(execute(program, row, graph, st));
  return std::move(st.entries[0]);
}

QueryExpected<bool> run_predicate(const Program& program, const frame::Frame& row,
                                  const core::graph::GraphAccess& graph) {
  Stack st;
  TRY(execute(program, row, graph, st));
  return eval::truth_of(st.entries[0]).value_or(false);
}

QueryExpected<std::optional<bool>> run_predicate_3v(const Program& program, const frame::Frame& row,
                                                    const core::graph::GraphAccess& graph) {
  Stack st;
  TRY(execute(program, row, graph, st));
  return eval::truth_of(st.entries[0]);
}

}  // namespace cypher::eval::bytecode
