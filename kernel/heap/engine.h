#pragma once
// The allocator engine of one heap: chunks with boundary tags inside spans
// of memory, free chunks on size-class lists with an occupancy bitmap.
//
// A chunk starts with an 8-byte header (size, a multiple of 16, and two flag
// bits: in use, previous chunk in use) at an address ≡ 8 (mod 16), so every
// payload is 16-byte aligned. A free chunk of 32 bytes or more carries list
// links and a footer with its size; a free chunk of 16 bytes (left by an
// aligned split or a cut) has only the header and the footer and is on no
// list until a neighbour merges with it. A span ends with an 8-byte sentinel
// header of size 0 marked in use. Neighbouring free chunks never stay apart.
//
// Not thread-safe: the heap's lock guards every call.

#include <cstddef>
#include <cstdint>

namespace kernel::heap {

struct Span {
  uint64_t start = 0;
  uint64_t end = 0;
  [[nodiscard]] bool empty() const { return start == end; }
};

// The bytes a span must keep: from the first in-use chunk's header to the end
// of the last in-use chunk. Empty when nothing is allocated.
struct AllocatedSpan {
  bool empty;
  uint64_t first;
  uint64_t end;
};

class HeapEngine {
 public:
  static constexpr uint64_t kMinSpan = 64;

  // Establishes a span over [base, end) (zeroed or not). Returns an empty
  // span when the range is too small to hold one free chunk.
  Span claim(uint64_t base, uint64_t end);
  // A block of at least size bytes aligned to align (a power of two), or null.
  void* allocate(uint64_t align, uint64_t size);
  // Returns false, changing nothing, when ptr is not an in-use block.
  bool free(void* ptr);
  // Makes ptr hold new_size bytes without moving it; false when the next
  // chunk is not free or not large enough.
  bool grow_in_place(void* ptr, uint64_t new_size);
  // Gives back the end of ptr's chunk beyond new_size bytes (when it can form
  // a chunk of its own).
  void shrink_in_place(void* ptr, uint64_t new_size);
  // Bytes usable at ptr.
  [[nodiscard]] uint64_t usable_size(const void* ptr) const;

  [[nodiscard]] AllocatedSpan allocated_span(Span span) const;
  // Shrinks span to within. within must be 16-byte aligned, lie inside span
  // and contain every in-use chunk with room for the pad before the first
  // header (within.start + 8 <= first) and the sentinel after the last
  // chunk (end + 8 <= within.end); an empty within needs an empty span.
  // Returns the span now managed (within, or an empty span).
  Span truncate(Span span, Span within);

  // Inconsistencies between the free lists and their bitmap, and free chunks
  // whose header, footer or list links disagree.
  [[nodiscard]] uint64_t scan_free_lists() const;

  // Bytes in free chunks on the lists (for tests and statistics).
  [[nodiscard]] uint64_t listed_free_bytes() const;

 private:
  static constexpr uint32_t kBins = 282;
  static constexpr uint32_t kBitmapWords = (kBins + 63) / 64;

  static uint32_t bin_of(uint64_t size);
  void link(uint64_t chunk, uint64_t size);
  void unlink(uint64_t chunk, uint64_t size);
  uint64_t find(uint64_t size);
  // Makes [chunk, chunk + size) a free chunk (listed when large enough) whose
  // previous chunk is in use when prev_used.
  void make_free(uint64_t chunk, uint64_t size, bool prev_used);

  uint64_t heads_[kBins] = {};
  uint64_t occupied_[kBitmapWords] = {};
};

}  // namespace kernel::heap
