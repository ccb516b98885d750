/*
 * Decodes a copied PCI header in steps that build on each other. decode_bars turns the raw
 * registers into addresses and sizes, and find_virtio_caps collects offsets and lengths from the
 * capability list without looking at the BARs. place_windows then joins the two results, and it is
 * there that a capability is checked against the BAR it names. The functions keep no state between
 * calls.
 */
#include "kernel/pci/config.h"

namespace kernel::pci {

namespace {
uint8_t u8(const uint8_t* h, uint32_t at) { return h[at]; }
uint16_t u16(const uint8_t* h, uint32_t at) { return static_cast<uint16_t>(h[at] | h[at + 1] << 8); }
uint32_t u32(const uint8_t* h, uint32_t at) { return u16(h, at) | uint32_t{u16(h, at + 2)} << 16; }

constexpr uint8_t kVendorCapability = 9;
constexpr uint8_t kCommonCfg = 1, kNotifyCfg = 2, kIsrCfg = 3, kDeviceCfg = 4;
// Entries start at multiples of 4 from 0x40 to the end of the header, (256 - 64) / 4 = 48 places,
// so a list that needs more steps has come back to an earlier entry.
constexpr uint32_t kMaxSteps = 48;
}  // namespace

const char* virtio_type_name(uint8_t type) {
  switch (type) {
    case kNetwork:
      return "Network";
    case kBlock:
      return "Block";
    case 3:
      return "Console";
    case kEntropySource:
      return "EntropySource";
    case 5:
      return "MemoryBalloon";
    case 8:
      return "ScsiHost";
    case 9:
      return "9P";
    default:
      return "Unknown";
  }
}

uint8_t virtio_type_of(uint16_t device_id) {
  // The transitional identifiers in the standard's order.
  static constexpr uint8_t kTransitional[] = {kNetwork, kBlock, 5, 3, 8, kEntropySource, 0, 0, 0, 9};
  // The table is indexed by the distance from 0x1000: 0x1004 picks entry 4, type 8. Entries of 0
  // mean no type.
  if (device_id >= 0x1000 && device_id <= 0x1009) return kTransitional[device_id - 0x1000];
  if (device_id > 0x1040 && device_id <= 0x107F) return static_cast<uint8_t>(device_id - 0x1040);
  return 0;
}

void decode_bars(const uint32_t original[kBarCount], const uint32_t sized[kBarCount], Bar out[kBarCount]) {
  for (uint32_t i = 0; i < kBarCount; ++i) out[i] = Bar{};
  for (uint32_t i = 0; i < kBarCount; ++i) {
    if ((original[i] & 1) != 0) {
      uint32_t mask = sized[i] & ~uint32_t{3};
      // A device that decodes 16 address bits reads the upper half as 0.
      if (mask != 0 && (mask >> 16) == 0) mask |= 0xFFFF'0000;
      // The writable address bits give the size: a readback of 0xFFE1 masks to 0xFFE0, is widened
      // to 0xFFFFFFE0, and its complement plus one is 32.
      if (mask != 0) out[i] = Bar{Bar::Kind::Io, original[i] & ~uint64_t{3}, uint64_t{~mask} + 1};
      continue;
    }
    // Type 2 in bits 1 and 2 marks a 64-bit BAR. The last register has no partner for the upper
    // half, so it is decoded as 32-bit.
    bool wide = ((original[i] >> 1) & 3) == 2 && i + 1 < kBarCount;
    uint64_t address = original[i] & ~uint64_t{0xF};
    uint64_t mask = sized[i] & ~uint64_t{0xF};
    if (wide) {
      address |= uint64_t{original[i + 1]} << 32;
      mask |= uint64_t{sized[i + 1]} << 32;
    } else {
      // Filling the upper half lets the 64-bit complement below give a 32-bit size: 0xFFFFF000
      // yields 4096. A register that reads back 0 ends up as exactly 0xFFFFFFFF00000000, which the
      // next test leaves out.
      mask |= uint64_t{0xFFFF'FFFF} << 32;
    }
    if ((mask & 0xFFFF'FFFF'FFFF'FFF0) != 0 && mask != 0xFFFF'FFFF'0000'0000)
      out[i] = Bar{wide ? Bar::Kind::Memory64 : Bar::Kind::Memory32, address, ~mask + 1};
    // The upper half is an address, not a BAR of its own; its entry stays Unused from the first
    // loop.
    if (wide) ++i;
  }
}

VirtioCaps find_virtio_caps(const uint8_t header[kHeaderBytes]) {
  VirtioCaps caps;
  if ((u16(header, kStatus) & kStatusCapabilities) == 0) return caps;
  uint32_t at = u8(header, kCapabilities) & 0xFC;
  // The bounds are tested before each entry is read, so its first 16 bytes lie inside the header.
  // A next pointer of 0 ends the walk, being below 0x40.
  for (uint32_t step = 0; step < kMaxSteps && at >= 0x40 && at + 16 <= kHeaderBytes; ++step) {
    uint8_t id = u8(header, at), next = u8(header, at + 1), length = u8(header, at + 2);
    if (id == kVendorCapability && length >= 16 && at + length <= kHeaderBytes) {
      uint8_t type = u8(header, at + 3);
      VirtioCap found{true, u8(header, at + 4), u32(header, at + 8), u32(header, at + 12), 0};
      VirtioCap* slot = type == kCommonCfg   ? &caps.common
                        : type == kNotifyCfg ? &caps.notify
                        : type == kIsrCfg    ? &caps.isr
                        : type == kDeviceCfg ? &caps.device
                                             : nullptr;
      if (type == kNotifyCfg) {
        // The multiplier lies in bytes 16 to 19. A shorter entry is passed over, and a later
        // notification capability can still fill the slot.
        if (length < 20)
          slot = nullptr;
        else
          found.notify_multiplier = u32(header, at + 16);
      }
      if (slot != nullptr && !slot->present) *slot = found;
    }
    at = next & 0xFC;
  }
  return caps;
}

namespace {
// The window of cap in its BAR, aligned for registers of width bytes.
const char* place(const VirtioCap& cap, const Bar bars[kBarCount], uint32_t width, Window* out) {
  if (cap.bar >= kBarCount) return "BAR index out of range";
  const Bar& bar = bars[cap.bar];
  if (bar.kind == Bar::Kind::Io) return "I/O BAR";
  if (bar.kind == Bar::Kind::Unused || bar.address == 0) return "BAR not allocated";
  // Testing the offset first keeps the subtraction from wrapping. In a BAR of 0x1000 bytes, offset
  // 0x800 leaves 0x800, so a length of 0x900 is refused.
  if (cap.offset > bar.size || cap.length > bar.size - cap.offset) return "window outside the BAR";
  if ((bar.address + cap.offset) % width != 0) return "misaligned window";
  *out = Window{bar.address + cap.offset, cap.length};
  return nullptr;
}
}  // namespace

// On an error, out may already hold the windows placed before it, so it is to be used only when
// null is returned.
const char* place_windows(const VirtioCaps& caps, const Bar bars[kBarCount], VirtioWindows* out) {
  *out = VirtioWindows{};
  if (!caps.common.present) return "no common configuration";
  if (!caps.notify.present) return "no notification configuration";
  // 0 or a power of two; queue notify addresses are 16-bit registers.
  uint32_t multiplier = caps.notify.notify_multiplier;
  // 1 needs its own test because it is a power of two as well. 6 fails, since 6 & 5 is 4, while 0
  // passes.
  if (multiplier == 1 || (multiplier & (multiplier - 1)) != 0) return "bad notify multiplier";
  // The common configuration holds 64-bit registers up to offset 0x38.
  if (caps.common.length < 0x38) return "common configuration too short";
  if (const char* e = place(caps.common, bars, 4, &out->common); e != nullptr) return e;
  if (const char* e = place(caps.notify, bars, 2, &out->notify); e != nullptr) return e;
  // The ISR and device windows may be absent and then keep length 0, but one that is present and
  // does not fit fails the whole call.
  if (caps.isr.present)
    if (const char* e = place(caps.isr, bars, 1, &out->isr); e != nullptr) return e;
  if (caps.device.present)
    if (const char* e = place(caps.device, bars, 4, &out->device); e != nullptr) return e;
  out->notify_multiplier = caps.notify.notify_multiplier;
  return nullptr;
}

}  // namespace kernel::pci
