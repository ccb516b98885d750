#pragma once
// The rules of the virtio network device that need no machine: which
// features the driver takes, how many queue pairs it runs, which pair a
// processor uses, what a receive completion holds, and the line that names
// the device.

#include <cstddef>
#include <cstdint>

#include "kernel/net/wire.h"

namespace kernel::net::virtio_net {

constexpr size_t kHeaderSize = 12;  // the version 1 header, with the buffer count
constexpr size_t kReceiveBufferSize = 1536;
constexpr uint16_t kQueueSize = 128;  // the most a virtqueue of ours holds
constexpr uint16_t kMaxQueuePairs = 16;
constexpr size_t kMinConfigSize = 8;  // the MAC and the status
constexpr size_t kQueuePairsOffset = 8;

constexpr uint64_t kFeatureMac = uint64_t{1} << 5;
constexpr uint64_t kFeatureStatus = uint64_t{1} << 16;
constexpr uint64_t kFeatureMq = uint64_t{1} << 22;
constexpr uint64_t kFeatureIndirect = uint64_t{1} << 28;
constexpr uint64_t kFeatureEventIndex = uint64_t{1} << 29;
constexpr uint64_t kFeatureVersion1 = uint64_t{1} << 32;
// Neither checksum nor segmentation offload: the stack does both itself.
constexpr uint64_t kDriverFeatures =
    kFeatureMac | kFeatureStatus | kFeatureMq | kFeatureIndirect | kFeatureEventIndex | kFeatureVersion1;

[[nodiscard]] constexpr uint64_t accepted_features(uint64_t offered) { return offered & kDriverFeatures; }

// 1 to 16: the device's maximum (0 counting as 1) when MQ was accepted and
// the configuration holds it, else 1.
[[nodiscard]] uint16_t queue_pairs(uint64_t accepted, const uint8_t* config, size_t config_size);

// The pair a processor uses.
[[nodiscard]] constexpr uint16_t pair_for_core(uint32_t core, uint16_t pairs) {
  return static_cast<uint16_t>(core % (pairs == 0 ? 1 : pairs));
}

// The frame inside a receive buffer the device says it wrote written bytes
// of: after the header, up to what was written. None (false) for a
// completion shorter than the header, or longer than the buffer (which a
// device cannot have written: the length is not trusted) or than a frame.
[[nodiscard]] bool frame_in_completion(uint32_t written, size_t* offset, size_t* length);

// "NET: MAC 52:54:00:12:34:56, queue_pairs=N\n" at out (room for 64);
// returns its length.
size_t write_mac_line(char* out, MacAddress mac, uint16_t pairs);

}  // namespace kernel::net::virtio_net
