#pragma once
// Finding a virtio device on PCI bus 0 through the memory-mapped
// configuration space (ECAM), and preparing its transport: BARs sized (and
// mapped when they lie above the boot's map), memory decoding and bus
// mastering on, the virtio capabilities placed. The kernel never assigns
// BARs: it uses them as the firmware programmed them.

#include <cstdint>

#include "kernel/drivers/virtio/transport.h"

namespace kernel::pci {

struct ScanResult {
  uint8_t found = 0;  // the wanted type; 0: not found
  drivers::virtio::PciTransport transport;
  uint8_t bus = 0, device = 0, function = 0;
  uint8_t type = 0;
};

// The first virtio device of the wanted type (kNetwork, kBlock,
// kEntropySource) on bus 0; every function of every device is probed. A
// device whose transport is unusable is logged and passed over. Each call
// walks the bus again; calls are serialised.
[[nodiscard]] ScanResult scan(uint8_t wanted);

}  // namespace kernel::pci
