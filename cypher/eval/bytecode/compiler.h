#pragma once

// The predicate compiler: an expression tree to a Program, all or nothing.
//
// Accepted shapes: literals, variables of the layout, parameters, properties
// of a variable (v.key), + - * / %, AND, OR, NOT, unary minus, a comparison
// with one operator, lists of literals, IN, IS [NOT] NULL, STARTS WITH,
// ENDS WITH and CONTAINS. Everything else (function calls, chained
// comparisons, ^, XOR, =~, CASE, indexing, comprehensions, subqueries ...)
// makes the compiler give up, and so does a program that would need more
// than Program::kMaxStack value entries or an operand past 16 bits; the
// caller then evaluates the expression with eval::eval_expr.
//
// NOT v.key IN [string literals] becomes the single fused instruction
// PropertyNotInStrings.
//
// Pure functions of the expression and the layout; any thread.

#include <optional>

#include "cypher/ast/ast.h"
#include "cypher/eval/bytecode/program.h"
#include "cypher/frame/frame_layout.h"

namespace cypher::eval::bytecode {

// The whole expression as a program, or none when some part of it is not
// accepted.
[[nodiscard]] std::optional<Program> compile(const ast::Expr& expr, const frame::FrameLayout& layout);

// Appends the code of `expr` to `program`; false when it is not accepted,
// and then the program's contents are garbage.
[[nodiscard]] bool compile_expr(Program& program, const ast::Expr& expr, const frame::FrameLayout& layout);

// Appends the code of `left`, of `right`, then the instruction `opcode`;
// false as soon as either operand is refused.
[[nodiscard]] bool compile_binary(Program& program, const ast::Expr& left, const ast::Expr& right,
                                  const frame::FrameLayout& layout, Opcode opcode);

// The most value entries a run of `program` needs; none when the program is
// not well formed (an operand outside its table, a jump backwards or past
// the end, an instruction short of operands, or not exactly one value left
// at the end). The compiler sets Program::max_stack from it.
[[nodiscard]] std::optional<size_t> stack_need(const Program& program);

}  // namespace cypher::eval::bytecode
