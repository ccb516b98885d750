/*
 * Converts between DHCP messages and plain structures, keeping no state between calls. Parsing
 * checks the fixed header, then walks the options field and, if the overload option asks for it,
 * the file and server-name fields, with take_option storing what it knows. Writing zeroes the
 * buffer, fills the fixed fields and appends options in turn, each put_option returning the offset
 * where the next one starts.
 */
#include "kernel/net/dhcp.h"

namespace kernel::net {

namespace {
enum Option : uint8_t {
  kPad = 0,
  kSubnetMask = 1,
  kRouter = 3,
  kDnsServers = 6,
  kRequestedAddress = 50,
  kLeaseTime = 51,
  kOverload = 52,
  kMessageType = 53,
  kServerId = 54,
  kParameterList = 55,
  kMaxMessageSize = 57,
  kRenewalTime = 58,
  kRebindingTime = 59,
  kEnd = 255,
};

constexpr size_t kServerNameOffset = 44;
constexpr size_t kServerNameSize = 64;
constexpr size_t kFileOffset = 108;
constexpr size_t kFileSize = 128;
// 236 + 4 = 240: the options follow the four-byte cookie.
constexpr size_t kOptionsOffset = kDhcpFixedSize + 4;

// The first well-formed copy of an option wins. The has_ flags guard this, and where there is
// none, a value that is no longer zero does. Since the main options field is read first, it takes
// precedence over the overloaded fields. read_options has already checked that v holds n bytes.
void take_option(uint8_t code, const uint8_t* v, size_t n, DhcpReply* out, uint8_t* overload) {
  switch (code) {
    case kMessageType:
      if (n == 1 && out->message_type == 0) out->message_type = v[0];
      return;
    case kServerId:
      if (n == 4 && !out->has_server_id) {
        out->has_server_id = true;
        out->server_id = Ipv4Address::load(v);
      }
      return;
    case kSubnetMask:
      if (n == 4 && !out->has_subnet_mask) {
        out->has_subnet_mask = true;
        out->subnet_mask = load_be32(v);
      }
      return;
    case kRouter:
      if (n >= 4 && n % 4 == 0 && !out->has_router) {
        out->has_router = true;
        out->router = Ipv4Address::load(v);
      }
      return;
    case kDnsServers:
      // 12 bytes give three servers; 20 bytes give five, of which the first three are kept; 10
      // bytes are not whole addresses and are ignored.
      if (n >= 4 && n % 4 == 0 && out->dns_count == 0) {
        for (size_t i = 0; i < n / 4 && i < kDhcpMaxDnsServers; ++i)
          out->dns[out->dns_count++] = Ipv4Address::load(v + 4 * i);
      }
      return;
    case kLeaseTime:
      if (n == 4 && !out->has_lease_time) {
        out->has_lease_time = true;
        out->lease_time = load_be32(v);
      }
      return;
    case kRenewalTime:
      if (n == 4 && !out->has_renewal_time) {
        out->has_renewal_time = true;
        out->renewal_time = load_be32(v);
      }
      return;
    case kRebindingTime:
      if (n == 4 && !out->has_rebinding_time) {
        out->has_rebinding_time = true;
        out->rebinding_time = load_be32(v);
      }
      return;
    case kOverload:
      // Bit 0 stands for the file field and bit 1 for the server name, so 3 means both.
      if (n == 1 && overload != nullptr && *overload == 0) *overload = v[0] & 3;
      return;
    default:
      return;
  }
}

// The options of one field; overload is null inside the overloaded fields,
// where the overload option itself means nothing.
bool read_options(const uint8_t* p, size_t size, DhcpReply* out, uint8_t* overload) {
  size_t i = 0;
  while (i < size) {
    uint8_t code = p[i];
    if (code == kEnd) return true;
    if (code == kPad) {
      ++i;
      continue;
    }
    // A code other than pad or end needs a length byte after it. This check also keeps the
    // subtraction below from wrapping, as it leaves i + 2 <= size.
    if (i + 1 >= size) return false;
    size_t n = p[i + 1];
    // With size 10 and i 6, two value bytes are left, so a length of 3 fails the whole message.
    if (n > size - i - 2) return false;
    take_option(code, p + i + 2, n, out, overload);
    i += 2 + n;
  }
  // A field may end right after an option, without the end marker.
  return true;
}

// Does no bounds check: the caller must have n + 2 bytes free at that offset.
size_t put_option(uint8_t* out, size_t at, uint8_t code, const uint8_t* value, uint8_t n) {
  out[at] = code;
  out[at + 1] = n;
  for (uint8_t i = 0; i < n; ++i) out[at + 2 + i] = value[i];
  return at + 2 + n;
}
}  // namespace

bool parse_dhcp(Bytes message, DhcpReply* out) {
  const uint8_t* p = message.data;
  if (p == nullptr || message.size < kOptionsOffset) return false;
  // 2 is a BOOTP reply, 1 is Ethernet and 6 the length of its addresses. The size check above
  // keeps these fixed offsets inside the message.
  if (p[0] != 2 || p[1] != 1 || p[2] != 6 || load_be32(p + kDhcpFixedSize) != kDhcpMagicCookie) return false;
  *out = DhcpReply{};
  out->xid = load_be32(p + 4);
  out->your_address = Ipv4Address::load(p + 16);
  out->client_mac = MacAddress::load(p + 28);
  uint8_t overload = 0;
  // A false return from here on leaves out partly filled, so its contents must not be used then.
  if (!read_options(p + kOptionsOffset, message.size - kOptionsOffset, out, &overload)) return false;
  // File comes before server name, the order the DHCP standard sets, which matters because the
  // first copy of an option wins.
  if ((overload & 1) != 0 && !read_options(p + kFileOffset, kFileSize, out, nullptr)) return false;
  if ((overload & 2) != 0 && !read_options(p + kServerNameOffset, kServerNameSize, out, nullptr))
    return false;
  return true;
}

size_t write_dhcp(uint8_t* out, const DhcpRequestFields& f) {
  for (size_t i = 0; i < kDhcpMessageCapacity; ++i) out[i] = 0;
  out[0] = 1;  // BOOTREQUEST
  out[1] = 1;  // Ethernet
  out[2] = 6;
  store_be32(out + 4, f.xid);
  // The top bit of the flags field is the broadcast flag.
  store_be16(out + 10, f.broadcast ? 0x8000 : 0);
  f.client_address.store(out + 12);
  f.client_mac.store(out + 28);
  store_be32(out + kDhcpFixedSize, kDhcpMagicCookie);
  size_t at = kOptionsOffset;
  at = put_option(out, at, kMessageType, &f.message_type, 1);
  uint8_t a[4];
  if (!f.requested_address.is_unspecified()) {
    f.requested_address.store(a);
    at = put_option(out, at, kRequestedAddress, a, 4);
  }
  if (!f.server_id.is_unspecified()) {
    f.server_id.store(a);
    at = put_option(out, at, kServerId, a, 4);
  }
  uint8_t size[2];
  store_be16(size, kDhcpMessageCapacity);
  at = put_option(out, at, kMaxMessageSize, size, 2);
  static constexpr uint8_t kWanted[] = {kSubnetMask, kRouter,      kDnsServers,
                                        kLeaseTime,  kRenewalTime, kRebindingTime};
  at = put_option(out, at, kParameterList, kWanted, sizeof kWanted);
  out[at++] = kEnd;
  // With each option present, at is 240 + 3 + 6 + 6 + 4 + 8 + 1 = 268, so the zeros written at the
  // start pad the message to 300.
  return at < kDhcpMinimumSize ? kDhcpMinimumSize : at;
}

}  // namespace kernel::net
