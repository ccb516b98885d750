/*
 * Resolves a function name to a table entry and hands the arguments to the function family that
 * the entry names. The table and its length index are built at compile time and stay constant, so
 * concurrent lookups need no lock. A call finds the entry, then checks the argument count where
 * the entry fixes one, and only then dispatches. That order matters because a family may index its
 * arguments without looking at their number.
 */
#include "cypher/functions/builtin.h"

#include <array>
#include <cstdint>
#include <variant>

#include <fmt/format.h>

#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/functions/conversion_functions.h"
#include "cypher/functions/entity_functions.h"
#include "cypher/functions/list_functions.h"
#include "cypher/functions/numeric_functions.h"
#include "cypher/functions/string_functions.h"
#include "cypher/functions/temporal_functions.h"

namespace cypher::functions {

namespace {

// The function checks its own argument count.
constexpr int8_t kOwnCount = -1;

using Function = std::variant<StringFunction, ListFunction, NumericFunction, ConversionFunction,
                              EntityFunction, TemporalFunction>;

// The variant alternative held in function selects the family, and its enumerator selects the
// operation within it. A non-negative arity is the exact argument count; kOwnCount leaves the
// check to the family.
struct Entry {
  std::string_view name;
  Function function;
  int8_t arity;
};

using S = StringFunction;
using L = ListFunction;
using N = NumericFunction;
using C = ConversionFunction;
using G = EntityFunction;
using T = TemporalFunction;

// Names are stored in lower case and matched exactly, so "toUpper" finds nothing unless it was
// folded before the call. Aliases are separate entries with the same enumerator. The statement,
// transaction and realtime names of a temporal type also share one, so call_temporal is not told
// which of the three was called.
constexpr std::array kTable = {
    // Strings.
    Entry{"toupper", S::ToUpper, 1},
    Entry{"touppercase", S::ToUpper, 1},
    Entry{"tolower", S::ToLower, 1},
    Entry{"tolowercase", S::ToLower, 1},
    Entry{"trim", S::Trim, 1},
    Entry{"btrim", S::Trim, 1},
    Entry{"ltrim", S::LTrim, 1},
    Entry{"rtrim", S::RTrim, 1},
    Entry{"replace", S::Replace, 3},
    Entry{"substring", S::Substring, kOwnCount},
    Entry{"left", S::Left, 2},
    Entry{"right", S::Right, 2},
    Entry{"split", S::Split, 2},
    Entry{"reverse", S::Reverse, 1},
    // Lists and paths.
    Entry{"size", L::Size, 1},
    Entry{"length", L::Size, 1},
    Entry{"head", L::Head, 1},
    Entry{"last", L::Last, 1},
    Entry{"tail", L::Tail, 1},
    Entry{"range", L::Range, kOwnCount},
    Entry{"nodes", L::Nodes, 1},
    Entry{"relationships", L::Relationships, 1},
    Entry{"rels", L::Relationships, 1},
    // Numbers.
    Entry{"abs", N::Abs, 1},
    Entry{"ceil", N::Ceil, 1},
    Entry{"floor", N::Floor, 1},
    Entry{"round", N::Round, 1},
    Entry{"sign", N::Sign, 1},
    Entry{"sqrt", N::Sqrt, 1},
    Entry{"exp", N::Exp, 1},
    Entry{"log", N::Log, 1},
    Entry{"log10", N::Log10, 1},
    Entry{"e", N::E, 0},
    Entry{"pi", N::Pi, 0},
    Entry{"rand", N::Rand, 0},
    // Conversion and inspection.
    Entry{"tostring", C::ToString, 1},
    Entry{"tointeger", C::ToInteger, 1},
    Entry{"toint", C::ToInteger, 1},
    Entry{"tofloat", C::ToFloat, 1},
    Entry{"toboolean", C::ToBoolean, 1},
    Entry{"typename", C::TypeName, 1},
    Entry{"valuetype", C::TypeName, 1},
    Entry{"exists", C::Exists, 1},
    Entry{"coalesce", C::Coalesce, kOwnCount},
    // Graph entities.
    Entry{"id", G::Id, 1},
    Entry{"type", G::Type, 1},
    Entry{"labels", G::Labels, 1},
    Entry{"keys", G::Keys, 1},
    Entry{"properties", G::Properties, 1},
    Entry{"startnode", G::StartNode, 1},
    Entry{"endnode", G::EndNode, 1},
    // Temporal: the temporal operations check their own arguments.
    Entry{"date", T::Date, kOwnCount},
    Entry{"time", T::Time, kOwnCount},
    Entry{"localtime", T::LocalTime, kOwnCount},
    Entry{"datetime", T::DateTime, kOwnCount},
    Entry{"localdatetime", T::LocalDateTime, kOwnCount},
    Entry{"duration", T::Duration, kOwnCount},
    Entry{"duration.between", T::DurationBetween, kOwnCount},
    Entry{"duration.inmonths", T::DurationInMonths, kOwnCount},
    Entry{"duration.indays", T::DurationInDays, kOwnCount},
    Entry{"duration.inseconds", T::DurationInSeconds, kOwnCount},
    Entry{"datetime.fromepoch", T::DateTimeFromEpoch, kOwnCount},
    Entry{"datetime.fromepochmillis", T::DateTimeFromEpochMillis, kOwnCount},
    Entry{"date.truncate", T::DateTruncate, kOwnCount},
    Entry{"time.truncate", T::TimeTruncate, kOwnCount},
    Entry{"localtime.truncate", T::LocalTimeTruncate, kOwnCount},
    Entry{"datetime.truncate", T::DateTimeTruncate, kOwnCount},
    Entry{"localdatetime.truncate", T::LocalDateTimeTruncate, kOwnCount},
    Entry{"date.statement", T::DateClock, kOwnCount},
    Entry{"date.transaction", T::DateClock, kOwnCount},
    Entry{"date.realtime", T::DateClock, kOwnCount},
    Entry{"time.statement", T::TimeClock, kOwnCount},
    Entry{"time.transaction", T::TimeClock, kOwnCount},
    Entry{"time.realtime", T::TimeClock, kOwnCount},
    Entry{"localtime.statement", T::LocalTimeClock, kOwnCount},
    Entry{"localtime.transaction", T::LocalTimeClock, kOwnCount},
    Entry{"localtime.realtime", T::LocalTimeClock, kOwnCount},
    Entry{"datetime.statement", T::DateTimeClock, kOwnCount},
    Entry{"datetime.transaction", T::DateTimeClock, kOwnCount},
    Entry{"datetime.realtime", T::DateTimeClock, kOwnCount},
    Entry{"localdatetime.statement", T::LocalDateTimeClock, kOwnCount},
    Entry{"localdatetime.transaction", T::LocalDateTimeClock, kOwnCount},
    Entry{"localdatetime.realtime", T::LocalDateTimeClock, kOwnCount},
    Entry{"timestamp", T::Timestamp, 0},
};
// Pins the entry count, so adding or removing an entry must be matched here.
static_assert(kTable.size() == 84);

// The length of "localdatetime.transaction", the longest name in the table. A longer name needs a
// larger value here, or the check on kByLength stops the build.
constexpr size_t kMaxNameLength = 25;

// The entries of each name length, so that a lookup compares a name only
// with the few candidates of its own length.
struct ByLength {
  // Entries of length n are order[first[n]] .. order[first[n + 1] - 1].
  std::array<uint8_t, kMaxNameLength + 2> first{};
  // Positions in kTable, grouped by name length. One byte each is enough for 84 entries; the
  // totals in first limit the table to 255.
  std::array<uint8_t, kTable.size()> order{};
};

// Makes one pass over the table per length and records where each group starts. With "e" the only
// name of length 1, and "pi" and "id" those of length 2, first[1] is 0, first[2] is 1 and first[3]
// is 3. Within a group the table order is kept.
constexpr ByLength make_by_length() {
  ByLength index;
  size_t next = 0;
  for (size_t length = 0; length <= kMaxNameLength; ++length) {
    index.first[length] = static_cast<uint8_t>(next);
    for (size_t i = 0; i < kTable.size(); ++i)
      if (kTable[i].name.size() == length) index.order[next++] = static_cast<uint8_t>(i);
  }
  // The closing bound lets the longest group be read like the others, as first[n] up to first[n +
  // 1]. It also equals the number of names placed, since a name that is too long is never visited.
  index.first[kMaxNameLength + 1] = static_cast<uint8_t>(next);
  return index;
}

constexpr ByLength kByLength = make_by_length();
// Every name fits the index, and no name is listed twice.
static_assert(kByLength.first[kMaxNameLength + 1] == kTable.size());
// Compares every pair once. A second entry with the same name would never be reached, because the
// lookup returns the first match.
static_assert([] {
  for (size_t i = 0; i < kTable.size(); ++i)
    for (size_t j = i + 1; j < kTable.size(); ++j)
      if (kTable[i].name == kTable[j].name) return false;
  return true;
}());

// Returns a pointer into the constant table, which stays valid for the whole program, or nullptr
// for an unknown name. An empty name has an empty range, as first[0] and first[1] are both 0.
const Entry* find_entry(std::string_view name) {
  // Must come before the index is read: length 25 uses first[26], the last element, and length 26
  // would read past it.
  if (name.size() > kMaxNameLength) return nullptr;
  const size_t end = kByLength.first[name.size() + 1];
  for (size_t k = kByLength.first[name.size()]; k < end; ++k) {
    const Entry& entry = kTable[kByLength.order[k]];
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace

// A call of replace with two arguments gives "replace() expected 3 arguments, got 2".
QueryExpected<void> check_arity(std::string_view name, size_t got, size_t expected) {
  if (got == expected) return {};
  return std::unexpected(
      QueryError::type(fmt::format("{}() expected {} arguments, got {}", name, expected, got)));
}

QueryExpected<CypherValue> call_builtin(std::string_view name, std::span<const CypherValue> args) {
  const Entry* entry = find_entry(name);
  // The error is built as a semantic one and then given the kind EntityNotFound, which lets
  // callers tell an unknown name from other semantic errors.
  if (entry == nullptr)
    return std::unexpected(QueryError::semantic(fmt::format("unknown function: {}", name))
                               .with_kind(QueryError::Kind::EntityNotFound));
  // The sentinel is tested before the cast, since -1 as size_t would become the largest value and
  // no call could match it. A mismatch returns from here, before any family runs.
  if (entry->arity != kOwnCount) TRY(check_arity(name, args.size(), static_cast<size_t>(entry->arity)));

  // The overload is chosen by the enum type stored in the entry, so a new family needs an
  // alternative in Function and a handler here.
  return std::visit(core::util::Overloaded{
                        [&](StringFunction f) { return call_string_function(f, args); },
                        [&](ListFunction f) { return call_list_function(f, args); },
                        [&](NumericFunction f) { return call_numeric_function(f, args); },
                        [&](ConversionFunction f) { return call_conversion_function(f, args); },
                        [&](EntityFunction f) { return call_entity_function(f, args); },
                        [&](TemporalFunction f) { return call_temporal(f, args); },
                    },
                    entry->function);
}

}  // namespace cypher::functions
