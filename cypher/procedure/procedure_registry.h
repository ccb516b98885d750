#pragma once

// The signatures of the procedures that CALL may name. Each thread has its
// own registry, created empty on first use and released when the thread
// ends. Nothing in the server registers a procedure, so every lookup answers
// none there; the registry keeps exact-name lookup and deep copies for
// whatever does register one (tests, and later built-in procedures).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/value_map.h"

namespace cypher::procedure {

// Declared argument types, by their codes; printed in messages as STRING,
// INTEGER, FLOAT and NUMBER.
enum class ArgType : uint8_t { String = 0, Integer = 1, Float = 2, Number = 3 };

[[nodiscard]] std::string_view arg_type_name(ArgType type);

struct ProcedureArg {
  std::string name;
  ArgType type = ArgType::String;
  bool operator==(const ProcedureArg&) const = default;
};

struct ProcedureOutput {
  std::string name;
  uint8_t type_code = 0;
  bool operator==(const ProcedureOutput&) const = default;
};

// An owned record; copies are deep.
struct ProcedureSignature {
  std::string name;
  std::vector<ProcedureArg> args;        // in call order
  std::vector<ProcedureOutput> outputs;  // a procedure with outputs produces rows
  std::vector<ValueMap> rows;

  // The names of the outputs, in order.
  [[nodiscard]] std::vector<std::string> output_names() const;
};

class ProcedureRegistry {
 public:
  // A copy of the signature registered under exactly `name`, or none.
  [[nodiscard]] std::optional<ProcedureSignature> lookup(std::string_view name) const;

  // Registers the signature under its name, replacing an earlier one.
  void add(ProcedureSignature signature);
  // Forgets the signature of that name, if any.
  void remove(std::string_view name);

 private:
  NameMap<ProcedureSignature> signatures_;
};

// The calling thread's registry, created empty on first use. The reference
// is valid until the thread ends and only on this thread.
[[nodiscard]] ProcedureRegistry& registry();

// registry().lookup(name).
[[nodiscard]] std::optional<ProcedureSignature> lookup_signature(std::string_view name);

}  // namespace cypher::procedure
