/*
 * Walks the 32 devices and 8 functions of bus 0 through ECAM and returns the first virtio function
 * of the wanted type with its transport filled in. The order for a candidate matters: BARs are
 * sized with decoding off, those at or above 4 GiB are mapped, decoding and bus mastering go on,
 * and then the capability windows are placed and turned into pointers. A BAR that cannot be mapped
 * or a window that cannot be placed is logged, and the walk moves on. One lock covers the whole
 * walk, because sizing briefly overwrites BARs that another scan could be reading.
 */
#include "kernel/pci/scan.h"

#include "kernel/acpi/machine.h"
#include "kernel/arch/x86_64/cpu.h"
#include "kernel/arch/x86_64/panic.h"
#include "kernel/hal/dma.h"
#include "kernel/logging/kprint.h"
#include "kernel/mm/paging.h"
#include "kernel/pci/config.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::pci {

namespace {
using lib::HexPad;
using logging::kprint;

sync::SpinLock scan_lock;

// The configuration space of one function: 4 KiB of ECAM.
class Function {
 public:
  // The function number goes in bits 12 to 14 and the device number in bits 15 to 19, so device 3,
  // function 1 lies at base + 0x19000. The bus bits above stay zero.
  Function(uint64_t ecam, uint8_t device, uint8_t function)
      : base_(ecam + (uint64_t{device} << 15 | uint64_t{function} << 12)) {}
  [[nodiscard]] uint32_t read32(uint16_t at) const { return arch::x86_64::mmio_read32(base_ + at); }
  // Reads the aligned word and shifts the wanted half down: offset 6 reads the word at 4 and
  // shifts by 16. The offset must be even.
  [[nodiscard]] uint16_t read16(uint16_t at) const {
    return static_cast<uint16_t>(read32(at & ~uint16_t{3}) >> (8 * (at & 3)));
  }
  void write32(uint16_t at, uint32_t v) const { arch::x86_64::mmio_write32(base_ + at, v); }
  // Replaces one half of a 32-bit word, so the neighbouring register is written back as it was
  // read.
  void write16(uint16_t at, uint16_t v) const {
    uint16_t aligned = at & ~uint16_t{3};
    uint32_t shift = 8 * (at & 3);
    uint32_t word = read32(aligned) & ~(uint32_t{0xFFFF} << shift);
    // The status register beside the command register clears bits written 1.
    if (aligned == kCommand) word &= 0xFFFF;
    write32(aligned, word | uint32_t{v} << shift);
  }

