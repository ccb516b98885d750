/*
 * Turns raw firmware tables into one AcpiInfo. parse builds a Parser, whose walk goes from the
 * root pointer to the root table and from there to the FADT (and through it the DSDT), the MCFG
 * and the MADT, filling info_ on the way. A step that finds nothing usable leaves the field as it
 * was, so the defaults of AcpiInfo are the fallback. A bad checksum on the root pointer ends the
 * walk, while one on the FADT, MCFG or MADT is only logged.
 */
#include "kernel/acpi/tables.h"

namespace kernel::acpi {

namespace {

// One table's bytes, every read bounded by its length.
class Table {
 public:
  // The invalid table: with length 0, every read of at least one byte gives 0 and no text matches,
  // so callers may query it without testing valid first.
  Table() = default;
  Table(const uint8_t* bytes, uint32_t length) : bytes_(bytes), length_(length) {}
  [[nodiscard]] bool valid() const { return bytes_ != nullptr; }
  [[nodiscard]] uint32_t length() const { return length_; }
  // Subtracts instead of adding offset and width, so a huge offset cannot wrap round and pass.
  [[nodiscard]] bool has(uint64_t offset, uint64_t width) const {
    return offset <= length_ && width <= length_ - offset;
  }
  // Little-endian, width at most 8. Out of range gives 0, which callers treat as "field absent".
  // The bytes 04 06 00 00 read with width 4 give 0x604.
  [[nodiscard]] uint64_t read(uint64_t offset, uint32_t width) const {
    if (!has(offset, width)) return 0;
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= uint64_t{bytes_[offset + i]} << (8 * i);
    return v;
  }
  [[nodiscard]] uint8_t byte(uint64_t offset) const { return static_cast<uint8_t>(read(offset, 1)); }
  [[nodiscard]] bool matches(uint64_t offset, const char* text, uint32_t n) const {
    if (!has(offset, n)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      if (bytes_[offset + i] != static_cast<uint8_t>(text[i])) return false;
    }
    return true;
  }
  [[nodiscard]] bool sums_to_zero(uint32_t n) const {
    if (n > length_) return false;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < n; ++i) sum = static_cast<uint8_t>(sum + bytes_[i]);
    return sum == 0;
  }

 private:
  const uint8_t* bytes_ = nullptr;
  uint32_t length_ = 0;
};

class Parser {
 public:
  Parser(const Memory& memory, lib::Sink log) : memory_(memory), log_(log) {}

  template <typename... Args>
  void say(const char* templ, Args... args) {
    lib::format(log_, templ, args...);
  }

  // A table of exactly length bytes at address, when they are readable.
  Table bytes_at(uint64_t address, uint64_t length) {
    // The upper limit also keeps the narrowing to 32 bits below lossless.
    if (length == 0 || length > kMaxTableLength) return Table{};
    const uint8_t* p = memory_.map(memory_.context, address, length);
    return p == nullptr ? Table{} : Table{p, static_cast<uint32_t>(length)};
  }

  // A system description table: its length field says how much to read.
  Table table_at(uint64_t address) {
    // Maps twice: the first 8 bytes hold the signature and the length, which then sizes the real
    // mapping. A length below 8 returns just those 8 bytes; the signature can still match, and the
    // readers' own length checks keep them from the missing fields.
    Table header = bytes_at(address, 8);
    if (!header.valid()) return Table{};
    uint64_t length = header.read(4, 4);
    if (length < 8) return header;
    return bytes_at(address, length);
  }

  uint64_t scan_for_rsdp() {
    // The pointer sits on a 16-byte boundary. The last address tried is 0xFFFE0, since 20 bytes
    // from 0xFFFF0 would pass kScanEnd.
    for (uint64_t a = kScanStart; a + 20 <= kScanEnd; a += 16) {
      Table t = bytes_at(a, 20);
      if (t.valid() && t.matches(0, "RSD PTR ", 8) && t.sums_to_zero(20)) return a;
    }
    return 0;
  }

  void run(uint64_t rsdp_address, uint32_t bsp_apic_id) {
    info_.bsp_apic_id = bsp_apic_id;
    // Set before the walk: processor_count starts at 1, so every early return still reports the
    // BSP.
    info_.apic_ids[0] = bsp_apic_id;
    walk(rsdp_address);
    say("Dorvani: ACPI parsed ({} CPUs)\n", info_.processor_count);
  }

  AcpiInfo info_;

