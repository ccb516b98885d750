/*
 * Interprets what the network device reports and formats its boot line, working only on the values
 * passed in.
 */
#include "kernel/net/virtio_net.h"

#include "kernel/lib/text.h"
#include "kernel/net/packets.h"

namespace kernel::net::virtio_net {

uint16_t queue_pairs(uint64_t accepted, const uint8_t* config, size_t config_size) {
  // The count takes up bytes 8 and 9, so the configuration must hold at least 10.
  if ((accepted & kFeatureMq) == 0 || config == nullptr || config_size < kQueuePairsOffset + 2) return 1;
  // Device configuration fields are little-endian.
  uint16_t n = static_cast<uint16_t>(config[kQueuePairsOffset] | config[kQueuePairsOffset + 1] << 8);
  if (n == 0) return 1;
  return n > kMaxQueuePairs ? kMaxQueuePairs : n;
}

bool frame_in_completion(uint32_t written, size_t* offset, size_t* length) {
  // The lower bound is tested first, as the unsigned subtraction would wrap below 12. A completion
  // of 72 bytes gives offset 12 and length 60.
  if (written < kHeaderSize || written > kReceiveBufferSize || written - kHeaderSize > kMaxFrameSize)
    return false;
  *offset = kHeaderSize;
  *length = written - kHeaderSize;
  return true;
}

// Writes at most 46 characters, with no terminating zero.
size_t write_mac_line(char* out, MacAddress mac, uint16_t pairs) {
  lib::FixedBuffer<64> text;
  static constexpr char kDigits[] = "0123456789abcdef";
  text.append("NET: MAC ");
  for (int i = 0; i < 6; ++i) {
    char pair[3] = {kDigits[mac.bytes[i] >> 4], kDigits[mac.bytes[i] & 0xf], ':'};
    text.append(pair, i < 5 ? 3 : 2);
  }
  text.append(", queue_pairs=");
  text.append_decimal(pairs);
  text.append("\n");
  for (size_t i = 0; i < text.size(); ++i) out[i] = text.data()[i];
  return text.size();
}

}  // namespace kernel::net::virtio_net
