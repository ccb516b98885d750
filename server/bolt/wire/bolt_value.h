#pragma once

// BoltValue: one PackStream value, owning everything inside it (nothing
// refers back to the bytes it was decoded from). Every Bolt message, request
// or response, is one such value: a structure whose tag names the message.
//
// Maps keep their entries in wire order and keep repeated keys; which of two
// equal keys counts is each consumer's rule. Floats keep their bit pattern
// (NaN payloads, -0.0): equality compares floats by bits, so a value equals
// its own decode(encode()) even when it holds a NaN.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace server::bolt::wire {

class BoltValue;

using BoltBytes = std::vector<uint8_t>;
using BoltList = std::vector<BoltValue>;
using BoltMapEntry = std::pair<std::string, BoltValue>;
using BoltMap = std::vector<BoltMapEntry>;

struct BoltNull {
  bool operator==(const BoltNull&) const = default;
};

struct BoltStructure {
  uint8_t tag = 0;
  std::vector<BoltValue> fields;
};

class BoltValue {
 public:
  // Alternatives in the order of Kind.
  using Payload =
      std::variant<BoltNull, bool, int64_t, double, BoltBytes, std::string, BoltList, BoltMap, BoltStructure>;
  enum class Kind : uint8_t { Null, Bool, Integer, Float, Bytes, String, List, Map, Structure };

  BoltValue() = default;
  BoltValue(BoltNull) {}
  BoltValue(bool b) : payload_(b) {}
  BoltValue(int64_t n) : payload_(n) {}
  BoltValue(int n) : payload_(int64_t{n}) {}
  BoltValue(double x) : payload_(x) {}
  BoltValue(BoltBytes bytes) : payload_(std::move(bytes)) {}
  BoltValue(std::string s) : payload_(std::move(s)) {}
  BoltValue(std::string_view s) : payload_(std::string(s)) {}
  BoltValue(const char* s) : payload_(std::string(s)) {}
  BoltValue(BoltList items) : payload_(std::move(items)) {}
  BoltValue(BoltMap entries) : payload_(std::move(entries)) {}
  BoltValue(BoltStructure s) : payload_(std::move(s)) {}

  [[nodiscard]] static BoltValue structure(uint8_t tag, std::vector<BoltValue> fields) {
    return BoltValue(BoltStructure{tag, std::move(fields)});
  }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(payload_.index()); }
  [[nodiscard]] const Payload& payload() const { return payload_; }
  [[nodiscard]] Payload& payload() { return payload_; }

  [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
  // The payload when the value is of that kind, else nullptr.
  [[nodiscard]] const bool* as_bool() const { return std::get_if<bool>(&payload_); }
  [[nodiscard]] const int64_t* as_int() const { return std::get_if<int64_t>(&payload_); }
  [[nodiscard]] const double* as_float() const { return std::get_if<double>(&payload_); }
  [[nodiscard]] const BoltBytes* as_bytes() const { return std::get_if<BoltBytes>(&payload_); }
  [[nodiscard]] const std::string* as_string() const { return std::get_if<std::string>(&payload_); }
  [[nodiscard]] std::string* as_string() { return std::get_if<std::string>(&payload_); }
  [[nodiscard]] const BoltList* as_list() const { return std::get_if<BoltList>(&payload_); }
  [[nodiscard]] BoltList* as_list() { return std::get_if<BoltList>(&payload_); }
  [[nodiscard]] const BoltMap* as_map() const { return std::get_if<BoltMap>(&payload_); }
  [[nodiscard]] BoltMap* as_map() { return std::get_if<BoltMap>(&payload_); }
  [[nodiscard]] const BoltStructure* as_structure() const { return std::get_if<BoltStructure>(&payload_); }
  [[nodiscard]] BoltStructure* as_structure() { return std::get_if<BoltStructure>(&payload_); }

  // Structural equality; floats compare by their bits.
  friend bool operator==(const BoltValue& a, const BoltValue& b);

  // The debug text: Integer(5), String("a\n"), List([Null, Bool(true)]),
  // Map([("k", Float(1.5))]), Structure { tag: 78, fields: [] }.
  [[nodiscard]] std::string debug_string() const;
  void append_debug(std::string& out) const;

 private:
  Payload payload_;
};

bool operator==(const BoltStructure& a, const BoltStructure& b);

// "Null", "Bool", "Integer", ... as the debug text names them.
[[nodiscard]] const char* kind_name(BoltValue::Kind kind);

// The debug text of map entries: [("k", v), ...], [] when empty. Request debug
// texts print their maps in this form too; there an entry whose key is
// `hidden_key` (when not empty) shows Redacted in place of its value.
void append_debug_entries(std::string& out, const BoltMap& entries, std::string_view hidden_key = {});
// A string quoted and escaped as the debug text of a String shows it.
void append_debug_quoted(std::string& out, std::string_view text);

}  // namespace server::bolt::wire
