/*
 * Resolves a procedure name in two steps: first in a map that belongs to the calling thread, then
 * in a built-in table shared by the whole process. The shared table is filled before its pointer
 * is published and is not changed afterwards. Callers receive copies, so a later change to a
 * registry does not reach a signature already looked up.
 */
#include "cypher/procedure/procedure_registry.h"

#include <atomic>

#include "core/util/assert.h"

namespace cypher::procedure {

namespace {

// Both the built-in keys and the names looked up among them pass through here, so DB.Labels and
// db.labels meet at one key.
std::string ascii_lower(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

// Set once and never freed: threads read it without a lock for as long as
// the process runs.
std::atomic<const NameMap<ProcedureSignature>*> builtins{nullptr};

}  // namespace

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

void install_builtins(std::vector<ProcedureSignature> signatures) {
  auto* table = new NameMap<ProcedureSignature>();
  for (ProcedureSignature& signature : signatures) {
    // Names that differ only in ASCII case share a key, and the last one in the vector wins; the
    // signature keeps its own spelling.
    std::string key = ascii_lower(signature.name);
    table->insert_or_assign(std::move(key), std::move(signature));
  }
  const NameMap<ProcedureSignature>* none = nullptr;
  // The release half pairs with the acquire load in lookup_signature, so a thread that sees the
  // pointer also sees the filled map. A table that loses the exchange was never visible to another
  // thread, so it can be deleted.
  if (!builtins.compare_exchange_strong(none, table, std::memory_order_acq_rel)) delete table;
}

std::optional<ProcedureSignature> lookup_signature(std::string_view name) {
  if (std::optional<ProcedureSignature> own = registry().lookup(name)) return own;
  const NameMap<ProcedureSignature>* table = builtins.load(std::memory_order_acquire);
  if (table == nullptr) return std::nullopt;
  const auto it = table->find(ascii_lower(name));
  if (it == table->end()) return std::nullopt;
  return it->second;
}

}  // namespace cypher::procedure
