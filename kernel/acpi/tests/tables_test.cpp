// ACPI table reading over fixtures laid out in a fake physical memory:
// root pointer found or scanned, RSDT and XSDT, FADT power-off port and DSDT
// scan for the generic event device, MCFG and MADT, and damaged tables that
// are tolerated without reading past their ends.

#include "kernel/acpi/tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kernel/tests/string_sink.h"

namespace kernel::acpi::tests::tables_test {
namespace {

using Bytes = std::vector<uint8_t>;

// Regions of memory at chosen addresses; everything else is unreadable.
struct FakeMemory {
  std::map<uint64_t, Bytes> regions;
  static const uint8_t* map(void* self, uint64_t address, uint64_t length) {
    for (auto& [base, bytes] : static_cast<FakeMemory*>(self)->regions) {
      if (address >= base && address - base <= bytes.size() && length <= bytes.size() - (address - base))
        return bytes.data() + (address - base);
    }
    return nullptr;
  }
  Memory memory() { return Memory{map, this}; }
};

void put(Bytes& b, size_t at, uint64_t value, int width) {
  if (b.size() < at + width) b.resize(at + width);
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
void put_text(Bytes& b, size_t at, const char* text) {
  size_t n = strlen(text);
  if (b.size() < at + n) b.resize(at + n);
  memcpy(b.data() + at, text, n);
}
void fix_checksum(Bytes& b, size_t checksum_at, size_t length) {
  b[checksum_at] = 0;
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + b[i]);
  b[checksum_at] = static_cast<uint8_t>(-sum);
}
// A system description table: header, then body bytes at offset 36.
Bytes table(const char* signature, const Bytes& body, size_t min_length = 36) {
  Bytes t(36);
  put_text(t, 0, signature);
  t.insert(t.end(), body.begin(), body.end());
  if (t.size() < min_length) t.resize(min_length);
  put(t, 4, t.size(), 4);
  fix_checksum(t, 9, t.size());
  return t;
}
Bytes rsdp(int revision, uint64_t root, uint32_t length = 36) {
  Bytes r(36);
  put_text(r, 0, "RSD PTR ");
  r[15] = static_cast<uint8_t>(revision);
  if (revision < 2) {
    put(r, 16, root, 4);
    r.resize(20);
    fix_checksum(r, 8, 20);
  } else {
    put(r, 20, length, 4);
    put(r, 24, root, 8);
    fix_checksum(r, 8, 20);
    fix_checksum(r, 32, 36);
  }
  return r;
}
Bytes root_table(const char* signature, const std::vector<uint64_t>& entries, int width) {
  Bytes body;
  for (uint64_t e : entries) put(body, body.size(), e, width);
  return table(signature, body);
}
Bytes madt(const std::vector<Bytes>& structures) {
  Bytes body(8);  // local APIC address and flags
  for (const Bytes& s : structures) body.insert(body.end(), s.begin(), s.end());
  return table("APIC", body);
}
Bytes local_apic(uint8_t id, uint32_t flags) { return Bytes{0, 8, 0, id, uint8_t(flags), 0, 0, 0}; }
Bytes x2apic(uint32_t id, uint32_t flags) {
  Bytes s{9, 16, 0, 0};
  put(s, 4, id, 4);
  put(s, 8, flags, 4);
  put(s, 12, 0, 4);
  return s;
}
Bytes io_apic(uint32_t address) {
  Bytes s{1, 12, 0, 0};
  put(s, 4, address, 4);
  put(s, 8, 0, 4);
  return s;
}
// A FADT of length bytes with the fields the kernel reads.
Bytes fadt(size_t length, uint32_t pm1a, uint64_t sleep_control, uint64_t dsdt) {
  Bytes body;
  Bytes t = table("FACP", body, length);
  put(t, 40, dsdt, 4);
  if (length >= 68) put(t, 64, pm1a, 4);
  if (length >= 256) {
    t[244] = 1;
    put(t, 248, sleep_control, 8);
  }
  fix_checksum(t, 9, t.size());
  return t;
}
// A DSDT whose body holds the device id and the resource descriptors.
Bytes dsdt(const Bytes& body) { return table("DSDT", body); }
Bytes ged_body(uint32_t irq, uint32_t mmio) {
  Bytes b;
  put_text(b, 0,
           "\x08_HID\x0D"
           "ACPI0013");
  Bytes dword(23);
  dword[0] = 0x87;
  put(dword, 1, 20, 2);
  put(dword, 10, mmio, 4);
  Bytes interrupt{0x89, 6, 0, 0x0D, 1};
  put(interrupt, 5, irq, 4);
  b.insert(b.end(), dword.begin(), dword.end());
  b.insert(b.end(), interrupt.begin(), interrupt.end());
  return b;
}

struct Machine {
  FakeMemory memory;
  testing::StringSink log;
  AcpiInfo parse(uint64_t rsdp_address, uint32_t bsp = 0) {
    return acpi::parse(rsdp_address, bsp, memory.memory(), log.sink());
  }
  bool logged(const std::string& line) const { return log.text.find(line) != std::string::npos; }
};

// A whole q35-like set: RSDP revision 2 → XSDT → MADT, FADT (→ DSDT), MCFG.
Machine full_machine(const Bytes& dsdt_table, const std::vector<Bytes>& madt_structures) {
  Machine m;
  m.memory.regions[0x1000] = rsdp(2, 0x2000);
  m.memory.regions[0x2000] = root_table("XSDT", {0x3000, 0x4000, 0x5000}, 8);
  m.memory.regions[0x3000] = madt(madt_structures);
  m.memory.regions[0x4000] = fadt(276, 0x604, 0, 0x6000);
  Bytes mcfg_body(8 + 16);
  put(mcfg_body, 8, 0xB0000000, 8);
  m.memory.regions[0x5000] = table("MCFG", mcfg_body);
  m.memory.regions[0x6000] = dsdt_table;
  return m;
}

TEST(AcpiTables, ReadsProcessorsIoApicEcamPortAndPowerButton) {
  Machine m =
      full_machine(dsdt(ged_body(48, 0xFEA00000)), {local_apic(0, 1), local_apic(1, 1), local_apic(2, 0),
                                                    x2apic(7, 2), io_apic(0xFEC00000), io_apic(0xFEC10000)});
  AcpiInfo info = m.parse(0x1000);
  // The BSP is entry 0 once; a disabled processor is not counted; an
  // online-capable x2APIC one is; the second I/O APIC wins.
  EXPECT_EQ(info.processor_count, 3u);
  EXPECT_EQ(info.apic_ids[1], 1u);
  EXPECT_EQ(info.apic_ids[2], 7u);
  EXPECT_EQ(info.io_apic_base, 0xFEC10000u);
  EXPECT_EQ(info.ecam_base, 0xB0000000u);
  EXPECT_EQ(info.power_off_port, 0x604);
  EXPECT_EQ(info.ged_interrupt, 48);
  EXPECT_EQ(info.ged_register_block, 0xFEA00000u);
  EXPECT_EQ(m.log.text, "Dorvani: ACPI parsed (3 CPUs)\n");
}

TEST(AcpiTables, RootPointerProblemsSkipAcpi) {
  struct Case {
    const char* name;
    Bytes rsdp_bytes;
    const char* line;
  };
  Bytes bad_signature = rsdp(0, 0x2000);
  bad_signature[0] = 'X';
  Bytes bad_checksum = rsdp(0, 0x2000);
  bad_checksum[16] ^= 1;
  Bytes bad_extended = rsdp(2, 0x2000);
  bad_extended[24] ^= 1;
  fix_checksum(bad_extended, 8, 20);
  const Case cases[] = {{"signature", bad_signature, "Dorvani: ACPI: invalid RSDP signature\n"},
                        {"checksum", bad_checksum, "Dorvani: ACPI: RSDP checksum invalid\n"},
                        {"extended", bad_extended, "Dorvani: ACPI: RSDP extended checksum invalid\n"}};
  for (const Case& c : cases) {
    Machine m;
    m.memory.regions[0x1000] = c.rsdp_bytes;
    m.memory.regions[0x2000] = root_table("RSDT", {0x3000}, 4);
    m.memory.regions[0x3000] = madt({local_apic(1, 1)});
    AcpiInfo info = m.parse(0x1000);
    EXPECT_EQ(m.log.text, std::string(c.line) + "Dorvani: ACPI parsed (1 CPUs)\n") << c.name;
    EXPECT_EQ(info.processor_count, 1u) << c.name;
  }
}

TEST(AcpiTables, ScansTheBiosAreaWhenNoAddressIsGiven) {
  Machine empty;
  empty.memory.regions[kScanStart] = Bytes(kScanEnd - kScanStart);
  (void)empty.parse(0);
  EXPECT_EQ(empty.log.text, "Dorvani: ACPI: no RSDP address\nDorvani: ACPI parsed (1 CPUs)\n");

  Machine m;
  Bytes area(kScanEnd - kScanStart);
  Bytes pointer = rsdp(0, 0x2000);
  std::copy(pointer.begin(), pointer.end(), area.begin() + 0x1230);
  m.memory.regions[kScanStart] = area;
  m.memory.regions[0x2000] = root_table("RSDT", {0x3000}, 4);
  m.memory.regions[0x3000] = madt({local_apic(0, 1), local_apic(1, 1)});
  AcpiInfo info = m.parse(0);
  EXPECT_TRUE(m.logged("Dorvani: ACPI: RSDP found by scan at 0xe1230\n")) << m.log.text;
  EXPECT_EQ(info.processor_count, 2u);
  EXPECT_TRUE(m.logged("Dorvani: ACPI: MCFG not found (using default ECAM 0xe8000000)\n"));
}

TEST(AcpiTables, RevisionTwoWithAShortLengthUsesTheXsdtUnchecked) {
  Machine m;
  m.memory.regions[0x1000] = rsdp(2, 0x2000, 20);
  m.memory.regions[0x1000][32] ^= 0x55;  // the extended checksum is not consulted
  m.memory.regions[0x2000] = root_table("XSDT", {0x3000}, 8);
  m.memory.regions[0x3000] = madt({local_apic(4, 1), local_apic(5, 1), local_apic(6, 1)});
  EXPECT_EQ(m.parse(0x1000, 9).processor_count, 4u);
}

TEST(AcpiTables, MadtLimitsAndDamage) {
  std::vector<Bytes> many;
  for (uint32_t id = 1; id <= 70; ++id) many.push_back(x2apic(id, 1));
  Machine m = full_machine(dsdt({}), many);
  EXPECT_EQ(m.parse(0x1000).processor_count, 64u);

  // A structure that claims to run past the table ends the walk; the
  // checksum no longer holds and is reported, not fatal.
  Machine d = full_machine(dsdt({}), {local_apic(1, 1), Bytes{0, 40, 0, 2, 1, 0, 0, 0}});
  d.memory.regions[0x3000][10] ^= 1;
  AcpiInfo info = d.parse(0x1000);
  EXPECT_EQ(info.processor_count, 2u);
  EXPECT_TRUE(d.logged("Dorvani: ACPI: MADT checksum invalid (continuing anyway)\n"));

  // A structure of length 0 would loop for ever; it ends the walk.
  Machine z = full_machine(dsdt({}), {Bytes{0, 0}, local_apic(1, 1)});
  EXPECT_EQ(z.parse(0x1000).processor_count, 1u);

  Machine none;
  none.memory.regions[0x1000] = rsdp(0, 0x2000);
  none.memory.regions[0x2000] = root_table("RSDT", {}, 4);
  (void)none.parse(0x1000);
  EXPECT_TRUE(none.logged("Dorvani: ACPI: MADT not found\n"));
}

TEST(AcpiTables, PowerOffPortChoices) {
  struct Case {
    size_t length;
    uint32_t pm1a;
    uint64_t sleep_control;
    uint16_t port;
  };
  const Case cases[] = {
      {276, 0x604, 0x700, 0x700}, {276, 0x604, 0, 0x604}, {100, 0xB004, 0x700, 0xB004}, {60, 0x604, 0, 0}};
  for (const Case& c : cases) {
    Machine m = full_machine(dsdt({}), {});
    m.memory.regions[0x4000] = fadt(c.length, c.pm1a, c.sleep_control, 0x6000);
    EXPECT_EQ(m.parse(0x1000).power_off_port, c.port) << c.length << " " << c.sleep_control;
  }
}

TEST(AcpiTables, FixedPowerButtonRegisters) {
  struct Case {
    size_t length;
    uint32_t event_block;
    uint32_t smi_command;
    uint16_t block;  // what is read
    uint16_t smi;
  };
  const Case cases[] = {
      {276, 0x600, 0xB2, 0x600, 0xB2},  // q35's
      {89, 0x600, 0xB2, 0x600, 0xB2},   // just long enough
      {88, 0x600, 0xB2, 0, 0},          // the length byte is missing
      {276, 0, 0xB2, 0, 0},             // no event block
      {276, 0x10000, 0xB2, 0, 0},       // not a port
      {276, 0x600, 0x12345, 0x600, 0},  // no usable command port
  };
  for (const Case& c : cases) {
    Machine m = full_machine(dsdt({}), {});
    Bytes t = fadt(c.length, 0x604, 0, 0x6000);
    put(t, 46, 9, 2);
    put(t, 48, c.smi_command, 4);
    t[52] = 0xF1;
    put(t, 56, c.event_block, 4);
    if (c.length > 88) t[88] = 4;
    fix_checksum(t, 9, t.size());
    m.memory.regions[0x4000] = t;
    AcpiInfo info = m.parse(0x1000);
    EXPECT_EQ(info.pm1a_event_block, c.block) << c.length << " " << c.event_block;
    EXPECT_EQ(info.smi_command_port, c.smi) << c.length << " " << c.event_block;
    if (c.block != 0) {
      EXPECT_EQ(info.pm1_event_length, 4);
      EXPECT_EQ(info.sci_interrupt, 9);
      EXPECT_EQ(info.acpi_enable, 0xF1);
    }
  }
}

TEST(AcpiTables, GenericEventDeviceScan) {
  // No device id: no power button.
  Machine none = full_machine(dsdt(Bytes(40, 0x87)), {});
  AcpiInfo a = none.parse(0x1000);
  EXPECT_EQ(a.ged_interrupt, 0);
  EXPECT_EQ(a.ged_register_block, 0u);

  // A QWord window, an interrupt out of range, then a later good interrupt:
  // later matches overwrite, bad ones are passed by.
  Bytes body;
  put_text(body, 0, "ACPI0013");
  Bytes qword(43);
  qword[0] = 0x8A;
  put(qword, 14, 0x1'0000'0000ULL, 8);
  Bytes too_big{0x89, 6, 0, 0x0D, 1};
  put(too_big, 5, 300, 4);
  Bytes good{0x89, 6, 0, 0x0D, 1};
  put(good, 5, 9, 4);
  for (const Bytes* part : {&qword, &too_big, &good}) body.insert(body.end(), part->begin(), part->end());
  Machine m = full_machine(dsdt(body), {});
  AcpiInfo b = m.parse(0x1000);
  EXPECT_EQ(b.ged_register_block, 0x100000000u);
  EXPECT_EQ(b.ged_interrupt, 9);

  // Descriptors cut by the end of the table are not read.
  Bytes cut;
  put_text(cut, 0, "ACPI0013");
  Bytes truncated{0x89, 200, 0, 0x0D, 1, 5, 0, 0, 0};
  cut.insert(cut.end(), truncated.begin(), truncated.end());
  cut.push_back(0x87);
  Machine t = full_machine(dsdt(cut), {});
  AcpiInfo c = t.parse(0x1000);
  EXPECT_EQ(c.ged_interrupt, 0);
  EXPECT_EQ(c.ged_register_block, 0u);
}

TEST(AcpiTables, TablesOutsideReadableMemoryAreSkipped) {
  Machine m;
  m.memory.regions[0x1000] = rsdp(0, 0x2000);
  // The root names a table nowhere in memory and one whose length runs past
  // its region.
  m.memory.regions[0x2000] = root_table("RSDT", {0x9000, 0x3000}, 4);
  Bytes huge = madt({local_apic(1, 1)});
  put(huge, 4, 0x10000, 4);
  m.memory.regions[0x3000] = huge;
  EXPECT_EQ(m.parse(0x1000).processor_count, 1u);
  EXPECT_TRUE(m.logged("Dorvani: ACPI: MADT not found\n"));
}

}  // namespace
}  // namespace kernel::acpi::tests::tables_test
