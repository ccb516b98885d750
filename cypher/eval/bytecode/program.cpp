/*
 * Gives property key and parameter names their indexes in a program's tables, one index per
 * distinct name.
 */
#include "cypher/eval/bytecode/program.h"

namespace cypher::eval::bytecode {

namespace {

std::optional<uint16_t> find_or_append(std::vector<std::string>& table, std::string_view name) {
  for (size_t i = 0; i < table.size(); ++i)
    if (table[i] == name) return static_cast<uint16_t>(i);
  // Reached only by a new name, so a full table still finds those it holds; no index exceeds
  // kMaxIndex.
  if (table.size() > Program::kMaxIndex) return std::nullopt;
  table.emplace_back(name);
  return static_cast<uint16_t>(table.size() - 1);
}

}  // namespace

std::optional<uint16_t> Program::property_key_index(std::string_view name) {
  return find_or_append(property_keys, name);
}

std::optional<uint16_t> Program::param_index(std::string_view name) {
  return find_or_append(param_names, name);
}

}  // namespace cypher::eval::bytecode
