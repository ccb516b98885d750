// Every built-in function takes any arguments without crashing: random
// names (known and unknown) with up to four random values each (strings
// with malformed UTF-8, integers and floats at their limits, nested lists
// and maps, entities, paths, temporal values). Beyond not crashing:
//  - a call gives the same answer twice (rand and the clocks aside);
//  - string functions given well-formed UTF-8 give well-formed UTF-8;
//  - an Internal error comes only from a reference the caller should have
//    replaced by its full value.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/escape.h"
#include "core/memory_accounting.h"
#include "cypher/cypher_value.h"
#include "cypher/functions/builtin.h"

namespace {

using cypher::CalendarDate;
using cypher::CypherDate;
using cypher::CypherDateTime;
using cypher::CypherDuration;
using cypher::CypherList;
using cypher::CypherLocalDateTime;
using cypher::CypherLocalTime;
using cypher::CypherMap;
using cypher::CypherTime;
using cypher::CypherValue;
using cypher::kNanosPerDay;
using cypher::ZoneName;

// Looked up as written: the known names are in lower case, which is why "toUpper" stands among the
// unknown ones. The last few stop just short of a known name or run one letter past it. The size
// is spelled out, so an extra name does not compile until it is raised, and a size raised too far
// adds empty names.
constexpr std::array<std::string_view, 90> kNames = {
    "toupper", "touppercase", "tolower", "tolowercase", "trim", "btrim", "ltrim", "rtrim", "replace",
    "substring", "left", "right", "split", "reverse", "size", "length", "head", "last", "tail", "range",
    "nodes", "relationships", "rels", "abs", "ceil", "floor", "round", "sign", "sqrt", "exp", "log", "log10",
    "e", "pi", "rand", "tostring", "tointeger", "toint", "tofloat", "toboolean", "typename", "valuetype",
    "exists", "coalesce", "id", "type", "labels", "keys", "properties", "startnode", "endnode", "date",
    "time", "localtime", "datetime", "localdatetime", "duration", "duration.between", "duration.inmonths",
    "duration.indays", "duration.inseconds", "datetime.fromepoch", "datetime.fromepochmillis",
    "date.truncate", "time.truncate", "localtime.truncate", "datetime.truncate", "localdatetime.truncate",
    "date.statement", "date.transaction", "date.realtime", "time.statement", "time.transaction",
    "time.realtime", "localtime.statement", "localtime.transaction", "localtime.realtime",
    "datetime.statement", "datetime.transaction", "datetime.realtime", "localdatetime.statement",
    "localdatetime.transaction", "localdatetime.realtime",
    // Unknown names.
    "count", "frobnicate", "", "toUpper", "abcdefghijkl", "datetime.", "localdatetime.transactionx"};

// "ß" becomes two letters in upper case, and the last letter of "ΟΔΟΣ" has a special lower-case
// form at the end of a word, so case mapping can change lengths and depend on context.
// "-9223372036854775809" is one below the smallest 64-bit integer, and "1e400" is beyond the
// largest double.
constexpr std::array<std::string_view, 13> kStrings = {
    "",      " ",    "a",     "straße",  "ΟΔΟΣ", " \t x \u00A0", "\u3000", "1.5", "-9223372036854775809",
    "1e400", "TRUE", "month", "\xC3\x28"};

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Besides the limits and their neighbours: 2^31 is the first value too large for a signed 32-bit
// integer, -2^53 bounds the range where a double holds every integer, and 86'400'000'000'000 is 24
// * 3600 * 10^9, a day in nanoseconds.
constexpr std::array<int64_t, 12> kIntegers = {
    0, 1, -1, 2, kMin, kMax, kMin + 1, kMax - 1, 1LL << 31, -(1LL << 53), 86'400'000'000'000, 7};
// 9223372036854775808.0 is 2^63, the first double too large for int64_t, while its negative still
// fits. 0.49999999999999994 is the largest double below 0.5: adding 0.5 rounds up to 1.0, so
// rounding by floor(x + 0.5) would give 1 instead of 0.
const std::array<double, 12> kFloats = {0.0,
                                        -0.0,
                                        0.5,
                                        -2.5,
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::max(),
                                        std::numeric_limits<double>::denorm_min(),
                                        9223372036854775808.0,
                                        -9223372036854775808.0,
                                        0.49999999999999994};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // The first byte read is the most significant, and missing ones count as zero: if only a byte of
  // 1 is left, the result is 2^56.
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
  // Gives a view into the fuzz input, not a copy; text() makes the string that outlives it.
  std::string_view bytes(size_t max) {
    const size_t n = std::min<size_t>(byte() % (max + 1), size_ - at_);
    std::string_view s(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return s;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Half the time a prepared string, otherwise raw input bytes, which need not be valid UTF-8.
// Labels, map keys and property names come from here too, so they can be empty, repeated or
// malformed.
std::string text(Input& in) {
  if (in.byte() % 2 == 0) return std::string(kStrings[in.byte() % kStrings.size()]);
  return std::string(in.bytes(48));
}

int64_t integer(Input& in) {
  return in.byte() % 2 == 0 ? kIntegers[in.byte() % kIntegers.size()] : static_cast<int64_t>(in.u64());
}

CalendarDate date(Input& in) {
  // The remainder is taken while the number is unsigned, so it cannot be negative; the result runs
  // from -95'000'000 to 94'999'999 days around the epoch.
  const int64_t days = static_cast<int64_t>(in.u64() % 190'000'000) - 95'000'000;
  // A day count the calendar refuses falls back to its earliest date, so the caller gets a date
  // for any input.
  if (auto d = CalendarDate::from_days_since_epoch(days)) return *d;
  return CalendarDate::min();
}

core::PropertyMap properties(Input& in) {
  core::PropertyMap map;
  for (int n = in.byte() % 3; n > 0; --n) {
    switch (in.byte() % 4) {
      case 0:
        map.set(text(in), core::PropertyValue(integer(in)));
        break;
      case 1:
        map.set(text(in), core::PropertyValue(text(in)));
        break;
      case 2:
        // Arbitrary text follows the prefix, so what comes after it is seldom a date.
        map.set(text(in), core::PropertyValue("__cypher_date:" + text(in)));
        break;
      default:
        map.set(text(in), core::PropertyValue(core::PropertyBytes{0, 255}));
        break;
    }
  }
  return map;
}

// Builds one argument, reading its kind first and then its parts. Input that has run out gives
// null, since a zero byte selects the first case.
CypherValue value(Input& in, int depth) {
  // Integers, texts and lists have two cases each and so come up twice as often as the other
  // kinds.
  switch (in.byte() % 22) {
    case 0:
      return CypherValue();
    case 1:
      return CypherValue(in.byte() % 2 == 0);
    case 2:
    case 3:
      return CypherValue(integer(in));
    case 4:
      return CypherValue(kFloats[in.byte() % kFloats.size()]);
    case 5: {
      // Any bit pattern becomes a double, including subnormals and NaNs with unusual payloads.
      // memcpy reinterprets the bits without breaking the aliasing rules.
      const uint64_t bits = in.u64();
      double f;
      std::memcpy(&f, &bits, sizeof f);
      return CypherValue(f);
    }
    case 6:
    case 7:
      return CypherValue(text(in));
    case 8:
    case 9: {
      CypherList list;
      // Ends the recursion: a list at depth 4 is still made but stays empty, and so does a map.
      if (depth < 4)
        for (int n = in.byte() % 5; n > 0; --n) list.push_back(value(in, depth + 1));
      return CypherValue(std::move(list));
    }
    case 10: {
      CypherMap map;
      if (depth < 4)
        for (int n = in.byte() % 4; n > 0; --n) map.set(text(in), value(in, depth + 1));
      return CypherValue(std::move(map));
    }
    case 11: {
      std::vector<std::string> labels;
      for (int n = in.byte() % 3; n > 0; --n) labels.push_back(text(in));
      // The ids are arbitrary and refer to no graph; call_builtin is given only the name and the
      // arguments.
      return CypherValue(cypher::CypherNode{core::NodeId{in.u64()}, std::move(labels), properties(in)});
    }
    case 12:
      return CypherValue(cypher::CypherEdge{core::EdgeId{in.u64()}, text(in), core::NodeId{in.u64()},
                                            core::NodeId{in.u64()}, properties(in)});
    case 13:
      // A bare reference, as is the next case: the two kinds for which an Internal error is
      // accepted below.
      return CypherValue(core::NodeId{in.u64()});
    case 14:
      return CypherValue(cypher::CypherEdgeRef{core::EdgeId{in.u64()}, core::EdgeTypeId{in.byte()},
                                               core::NodeId{in.u64()}, core::NodeId{in.u64()}});
    case 15: {
      cypher::CypherPath path;
      const int hops = in.byte() % 3;
      // Keeps a path well-formed, with one node more than edges and edge i leading from node i to
      // node i + 1. With 2 hops: nodes 0, 1, 2 and edges 0 to 1 and 1 to 2.
      for (int i = 0; i <= hops; ++i) path.nodes.emplace_back(core::NodeId{static_cast<uint64_t>(i)});
      for (int i = 0; i < hops; ++i)
        path.edges.emplace_back(cypher::CypherEdgeRef{
            core::EdgeId{static_cast<uint64_t>(i)}, core::EdgeTypeId{0},
            core::NodeId{static_cast<uint64_t>(i)}, core::NodeId{static_cast<uint64_t>(i + 1)}});
      return CypherValue(std::move(path));
    }
    case 16:
      return CypherValue(CypherDate{date(in)});
    case 17:
      // Not reduced to a day, unlike the datetimes below, so functions also meet times past
      // midnight.
      return CypherValue(CypherLocalTime{in.u64()});
    case 18:
      // The offset covers -64'800 to 64'800 seconds, that is 18 hours either way, both ends
      // included.
      return CypherValue(CypherTime{in.u64(), static_cast<int32_t>(in.u64() % 129'601) - 64'800});
    case 19:
      return CypherValue(CypherLocalDateTime{date(in), in.u64() % kNanosPerDay});
    case 20:
      return CypherValue(CypherDateTime(date(in), in.u64() % kNanosPerDay,
                                        static_cast<int32_t>(in.u64() % 64'801),
                                        in.byte() % 2 ? ZoneName("Europe/Paris") : ZoneName()));
    default:
      // All three components span the full 64-bit range, so arithmetic on them can meet overflow.
      return CypherValue(CypherDuration{static_cast<int64_t>(in.u64()), static_cast<int64_t>(in.u64()),
                                        static_cast<int64_t>(in.u64())});
  }
}

// Names the functions held to the UTF-8 rule. A new string function has to be added here as well
// as to kNames, or its output goes unchecked.
bool is_string_function(std::string_view name) {
  for (std::string_view s : {"toupper", "touppercase", "tolower", "tolowercase", "trim", "btrim", "ltrim",
                             "rtrim", "replace", "substring", "left", "right", "split", "reverse"})
    if (name == s) return true;
  return false;
}

// Goes by the name alone: date("2024-01-01") is exempt from the repeat check although it has an
// argument, and so is every dotted name, duration.between included.
bool reads_clock(std::string_view name) {
  return name == "rand" || name.find('.') != std::string_view::npos || name == "date" || name == "time" ||
         name == "localtime" || name == "datetime" || name == "localdatetime";
}

// Whether every string in `v`, or in the lists it holds, is well-formed
// (the values here nest at most four levels).
bool strings_are_utf8(const CypherValue& v) {
  if (v.kind() == CypherValue::Kind::String) return core::format::is_valid_utf8(v.as_string());
  if (v.kind() == CypherValue::Kind::List)
    for (const CypherValue& e : v.as_list())
      if (!strings_are_utf8(e)) return false;
  // Other kinds pass unexamined, so a malformed string inside a map or a node does not count,
  // either in an argument or in a result.
  return true;
}

// Looks at the argument itself only: a reference inside a list or a path does not excuse an
// Internal error.
bool is_reference(const CypherValue& v) {
  return v.kind() == CypherValue::Kind::NodeRef || v.kind() == CypherValue::Kind::EdgeRef;
}

}  // namespace

// libFuzzer calls this once, before the first input. The limit matters because kNames includes
// range, which can ask for huge lists.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Keeps what one call may build small enough for the fuzzer's memory.
  core::set_memory_limit(uint64_t{64} << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  // The first byte picks the function, the second the number of arguments, and the rest builds
  // them. The bytes 4, 1, 0 call trim with a single null.
  const std::string_view name = kNames[in.byte() % kNames.size()];
  std::vector<CypherValue> args;
  for (int n = in.byte() % 5; n > 0; --n) args.push_back(value(in, 0));

  auto got = cypher::functions::call_builtin(name, args);
  // A failure is checked for its kind, a success for its text. The UTF-8 rule applies only when
  // all string arguments were well-formed, since malformed input may come back out.
  if (!got) {
    const bool any_reference = std::any_of(args.begin(), args.end(), is_reference);
    if (got.error().kind() == cypher::QueryError::Kind::Internal && !any_reference) std::abort();
  } else if (is_string_function(name) && std::all_of(args.begin(), args.end(), strings_are_utf8) &&
             !strings_are_utf8(*got)) {
    std::abort();
  }
  // Two readings of a clock or of the random generator may differ, so those functions run only
  // once.
  if (!reads_clock(name)) {
    auto again = cypher::functions::call_builtin(name, args);
    // Has to precede the next check, which reads the value or the error of both answers according
    // to the first.
    if (got.has_value() != again.has_value()) std::abort();
    // Stricter than the comparison in fuzz/cypher_eval.cpp: the same code runs twice here, so the
    // whole error message must match, not just its kind.
    if (got ? got->fmt_debug() != again->fmt_debug() : got.error().message() != again.error().message())
      std::abort();
  }
  return 0;
}
