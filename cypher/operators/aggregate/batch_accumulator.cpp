/*
 * Folds property values one at a time into the running state of a single aggregate, and turns that
 * state into a value at the end. Cells enter through update, which unwraps them and hands numbers
 * to update_int or update_float; callers that already hold integers enter at update_int directly.
 * Minimum and maximum candidates meet in take_number, apart from two shortcuts for integers and
 * plain texts. Partial states combine through merge, and merges_exactly tells from flags gathered
 * along the way whether that loses anything. finish only reads the state.
 */
#include "cypher/operators/aggregate/batch_accumulator.h"

#include "core/util/assert.h"
#include "core/util/checked.h"
#include "cypher/stored_values/stored_values.h"
#include "cypher/value_order.h"

namespace cypher::operators::aggregate {

namespace {

using core::PropertyKind;
using core::PropertyValue;

// Up to this magnitude every integer, and every sum of integers, is exact
// in a double.
constexpr uint64_t kExactDoubleBound = uint64_t{1} << 53;

// Negates in unsigned arithmetic, because negating the smallest int64_t as a signed value would
// overflow; here it gives 2^63.
uint64_t magnitude(int64_t v) {
  return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// The integer the evaluator reads for a stored value, if it reads one.
std::optional<int64_t> integer_of(const PropertyValue& v) {
  if (const auto* i = v.get_if<int64_t>()) return *i;
  if (const auto* d = v.get_if<core::DateTimeValue>()) return d->value;
  if (const auto* d = v.get_if<core::DurationValue>()) return d->value;
  return std::nullopt;
}

}  // namespace

void BatchAccumulator::count_rows(uint64_t n) {
  ASSERT(kind_ == BatchAggKind::CountRows);
  count_ += n;
}

void BatchAccumulator::update_int(int64_t v) {
  switch (kind_) {
    case BatchAggKind::CountRows:
      // Row counts come in only through count_rows, so a value arriving here is a caller's error.
      VERIFY_NOT_REACHED();
    case BatchAggKind::CountProperty:
      ++count_;
      return;
    case BatchAggKind::Sum:
      seen_int_ = true;
      int_sum_ = core::util::wrapping_add(int_sum_, v);
      // Both sums are kept because a later float switches the result to the double sum, which must
      // already contain the earlier integers: 1, 2, 0.5 leaves int_sum_ at 3 and float_sum_ at
      // 3.5, and finish returns 3.5.
      float_sum_ += static_cast<double>(v);
      return;
    case BatchAggKind::Avg:
      seen_int_ = true;
      float_sum_ += static_cast<double>(v);
      ++count_;
      // Adds absolute values so that opposite signs cannot hide large intermediate sums: 5 and -5
      // sum to 0 but count as 10 here.
      magnitude_ = core::util::saturating_add(magnitude_, magnitude(v));
      return;
    case BatchAggKind::Min:
    case BatchAggKind::Max:
      seen_int_ = true;
      // Integer against integer needs no general comparison; an empty or non-integer best_ goes
      // through take_number.
      if (best_ && best_->kind() == CypherValue::Kind::Integer) {
        const int64_t held = best_->as_int();
        if (kind_ == BatchAggKind::Min ? v < held : v > held) best_ = CypherValue(v);
        return;
      }
      take_number(CypherValue(v), false);
      return;
  }
  VERIFY_NOT_REACHED();
}

void BatchAccumulator::update_float(double v) {
  switch (kind_) {
    case BatchAggKind::CountRows:
      VERIFY_NOT_REACHED();
    case BatchAggKind::CountProperty:
      ++count_;
      return;
    case BatchAggKind::Sum:
    case BatchAggKind::Avg:
      seen_float_ = true;
      float_sum_ += v;
      if (kind_ == BatchAggKind::Avg) ++count_;
      return;
    case BatchAggKind::Min:
    case BatchAggKind::Max:
      take_number(CypherValue(v), true);
      return;
  }
  VERIFY_NOT_REACHED();
}

bool BatchAccumulator::update(const std::optional<PropertyValue>& cell) {
  // Nulls and absent cells are accepted without touching the state, so they add nothing to a count
  // or to an average's divisor.
  if (!cell || cell->is_null()) return true;
  const PropertyValue& v = *cell;
  switch (kind_) {
    case BatchAggKind::CountRows:
      VERIFY_NOT_REACHED();
    case BatchAggKind::CountProperty:
      ++count_;
      return true;
    case BatchAggKind::Sum:
    case BatchAggKind::Avg:
      if (const std::optional<int64_t> i = integer_of(v)) {
        update_int(*i);
        return true;
      }
      if (const auto* f = v.get_if<double>()) {
        update_float(*f);
        return true;
      }
      // Reached before any field has changed, which keeps the accumulator as it was on a refusal.
      return false;
    case BatchAggKind::Min:
    case BatchAggKind::Max:
      take_ordered(v);
      return true;
  }
  VERIFY_NOT_REACHED();
}

void BatchAccumulator::take_number(CypherValue v, bool is_float) {
  seen_float_ = seen_float_ || is_float;
  if (!best_) {
    best_ = std::move(v);
    return;
  }
  const std::weak_ordering c = order_cmp(v, *best_);
  // The comparison is strict, so the earlier of two equal values stays.
  if (kind_ == BatchAggKind::Min ? c < 0 : c > 0) best_ = std::move(v);
}

void BatchAccumulator::take_ordered(const PropertyValue& v) {
  if (const std::optional<int64_t> i = integer_of(v)) return update_int(*i);
  if (const auto* f = v.get_if<double>()) return update_float(*f);
  // Applies only when a text is already held; the first text, or one meeting another kind, is
  // converted below.
  if (const auto* s = v.get_if<std::string>(); s != nullptr &&
                                               !s->starts_with(stored_values::kTemporalTagPrefix) && best_ &&
                                               best_->kind() == CypherValue::Kind::String) {
    // Plain texts order by their bytes; only a better one is copied.
    const std::string_view held = best_->as_string();
    if (kind_ == BatchAggKind::Min ? *s < held : *s > held) best_ = CypherValue(*s);
    return;
  }
  const PropertyKind k = v.kind();
  seen_list_ = seen_list_ || k == PropertyKind::List || k == PropertyKind::Bytes || k == PropertyKind::Vector;
  take_number(stored_values::from_property(v), false);
}

// The argument must cover rows after this one's, since ties keep the value held here.
void BatchAccumulator::merge(const BatchAccumulator& later) {
  VERIFY(later.kind_ == kind_);
  seen_float_ = seen_float_ || later.seen_float_;
  seen_int_ = seen_int_ || later.seen_int_;
  seen_list_ = seen_list_ || later.seen_list_;
  switch (kind_) {
    case BatchAggKind::CountRows:
    case BatchAggKind::CountProperty:
      count_ += later.count_;
      return;
    case BatchAggKind::Sum:
      int_sum_ = core::util::wrapping_add(int_sum_, later.int_sum_);
      float_sum_ += later.float_sum_;
      return;
    case BatchAggKind::Avg:
      float_sum_ += later.float_sum_;
      count_ += later.count_;
      magnitude_ = core::util::saturating_add(magnitude_, later.magnitude_);
      return;
    case BatchAggKind::Min:
    case BatchAggKind::Max:
      if (!later.best_) return;
      if (!best_) {
        best_ = later.best_;
        return;
      }
      if (const std::weak_ordering c = order_cmp(*later.best_, *best_);
          kind_ == BatchAggKind::Min ? c < 0 : c > 0)
        best_ = later.best_;
      return;
  }
  VERIFY_NOT_REACHED();
}

bool BatchAccumulator::merges_exactly() const {
  switch (kind_) {
    case BatchAggKind::CountRows:
    case BatchAggKind::CountProperty:
      return true;
    case BatchAggKind::Sum:
      return !seen_float_;
    case BatchAggKind::Avg:
      // With the sum of absolute values within 2^53, every partial sum is exact in any grouping.
      // Two partials can each pass and their merge fail, as with 6 * 10^15 in each, so the merged
      // state needs asking again.
      return !seen_float_ && magnitude_ <= kExactDoubleBound;
    case BatchAggKind::Min:
    case BatchAggKind::Max:
      // One list is enough for false, even if it was the only value.
      return !(seen_int_ && seen_float_) && !seen_list_;
  }
  VERIFY_NOT_REACHED();
}

CypherValue BatchAccumulator::finish() const {
  switch (kind_) {
    case BatchAggKind::CountRows:
    case BatchAggKind::CountProperty:
      return CypherValue(static_cast<int64_t>(count_));
    case BatchAggKind::Sum:
      // Without any values this is the Integer 0, whereas average, minimum and maximum give null.
      return seen_float_ ? CypherValue(float_sum_) : CypherValue(int_sum_);
    case BatchAggKind::Avg:
      return count_ == 0 ? CypherValue() : CypherValue(float_sum_ / static_cast<double>(count_));
    case BatchAggKind::Min:
    case BatchAggKind::Max:
      return best_ ? *best_ : CypherValue();
  }
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::operators::aggregate
