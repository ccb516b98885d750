#include "cypher/frame/deadline_meter.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/util/try.h"
#include "cypher/frame/query_context.h"

namespace cypher::frame {

namespace {

std::atomic<uint64_t> looks_made{0};

// What copying a value costs beside the value itself, as far as it shows
// without walking it: a text's bytes, a list's or map's own array.
uint64_t outer_bytes(const CypherValue& value) {
  switch (value.kind()) {
    case CypherValue::Kind::String:
      return value.as_string().size();
    case CypherValue::Kind::List:
      return value.as_list().size() * sizeof(CypherValue);
    case CypherValue::Kind::Map:
      return value.as_map().size() * sizeof(CypherMap::Entry);
    default:
      return 0;
  }
}

// Copies `text` to `out` a window of DeadlineMeter::kBytes at a time.
QueryExpected<void> copy_text(char* out, std::string_view text, DeadlineMeter& meter) {
  for (size_t at = 0; at < text.size();) {
    const size_t n = std::min<size_t>(text.size() - at, DeadlineMeter::kBytes);
    std::memcpy(out + at, text.data() + at, n);
    at += n;
    TRY(meter.step(n, 0));
  }
  return {};
}

}  // namespace

uint64_t DeadlineMeter::looks() { return looks_made.load(std::memory_order_relaxed); }

QueryExpected<void> DeadlineMeter::look() {
  looks_made.fetch_add(1, std::memory_order_relaxed);
  if (const QueryContext* context = current_query_context()) return context->check_deadline();
  return {};
}

QueryExpected<void> append_copies(CypherList& out, std::span<const CypherValue> from, DeadlineMeter& meter) {
  out.reserve(out.size() + from.size());
  for (const CypherValue& item : from) {
    out.push_back(item);
    TRY(meter.step(outer_bytes(item)));
  }
  return {};
}

QueryExpected<CypherValue> copy_value(const CypherValue& value) {
  // Shorter ones are copied at once, as a step of the loop that reads them.
  if (outer_bytes(value) < DeadlineMeter::kBytes) return value;
  DeadlineMeter meter;
  if (value.kind() == CypherValue::Kind::String) return joined_text(value.as_string(), {}, meter);
  if (value.kind() == CypherValue::Kind::List) {
    CypherList copy;
    TRY(append_copies(copy, value.as_list(), meter));
    return CypherValue(std::move(copy));
  }
  return value;
}

QueryExpected<CypherValue> joined_text(std::string_view a, std::string_view b, DeadlineMeter& meter) {
  if (a.size() + b.size() < DeadlineMeter::kBytes) return CypherValue::joined(a, b);
  QueryExpected<void> copied;
  std::optional<CypherValue> text = CypherValue::filled_text(a.size() + b.size(), [&](char* out) {
    copied = copy_text(out, a, meter);
    if (copied) copied = copy_text(out + a.size(), b, meter);
    return copied.has_value();
  });
  if (!text) return std::unexpected(std::move(copied).error());
  return std::move(*text);
}

}  // namespace cypher::frame
