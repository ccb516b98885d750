#pragma once

// The signatures of the procedures that CALL may name. Each thread has its
// own registry, created empty on first use and released when the thread
// ends, for whatever registers a procedure of its own (tests); a program
// installs its built-in procedures once for every thread. A lookup finds
// the thread's procedure of exactly that name first, then a built-in one
// whose name equals it but for ASCII case.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/query_error.h"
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

// The rows a built-in procedure answers, read from the graph the query
// runs on when it is called.
using ProduceRows = std::function<QueryExpected<std::vector<ValueMap>>(const core::graph::GraphAccess&)>;

// An owned record; copies are deep.
struct ProcedureSignature {
  std::string name;
  std::vector<ProcedureArg> args;        // in call order
  std::vector<ProcedureOutput> outputs;  // a procedure with outputs produces rows
  std::vector<ValueMap> rows;
  // When set, the rows come from here at each call instead of `rows`.
  ProduceRows produce;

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

// Makes `signatures` callable on every thread, for the rest of the process;
// the first installation stays, a later one is ignored. Call it before the
// threads that look the procedures up are told to.
void install_builtins(std::vector<ProcedureSignature> signatures);

// registry().lookup(name), else the built-in procedure whose name is `name`
// with ASCII letters compared without regard to case.
[[nodiscard]] std::optional<ProcedureSignature> lookup_signature(std::string_view name);

}  // namespace cypher::procedure