 private:
  uint64_t base_;
};

// The address bits a device does not implement stay 0 after all ones are written, which gives the
// size: 0xFFFFF000 means 4 KiB. Each register is restored before the next is touched; decode_bars
// joins the halves of 64-bit BARs.
void read_bars(const Function& f, Bar bars[kBarCount]) {
  // Decoding off while the registers hold all ones.
  uint16_t command = f.read16(kCommand);
  // Bits 0 and 1 are I/O and memory decoding. Left on, the device would answer at the all-ones
  // address.
  f.write16(kCommand, static_cast<uint16_t>(command & ~uint16_t{3}));
  uint32_t original[kBarCount], sized[kBarCount];
  for (uint32_t i = 0; i < kBarCount; ++i) {
    auto at = static_cast<uint16_t>(kBar0 + 4 * i);
    original[i] = f.read32(at);
    f.write32(at, 0xFFFF'FFFF);
    sized[i] = f.read32(at);
    f.write32(at, original[i]);
  }
  f.write16(kCommand, command);
  decode_bars(original, sized, bars);
}

void report_slot(const mm::DeviceSlot& s) {
  if (s.new_pdpt) kprint("PCI: allocated PDPT for PML4[{}]\n", s.pml4);
  kprint("PCI: mapped PML4[{}].PDPT[{}] \xe2\x86\x92 0x{}..0x{}\n", s.pml4, s.pdpt, lib::Hex{s.start},
         lib::Hex{s.end});
}

// False when a BAR lies where nothing may map it.
bool map_high_bars(const Bar bars[kBarCount]) {
  for (uint32_t i = 0; i < kBarCount; ++i) {
    const Bar& b = bars[i];
    bool memory = b.kind == Bar::Kind::Memory32 || b.kind == Bar::Kind::Memory64;
    if (!memory || b.size == 0 || b.address < (uint64_t{1} << 32)) continue;
    kprint("PCI: BAR{} at 0x{} size 0x{} \xe2\x80\x94 mapping into page tables\n", i, lib::Hex{b.address},
           lib::Hex{b.size});
    int32_t r = mm::map_device_memory(b.address, b.size, report_slot);
    // Missing pages for the tables stop the kernel, while other failures cost only this device.
    if (r == mm::kNoPageForPdpt) arch::x86_64::panic("map_region: out of memory for PDPT");
    if (r == mm::kNoPageForDirectory) arch::x86_64::panic("map_region: out of memory for PD");
    if (r != 0) return false;
  }
  return true;
}

drivers::virtio::PciTransport transport_of(const VirtioWindows& w) {
  auto map = [](const Window& window) {
    return window.length == 0 ? nullptr : hal::mmio_phys_to_virt(window.address, window.length);
  };
  drivers::virtio::PciTransport t;
  t.common = map(w.common);
  t.notify = map(w.notify);
  t.notify_length = w.notify.length;
  t.notify_multiplier = w.notify_multiplier;
  t.isr = map(w.isr);
  t.device_config = map(w.device);
  t.device_config_length = w.device.length;
  return t;
}

// Modern identifiers are 0x1040 plus the type, transitional ones lie below that and need the
// lookup: a block device is 0x1042 or 0x1001.
bool matches(uint16_t device_id, uint8_t wanted) {
  return device_id == 0x1040 + wanted || (device_id < 0x1040 && virtio_type_of(device_id) == wanted);
}
}  // namespace

ScanResult scan(uint8_t wanted) {
  sync::SpinGuard guard(scan_lock);
  uint64_t ecam = acpi::machine.ecam_base;
  if (ecam == 0 || ecam % 4 != 0) {
    kprint("PCI: no usable configuration space (ECAM base 0x{})\n", lib::Hex{ecam});
    return ScanResult{};
  }
  for (uint8_t device = 0; device < 32; ++device) {
    for (uint8_t function = 0; function < 8; ++function) {
      Function f(ecam, device, function);
      uint32_t ids = f.read32(kVendorId);
      auto vendor = static_cast<uint16_t>(ids), device_id = static_cast<uint16_t>(ids >> 16);
      // Reads from an absent function return all ones.
      if (vendor == 0xFFFF) continue;
      (void)f.read32(kClassRevision);
      (void)f.read16(kHeaderType);
      if (vendor != kVirtioVendor || !matches(device_id, wanted)) continue;
      kprint("PCI: {}:{}.{} vendor=0x{} device=0x{}\n", HexPad{0, 2}, HexPad{device, 2}, function,
             HexPad{vendor, 4}, HexPad{device_id, 4});
      Bar bars[kBarCount];
      read_bars(f, bars);
      if (!map_high_bars(bars)) {
        kprint("PCI: transport error at {}:{}.{}: BAR not reachable\n", HexPad{0, 2}, HexPad{device, 2},
               function);
        continue;
      }
      f.write16(kCommand, enabled_command(f.read16(kCommand)));
      uint8_t header[kHeaderBytes];
      // Spreads each word into bytes, lowest first, so that find_virtio_caps can walk a plain
      // array.
      for (uint16_t at = 0; at < kHeaderBytes; at += 4) {
        uint32_t word = f.read32(at);
        for (uint32_t b = 0; b < 4; ++b) header[at + b] = static_cast<uint8_t>(word >> (8 * b));
      }
      VirtioWindows windows;
      if (const char* error = place_windows(find_virtio_caps(header), bars, &windows); error != nullptr) {
        kprint("PCI: transport error at {}:{}.{}: {}\n", HexPad{0, 2}, HexPad{device, 2}, function, error);
        continue;
      }
      ScanResult result;
      result.transport = transport_of(windows);
      uint8_t type = virtio_type_of(device_id);
      // A modern identifier can match by arithmetic and still be unknown to virtio_type_of: wanted
      // 0x40 matches 0x1080, which reads as type 0. Such a device is reset and passed over.
      if (type != wanted) {
        drivers::virtio::Transport(result.transport).reset();
        continue;
      }
      result.found = wanted;
      result.device = device;
      result.function = function;
      result.type = type;
      kprint("PCI: virtio-{} at {}:{}.{}\n", virtio_type_name(type), HexPad{0, 2}, HexPad{device, 2},
             function);
      return result;
    }
  }
  return ScanResult{};
}

}  // namespace kernel::pci
