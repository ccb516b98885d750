/*
 * Checks netmasks and computes Internet checksums.
 */
#include "kernel/net/wire.h"

namespace kernel::net {

int prefix_of_netmask(uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (uint32_t{1} << (31 - n))) != 0) ++n;
  // Rebuilds the mask from its leading ones: 0xFF00FF00 gives n = 8 and 0xFF000000, hence -1. Zero
  // stands apart because shifting by 32 is undefined.
  uint32_t expected = n == 0 ? 0 : ~uint32_t{0} << (32 - n);
  return mask == expected ? n : -1;
}

void Checksum::add(const uint8_t* data, size_t length) {
  size_t i = 0;
  for (; i + 1 < length; i += 2) sum_ += load_be16(data + i);
  if (i < length) sum_ += uint32_t{data[i]} << 8;
}

uint16_t Checksum::finish() const {
  uint64_t s = sum_;
  while ((s >> 16) != 0) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

uint16_t transport_checksum(Ipv4Address source, Ipv4Address destination, uint8_t protocol,
                            const uint8_t* payload, size_t length) {
  Checksum c;
  c.add_pseudo_header(source, destination, protocol, length);
  c.add(payload, length);
  return c.finish();
}

}  // namespace kernel::net
