#pragma once

// The IP allowlist: the client networks that may hold a Bolt or HTTP
// connection. Built once at start-up from the allowed_ips setting and never
// changed; an empty list admits every client. Entries keep the order and the
// bits they were written with (10.1.2.3/8 stays 10.1.2.3 with prefix 8, and
// behaves as 10.0.0.0/8); duplicates stay.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::config {

// An IPv4 or IPv6 address, bytes in network order.
struct IpAddress {
  enum class Family : uint8_t { V4, V6 };

  Family family = Family::V4;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first 4

  [[nodiscard]] static IpAddress v4(std::array<uint8_t, 4> bytes);
  [[nodiscard]] static IpAddress v6(std::array<uint8_t, 16> bytes);
  // The text forms without brackets, zone or port: four decimal octets (no
  // leading zeros), or up to eight groups of hexadecimal digits with at most
  // one "::" and an optional dotted IPv4 tail. The whole text must be the
  // address. Text that begins with a complete IPv4 address is read as one.
  [[nodiscard]] static std::optional<IpAddress> parse(std::string_view text);

  // The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) stands
  // for; none for any other address.
  [[nodiscard]] std::optional<IpAddress> mapped_v4() const;

  // 32 or 128.
  [[nodiscard]] uint8_t bit_length() const { return family == Family::V4 ? 32 : 128; }

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

struct IpAllowlistEntry {
  IpAddress address;
  uint8_t prefix_len = 0;  // at most the address's bit length

  friend bool operator==(const IpAllowlistEntry&, const IpAllowlistEntry&) = default;
};

// Parses a comma-separated list of addresses and CIDR ranges. The text and
// each piece are trimmed of white space and empty pieces are skipped, so a
// text of blanks and commas is the empty list. The first bad entry fails the
// whole text with one of:
//   "invalid IP '{entry}': invalid IP address syntax"
//   "invalid IP in '{entry}': invalid IP address syntax"        (with a "/")
//   "invalid prefix in '{entry}': {reason}"                      (number.h's reasons)
//   "prefix /{n} too large for {entry} (max /{32 or 128})"
[[nodiscard]] std::expected<std::vector<IpAllowlistEntry>, std::string> parse_allowed_ips(
    std::string_view text);

class IpAllowlist {
 public:
  IpAllowlist() = default;
  explicit IpAllowlist(std::vector<IpAllowlistEntry> entries) : entries_(std::move(entries)) {}

  // Whether a client at `peer` may connect: always when the list is empty,
  // else when an entry of the same family shares its first prefix_len bits.
  // An IPv4-mapped IPv6 peer (a dual-stack listener's IPv4 client) is
  // compared with the IPv6 entries as it is and with the IPv4 entries as
  // the IPv4 address it stands for; an IPv4 peer only with IPv4 entries.
  // Allocates nothing.
  [[nodiscard]] bool allows(const IpAddress& peer) const;

  [[nodiscard]] bool empty() const { return entries_.empty(); }
  [[nodiscard]] const std::vector<IpAllowlistEntry>& entries() const { return entries_; }

 private:
  std::vector<IpAllowlistEntry> entries_;
};

// The start-up step: no setting gives the empty list without a message;
// otherwise the entries are joined with "," and parsed, a failure being
// "invalid allowed_ips: {parser's message}", and a success is logged as
// "IP allowlist active: {} ranges configured" (also with 0). The list is
// shared, read-only, by both listeners.
[[nodiscard]] std::expected<std::shared_ptr<const IpAllowlist>, std::string> build_allowlist(
    const std::optional<std::vector<std::string>>& allowed_ips);

}  // namespace server::config
