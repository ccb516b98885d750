#pragma once
// What a PCI function's configuration header says, read from a copy of its
// first 256 bytes: base address registers (from their values and what they
// read back after all ones were written), the capability list, and the
// virtio vendor capabilities that place the transport's windows. Pure
// arithmetic over bytes that a device (or a damaged machine) chose: every
// pointer and length is checked; the host tests use it too.

#include <cstdint>

namespace kernel::pci {

constexpr uint16_t kVirtioVendor = 0x1AF4;
constexpr uint32_t kHeaderBytes = 256;

// Register offsets of the type-0 header.
constexpr uint16_t kVendorId = 0x00;
constexpr uint16_t kDeviceId = 0x02;
constexpr uint16_t kCommand = 0x04;
constexpr uint16_t kStatus = 0x06;
constexpr uint16_t kClassRevision = 0x08;
constexpr uint16_t kHeaderType = 0x0E;
constexpr uint16_t kBar0 = 0x10;
constexpr uint16_t kCapabilities = 0x34;
constexpr uint16_t kStatusCapabilities = 1 << 4;
// Memory-space decoding and bus mastering on; interrupts, I/O space and the
// reserved bits as they were.
[[nodiscard]] constexpr uint16_t enabled_command(uint16_t command) {
  return static_cast<uint16_t>((command & 0x779) | 0x6);
}

// The virtio device types the kernel drives, and their names in messages.
constexpr uint8_t kNetwork = 1;
constexpr uint8_t kBlock = 2;
constexpr uint8_t kEntropySource = 4;
[[nodiscard]] const char* virtio_type_name(uint8_t type);
// The virtio type of a device identifier (transitional 0x1000 to 0x1009 or
// modern 0x1040 + type); 0 for none.
[[nodiscard]] uint8_t virtio_type_of(uint16_t device_id);

struct Bar {
  enum class Kind : uint8_t { Unused, Memory32, Memory64, Io } kind = Kind::Unused;
  uint64_t address = 0;
  uint64_t size = 0;
};
constexpr uint32_t kBarCount = 6;
// Decodes the six registers: original as read, sized as read back after all
// ones were written (a 64-bit BAR spans two registers; the second then
// counts as unused). A memory BAR that reads back 0 is unused.
void decode_bars(const uint32_t original[kBarCount], const uint32_t sized[kBarCount], Bar out[kBarCount]);

// One virtio capability as found: where its window lies in which BAR.
struct VirtioCap {
  bool present = false;
  uint8_t bar = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t notify_multiplier = 0;  // notification capability only
};
struct VirtioCaps {
  VirtioCap common, notify, isr, device;
};
// The first vendor-specific capability (id 9, at least 16 bytes) of each
// virtio configuration type, walking the list from the pointer at 0x34 when
// the status register announces one; a notification capability must be at
// least 20 bytes. The walk stops at a pointer into the header's first 64
// bytes, past the 256 or after 48 steps (a list that loops).
[[nodiscard]] VirtioCaps find_virtio_caps(const uint8_t header[kHeaderBytes]);

// A window of a BAR as the transport reaches it.
struct Window {
  uint64_t address = 0;
  uint32_t length = 0;
};
struct VirtioWindows {
  Window common, notify, isr, device;  // device: length 0 when absent
  uint32_t notify_multiplier = 0;
};
// Places the capabilities' windows in the BARs. Null on success, else what
// is wrong: a missing common or notification configuration, an odd notify
// multiplier, an I/O or unallocated BAR, a window outside its BAR, or one
// that does not suit its registers' width.
[[nodiscard]] const char* place_windows(const VirtioCaps& caps, const Bar bars[kBarCount],
                                        VirtioWindows* out);

}  // namespace kernel::pci
