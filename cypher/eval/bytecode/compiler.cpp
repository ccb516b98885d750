/*
 * Turns an expression tree into stack-machine code by walking it operands first. compile starts
 * with an empty Program, compile_expr recurses over the tree and appends instructions, constants,
 * keys and string sets to it, and stack_need then replays the result to check it and size the
 * stack. The rule that holds it together is that the code of an accepted expression leaves exactly
 * one more value on the stack than it found. A refusal travels up as false without undoing what
 * was appended, so compile drops the whole Program.
 */
#include "cypher/eval/bytecode/compiler.h"

#include <limits>

#include "core/util/overloaded.h"
#include "cypher/eval/eval_expr.h"

namespace cypher::eval::bytecode {

namespace {

using ast::Expr;

// Operands are checked before the narrowing casts; without that, a large index would wrap and
// quietly name another slot, constant or jump target.
bool emit(Program& p, Opcode op, size_t a = 0, size_t b = 0, size_t c = 0) {
  if (a > Program::kMaxIndex || b > Program::kMaxIndex || c > Program::kMaxIndex) return false;
  p.instructions.push_back(
      {op, static_cast<uint16_t>(a), static_cast<uint16_t>(b), static_cast<uint16_t>(c)});
  return true;
}

// The size is tested before the push because it is the index the new constant will get. Equal
// literals are not shared: each one takes its own pool entry.
bool emit_constant(Program& p, CypherValue value) {
  if (p.constants.size() > Program::kMaxIndex) return false;
  p.constants.push_back(std::move(value));
  return emit(p, Opcode::LoadConst, p.constants.size() - 1);
}

// None for anything but a plain variable, for a name the layout does not know, and for a slot too
// large for an operand; callers treat all three as a refusal.
std::optional<size_t> slot_of(const Expr& e, const frame::FrameLayout& layout) {
  const auto* v = e.get_if<Expr::Variable>();
  if (v == nullptr) return std::nullopt;
  const std::optional<size_t> slot = layout.slot_of(v->name);
  if (!slot || *slot > Program::kMaxIndex) return std::nullopt;
  return slot;
}

// GetProperty replaces the value on top of the stack, so the pair nets one push.
bool emit_property(Program& p, size_t slot, std::string_view key) {
  const std::optional<uint16_t> k = p.property_key_index(key);
  return k && emit(p, Opcode::LoadSlot, slot) && emit(p, Opcode::GetProperty, *k);
}

// AND and OR: the left operand, a jump over the right one that keeps the
// left value as the answer, the right operand, the combining instruction.
bool compile_short_circuit(Program& p, const Expr::BinaryOp& e, const frame::FrameLayout& layout, Opcode jump,
                           Opcode combine) {
  if (!compile_expr(p, *e.left, layout)) return false;
  // Kept as an index, not a pointer, since compiling the right operand can reallocate the
  // instructions. The jump goes out with target 0 and is patched once the end is known.
  const size_t at = p.instructions.size();
  if (!emit(p, jump, 0)) return false;
  if (!compile_expr(p, *e.right, layout) || !emit(p, combine)) return false;
  const size_t target = p.instructions.size();
  if (target > Program::kMaxIndex) return false;
  // For a AND b over two variables the code is 0 LoadSlot, 1 JumpIfFalse, 2 LoadSlot, 3 And, and
  // the target becomes 4. That may be one past the last instruction, which simply ends the run.
  // The jump does not pop, so the left value is there both for the combining instruction and as
  // the answer when the right side is skipped.
  p.instructions[at].a = static_cast<uint16_t>(target);
  return true;
}

// NOT v.key IN ['a', 'b', ...] as one instruction; false (nothing emitted)
// when the operand has another shape.
bool try_fused_not_in(Program& p, const Expr& operand, const frame::FrameLayout& layout) {
  const auto* in = operand.get_if<Expr::In>();
  if (in == nullptr) return false;
  const auto* prop = in->element->get_if<Expr::Property>();
  const auto* list = in->list->get_if<Expr::ListLiteral>();
  if (prop == nullptr || list == nullptr) return false;
  std::vector<std::string> strings;
  strings.reserve(list->items.size());
  for (const Expr& item : list->items) {
    const auto* lit = item.get_if<Expr::Literal>();
    const auto* s = lit ? std::get_if<ast::LiteralValue::String>(&lit->value.value) : nullptr;
    // One item that is not a string literal sends the list down the ordinary route: ['a', 1] is
    // not fused. The fused instruction compares strings only and has no way to represent a null
    // item.
    if (s == nullptr) return false;
    strings.push_back(s->value);
  }
  const std::optional<size_t> slot = slot_of(*prop->object, layout);
  if (!slot || p.string_sets.size() > Program::kMaxIndex) return false;
  const std::optional<uint16_t> key = p.property_key_index(prop->key);
  if (!key) return false;
  // Pushed only after every shape check has passed, because after a false the caller goes on to
  // compile the operand normally into the same program.
  p.string_sets.push_back(std::move(strings));
  return emit(p, Opcode::PropertyNotInStrings, *slot, *key, p.string_sets.size() - 1);
}

// Pow and Xor must be turned away before this call, as both callers do; no opcode stands for them
// here.
Opcode arithmetic_opcode(ast::BinaryOperator op) {
  switch (op) {
    case ast::BinaryOperator::Add:
      return Opcode::Add;
    case ast::BinaryOperator::Sub:
      return Opcode::Sub;
    case ast::BinaryOperator::Mul:
      return Opcode::Mul;
    case ast::BinaryOperator::Div:
      return Opcode::Div;
    case ast::BinaryOperator::Mod:
      return Opcode::Mod;
    case ast::BinaryOperator::Pow:
    case ast::BinaryOperator::And:
    case ast::BinaryOperator::Or:
    case ast::BinaryOperator::Xor:
      break;
  }
  VERIFY_NOT_REACHED();
}

bool refuse() { return false; }

}  // namespace

// The left operand is compiled first and so lies below the right one, which is where the
// interpreter looks for each. Swapping them would turn a - b into b - a.
bool compile_binary(Program& program, const Expr& left, const Expr& right, const frame::FrameLayout& layout,
                    Opcode opcode) {
  return compile_expr(program, left, layout) && compile_expr(program, right, layout) && emit(program, opcode);
}

// There is no catch-all handler, so a new expression kind fails to build until it is either
// compiled or refused here.
bool compile_expr(Program& p, const Expr& expr, const frame::FrameLayout& layout) {
  return std::visit(
      core::util::Overloaded{
          [&](const Expr::Literal& e) { return emit_constant(p, eval::literal_value(e.value)); },
          [&](const Expr::Variable&) {
            const std::optional<size_t> slot = slot_of(expr, layout);
            return slot && emit(p, Opcode::LoadSlot, *slot);
          },
          [&](const Expr::Parameter& e) {
            const std::optional<uint16_t> i = p.param_index(e.name);
            return i && emit(p, Opcode::LoadParam, *i);
          },
          [&](const Expr::Property& e) {
            // The object must itself be a variable, so a nested access such as a.b.c is refused.
            const std::optional<size_t> slot = slot_of(*e.object, layout);
            return slot && emit_property(p, *slot, e.key);
          },
          [&](const Expr::BinaryOp& e) {
            switch (e.op) {
              case ast::BinaryOperator::And:
                return compile_short_circuit(p, e, layout, Opcode::JumpIfFalse, Opcode::And);
              case ast::BinaryOperator::Or:
                return compile_short_circuit(p, e, layout, Opcode::JumpIfTrue, Opcode::Or);
              case ast::BinaryOperator::Pow:
              case ast::BinaryOperator::Xor:
                return refuse();
              case ast::BinaryOperator::Add:
              case ast::BinaryOperator::Sub:
              case ast::BinaryOperator::Mul:
              case ast::BinaryOperator::Div:
              case ast::BinaryOperator::Mod:
                break;
            }
            return compile_binary(p, *e.left, *e.right, layout, arithmetic_opcode(e.op));
          },
          [&](const Expr::OperatorChain& e) {
            // Folds from the left, keeping the running result in one stack entry: 1 - 2 + 3
            // becomes load 1, load 2, Sub, load 3, Add, which gives 2. The interpreter's in-place
            // list growth depends on successive additions landing in that same entry.
            if (!compile_expr(p, *e.first, layout)) return false;
            for (const Expr::ChainLink& link : e.links) {
              if (link.op == ast::BinaryOperator::Pow || link.op == ast::BinaryOperator::Xor) return refuse();
              if (!compile_expr(p, link.operand, layout) || !emit(p, arithmetic_opcode(link.op)))
                return false;
            }
            return true;
          },
          [&](const Expr::UnaryOp& e) {
            if (e.op == ast::UnaryOperator::Not) {
              // A false here only means the shape did not match, so the operand still gets its
              // ordinary code followed by Not.
              if (try_fused_not_in(p, *e.operand, layout)) return true;
              return compile_expr(p, *e.operand, layout) && emit(p, Opcode::Not);
            }
            return compile_expr(p, *e.operand, layout) && emit(p, Opcode::Neg);
          },
          [&](const Expr::Comparison& e) {
            if (e.links.size() != 1) return refuse();
            // Relies on ast::ComparisonOperator and the opcodes from Eq onwards having the same
            // order: the operator with value 2 becomes Eq + 2. The interpreter subtracts Eq to get
            // the operator back, so reordering either enum changes what comparisons mean.
            const auto op = static_cast<uint16_t>(static_cast<uint16_t>(Opcode::Eq) +
                                                  static_cast<uint16_t>(e.links[0].op));
            return compile_binary(p, *e.first, e.links[0].operand, layout, static_cast<Opcode>(op));
          },
          [&](const Expr::ListLiteral& e) {
            // The list is built once, at compile time, and loaded as a single constant. This needs
            // every item to be a literal; a variable or a nested list among them refuses the whole
            // expression.
            CypherList items;
            items.reserve(e.items.size());
            for (const Expr& item : e.items) {
              const auto* lit = item.get_if<Expr::Literal>();
              if (lit == nullptr) return refuse();
              items.push_back(eval::literal_value(lit->value));
            }
            return emit_constant(p, CypherValue(std::move(items)));
          },
          [&](const Expr::In& e) { return compile_binary(p, *e.element, *e.list, layout, Opcode::In); },
          [&](const Expr::IsNull& e) {
            return compile_expr(p, *e.operand, layout) && emit(p, Opcode::IsNull);
          },
          [&](const Expr::IsNotNull& e) {
            return compile_expr(p, *e.operand, layout) && emit(p, Opcode::IsNotNull);
          },
          [&](const Expr::StringOp& e) {
            switch (e.op) {
              case ast::StringOperator::StartsWith:
                return compile_binary(p, *e.left, *e.right, layout, Opcode::StartsWith);
              case ast::StringOperator::EndsWith:
                return compile_binary(p, *e.left, *e.right, layout, Opcode::EndsWith);
              case ast::StringOperator::Contains:
                return compile_binary(p, *e.left, *e.right, layout, Opcode::Contains);
              case ast::StringOperator::Regex:
                return refuse();
            }
            VERIFY_NOT_REACHED();
          },
          [](const Expr::FunctionCall&) { return refuse(); },
          [](const Expr::MapLiteral&) { return refuse(); },
          [](const Expr::Case&) { return refuse(); },
          [](const Expr::ListIndex&) { return refuse(); },
          [](const Expr::ListSlice&) { return refuse(); },
          [](const Expr::ListComprehension&) { return refuse(); },
          [](const Expr::ExistentialSubquery&) { return refuse(); },
          [](const Expr::FullExistentialSubquery&) { return refuse(); },
          [](const Expr::PatternPredicate&) { return refuse(); },
          [](const Expr::CountSubquery&) { return refuse(); },
          [](const Expr::QuantifierExpr&) { return refuse(); },
          [](const Expr::PatternComprehension&) { return refuse(); },
          [](const Expr::Reduce&) { return refuse(); },
          [](const Expr::MapProjection&) { return refuse(); },
      },
      expr.node);
}

std::optional<Program> compile(const Expr& expr, const frame::FrameLayout& layout) {
  Program p;
  if (!compile_expr(p, expr, layout)) return std::nullopt;
  // A program that fails the replay is refused just like an unsupported expression.
  const std::optional<size_t> need = stack_need(p);
  if (!need || *need > Program::kMaxStack) return std::nullopt;
  p.max_stack = *need;
  return p;
}

std::optional<size_t> stack_need(const Program& p) {
  // The compiler's code is structured: a jump skips a stretch that leaves
  // the depth where it found it, so one pass in address order sees every
  // depth any run reaches.
  size_t depth = 0;
  size_t most = 0;
  const size_t n = p.instructions.size();
  auto take = [&](size_t pops, size_t pushes) {
    // depth is unsigned, so an instruction short of operands must be caught before the subtraction
    // wraps.
    if (depth < pops) return false;
    depth = depth - pops + pushes;
    most = std::max(most, depth);
    return true;
  };
  for (size_t at = 0; at < n; ++at) {
    const Instruction& ins = p.instructions[at];
    bool ok = true;
    switch (ins.opcode) {
      case Opcode::LoadSlot:
        // The slot is not checked, since a program does not know the row's width; the interpreter
        // reads a slot past the row as unbound.
        ok = take(0, 1);
        break;
      case Opcode::LoadConst:
        ok = ins.a < p.constants.size() && take(0, 1);
        break;
      case Opcode::LoadParam:
        ok = ins.a < p.param_names.size() && take(0, 1);
        break;
      case Opcode::GetProperty:
        ok = ins.a < p.property_keys.size() && take(1, 1);
        break;
      case Opcode::PropertyNotInStrings:
        ok = ins.b < p.property_keys.size() && ins.c < p.string_sets.size() && take(0, 1);
        break;
      case Opcode::Not:
      case Opcode::IsNull:
      case Opcode::IsNotNull:
      case Opcode::Neg:
        ok = take(1, 1);
        break;
      case Opcode::JumpIfFalse:
      case Opcode::JumpIfTrue:
        // Strictly forward targets guarantee that a run ends, and n itself is allowed as the end
        // of the program. The jump only looks at the top value, so one entry must exist and the
        // depth stays the same.
        ok = ins.a > at && ins.a <= n && depth >= 1;
        break;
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
      case Opcode::In:
        ok = take(2, 1);
        break;
      default:
        ok = false;
    }
    if (!ok) return std::nullopt;
  }
  // This also rejects an empty program, whose depth is 0. For a AND b the depth goes 1, 1, 2, 1,
  // so it passes with a need of 2.
  if (depth != 1) return std::nullopt;
  return most;
}

}  // namespace cypher::eval::bytecode
