#pragma once
// The records of a program's anonymous mappings: page-aligned ranges of an
// address area with their protection, ordered by address. Pure bookkeeping
// (the page tables are program_memory's); the host tests use it too. Not
// thread-safe: its owner holds a lock.

#include <cstddef>
#include <cstdint>

#include "kernel/lib/vector.h"

namespace kernel::mm {

// Linux's PROT_ bits.
constexpr uint32_t kProtRead = 1;
constexpr uint32_t kProtWrite = 2;
constexpr uint32_t kProtExec = 4;
// A range whose pages are being given back: no access, not free either.
constexpr uint32_t kProtReleasing = 0x100;

struct Mapping {
  uint64_t start;
  uint64_t end;  // exclusive
  uint32_t prot;
};

class MappingTable {
 public:
  // Ranges are handed out from [base, limit); both page-aligned.
  MappingTable(uint64_t base, uint64_t limit) : base_(base), limit_(limit) {}

  // The lowest address where bytes (a multiple of the page size) fit between
  // the mappings; 0 when the area has no such gap.
  [[nodiscard]] uint64_t find_free(uint64_t bytes) const;
  // Records [start, end) with prot; the range must lie in the area and touch
  // no mapping. False when that does not hold or memory ran out.
  [[nodiscard]] bool add(uint64_t start, uint64_t end, uint32_t prot);
  // The mapping that holds address, or null.
  [[nodiscard]] const Mapping* find(uint64_t address) const;
  // Whether every byte of [start, end) lies in mappings that are not being
  // released.
  [[nodiscard]] bool covers(uint64_t start, uint64_t end) const;
  // Gives every mapped byte of [start, end) prot, splitting the mappings it
  // cuts; neighbours left with the same protection are joined again. False
  // when memory for a split ran out (the mappings then stay as they were,
  // possibly split).
  [[nodiscard]] bool set_prot(uint64_t start, uint64_t end, uint32_t prot);
  // Forgets every mapped byte of [start, end). False when memory for a split
  // ran out (nothing forgotten then).
  [[nodiscard]] bool remove(uint64_t start, uint64_t end);
  // Moves the end of the mapping that ends at old_end to new_end when that
  // grows it into free area (or shrinks it); false otherwise.
  [[nodiscard]] bool resize(uint64_t start, uint64_t old_end, uint64_t new_end);

  [[nodiscard]] size_t size() const { return mappings_.size(); }
  [[nodiscard]] const Mapping& operator[](size_t i) const { return mappings_[i]; }

 private:
  // Index of the first mapping that ends after address.
  [[nodiscard]] size_t first_ending_after(uint64_t address) const;
  // Splits the mapping holding address (not at its start) in two there.
  [[nodiscard]] bool split_at(uint64_t address);
  void join_around(size_t from, size_t to);

  uint64_t base_;
  uint64_t limit_;
  lib::Vector<Mapping> mappings_;
};

}  // namespace kernel::mm
