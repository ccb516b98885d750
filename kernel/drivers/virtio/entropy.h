#pragma once
// The virtio entropy device: one queue of 8 entries; each request hands the
// device a buffer to fill and takes what it wrote. When the machine has
// one, it serves the entropy call (getrandom, the program's AT_RANDOM);
// without it the processor's RDRAND does.

#include <cstdint>

#include "kernel/drivers/virtio/transport.h"

namespace kernel::drivers::virtio {

#ifndef DORVANI_HOSTED
// Boot: brings the device up. False with the reason when it cannot be used
// (the machine goes on without it).
[[nodiscard]] bool init_entropy(const PciTransport& windows, const char** reason);
// Whether the device serves entropy.
[[nodiscard]] bool entropy_device_ready();
// Fills buffer[0, length) from the device; false when it failed (then the
// caller reports an error, never bytes of its own).
[[nodiscard]] bool read_entropy_device(void* buffer, uint64_t length);
#endif

}  // namespace kernel::drivers::virtio
