/*
 * Turns PackStream bytes into a BoltValue by recursive descent: value() reads one marker byte and
 * either builds a scalar or passes a size to the reader of a string, byte array, list, map or
 * structure, and containers call value() again one level deeper. All of them move the caller's
 * position through one shared reference, and the first error unwinds the whole descent through
 * TRY. When a charge is given, memory is counted in pending_ before it is taken, and top() has to
 * be the entry point because it counts the outermost value and sends the last partial step.
 * Malformed strings get their error text from a second scan.
 */
#include "server/bolt/wire/decode.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/format/escape.h"
#include "core/platform/memory.h"
#include "core/util/try.h"

namespace server::bolt::wire {

namespace {

ServerError end_of_data() { return ServerError::packstream("unexpected end of data"); }

// The bytes a continuation at `offset` (1 to 3) of a sequence led by `lead`
// may take; the second byte's range is narrowed against overlong forms,
// surrogates and code points past U+10FFFF.
bool continuation_ok(uint8_t lead, size_t offset, uint8_t byte) {
  // Only the second byte has lead-specific limits. ED A0 80 would spell the surrogate U+D800, so
  // after ED the second byte stops at 9F; E0 80 80 would be an overlong form, so after E0 it
  // starts at A0.
  if (offset == 1) {
    switch (lead) {
      case 0xE0:
        return byte >= 0xA0 && byte <= 0xBF;
      case 0xED:
        return byte >= 0x80 && byte <= 0x9F;
      case 0xF0:
        return byte >= 0x90 && byte <= 0xBF;
      case 0xF4:
        return byte >= 0x80 && byte <= 0x8F;
      default:
        break;
    }
  }
  return byte >= 0x80 && byte <= 0xBF;
}

// Bytes of a sequence led by `lead`, 0 when it leads none.
size_t sequence_length(uint8_t lead) {
  // C0 and C1 could lead only overlong forms, and F5 upwards would pass U+10FFFF, so they fall
  // through to 0 like stray continuation bytes.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

class Decoder {
 public:
  Decoder(std::span<const uint8_t> data, size_t& position, DecodeCharge* charge)
      : data_(data), pos_(position), charge_(charge) {}

  // The top value: its own size, what is built inside it, then the charge
  // of what is left below a step.
  ServerResult<BoltValue> top() {
    // Only the outermost value is counted here; nested ones are counted as part of their
    // container's block.
    TRY(account(sizeof(BoltValue)));
    BoltValue v = TRY(value(0));
    if (charge_ != nullptr && pending_ > 0) TRY(charge_->charge(std::exchange(pending_, 0)));
    return v;
  }

  // `depth` is the number of containers around this value. The marker is consumed before dispatch,
  // so each reader below starts at the byte after it.
  ServerResult<BoltValue> value(int depth) {
    if (pos_ >= data_.size()) return std::unexpected(end_of_data());
    const uint8_t marker = data_[pos_++];
    if (marker <= 0x7F) return BoltValue(int64_t{marker});
    // The marker is the number itself in two's complement: F0 is -16 and FF is -1.
    if (marker >= 0xF0) return BoltValue(int64_t{static_cast<int8_t>(marker)});
    // The high half names the kind and the low half holds a size of 0 to 15, so 0x93 is a list of
    // three items.
    const uint8_t high = marker & 0xF0;
    const size_t low = marker & 0x0F;
    if (high == 0x80) return string(low);
    if (high == 0x90) return list(low, depth);
    if (high == 0xA0) return map(low, depth);
    if (high == 0xB0) return structure(low, depth);
    switch (marker) {
      case 0xC0:
        return BoltValue();
      case 0xC1: {
        uint64_t bits = 0;
        if (!read_be(8, bits)) return std::unexpected(end_of_data());
        double x;
        // read_be has already put the bits in host order, so copying them gives the same double on
        // either endianness.
        std::memcpy(&x, &bits, sizeof x);
        return BoltValue(x);
      }
      case 0xC2:
        return BoltValue(false);
      case 0xC3:
        return BoltValue(true);
      case 0xC8:
        return integer(1);
      case 0xC9:
        return integer(2);
      case 0xCA:
        return integer(4);
      case 0xCB:
        return integer(8);
      case 0xCC:
        return bytes_with_size(1);
      case 0xCD:
        return bytes_with_size(2);
      case 0xCE:
        return bytes_with_size(4);
      case 0xD0:
        return sized(1, [&](size_t n) { return string(n); });
      case 0xD1:
        return sized(2, [&](size_t n) { return string(n); });
      case 0xD2:
        return sized(4, [&](size_t n) { return string(n); });
      case 0xD4:
        // The depth goes on unchanged: the container checks it in enter() and items() or map()
        // adds the level.
        return sized(1, [&](size_t n) { return list(n, depth); });
      case 0xD5:
        return sized(2, [&](size_t n) { return list(n, depth); });
      case 0xD6:
        return sized(4, [&](size_t n) { return list(n, depth); });
      case 0xD8:
        return sized(1, [&](size_t n) { return map(n, depth); });
      case 0xD9:
        return sized(2, [&](size_t n) { return map(n, depth); });
      case 0xDA:
        return sized(4, [&](size_t n) { return map(n, depth); });
      case 0xDC:
        return sized(1, [&](size_t n) { return structure(n, depth); });
      case 0xDD:
        return sized(2, [&](size_t n) { return structure(n, depth); });
      default:
        return std::unexpected(ServerError::packstream(fmt::format("unknown marker byte: 0x{:02X}", marker)));
    }
  }

 private:
  // Does not wrap: value() first refuses a position at or past the end, and later advances are
  // checked against what is left.
  size_t remaining() const { return data_.size() - pos_; }

  // Counts `bytes` about to be taken; a full step goes to the charge first.
  std::expected<void, ServerError> account(uint64_t bytes) {
    if (charge_ == nullptr) return {};
    pending_ += bytes;
    // The counter is reset as the sum goes out, so no byte is charged twice. The whole sum goes in
    // one call: 1,048,000 pending plus 1,000 charges 1,049,000, not exactly one step.
    if (pending_ >= kDecodeChargeStep) TRY(charge_->charge(std::exchange(pending_, 0)));
    return {};
  }

  // A string's heap block, when it is too long to live inside the value
  // (15 bytes and less do in libstdc++).
  static uint64_t string_bytes(size_t n) { return n <= 15 ? 0 : decoded_block_bytes(n + 1); }

  // Reads `width` bytes big-endian; false, with the position unmoved, when
  // fewer remain.
  bool read_be(size_t width, uint64_t& out) {
    if (remaining() < width) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += width;
    out = v;
    return true;
  }

  // Reads a size field and passes it on; `then` runs with the position at the first byte after the
  // size.
  template <typename Then>
  ServerResult<BoltValue> sized(size_t width, Then then) {
    uint64_t n = 0;
    if (!read_be(width, n)) return std::unexpected(end_of_data());
    return then(static_cast<size_t>(n));
  }

  ServerResult<BoltValue> integer(size_t width) {
    uint64_t raw = 0;
    if (!read_be(width, raw)) return std::unexpected(end_of_data());
    // Sign-extend from the width's top bit without a signed shift.
    const unsigned unused = static_cast<unsigned>(64 - 8 * width);
    // For width 1 and raw F0, the top bit is set and unused is 56, so ones are shifted left by 8
    // and fill all but the low byte, giving -16. Width 8 leaves nothing to fill and is skipped,
    // because a shift by 64 would be undefined.
    if (unused > 0 && (raw >> (8 * width - 1)) != 0) raw |= ~uint64_t{0} << (64 - unused);
    return BoltValue(static_cast<int64_t>(raw));
  }

  ServerResult<BoltValue> bytes_with_size(size_t width) {
    uint64_t n = 0;
    if (!read_be(width, n)) return std::unexpected(end_of_data());
    // Checked before the charge and the allocation, so a false size costs neither.
    if (remaining() < n) return std::unexpected(end_of_data());
    TRY(account(decoded_block_bytes(n)));
    const uint8_t* p = data_.data() + pos_;
    pos_ += n;
    return BoltValue(BoltBytes(p, p + n));
  }

  ServerResult<BoltValue> string(size_t n) {
    if (remaining() < n) return std::unexpected(end_of_data());
    TRY(account(string_bytes(n)));
    std::string s(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    // The check runs on the copy, which is discarded on failure; the slower search for the exact
    // fault runs only then.
    if (!core::format::is_valid_utf8(s)) {
      return std::unexpected(ServerError::packstream(fmt::format("invalid UTF-8: {}", utf8_error_detail(s))));
    }
    return BoltValue(std::move(s));
  }

  std::expected<void, ServerError> enter(int depth) const {
    // The outermost container has depth 0, so depth 255 is the last one accepted. Scalars skip
    // this check and may sit one level below it. The limit also bounds the recursion of value().
    if (depth + 1 > kMaxNesting) {
      return std::unexpected(
          ServerError::packstream(fmt::format("value nested deeper than {} levels", kMaxNesting)));
    }
    return {};
  }

  // Room for `n` elements of at least `min_bytes` each, never more than the
  // rest of the message could hold.
  size_t bounded(size_t n, size_t min_bytes) const { return std::min(n, remaining() / min_bytes); }

  // An element takes at least one byte, so no more than bounded(n, 1) can be decoded and the
  // vector does not outgrow the block that was charged. With 10 bytes left and a declared million,
  // room for 10 is reserved and the loop then fails at the end of the data.
  ServerResult<std::vector<BoltValue>> items(size_t n, int depth) {
    std::vector<BoltValue> out;
    TRY(account(decoded_block_bytes(bounded(n, 1) * sizeof(BoltValue))));
    out.reserve(bounded(n, 1));
    for (size_t i = 0; i < n; ++i) out.push_back(TRY(value(depth + 1)));
    return out;
  }

  ServerResult<BoltValue> list(size_t n, int depth) {
    TRY(enter(depth));
    return BoltValue(TRY(items(n, depth)));
  }

  ServerResult<BoltValue> structure(size_t n, int depth) {
    TRY(enter(depth));
    // The tag byte stands between the size and the fields and is not counted in `n`.
    uint64_t tag = 0;
    if (!read_be(1, tag)) return std::unexpected(end_of_data());
    return BoltValue::structure(static_cast<uint8_t>(tag), TRY(items(n, depth)));
  }

  ServerResult<BoltValue> map(size_t n, int depth) {
    TRY(enter(depth));
    BoltMap entries;
    // An entry takes at least two bytes, one marker for the key and one for the value, hence the
    // divisor.
    TRY(account(decoded_block_bytes(bounded(n, 2) * sizeof(BoltMapEntry))));
    entries.reserve(bounded(n, 2));
    for (size_t i = 0; i < n; ++i) {
      // The key is decoded as an ordinary value so that one of the wrong kind can be shown in the
      // error.
      BoltValue key = TRY(value(depth + 1));
      std::string* text = key.as_string();
      if (text == nullptr) {
        return std::unexpected(
            ServerError::packstream(fmt::format("expected string map key, got {}", key.debug_string())));
      }
      BoltValue v = TRY(value(depth + 1));
      // Entries are appended in wire order with no search for an equal key.
      entries.emplace_back(std::move(*text), std::move(v));
    }
    return BoltValue(std::move(entries));
  }

  std::span<const uint8_t> data_;
  // A reference to the caller's variable, so the caller sees the advance even when decoding fails.
  size_t& pos_;
  DecodeCharge* charge_;
  // Counted and not charged yet.
  uint64_t pending_ = 0;
};

}  // namespace

ServerResult<BoltValue> decode_value(std::span<const uint8_t> data, size_t& position) {
  // Skips top(), whose counting has no use without a charge.
  return Decoder(data, position, nullptr).value(0);
}

ServerResult<BoltValue> decode_value(std::span<const uint8_t> data, size_t& position, DecodeCharge& charge) {
  return Decoder(data, position, &charge).top();
}

uint64_t decoded_block_bytes(uint64_t payload) {
  // An empty payload counts as no heap block, so it must not be rounded up to the allocator's
  // smallest one.
  return payload == 0 ? 0 : core::platform::mem::allocator_block_bytes(payload);
}

std::string utf8_error_detail(std::string_view text) {
  // The length of the valid prefix is also the index where the faulty sequence starts.
  const size_t start = core::format::valid_utf8_prefix(text);
  if (start >= text.size()) return {};
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(start);
  const size_t len = sequence_length(lead);
  if (len == 0) return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", start);
  // Bytes are tested in order, so a wrong byte is reported before a missing one. E2 82 41 fails at
  // k = 2 and reports 2 bytes; E2 82 at the end of the text is incomplete; E2 41 is invalid with 1
  // byte.
  for (size_t k = 1; k < len; ++k) {
    if (start + k >= text.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", start);
    if (!continuation_ok(lead, k, byte(start + k))) {
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, start);
    }
  }
  // valid_utf8_prefix stopped on a sequence these rules accept: cannot be.
  return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", start);
}

}  // namespace server::bolt::wire
