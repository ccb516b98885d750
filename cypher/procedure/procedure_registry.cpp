#include "cypher/procedure/procedure_registry.h"

#include "core/util/assert.h"

namespace cypher::procedure {

std::string_view arg_type_name(ArgType type) {
  switch (type) {
    case ArgType::String:
      return "STRING";
    case ArgType::Integer:
      return "INTEGER";
    case ArgType::Float:
      return "FLOAT";
    case ArgType::Number:
      return "NUMBER";
  }
  VERIFY_NOT_REACHED();
}

std::vector<std::string> ProcedureSignature::output_names() const {
  std::vector<std::string> names;
  names.reserve(outputs.size());
  for (const ProcedureOutput& o : outputs) names.push_back(o.name);
  return names;
}

std::optional<ProcedureSignature> ProcedureRegistry::lookup(std::string_view name) const {
  if (signatures_.empty()) return std::nullopt;
  auto it = signatures_.find(name);
  if (it == signatures_.end()) return std::nullopt;
  return it->second;
}

void ProcedureRegistry::add(ProcedureSignature signature) {
  std::string name = signature.name;
  signatures_.insert_or_assign(std::move(name), std::move(signature));
}

void ProcedureRegistry::remove(std::string_view name) {
  auto it = signatures_.find(name);
  if (it != signatures_.end()) signatures_.erase(it);
}

ProcedureRegistry& registry() {
  thread_local ProcedureRegistry instance;
  return instance;
}

std::optional<ProcedureSignature> lookup_signature(std::string_view name) { return registry().lookup(name); }

}  // namespace cypher::procedure
