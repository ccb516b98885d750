#pragma once

// Program: a predicate compiled for the stack machine of interpreter.h. A
// flat array of 8-byte instructions plus the side tables they index by
// 16-bit operands. Built once by the compiler (compiler.h), read-only from
// then on, so one program may serve runs on any number of threads at once.
//
// Every program the compiler returns is well formed: each operand indexes
// inside its table, each jump lands inside the program or just past its end,
// and no run needs more than kMaxStack value entries. The interpreter still
// checks what it reads, so a program built by hand can fail a run but never
// read or write outside its tables or its stack.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/cypher_value.h"

namespace cypher::eval::bytecode {

// The instruction set; the numbers are fixed.
enum class Opcode : uint16_t {
  LoadSlot = 0,     // a = frame slot; push its value
  LoadConst = 1,    // a = constant; push a copy
  LoadParam = 2,    // a = parameter name; push its value, Null when absent
  GetProperty = 3,  // a = property key; replace the top by its property
  Eq = 4,           // the six comparisons pop two and push one
  Neq = 5,
  Lt = 6,
  Lte = 7,
  Gt = 8,
  Gte = 9,
  And = 10,  // after the short-circuit jump: pop two, push one
  Or = 11,
  Not = 12,  // replace the top
  IsNull = 13,
  IsNotNull = 14,
  Add = 15,  // arithmetic: pop two, push one
  Sub = 16,
  Mul = 17,
  Div = 18,
  Mod = 19,
  Neg = 20,         // replace the top
  StartsWith = 21,  // string predicates: pop two, push one
  EndsWith = 22,
  Contains = 23,
  In = 24,                    // element below, list on top: pop two, push one
  JumpIfFalse = 25,           // a = target; jump when the top is false (it stays)
  JumpIfTrue = 26,            // a = target; jump when the top is true or not Null/boolean
  PropertyNotInStrings = 27,  // a = slot, b = key, c = string set; push a Bool
};

inline constexpr uint16_t kOpcodeCount = 28;

struct Instruction {
  Opcode opcode;
  uint16_t a = 0;
  uint16_t b = 0;
  uint16_t c = 0;
  friend bool operator==(const Instruction&, const Instruction&) = default;
};

static_assert(sizeof(Instruction) == 8);

struct Program {
  // The value entries one run may use.
  static constexpr size_t kMaxStack = 8;
  // Operands are 16 bits: no table may grow past this many entries.
  static constexpr size_t kMaxIndex = 65535;

  std::vector<Instruction> instructions;
  // One per compiled literal or literal list, in compilation order.
  std::vector<CypherValue> constants;
  // Distinct property-key names in order of first use.
  std::vector<std::string> property_keys;
  // Distinct parameter names in order of first use.
  std::vector<std::string> param_names;
  // One per fused not-in test: its string literals in written order.
  std::vector<std::vector<std::string>> string_sets;
  // The most value entries a run needs, computed by the compiler.
  size_t max_stack = 0;

  // The index of `name` in property_keys, appended when new; none when the
  // table is full.
  [[nodiscard]] std::optional<uint16_t> property_key_index(std::string_view name);
  // The same for param_names.
  [[nodiscard]] std::optional<uint16_t> param_index(std::string_view name);
};

}  // namespace cypher::eval::bytecode
