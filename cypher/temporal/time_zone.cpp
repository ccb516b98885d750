/*
 * Turns compiled TZif bytes into sorted transition times with matching offsets, then answers
 * offset questions from them. The reader passes over the 32-bit block, checks the sizes of the
 * 64-bit one before reading its fields in file order, and takes the footer rule from what remains.
 * period_at is the basic lookup, by instant; offsets_at_local steps through its periods to answer
 * for local time.
 */
#include "cypher/temporal/time_zone.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "cypher/temporal_payloads.h"

namespace cypher::temporal {

namespace {

// A forward-only reader of big-endian fields that never reads past the end.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] size_t remaining() const { return bytes_.size() - pos_; }
  [[nodiscard]] std::string_view rest() const { return bytes_.substr(pos_); }

  // Compares in 64 bits before narrowing to size_t, so an oversized count is refused and the
  // position stays where it was.
  bool skip(uint64_t n) {
    if (n > remaining()) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  // Precondition for the readers below: enough bytes remain.
  [[nodiscard]] uint64_t unsigned_be(int width) {
    uint64_t v = 0;
    // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended over the higher
    // bits. Bytes 01 02 give 258.
    for (int i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(bytes_[pos_++]);
    return v;
  }
  // Narrowing to 32 bits first makes the top bit the sign: FF FF F1 F0 becomes -3600, not
  // 4294963696.
  [[nodiscard]] int32_t i32() { return static_cast<int32_t>(static_cast<uint32_t>(unsigned_be(4))); }
  [[nodiscard]] int64_t i64() { return static_cast<int64_t>(unsigned_be(8)); }
  [[nodiscard]] uint8_t u8() { return static_cast<uint8_t>(unsigned_be(1)); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

struct Header {
  char version;
  uint64_t isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt;
};

std::expected<Header, std::string> read_header(ByteReader& in) {
  // 44 is the whole header: 4 magic bytes, 1 version, 15 skipped and six counts of 4. This one
  // check covers the unchecked reads below.
  if (in.remaining() < 44 || !in.rest().starts_with("TZif")) return std::unexpected("not a TZif file");
  Header h{};
  (void)in.skip(4);
  h.version = static_cast<char>(in.u8());
  (void)in.skip(15);
  h.isutcnt = in.unsigned_be(4);
  h.isstdcnt = in.unsigned_be(4);
  h.leapcnt = in.unsigned_be(4);
  h.timecnt = in.unsigned_be(4);
  h.typecnt = in.unsigned_be(4);
  h.charcnt = in.unsigned_be(4);
  return h;
}

// Bytes of a data block whose transition times are `time_size` bytes wide.
// Counts are 32-bit, so the sum cannot overflow 64 bits.
uint64_t block_size(const Header& h, uint64_t time_size) {
  // A type record takes 6 bytes: offset 4, is-dst 1, abbreviation index 1. With 2 transitions, 2
  // types, 8 abbreviation bytes and 4-byte times, that is 8 + 2 + 12 + 8 = 30.
  return h.timecnt * time_size + h.timecnt + h.typecnt * 6 + h.charcnt + h.leapcnt * (time_size + 4) +
         h.isstdcnt + h.isutcnt;
}

}  // namespace

std::expected<TimeZone, std::string> TimeZone::from_tzif(std::string_view bytes) {
  ByteReader in(bytes);
  auto v1 = read_header(in);
  if (!v1) return std::unexpected(v1.error());
  if (v1->version < '2') return std::unexpected("TZif version 1 has no 64-bit data");
  if (!in.skip(block_size(*v1, 4))) return std::unexpected("truncated version 1 data");

  auto h = read_header(in);
  if (!h) return std::unexpected("no version 2 header");
  // Transitions name their type in one byte, so 256 is the most they can address. At least one
  // type must exist because type 0 supplies the initial offset.
  if (h->typecnt == 0 || h->typecnt > 256)
    return std::unexpected(fmt::format("{} local time types", h->typecnt));
  if (h->charcnt == 0) return std::unexpected("no abbreviations");
  if ((h->isutcnt != 0 && h->isutcnt != h->typecnt) || (h->isstdcnt != 0 && h->isstdcnt != h->typecnt))
    return std::unexpected("indicator counts differ from the type count");
  if (h->leapcnt != 0) return std::unexpected("leap-second tables are not supported");
  // From here the fixed-size reads cannot run past the end, and the reserve below is bounded by
  // the input's length.
  if (block_size(*h, 8) > in.remaining()) return std::unexpected("truncated version 2 data");

  TimeZone zone;
  const auto timecnt = static_cast<size_t>(h->timecnt);
  zone.transitions_.reserve(timecnt);
  for (size_t i = 0; i < timecnt; ++i) {
    const int64_t at = in.i64();
    // Strict order is what the binary search in period_at needs, and it keeps each period between
    // transitions non-empty.
    if (i > 0 && at <= zone.transitions_.back()) return std::unexpected("transitions out of order");
    zone.transitions_.push_back(at);
  }
  std::vector<uint8_t> type_of(timecnt);
  // The file stores all the times first, then all the type indexes, then the type records, so
  // offsets can be filled in after the third table is read.
  for (auto& t : type_of) {
    t = in.u8();
    if (t >= h->typecnt) return std::unexpected("transition to an unknown type");
  }
  std::vector<int32_t> type_offsets;
  for (uint64_t i = 0; i < h->typecnt; ++i) {
    const int32_t offset = in.i32();
    (void)in.u8();  // is-dst: the total offset is what counts
    const uint8_t abbreviation = in.u8();
    // offsets_at_local searches one day either side of a local time, which is enough because of
    // this limit.
    if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay)
      return std::unexpected(fmt::format("offset {} is a day or more", offset));
    if (abbreviation >= h->charcnt) return std::unexpected("abbreviation index out of range");
    type_offsets.push_back(offset);
  }
  (void)in.skip(h->charcnt + h->isstdcnt + h->isutcnt);
  zone.initial_offset_ = type_offsets[0];
  for (uint8_t t : type_of) zone.offsets_.push_back(type_offsets[t]);

  // The footer: the rule between two newlines, possibly empty.
  const std::string_view footer = in.rest();
  // The size test stops a single newline from serving as both the opening and the closing one.
  if (footer.size() < 2 || footer.front() != '\n' || footer.back() != '\n' ||
      footer.substr(1, footer.size() - 2).find('\n') != std::string_view::npos)
    return std::unexpected("malformed footer");
  const std::string_view rule_text = footer.substr(1, footer.size() - 2);
  if (!rule_text.empty()) {
    zone.rule_ = TzRule::parse(rule_text);
    if (!zone.rule_) return std::unexpected(fmt::format("unreadable footer rule '{}'", rule_text));
  }
  return zone;
}

ZonePeriod TimeZone::period_at(int64_t utc) const {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  utc = std::clamp(utc, -kZoneSecondsLimit, kZoneSecondsLimit);
  if (transitions_.empty()) return rule_ ? rule_->period_at(utc) : ZonePeriod{kMin, kMax, initial_offset_};
  if (utc < transitions_.front()) return {kMin, transitions_.front(), initial_offset_};
  if (utc >= transitions_.back()) {
    if (!rule_) return {transitions_.back(), kMax, offsets_.back()};
    ZonePeriod p = rule_->period_at(utc);
    // The rule's span may start before the last transition. Cutting it there keeps it from
    // overlapping the table's periods.
    p.begin = std::max(p.begin, transitions_.back());
    return p;
  }
  // The two checks above guarantee a transition on each side of utc. For transitions 100, 200, 300
  // and utc 200, next is 300 and k is 1, giving the period from 200 up to but not including 300.
  const auto next = std::upper_bound(transitions_.begin(), transitions_.end(), utc);
  const auto k = static_cast<size_t>(next - transitions_.begin()) - 1;
  return {transitions_[k], *next, offsets_[k]};
}

TimeZone::LocalOffsets TimeZone::offsets_at_local(int64_t local) const {
  // Every offset is within a day, so the instants that can show `local` lie
  // within a day of it; walk the periods of that window. Real zones change
  // at most a few times in two days; the bound only keeps the walk finite on
  // any data.
  constexpr int kMaxPeriods = 64;
  // Leaves a day of room at both ends, so the window below stays inside the limit that period_at
  // clamps to.
  local = std::clamp(local, -kZoneSecondsLimit + kSecondsPerDay, kZoneSecondsLimit - kSecondsPerDay);
  LocalOffsets found;
  ZonePeriod p = period_at(local - kSecondsPerDay);
  for (int i = 0; i < kMaxPeriods; ++i) {
    const int64_t utc = local - p.offset;
    // An offset counts if the instant it implies falls in its own period. Say 7200 gives way to
    // 3600 at instant 1000: local 5000 implies -2200 and 1400, both fit, and the count is 2 with
    // 7200 kept. With the offsets swapped neither fits, and the count is 0.
    if (utc >= p.begin && utc < p.end && found.count++ == 0) found.offset = p.offset;
    if (p.end > local + kSecondsPerDay) break;
    // The end is exclusive, so looking it up yields the following period.
    p = period_at(p.end);
  }
  return found;
}

}  // namespace cypher::temporal
