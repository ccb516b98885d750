/*
 * Compares PackStream values and writes their debug text. Both work by recursion through the
 * variant: equality descends through the standard comparison of vectors and pairs and back into
 * the operators here, while append_debug alternates with the item and entry helpers, all adding to
 * one string owned by the caller. The entry helper can also hide the value of a chosen key, which
 * request logging relies on.
 */
#include "server/bolt/wire/bolt_value.h"

#include <bit>

#include <fmt/format.h>

#include "core/format/debug_text.h"
#include "core/format/float_text.h"
#include "core/util/assert.h"
#include "core/util/overloaded.h"

namespace server::bolt::wire {

// Maps compare as lists of pairs: the same entries in another order, or with one of them repeated,
// are not equal.
bool operator==(const BoltValue& a, const BoltValue& b) {
  if (a.payload().index() != b.payload().index()) return false;
  if (const double* x = a.as_float()) {
    // Equal indexes mean `b` holds a double too. By bits, a NaN equals the same NaN while 0.0 and
    // -0.0 differ; == on doubles would say the opposite in both cases.
    return std::bit_cast<uint64_t>(*x) == std::bit_cast<uint64_t>(*b.as_float());
  }
  // Lists, maps and structures come back to the operators here for their elements, so floats
  // nested in them are compared by bits as well.
  return a.payload() == b.payload();
}

bool operator==(const BoltStructure& a, const BoltStructure& b) {
  return a.tag == b.tag && a.fields == b.fields;
}

const char* kind_name(BoltValue::Kind kind) {
  using K = BoltValue::Kind;
  switch (kind) {
    case K::Null:
      return "Null";
    case K::Bool:
      return "Bool";
    case K::Integer:
      return "Integer";
    case K::Float:
      return "Float";
    case K::Bytes:
      return "Bytes";
    case K::String:
      return "String";
    case K::List:
      return "List";
    case K::Map:
      return "Map";
    case K::Structure:
      return "Structure";
  }
  VERIFY_NOT_REACHED();
}

void append_debug_quoted(std::string& out, std::string_view text) {
  core::format::append_debug_string(out, text);
}

static void append_debug_items(std::string& out, const std::vector<BoltValue>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    items[i].append_debug(out);
  }
  out += ']';
}

void append_debug_entries(std::string& out, const BoltMap& entries, std::string_view hidden_key) {
  out += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += '(';
    append_debug_quoted(out, entries[i].first);
    out += ", ";
    // Without the emptiness test, the default hidden_key would match an entry whose key is the
    // empty string and hide its value.
    if (!hidden_key.empty() && entries[i].first == hidden_key) {
      out += "Redacted";
    } else {
      entries[i].second.append_debug(out);
    }
    out += ')';
  }
  out += ']';
}

void BoltValue::append_debug(std::string& out) const {
  using core::util::Overloaded;
  std::visit(Overloaded{
                 [&](const BoltNull&) { out += "Null"; },
                 [&](bool b) { out += b ? "Bool(true)" : "Bool(false)"; },
                 [&](int64_t n) { fmt::format_to(std::back_inserter(out), "Integer({})", n); },
                 [&](double x) {
                   out += "Float(";
                   out += core::format::debug_float(x);
                   out += ')';
                 },
                 [&](const BoltBytes& bytes) {
                   out += "Bytes([";
                   for (size_t i = 0; i < bytes.size(); ++i) {
                     if (i > 0) out += ", ";
                     // fmt prints a uint8_t as a number, not as a character: the byte 0x0A shows
                     // as 10.
                     fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
                   }
                   out += "])";
                 },
                 [&](const std::string& s) {
                   out += "String(";
                   append_debug_quoted(out, s);
                   out += ')';
                 },
                 [&](const BoltList& items) {
                   out += "List(";
                   append_debug_items(out, items);
                   out += ')';
                 },
                 [&](const BoltMap& entries) {
                   out += "Map(";
                   append_debug_entries(out, entries);
                   out += ')';
                 },
                 [&](const BoltStructure& s) {
                   fmt::format_to(std::back_inserter(out), "Structure {{ tag: {}, fields: ", s.tag);
                   append_debug_items(out, s.fields);
                   out += " }";
                 },
             },
             payload_);
}

std::string BoltValue::debug_string() const {
  std::string out;
  append_debug(out);
  return out;
}

}  // namespace server::bolt::wire
