/*
 * Turns address-list text into entries and decides whether an entry covers a peer. At start-up
 * build_allowlist joins the setting's strings for parse_allowed_ips, which cuts the text at commas
 * and passes each piece to parse_entry; that one relies on IpAddress::parse, which drives the
 * AddressReader cursor. Later, allows compares stored bytes and prefix lengths, so no text is
 * parsed per peer. A failure travels up as a message string, and the first one ends the whole
 * parse.
 */
#include "server/config/ip_allowlist.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/unicode/properties.h"
#include "server/config/number.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"

namespace server::config {

namespace {

constexpr std::string_view kBadSyntax = "invalid IP address syntax";

// A cursor over address text. Each read either consumes what it read or, on
// failure, leaves the position where it was.
class AddressReader {
 public:
  explicit AddressReader(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }

  std::optional<std::array<uint8_t, 4>> read_v4() {
    const size_t start = pos_;
    std::array<uint8_t, 4> octets{};
    for (size_t i = 0; i < 4; ++i) {
      if (i > 0 && !read_char('.')) return fail(start);
      const auto octet = read_number(10, 3, /*leading_zero=*/false, 255);
      if (!octet) return fail(start);
      octets[i] = static_cast<uint8_t>(*octet);
    }
    return octets;
  }

  // Reads the groups before "::" into the front of head, then those after it into tail, and moves
  // the tail to the end. For "fe80::1" the head is one group, the tail may have up to 6, and its
  // single group lands at index 7; the groups between stay zero from the initialisation.
  std::optional<std::array<uint8_t, 16>> read_v6() {
    const size_t start = pos_;
    std::array<uint16_t, 8> head{};
    const auto [head_size, head_v4] = read_groups(head.data(), 8);
    // Eight groups are a full address, also when the last two came from a dotted tail, so this
    // test has to precede the one on head_v4.
    if (head_size == 8) return to_bytes(head);
    // A dotted tail can only end the address, never come before "::".
    if (head_v4 || !read_char(':') || !read_char(':')) return fail(start);
    // "::" stands for at least one zero group.
    std::array<uint16_t, 7> tail{};
    // After seven head groups the limit is 0, so "1:2:3:4:5:6:7::" is accepted with an empty tail.
    const size_t limit = 8 - (head_size + 1);
    const size_t tail_size = read_groups(tail.data(), limit).first;
    std::copy_n(tail.begin(), tail_size, head.begin() + static_cast<ptrdiff_t>(8 - tail_size));
    return to_bytes(head);
  }

 private:
  // Returning nullopt_t lets the readers use this for their different optional types.
  std::nullopt_t fail(size_t start) {
    pos_ = start;
    return std::nullopt;
  }