 private:
  void walk(uint64_t rsdp_address) {
    if (rsdp_address == 0) {
      rsdp_address = scan_for_rsdp();
      if (rsdp_address == 0) {
        say("Dorvani: ACPI: no RSDP address\n");
        return;
      }
      say("Dorvani: ACPI: RSDP found by scan at 0x{}\n", lib::Hex{rsdp_address});
    }
    Table rsdp = bytes_at(rsdp_address, 20);
    if (!rsdp.valid() || !rsdp.matches(0, "RSD PTR ", 8)) {
      say("Dorvani: ACPI: invalid RSDP signature\n");
      return;
    }
    if (!rsdp.sums_to_zero(20)) {
      say("Dorvani: ACPI: RSDP checksum invalid\n");
      return;
    }
    uint64_t root;
    uint32_t entry_width;
    // Below revision 2 the root is an RSDT with 32-bit entries; from 2 on it is an XSDT with
    // 64-bit entries.
    if (rsdp.byte(15) < 2) {
      root = rsdp.read(16, 4);
      entry_width = 4;
    } else {
      Table extended = bytes_at(rsdp_address, 36);
      uint64_t length = extended.read(20, 4);
      // A length below 36 skips the second checksum, but the XSDT address is still used.
      if (length >= 36) {
        Table whole = bytes_at(rsdp_address, length);
        if (!whole.sums_to_zero(static_cast<uint32_t>(length))) {
          say("Dorvani: ACPI: RSDP extended checksum invalid\n");
          return;
        }
      }
      root = extended.read(24, 8);
      entry_width = 8;
    }
    Table root_table = table_at(root);
    Table madt, fadt, mcfg;
    if (root_table.length() >= 37) {
      // Entries follow the 36-byte header, and a partial one at the end is ignored. An XSDT of 60
      // bytes has entries at 36, 44 and 52.
      for (uint64_t at = 36; root_table.has(at, entry_width); at += entry_width) {
        Table t = table_at(root_table.read(at, entry_width));
        if (!t.valid()) continue;
        // The first table with a given signature wins.
        if (!madt.valid() && t.matches(0, "APIC", 4)) madt = t;
        if (!fadt.valid() && t.matches(0, "FACP", 4)) fadt = t;
        if (!mcfg.valid() && t.matches(0, "MCFG", 4)) mcfg = t;
      }
    }
    if (fadt.valid()) read_fadt(fadt);
    // Called even when the table is invalid, because read_mcfg and read_madt log its absence
    // themselves.
    read_mcfg(mcfg);
    read_madt(madt);
  }

  void read_fadt(const Table& fadt) {
    uint32_t length = fadt.length();
    if (length < 36 || !fadt.sums_to_zero(length)) say("Dorvani: ACPI: FADT checksum invalid (ignoring)\n");
    uint64_t port = 0;
    // The extended register block at 244 comes first, then the 32-bit port at 64, then the
    // extended block at 172. Each length test covers the last byte read, as 248 + 8 = 256. With
    // 0x700 at 248 and 0x604 at 64 the port is 0x700; with 0 at 248 it is 0x604.
    if (length >= 256 && fadt.byte(244) == 1 && fadt.read(248, 8) != 0) {
      port = fadt.read(248, 8);
    } else if (length >= 68 && fadt.read(64, 4) != 0) {
      port = fadt.read(64, 4);
    } else if (length >= 184 && fadt.byte(172) == 1 && fadt.read(176, 8) != 0) {
      port = fadt.read(176, 8);
    }
    info_.power_off_port = static_cast<uint16_t>(port);
    // The fixed-hardware event registers, when the table is long enough to
    // hold the event block's length and the block is an I/O port.
    if (length >= 89 && fadt.read(56, 4) != 0 && fadt.read(56, 4) <= 0xFFFF) {
      info_.pm1a_event_block = static_cast<uint16_t>(fadt.read(56, 4));
      info_.pm1_event_length = fadt.byte(88);
      info_.sci_interrupt = static_cast<uint16_t>(fadt.read(46, 2));
      if (fadt.read(48, 4) <= 0xFFFF) info_.smi_command_port = static_cast<uint16_t>(fadt.read(48, 4));
      info_.acpi_enable = fadt.byte(52);
    }
    uint64_t dsdt = 0;
    // The 64-bit DSDT address is preferred when present and not zero.
    if (length >= 148 && fadt.read(140, 8) != 0) {
      dsdt = fadt.read(140, 8);
    } else if (length >= 44) {
      dsdt = fadt.read(40, 4);
    }
    if (dsdt != 0) scan_dsdt(table_at(dsdt));
  }

