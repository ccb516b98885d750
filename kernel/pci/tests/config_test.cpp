/*
 * Tests the decoding half of the PCI code on plain arrays, with no device involved: identifiers to
 * types, BAR registers to addresses and sizes, header bytes to capabilities, and capabilities with
 * BARs to windows. The last two steps are chained, as the header built by qemu_like goes through
 * find_virtio_caps and the result feeds place_windows. Their failure tables apply one change
 * function per row to a fresh copy of a working layout, so a row shows the effect of that change
 * alone.
 */
#include "kernel/pci/config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace kernel::pci::tests::config_test {
namespace {

TEST(PciConfig, VirtioTypesByTransitionalAndModernIdentifiers) {
  struct Case {
    uint16_t id;
    uint8_t type;
    const char* name;
  } cases[] = {
      {0x1000, kNetwork, "Network"}, {0x1001, kBlock, "Block"}, {0x1005, kEntropySource, "EntropySource"},
      {0x1041, kNetwork, "Network"}, {0x1042, kBlock, "Block"}, {0x1044, kEntropySource, "EntropySource"},
      {0x1040, 0, "Unknown"},        {0x1006, 0, "Unknown"},    {0x0FFF, 0, "Unknown"},
      {0x1080, 0, "Unknown"}};
  for (const Case& c : cases) {
    EXPECT_EQ(virtio_type_of(c.id), c.type) << std::hex << c.id;
    EXPECT_STREQ(virtio_type_name(virtio_type_of(c.id)), c.name) << std::hex << c.id;
  }
  // Memory decoding and bus mastering on, the rest kept, reserved bits off.
  EXPECT_EQ(enabled_command(0x0000), 0x0006);
  EXPECT_EQ(enabled_command(0x0401), 0x0407);  // I/O space and interrupt-disable kept
  // Bits 7 and 11 to 15 are dropped; bits 1 and 2 were already set, which leaves 0x0006.
  EXPECT_EQ(enabled_command(0xF886), 0x0006);
}

TEST(PciConfig, BarsAreDecodedFromTheirValuesAndSizingReadBacks) {
  // BAR0 I/O 32 bytes (16 decoded bits), BAR1 memory 4 KiB, BAR2+3 a 64-bit
  // prefetchable 16 KiB above 512 GiB, BAR4 unused, BAR5 a 64-bit BAR cut
  // off by the end of the list (read as a 32-bit one).
  uint32_t original[kBarCount] = {0xC041, 0xFEB0'0000, 0x0000'400C, 0x80, 0, 0xFEA0'0004};
  // The size is the complement of the address bits plus one. For BAR2, 0xFFFFC00C without its four
  // flag bits is 0xFFFFC000, which gives 0x4000; for BAR0, 0xFFE1 without two flag bits is 0xFFE0,
  // which gives 32 within 16 bits.
  uint32_t sized[kBarCount] = {0xFFE1, 0xFFFF'F000, 0xFFFF'C00C, 0xFFFF'FFFF, 0, 0xFFFF'0004};
  Bar bars[kBarCount];
  decode_bars(original, sized, bars);
  EXPECT_EQ(bars[0].kind, Bar::Kind::Io);
  EXPECT_EQ(bars[0].address, 0xC040u);
  EXPECT_EQ(bars[0].size, 32u);
  EXPECT_EQ(bars[1].kind, Bar::Kind::Memory32);
  EXPECT_EQ(bars[1].address, 0xFEB0'0000u);
  EXPECT_EQ(bars[1].size, 4096u);
  EXPECT_EQ(bars[2].kind, Bar::Kind::Memory64);
  // The next register supplies bits 32 and up, and the flags 0xC of the low half are dropped.
  EXPECT_EQ(bars[2].address, (uint64_t{0x80} << 32) | 0x4000);
  EXPECT_EQ(bars[2].size, 0x4000u);
  EXPECT_EQ(bars[3].kind, Bar::Kind::Unused);  // the upper half of BAR2
  EXPECT_EQ(bars[4].kind, Bar::Kind::Unused);
  EXPECT_EQ(bars[5].kind, Bar::Kind::Memory32);
  EXPECT_EQ(bars[5].size, 0x1'0000u);
  // A 64-bit BAR larger than 4 GiB.
  uint32_t big_original[kBarCount] = {0x0000'000C, 0x1, 0, 0, 0, 0};
  // The low half reads back without address bits, so the size comes from the joined mask
  // 0xFFFFFFFE00000000, which gives 8 GiB.
  uint32_t big_sized[kBarCount] = {0x0000'000C, 0xFFFF'FFFE, 0, 0, 0, 0};
  decode_bars(big_original, big_sized, bars);
  EXPECT_EQ(bars[0].size, uint64_t{8} << 30);
  EXPECT_EQ(bars[0].address, uint64_t{1} << 32);
}

// A configuration header with a capability list the tests write.
struct Header {
  uint8_t bytes[kHeaderBytes] = {};
  // Without this status bit the walk finds nothing, as the first row of the capability table
  // shows.
  Header() { bytes[kStatus] = kStatusCapabilities; }
  void first(uint8_t at) { bytes[kCapabilities] = at; }
  // A virtio capability at at, linked to next.
  void virtio(uint8_t at, uint8_t next, uint8_t type, uint8_t bar, uint32_t offset, uint32_t length,
              uint8_t cap_length = 16, uint32_t multiplier = 4) {
    // 9 is the vendor-specific capability identifier that virtio uses.
    bytes[at] = 9;
    bytes[at + 1] = next;
    bytes[at + 2] = cap_length;
    bytes[at + 3] = type;
    bytes[at + 4] = bar;
    // Copied bytewise because at need not suit a 32-bit store.
    std::memcpy(bytes + at + 8, &offset, 4);
    std::memcpy(bytes + at + 12, &length, 4);
    if (cap_length >= 20) std::memcpy(bytes + at + 16, &multiplier, 4);
  }
};

// The layout QEMU's modern virtio devices use: four windows in BAR4.
Header qemu_like() {
  Header h;
  h.first(0x84);
  h.bytes[0x84] = 0x11;  // MSI-X, skipped
  h.bytes[0x85] = 0x74;
  // Types 1 to 4 are common, notification, ISR and device configuration. The list runs 0x84, 0x74,
  // 0x64, 0x54, 0x40 and ends at 0, so the types come out of numeric order.
  h.virtio(0x74, 0x64, 3, 4, 0x1000, 0x1000);
  h.virtio(0x64, 0x54, 4, 4, 0x2000, 0x1000);
  h.virtio(0x54, 0x40, 1, 4, 0x0000, 0x1000);
  h.virtio(0x40, 0x00, 2, 4, 0x3000, 0x1000, 20, 4);
  return h;
}

TEST(PciConfig, CapabilityWalkFindsEachVirtioWindowOnce) {
  Header h = qemu_like();
  VirtioCaps caps = find_virtio_caps(h.bytes);
  ASSERT_TRUE(caps.common.present && caps.notify.present && caps.isr.present && caps.device.present);
  EXPECT_EQ(caps.common.offset, 0u);
  EXPECT_EQ(caps.isr.offset, 0x1000u);
  EXPECT_EQ(caps.device.offset, 0x2000u);
  EXPECT_EQ(caps.notify.offset, 0x3000u);
  EXPECT_EQ(caps.notify.notify_multiplier, 4u);
  EXPECT_EQ(caps.common.bar, 4);

  // Offset 0x41 is the next pointer of the last capability, so that loop closes after all four
  // windows are found. Offset 0x75 is the next pointer of the one at 0x74, so a bad value there
  // cuts off both common and notification. Offsets 0x42 and 0x56 are the length bytes of
  // notification and common.
  struct Case {
    const char* what;
    void (*change)(Header&);
    bool common, notify;
  } cases[] = {
      {"no capability list announced", [](Header& x) { x.bytes[kStatus] = 0; }, false, false},
      {"a list that loops", [](Header& x) { x.bytes[0x41] = 0x84; }, true, true},
      {"a pointer into the header", [](Header& x) { x.bytes[0x75] = 0x10; }, false, false},
      {"a capability past the end", [](Header& x) { x.bytes[0x75] = 0xFC; }, false, false},
      {"a notification capability too short", [](Header& x) { x.bytes[0x42] = 16; }, true, false},
      {"a capability shorter than 16", [](Header& x) { x.bytes[0x56] = 12; }, false, true},
      {"the first of a type counts",
       [](Header& x) {
         // Puts a second common capability ahead of the existing one; its BAR 1 instead of 4 tells
         // which was kept.
         x.virtio(0x90, 0x74, 1, 1, 0x40, 0x38);
         x.bytes[0x85] = 0x90;
       },
       true, true},
  };
  for (const Case& c : cases) {
    Header changed = qemu_like();
    c.change(changed);
    VirtioCaps found = find_virtio_caps(changed.bytes);
    EXPECT_EQ(found.common.present, c.common) << c.what;
    EXPECT_EQ(found.notify.present, c.notify) << c.what;
    if (std::string(c.what) == "the first of a type counts") {
      EXPECT_EQ(found.common.bar, 1) << c.what;
    }
  }
}

TEST(PciConfig, WindowsMustLieInAllocatedMemoryBars) {
  // BARs 0, 3 and 5 stay at their defaults, which the empty BAR row needs. The 16 KiB of BAR4 just
  // hold the layout: the notification window ends at 0x3000 + 0x1000 = 0x4000.
  Bar bars[kBarCount];
  bars[1] = Bar{Bar::Kind::Io, 0xC000, 0x40};
  bars[2] = Bar{Bar::Kind::Memory32, 0, 0x1000};  // never given an address
  bars[4] = Bar{Bar::Kind::Memory64, uint64_t{0x80} << 32, 0x4000};
  VirtioWindows w;
  VirtioCaps caps = find_virtio_caps(qemu_like().bytes);
  ASSERT_EQ(place_windows(caps, bars, &w), nullptr);
  EXPECT_EQ(w.common.address, uint64_t{0x80} << 32);
  EXPECT_EQ(w.notify.address, (uint64_t{0x80} << 32) + 0x3000);
  EXPECT_EQ(w.device.length, 0x1000u);
  EXPECT_EQ(w.notify_multiplier, 4u);

  // The device window starts at 0x2000 and is 0x1000 long. Moved to 0x3800 it would end at 0x4800,
  // past the BAR; with length 0xFFFFFFFF its end would wrap to 0x1FFF in 32 bits and look valid,
  // so the bound needs wider arithmetic or a subtraction.
  struct Case {
    const char* what;
    void (*change)(VirtioCaps&);
    const char* error;
  } cases[] = {
      {"no common", [](VirtioCaps& c) { c.common.present = false; }, "no common configuration"},
      {"no notify", [](VirtioCaps& c) { c.notify.present = false; }, "no notification configuration"},
      {"odd multiplier", [](VirtioCaps& c) { c.notify.notify_multiplier = 3; }, "bad notify multiplier"},
      {"multiplier 1", [](VirtioCaps& c) { c.notify.notify_multiplier = 1; }, "bad notify multiplier"},
      {"I/O BAR", [](VirtioCaps& c) { c.common.bar = 1; }, "I/O BAR"},
      {"unallocated BAR", [](VirtioCaps& c) { c.isr.bar = 2; }, "BAR not allocated"},
      {"empty BAR", [](VirtioCaps& c) { c.device.bar = 0; }, "BAR not allocated"},
      {"BAR index 6", [](VirtioCaps& c) { c.device.bar = 6; }, "BAR index out of range"},
      {"past the BAR", [](VirtioCaps& c) { c.device.offset = 0x3800; }, "window outside the BAR"},
      {"length wraps", [](VirtioCaps& c) { c.device.length = 0xFFFF'FFFF; }, "window outside the BAR"},
      {"misaligned", [](VirtioCaps& c) { c.common.offset = 2; }, "misaligned window"},
      {"short common", [](VirtioCaps& c) { c.common.length = 0x20; }, "common configuration too short"},
  };
  for (const Case& c : cases) {
    VirtioCaps changed = caps;
    c.change(changed);
    const char* error = place_windows(changed, bars, &w);
    ASSERT_NE(error, nullptr) << c.what;
    EXPECT_STREQ(error, c.error) << c.what;
  }
  // Without a device configuration the transport still works.
  VirtioCaps no_device = caps;
  no_device.device.present = false;
  ASSERT_EQ(place_windows(no_device, bars, &w), nullptr);
  // Length 0 marks the absent window; transport_of turns it into a null pointer.
  EXPECT_EQ(w.device.length, 0u);
}

}  // namespace
}  // namespace kernel::pci::tests::config_test
