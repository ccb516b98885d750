#pragma once

// The predicate interpreter: runs a Program (program.h) against one row on a
// stack of Program::kMaxStack values and reads the final value as a truth
// value. One execution loop, two readings of its result:
//  - run_predicate: two-valued, Null counts as false (row filters, the
//    filter of a list comprehension);
//  - run_predicate_3v: Null stays unknown (the quantifiers).
//
// A compiled predicate gives the evaluator's answer (eval::eval_expr):
// the same values, and errors of the same kinds. Where an error is one of
// the interpreter's own it keeps its own text: integer division and
// remainder by zero fail with "/ by zero"; arithmetic on values that are
// neither numbers, lists nor durations fails with "cannot add {} and {}",
// "cannot subtract {} and {}", "cannot multiply {} and {}", "cannot divide
// {} by {}" or "cannot modulo {} by {}". Lists and durations are combined
// by the evaluator's operators. A taken OR jump leaves true (not the
// non-boolean left value) as the answer. The smallest integer divided by -1
// wraps to itself, its remainder is 0.
//
// Reads the row, the program, the parameters of the query bound to the
// calling thread and the graph; changes none of them. No locks: a program
// may be run on many threads at once, each with its own row.

#include <optional>

#include "core/graph/graph_access.h"
#include "cypher/eval/bytecode/program.h"
#include "cypher/frame/frame.h"
#include "cypher/query_error.h"

namespace cypher::eval::bytecode {

// The value the program computes for the row, or the first error of the
// run. A slot past the end of the row reads as Null (unbound), as in the
// evaluator. A program that is not well formed (an operand outside its
// table, a stack it would overflow or underflow, a jump backwards) fails
// with an error of kind Internal.
[[nodiscard]] QueryExpected<CypherValue> run_program(const Program& program, const frame::Frame& row,
                                                     const core::graph::GraphAccess& graph);

// True when the value is true or any value but Null and a boolean; false
// for false and Null.
[[nodiscard]] QueryExpected<bool> run_predicate(const Program& program, const frame::Frame& row,
                                                const core::graph::GraphAccess& graph);

// As run_predicate, but Null gives unknown (empty).
[[nodiscard]] QueryExpected<std::optional<bool>> run_predicate_3v(const Program& program,
                                                                  const frame::Frame& row,
                                                                  const core::graph::GraphAccess& graph);

}  // namespace cypher::eval::bytecode
