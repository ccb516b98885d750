#include "cypher/functions/string_functions.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/unicode/case_mapping.h"
#include "core/unicode/properties.h"
#include "core/unicode/utf8.h"
#include "core/util/assert.h"
#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/functions/result_budget.h"
#include "cypher/functions/text_search.h"

namespace cypher::functions {

namespace {

using Kind = CypherValue::Kind;

// Bytes of the character at the start of `text` (not empty): one scalar
// value, or one byte that is not part of well-formed UTF-8.
size_t char_length(std::string_view text) {
  char32_t scalar;
  const int n = core::unicode::decode_utf8(text, scalar);
  return n == 0 ? 1 : static_cast<size_t>(n);
}

// The walks over a text's characters step `meter` by each: a text may be
// hundreds of megabytes long.

QueryExpected<size_t> count_chars(std::string_view text, frame::DeadlineMeter& meter) {
  size_t n = 0;
  for (size_t at = 0; at < text.size(); at += char_length(text.substr(at))) {
    TRY(meter.step());
    ++n;
  }
  return n;
}

// The byte offset after `count` characters from `from`, or the end of the
// text when it has fewer.
QueryExpected<size_t> skip_chars(std::string_view text, size_t from, uint64_t count,
                                 frame::DeadlineMeter& meter) {
  while (count > 0 && from < text.size()) {
    TRY(meter.step());
    from += char_length(text.substr(from));
    --count;
  }
  return from;
}

// A text value of `text`, copied a piece at a time.
QueryExpected<CypherValue> text_value(std::string_view text, frame::DeadlineMeter& meter) {
  return frame::joined_text(text, {}, meter);
}

// Whether the character at the start of `text` is White_Space, and its size.
bool white_space_at(std::string_view text, size_t& length) {
  char32_t scalar;
  const int n = core::unicode::decode_utf8(text, scalar);
  length = n == 0 ? 1 : static_cast<size_t>(n);
  return n != 0 && core::unicode::is_white_space(scalar);
}

QueryExpected<std::string_view> trim_start(std::string_view text, frame::DeadlineMeter& meter) {
  size_t length;
  while (!text.empty() && white_space_at(text, length)) {
    TRY(meter.step());
    text.remove_prefix(length);
  }
  return text;
}

QueryExpected<std::string_view> trim_end(std::string_view text, frame::DeadlineMeter& meter) {
  // Find the last character that is not white space by walking forward:
  // UTF-8 cannot be decoded backwards when bytes may be malformed.
  size_t keep = 0;
  size_t length;
  for (size_t at = 0; at < text.size(); at += length) {
    TRY(meter.step());
    if (!white_space_at(text.substr(at), length)) keep = at + length;
  }
  return text.substr(0, keep);
}

QueryExpected<CypherValue> replace(std::span<const CypherValue> args) {
  const bool all_strings =
      args[0].kind() == Kind::String && args[1].kind() == Kind::String && args[2].kind() == Kind::String;
  if (!all_strings) {
    if (args[0].is_null() || args[1].is_null() || args[2].is_null()) return CypherValue();
    return std::unexpected(QueryError::type("replace() requires string arguments"));
  }
  const std::string_view text = args[0].as_string();
  const std::string_view search = args[1].as_string();
  const std::string_view replacement = args[2].as_string();

  // Count first: a short text with an empty search multiplies the
  // replacement by the number of characters.
  const uint64_t added =
      core::util::saturating_mul<uint64_t>(TRY(count_occurrences(text, search)), replacement.size());
  TRY(check_result_bytes("replace", core::util::saturating_add<uint64_t>(text.size(), added)));

  std::string out;
  out.reserve(text.size() + static_cast<size_t>(added));
  size_t copied = 0;
  frame::DeadlineMeter meter;
  TextSearch occurrences(text, search);
  TRY(occurrences.for_each([&](size_t at, size_t length) -> QueryExpected<void> {
    out.append(text.substr(copied, at - copied));
    out.append(replacement);
    TRY(meter.step(at - copied + replacement.size(), 0));
    copied = at + length;
    return {};
  }));
  out.append(text.substr(copied));
  return text_value(out, meter);
}

QueryExpected<CypherValue> substring(std::span<const CypherValue> args) {
  if (args.size() != 2 && args.size() != 3)
    return std::unexpected(QueryError::type("substring() requires 2 or 3 arguments"));
  if (args[0].is_null()) return CypherValue();
  if (args[0].kind() != Kind::String)
    return std::unexpected(QueryError::type("substring() requires a string"));
  if (args[1].kind() != Kind::Integer)
    return std::unexpected(QueryError::type("substring() requires integer start"));
  if (args.size() == 3 && args[2].kind() != Kind::Integer)
    return std::unexpected(QueryError::type("substring() requires integer length"));

  const std::string_view text = args[0].as_string();
  // Positions are read as unsigned: a negative start lies past every end. A
  // negative length reads the same way, as more characters than any text
  // holds, so it gives the rest of the text, as a negative count does for
  // left() and right().
  frame::DeadlineMeter meter;
  const size_t from = TRY(skip_chars(text, 0, static_cast<uint64_t>(args[1].as_int()), meter));
  const size_t to = args.size() == 3
                        ? TRY(skip_chars(text, from, static_cast<uint64_t>(args[2].as_int()), meter))
                        : text.size();
  return text_value(text.substr(from, to - from), meter);
}

QueryExpected<CypherValue> left_or_right(std::span<const CypherValue> args, bool left) {
  if (args[0].kind() != Kind::String || args[1].kind() != Kind::Integer) {
    if (args[0].is_null() || args[1].is_null()) return CypherValue();
    return std::unexpected(QueryError::type(left ? "left() requires string and integer"
                                                 : "right() requires string and integer"));
  }
  const std::string_view text = args[0].as_string();
  // A negative count is read as unsigned: more than any text holds.
  const auto count = static_cast<uint64_t>(args[1].as_int());
  frame::DeadlineMeter meter;
  if (left) return text_value(text.substr(0, TRY(skip_chars(text, 0, count, meter))), meter);
  const uint64_t total = TRY(count_chars(text, meter));
  if (count >= total) return text_value(text, meter);
  return text_value(text.substr(TRY(skip_chars(text, 0, total - count, meter))), meter);
}

QueryExpected<CypherValue> split(std::span<const CypherValue> args) {
  if (args[0].kind() != Kind::String || args[1].kind() != Kind::String) {
    if (args[0].is_null() || args[1].is_null()) return CypherValue();
    return std::unexpected(QueryError::type("split() requires string arguments"));
  }
  const std::string_view text = args[0].as_string();
  const std::string_view delimiter = args[1].as_string();

  // Each piece costs a whole value however short it is.
  const uint64_t pieces = TRY(count_occurrences(text, delimiter)) + 1;
  constexpr uint64_t kValueBytes = sizeof(CypherValue);
  TRY(check_result_bytes("split", core::util::saturating_add<uint64_t>(pieces * kValueBytes, text.size())));

  CypherList list;
  list.reserve(static_cast<size_t>(pieces));
  size_t from = 0;
  TextSearch occurrences(text, delimiter);
  TRY(occurrences.for_each([&](size_t at, size_t length) -> QueryExpected<void> {
    list.emplace_back(text.substr(from, at - from));
    from = at + length;
    return {};
  }));
  list.emplace_back(text.substr(from));
  return CypherValue(std::move(list));
}

QueryExpected<CypherValue> reverse(const CypherValue& value) {
  if (value.is_null()) return CypherValue();
  frame::DeadlineMeter meter;
  if (value.kind() == Kind::List) {
    const CypherList& list = value.as_list();
    CypherList out;
    out.reserve(list.size());
    for (auto item = list.rbegin(); item != list.rend(); ++item) {
      TRY(meter.step());
      out.push_back(*item);
    }
    return CypherValue(std::move(out));
  }
  if (value.kind() != Kind::String)
    return std::unexpected(QueryError::type("reverse() requires string or list"));
  const std::string_view text = value.as_string();
  std::string out(text.size(), '\0');
  // Each character keeps its bytes in order and moves to the mirrored place.
  size_t length;
  for (size_t at = 0; at < text.size(); at += length) {
    TRY(meter.step());
    length = char_length(text.substr(at));
    text.copy(out.data() + (text.size() - at - length), length, at);
  }
  return text_value(out, meter);
}

}  // namespace

QueryExpected<CypherValue> string_transform(StringTransform kind, const CypherValue& value) {
  if (value.is_null()) return CypherValue();
  if (value.kind() != Kind::String)
    return std::unexpected(QueryError::type(fmt::format("expected string, got {}", value.type_name())));
  const std::string_view text = value.as_string();
  frame::DeadlineMeter meter;
  switch (kind) {
    case StringTransform::Upper:
    case StringTransform::Lower: {
      QueryExpected<void> in_time;
      const auto go_on = [&](size_t bytes) {
        in_time = meter.step(bytes, 0);
        return in_time.has_value();
      };
      std::optional<std::string> mapped = kind == StringTransform::Upper
                                              ? core::unicode::to_upper(text, go_on)
                                              : core::unicode::to_lower(text, go_on);
      if (!mapped) return std::unexpected(std::move(in_time).error());
      return text_value(*mapped, meter);
    }
    case StringTransform::Trim:
      return text_value(TRY(trim_end(TRY(trim_start(text, meter)), meter)), meter);
    case StringTransform::LTrim:
      return text_value(TRY(trim_start(text, meter)), meter);
    case StringTransform::RTrim:
      return text_value(TRY(trim_end(text, meter)), meter);
  }
  VERIFY_NOT_REACHED();
}

QueryExpected<CypherValue> call_string_function(StringFunction function, std::span<const CypherValue> args) {
  switch (function) {
    case StringFunction::ToUpper:
      return string_transform(StringTransform::Upper, args[0]);
    case StringFunction::ToLower:
      return string_transform(StringTransform::Lower, args[0]);
    case StringFunction::Trim:
      return string_transform(StringTransform::Trim, args[0]);
    case StringFunction::LTrim:
      return string_transform(StringTransform::LTrim, args[0]);
    case StringFunction::RTrim:
      return string_transform(StringTransform::RTrim, args[0]);
    case StringFunction::Replace:
      return replace(args);
    case StringFunction::Substring:
      return substring(args);
    case StringFunction::Left:
      return left_or_right(args, true);
    case StringFunction::Right:
      return left_or_right(args, false);
    case StringFunction::Split:
      return split(args);
    case StringFunction::Reverse:
      return reverse(args[0]);
  }
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::functions
