#pragma once

// The stack of a query thread.

#include <cstddef>

namespace cypher {

// Every thread that parses, checks, plans or runs a query has this much
// stack: servers create their query threads with it
// (core::platform::run_on_thread, or the stack_size of a
// core::parallel::Pool of query workers). The recursive stages are bounded
// by the nesting limit (parser::kMaxNestingDepth), and each stage is tested
// on a thread of exactly this size with the deepest statement of every
// nesting shape the parser accepts (cypher/tests/query_stack.h); parsing and
// the semantic checks of such a statement take a small part of it in a
// release build, which leaves the rest to planning and evaluation.
inline constexpr size_t kQueryStackSize = size_t{8} << 20;

}  // namespace cypher
