#pragma once

// Names the planner invents for pattern elements written without one, for
// variables it must bind afresh, and for the iteration variables of the
// checks it builds. They all begin with "__", which no result column shows.
//
// Every name takes the next value of one process-wide counter, starting at
// 0 and never reset, so generated names are unique for the life of the
// process and the numbers in a plan depend on everything planned before it.
// Any thread may draw; the counter is advanced atomically.

#include <cstdint>
#include <string>
#include <string_view>

namespace cypher::planner {

// The counter's value before it advances by one.
[[nodiscard]] uint64_t next_generated_number();

// "__anon_{n}": a node without a variable.
[[nodiscard]] std::string anon_node_name();
// "__anon_rel_{n}": a relationship without a variable.
[[nodiscard]] std::string anon_rel_name();
// "__recheck_{variable}_{n}": a name bound in place of an already bound
// variable, compared with it afterwards.
[[nodiscard]] std::string recheck_name(std::string_view variable);
// "__hop_{n}": the iteration variable of a per-relationship check.
[[nodiscard]] std::string hop_name();
// "__anon_create_{n}": a node CREATE makes without a variable.
[[nodiscard]] std::string anon_create_name();
// "__merge_{n}": an element of a MERGE with a path variable.
[[nodiscard]] std::string merge_name();

}  // namespace cypher::planner