  bool read_char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  static int digit_value(char c, int radix) {
    if (c >= '0' && c <= '9') return c - '0';
    if (radix == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (radix == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // At most `max_digits` digits (more is a failure, not a shorter number),
  // at most `max_value`; "0" followed by digits only when `leading_zero`.
  std::optional<uint32_t> read_number(int radix, size_t max_digits, bool leading_zero, uint32_t max_value) {
    const size_t start = pos_;
    uint32_t value = 0;
    size_t digits = 0;
    while (pos_ < text_.size()) {
      const int d = digit_value(text_[pos_], radix);
      if (d < 0) break;
      ++pos_;
      ++digits;
      // Checked before the multiplication, so value stays small (at most 999 or 0xFFFF for the
      // limits used here) and cannot overflow.
      if (digits > max_digits) return fail(start);
      value = value * static_cast<uint32_t>(radix) + static_cast<uint32_t>(d);
      if (value > max_value) return fail(start);
    }
    if (digits == 0 || (!leading_zero && digits > 1 && text_[start] == '0')) return fail(start);
    return value;
  }

  // Up to `limit` groups separated by ":"; before the last group a dotted
  // IPv4 tail may take two. Returns the groups read and whether a tail ended
  // them.
  std::pair<size_t, bool> read_groups(uint16_t* groups, size_t limit) {
    for (size_t i = 0; i < limit; ++i) {
      const size_t start = pos_;
      if (i + 1 < limit) {
        if (i == 0 || read_char(':')) {
          if (const auto v4 = read_v4()) {
            groups[i] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[i + 1] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            return {i + 2, true};
          }
        }
        // read_v4 goes back only to its own start, behind the ":"; this gives the ":" back too,
        // for the hexadecimal attempt to read again.
        pos_ = start;
      }
      if (i > 0 && !read_char(':')) return {i, false};
      const auto group = read_number(16, 4, /*leading_zero=*/true, 0xFFFF);
      if (!group) {
        // Returns the separator as well: in "fe80::1" the first ":" has been consumed here, and
        // read_v6 needs to find both.
        pos_ = start;
        return {i, false};
      }
      groups[i] = static_cast<uint16_t>(*group);
    }
    return {limit, false};
  }

  // High byte first, which gives network order: group 0x2001 becomes 0x20, 0x01.
  static std::array<uint8_t, 16> to_bytes(const std::array<uint16_t, 8>& groups) {
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < 8; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
      bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
    }
    return bytes;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

bool prefix_matches(const IpAddress& a, const IpAddress& b, unsigned prefix_len) {
  const unsigned full = prefix_len / 8;
  if (!std::equal(a.bytes.begin(), a.bytes.begin() + full, b.bytes.begin())) return false;
  const unsigned rest = prefix_len % 8;
  // Also keeps the index below in range: for /128 full is 16, one past the last byte.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a.bytes[full] & mask) == (b.bytes[full] & mask);
}

std::expected<IpAllowlistEntry, std::string> parse_entry(std::string_view entry) {
  const size_t slash = entry.find('/');
  if (slash == std::string_view::npos) {
    const auto address = IpAddress::parse(entry);
    if (!address) return std::unexpected(fmt::format("invalid IP '{}': {}", entry, kBadSyntax));
    return IpAllowlistEntry{*address, address->bit_length()};
  }
  const auto address = IpAddress::parse(core::unicode::trim_white_space(entry.substr(0, slash)));
  if (!address) return std::unexpected(fmt::format("invalid IP in '{}': {}", entry, kBadSyntax));
  // Everything after the first "/" must be the number, so "8/9" is an invalid digit. Read as a
  // byte, /256 fails here as too large, while /33 on an IPv4 address gets through to the check
  // below.
  const auto prefix = parse_unsigned<uint8_t>(core::unicode::trim_white_space(entry.substr(slash + 1)));
  if (!prefix)
    return std::unexpected(
        fmt::format("invalid prefix in '{}': {}", entry, number_error_text(prefix.error())));
  if (*prefix > address->bit_length())
    return std::unexpected(
        fmt::format("prefix /{} too large for {} (max /{})", *prefix, entry, address->bit_length()));
  return IpAllowlistEntry{*address, *prefix};
}

}  // namespace

// The 12 unused bytes stay zero, which the defaulted comparison relies on, since it compares all
// 16.
IpAddress IpAddress::v4(std::array<uint8_t, 4> bytes) {
  IpAddress a;
  a.family = Family::V4;
  std::copy(bytes.begin(), bytes.end(), a.bytes.begin());
  return a;
}

IpAddress IpAddress::v6(std::array<uint8_t, 16> bytes) {
  IpAddress a;
  a.family = Family::V6;
  a.bytes = bytes;
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  AddressReader reader(text);
  if (const auto v4 = reader.read_v4()) {
    if (!reader.at_end()) return std::nullopt;
    return IpAddress::v4(*v4);
  }
  // Starts again at the first character, because the failed read_v4 put the position back.
  const auto v6 = reader.read_v6();
  if (!v6 || !reader.at_end()) return std::nullopt;
  return IpAddress::v6(*v6);
}

std::expected<std::vector<IpAllowlistEntry>, std::string> parse_allowed_ips(std::string_view text) {
  std::vector<IpAllowlistEntry> entries;
  text = core::unicode::trim_white_space(text);
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view piece = core::unicode::trim_white_space(text.substr(0, comma));
    if (!piece.empty()) {
      auto entry = parse_entry(piece);
      if (!entry) return std::unexpected(std::move(entry).error());
      entries.push_back(*entry);
    }
    // Has to come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
    // the last piece for ever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return entries;
}

std::optional<IpAddress> IpAddress::mapped_v4() const {
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (family != Family::V6 || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin()))
    return std::nullopt;
  return IpAddress::v4({bytes[12], bytes[13], bytes[14], bytes[15]});
}

bool IpAllowlist::allows(const IpAddress& peer) const {
  if (entries_.empty()) return true;
  // A dual-stack listener sees IPv4 clients as ::ffff:a.b.c.d; they are
  // still the clients the IPv4 entries name.
  const std::optional<IpAddress> as_v4 = peer.mapped_v4();
  const auto matches = [](const IpAllowlistEntry& entry, const IpAddress& address) {
    if (entry.address.family != address.family) return false;
    // The constructor takes entries unchecked, and a prefix_len above the address length would
    // make prefix_matches read beyond the 16 bytes.
    return prefix_matches(entry.address, address, std::min<unsigned>(entry.prefix_len, address.bit_length()));
  };
  return std::ranges::any_of(entries_, [&](const IpAllowlistEntry& entry) {
    return matches(entry, peer) || (as_v4 && matches(entry, *as_v4));
  });
}

std::expected<std::shared_ptr<const IpAllowlist>, std::string> build_allowlist(
    const std::optional<std::vector<std::string>>& allowed_ips) {
  if (!allowed_ips) return std::make_shared<const IpAllowlist>();
  std::string joined;
  for (size_t i = 0; i < allowed_ips->size(); ++i) {
    // An element may itself hold several ranges, as the comma inside it splits just like the ones
    // added here.
    if (i > 0) joined.push_back(',');
    joined += (*allowed_ips)[i];
  }
  auto entries = parse_allowed_ips(joined);
  if (!entries) return std::unexpected(fmt::format("invalid allowed_ips: {}", entries.error()));
  SKV_INFO(log_targets::kStartup, "IP allowlist active: {} ranges configured", entries->size());
  return std::make_shared<const IpAllowlist>(std::move(*entries));
}

}  // namespace server::config
