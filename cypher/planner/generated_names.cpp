/*
 * Builds each generated name from a fixed prefix and a number drawn from one shared counter.
 */
#include "cypher/planner/generated_names.h"

#include <atomic>

#include <fmt/format.h>

namespace cypher::planner {

namespace {

// Prefixes share this counter, so a node and a relationship named in turn get numbers such as 7
// and 8.
std::atomic<uint64_t> generated_name_counter{0};

std::string numbered(std::string_view prefix) { return fmt::format("{}{}", prefix, next_generated_number()); }

}  // namespace

// Relaxed order is enough: the atomic add alone keeps numbers distinct, and no other data is
// published through it.
uint64_t next_generated_number() { return generated_name_counter.fetch_add(1, std::memory_order_relaxed); }

std::string anon_node_name() { return numbered("__anon_"); }
std::string anon_rel_name() { return numbered("__anon_rel_"); }
std::string recheck_name(std::string_view variable) {
  return fmt::format("__recheck_{}_{}", variable, next_generated_number());
}
std::string hop_name() { return numbered("__hop_"); }
std::string anon_create_name() { return numbered("__anon_create_"); }
std::string merge_name() { return numbered("__merge_"); }

}  // namespace cypher::planner