  void scan_dsdt(const Table& dsdt) {
    uint32_t length = dsdt.length();
    if (!dsdt.valid() || !dsdt.matches(0, "DSDT", 4) || length < 44 || length > kMaxDsdtLength) return;
    uint64_t match = 0;
    // Starts past the header, so 0 can stand for "no match".
    for (uint64_t at = 36; dsdt.has(at, 8); ++at) {
      if (dsdt.matches(at, "ACPI0013", 8)) {
        match = at;
        break;
      }
    }
    if (match == 0) return;
    // Tries each byte as a descriptor tag instead of stepping by descriptor, so the checks in each
    // case must reject chance matches. The scan runs to the table's end and later finds overwrite
    // earlier ones.
    for (uint64_t k = match; k < length; ++k) {
      switch (dsdt.byte(k)) {
        case 0x87:  // DWord address space
          if (dsdt.has(k, 23) && dsdt.read(k + 10, 4) != 0) info_.ged_register_block = dsdt.read(k + 10, 4);
          break;
        case 0x8A:  // QWord address space
          if (dsdt.has(k, 43) && dsdt.read(k + 14, 8) != 0) info_.ged_register_block = dsdt.read(k + 14, 8);
          break;
        case 0x89: {  // extended interrupt
          if (!dsdt.has(k, 9)) break;
          uint64_t size = dsdt.read(k + 1, 2);
          // size counts the bytes after the 3-byte head: flags, interrupt count, then 4 bytes per
          // interrupt, hence at least 6. Only the first number is used: 89 06 00 0D 01 30 00 00 00
          // gives 48.
          if (size < 6 || !dsdt.has(k, 3 + size) || dsdt.byte(k + 4) == 0) break;
          uint64_t irq = dsdt.read(k + 5, 4);
          if (irq >= 1 && irq <= 255) info_.ged_interrupt = static_cast<uint16_t>(irq);
          break;
        }
        default:
          break;
      }
    }
  }

  void read_mcfg(const Table& mcfg) {
    if (!mcfg.valid()) {
      say("Dorvani: ACPI: MCFG not found (using default ECAM 0x{})\n", lib::Hex{info_.ecam_base});
      return;
    }
    if (mcfg.length() < 36 || !mcfg.sums_to_zero(mcfg.length()))
      say("Dorvani: ACPI: MCFG checksum invalid (ignoring)\n");
    // The first allocation entry follows the 36-byte header and 8 reserved bytes; its base address
    // is at 44 and its end at 60.
    if (mcfg.length() >= 60 && mcfg.read(44, 8) != 0) info_.ecam_base = mcfg.read(44, 8);
  }

  void read_madt(const Table& madt) {
    if (!madt.valid()) {
      say("Dorvani: ACPI: MADT not found\n");
      return;
    }
    uint32_t length = madt.length();
    if (length < 36 || !madt.sums_to_zero(length))
      say("Dorvani: ACPI: MADT checksum invalid (continuing anyway)\n");
    if (length < 46) return;
    for (uint64_t at = 44; madt.has(at, 2);) {
      uint8_t type = madt.byte(at);
      uint8_t size = madt.byte(at + 1);
      // A size below 2 could not cover its own type and size bytes, and 0 would never advance.
      // Processors found before the damage are kept.
      if (size < 2 || !madt.has(at, size)) break;
      if (type == 0 && size >= 8) {
        // Type 0 has an 8-bit APIC id, type 9 (x2APIC) a 32-bit one with the flags 4 bytes later.
        add_processor(madt.byte(at + 3), madt.read(at + 4, 4));
      } else if (type == 9 && size >= 16) {
        add_processor(static_cast<uint32_t>(madt.read(at + 4, 4)), madt.read(at + 8, 4));
      } else if (type == 1 && size >= 12) {
        // With several I/O APICs the last one listed is kept.
        info_.io_apic_base = madt.read(at + 4, 4);
      }
      at += size;
    }
  }

  void add_processor(uint32_t id, uint64_t flags) {
    // Enabled or online-capable; the BSP was entry 0 from the start.
    if ((flags & 3) == 0 || id == info_.bsp_apic_id || info_.processor_count >= kMaxProcessors) return;
    // Entry 0 is taken, so the first other processor goes to index 1. Once kMaxProcessors is
    // reached the rest are dropped silently.
    info_.apic_ids[info_.processor_count++] = id;
  }

  // A reference: the caller's Memory must outlive the Parser.
  const Memory& memory_;
  lib::Sink log_;
};

}  // namespace

AcpiInfo parse(uint64_t rsdp_address, uint32_t bsp_apic_id, const Memory& memory, lib::Sink log) {
  Parser parser(memory, log);
  parser.run(rsdp_address, bsp_apic_id);
  return parser.info_;
}

}  // namespace kernel::acpi
