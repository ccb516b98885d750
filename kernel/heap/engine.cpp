/*
 * Carves blocks out of spans and merges them back, with the bookkeeping inside the managed memory
 * except for the list heads and their bitmap. claim turns a range into one free chunk; allocate
 * takes a chunk from find, unlinks it and splits off the surplus; free absorbs free neighbours and
 * lists the result again. Chunks become free through make_free, which does not merge: its caller
 * must already have unlinked and absorbed free neighbours. unlink must get the size the chunk was
 * listed with, because the size selects the bin.
 */
#include "kernel/heap/engine.h"

namespace kernel::heap {

namespace {
constexpr uint64_t kUsed = 1;
constexpr uint64_t kPrevUsed = 2;
constexpr uint64_t kFlags = 15;
// Header, two links and footer, 8 bytes each: the least a listed free chunk needs.
constexpr uint64_t kMinChunk = 32;
// Keeps the sums in allocate from wrapping: a rounded size plus an alignment, each about 2^62 at
// most, stays below 2^64.
constexpr uint64_t kMaxRequest = uint64_t{1} << 62;
// Chunks seen per list by the scan before it calls the list broken (a cycle).
constexpr uint64_t kScanLimit = uint64_t{1} << 26;

uint64_t& word(uint64_t address) { return *reinterpret_cast<uint64_t*>(address); }
uint64_t size_of(uint64_t header) { return header & ~kFlags; }
uint64_t& next_link(uint64_t chunk) { return word(chunk + 8); }
uint64_t& prev_link(uint64_t chunk) { return word(chunk + 16); }
uint64_t& footer(uint64_t chunk, uint64_t size) { return word(chunk + size - 8); }
// Adds the 8-byte header and rounds up to 16: 24 bytes need a chunk of 32, 25 bytes one of 48. A
// used chunk has no footer, so its payload runs up to the next header.
uint64_t chunk_size_for(uint64_t request) {
  uint64_t c = (request + 8 + 15) & ~uint64_t{15};
  return c < kMinChunk ? kMinChunk : c;
}
void set_prev_used(uint64_t chunk, bool used) {
  if (used) {
    word(chunk) |= kPrevUsed;
  } else {
    word(chunk) &= ~kPrevUsed;
  }
}
}  // namespace

// Below 1024 there is one bin for each multiple of 16 (32 is bin 0, 1008 is bin 61). From there
// each power of two is split into four: 1024 is bin 62, 1280 is bin 63. A size of 16 would wrap
// below zero, so such fragments must not get here.
uint32_t HeapEngine::bin_of(uint64_t size) {
  if (size < 1024) return static_cast<uint32_t>(size / 16 - 2);
  uint32_t msb = 63 - static_cast<uint32_t>(__builtin_clzll(size));
  return 62 + (msb - 10) * 4 + static_cast<uint32_t>((size >> (msb - 2)) & 3);
}

void HeapEngine::link(uint64_t chunk, uint64_t size) {
  uint32_t bin = bin_of(size);
  uint64_t head = heads_[bin];
  next_link(chunk) = head;
  prev_link(chunk) = 0;
  if (head != 0) prev_link(head) = chunk;
  heads_[bin] = chunk;
  occupied_[bin / 64] |= uint64_t{1} << (bin % 64);
}

void HeapEngine::unlink(uint64_t chunk, uint64_t size) {
  if (size < kMinChunk) return;  // a 16-byte fragment is on no list
  uint32_t bin = bin_of(size);
  uint64_t next = next_link(chunk);
  uint64_t prev = prev_link(chunk);
  if (prev != 0) {
    next_link(prev) = next;
  } else {
    heads_[bin] = next;
  }
  if (next != 0) prev_link(next) = prev;
  // find takes the head of a marked bin without testing it, so the bit must go with the last
  // chunk.
  if (heads_[bin] == 0) occupied_[bin / 64] &= ~(uint64_t{1} << (bin % 64));
}

void HeapEngine::make_free(uint64_t chunk, uint64_t size, bool prev_used) {
  word(chunk) = size | (prev_used ? kPrevUsed : 0);
  footer(chunk, size) = size;
  if (size >= kMinChunk) link(chunk, size);
  // Tells the following chunk that a footer now lies right before its header; free relies on this
  // to merge backwards.
  set_prev_used(chunk + size, false);
}

uint64_t HeapEngine::find(uint64_t size) {
  uint32_t bin = bin_of(size);
  // A few chunks of the request's own class may fit; every chunk of a higher
  // class does.
  uint64_t c = heads_[bin];
  // The look into the own class is bounded, so a fit further down its list can be missed and 0
  // does not prove that nothing fits.
  for (int i = 0; i < 16 && c != 0; ++i, c = next_link(c)) {
    if (size_of(word(c)) >= size) return c;
  }
  uint32_t from = bin + 1;
  for (uint32_t w = from / 64; w < kBitmapWords; ++w) {
    uint64_t bits = occupied_[w];
    // Drops the bins below from, but only in the first word looked at; later words count in full.
    if (w == from / 64) bits &= ~uint64_t{0} << (from % 64);
    if (bits != 0) return heads_[w * 64 + static_cast<uint32_t>(__builtin_ctzll(bits))];
  }
  return 0;
}

// For [0x1000, 0x2000) the first header is at 0x1008, the sentinel at 0x1ff8 and the free chunk
// has 0xff0 bytes. The first chunk is marked as if its predecessor were in use, so that free never
// looks for a footer before the span.
Span HeapEngine::claim(uint64_t base, uint64_t end) {
  uint64_t start = (base + 15) & ~uint64_t{15};
  uint64_t stop = end & ~uint64_t{15};
  if (start >= stop || stop - start < kMinSpan) return {};
  uint64_t first = start + 8;
  uint64_t size = stop - 8 - first;
  word(stop - 8) = kUsed;  // sentinel; make_free clears its previous-in-use bit
  make_free(first, size, true);
  return {start, stop};
}

void* HeapEngine::allocate(uint64_t align, uint64_t size) {
  if (size > kMaxRequest || align > kMaxRequest || (align & (align - 1)) != 0) return nullptr;
  if (size == 0) size = 1;
  uint64_t need = chunk_size_for(size);
  // The extra align bytes pay for moving the payload up to the boundary, which skips at most align
  // - 16 bytes.
  uint64_t search = align > 16 ? need + align : need;
  uint64_t chunk = find(search);
  if (chunk == 0) return nullptr;
  uint64_t header = word(chunk);
  uint64_t total = size_of(header);
  unlink(chunk, total);
  bool prev_used = (header & kPrevUsed) != 0;
  if (align > 16) {
    // With align 64 and a chunk at 0x1008, the payload moves from 0x1010 to 0x1040. The gap of 48
    // bytes becomes a free chunk, and the block's header lands at 0x1038.
    uint64_t payload = (chunk + 8 + align - 1) & ~(align - 1);
    uint64_t gap = payload - 8 - chunk;
    if (gap != 0) {
      make_free(chunk, gap, prev_used);
      chunk += gap;
      total -= gap;
      prev_used = false;
    }
  }
  uint64_t rest = total - need;
  if (rest >= kMinChunk) {
    make_free(chunk + need, rest, true);
    total = need;
  } else {
    // A surplus of 0 or 16 bytes stays in the block, so the chunk after it now has a used
    // predecessor.
    set_prev_used(chunk + total, true);
  }
  word(chunk) = total | kUsed | (prev_used ? kPrevUsed : 0);
  return reinterpret_cast<void*>(chunk + 8);
}

bool HeapEngine::free(void* ptr) {
  uint64_t chunk = reinterpret_cast<uint64_t>(ptr) - 8;
  uint64_t header = word(chunk);
  if ((header & kUsed) == 0 || size_of(header) < kMinChunk) return false;
  uint64_t size = size_of(header);
  bool prev_used = (header & kPrevUsed) != 0;
  uint64_t next = chunk + size;
  uint64_t next_header = word(next);
  // The sentinel is marked in use, so merging forward stops at the span's end.
  if ((next_header & kUsed) == 0) {
    unlink(next, size_of(next_header));
    size += size_of(next_header);
  }
  if (!prev_used) {
    // The word before the header is the predecessor's footer only while that chunk is free;
    // otherwise it is payload, hence the flag test.
    uint64_t prev_size = word(chunk - 8);
    chunk -= prev_size;
    unlink(chunk, prev_size);
    size += prev_size;
    prev_used = (word(chunk) & kPrevUsed) != 0;
  }
  make_free(chunk, size, prev_used);
  return true;
}

bool HeapEngine::grow_in_place(void* ptr, uint64_t new_size) {
  if (new_size > kMaxRequest) return false;
  uint64_t chunk = reinterpret_cast<uint64_t>(ptr) - 8;
  uint64_t header = word(chunk);
  uint64_t size = size_of(header);
  uint64_t need = chunk_size_for(new_size);
  // Rounding may already have left the room: a 32-byte chunk takes up to 24 bytes.
  if (need <= size) return true;
  uint64_t next = chunk + size;
  uint64_t next_header = word(next);
  if ((next_header & kUsed) != 0 || size + size_of(next_header) < need) return false;
  uint64_t total = size + size_of(next_header);
  unlink(next, size_of(next_header));
  if (total - need >= kMinChunk) {
    make_free(chunk + need, total - need, true);
    total = need;
  } else {
    set_prev_used(chunk + total, true);
  }
  // Keeps the block's own flags; only the size changes, so the chunk before it is not affected.
  word(chunk) = total | (header & kFlags);
  return true;
}

void HeapEngine::shrink_in_place(void* ptr, uint64_t new_size) {
  uint64_t chunk = reinterpret_cast<uint64_t>(ptr) - 8;
  uint64_t header = word(chunk);
  uint64_t size = size_of(header);
  uint64_t need = chunk_size_for(new_size);
  if (need >= size || size - need < kMinChunk) return;
  uint64_t rest = chunk + need;
  uint64_t rest_size = size - need;
  uint64_t next = chunk + size;
  uint64_t next_header = word(next);
  // The cut-off tail would otherwise lie beside a free chunk, and neighbouring free chunks must be
  // one.
  if ((next_header & kUsed) == 0) {
    unlink(next, size_of(next_header));
    rest_size += size_of(next_header);
  }
  word(chunk) = need | (header & kFlags);
  make_free(rest, rest_size, true);
}

uint64_t HeapEngine::usable_size(const void* ptr) const {
  uint64_t chunk = reinterpret_cast<uint64_t>(ptr) - 8;
  return size_of(word(chunk)) - 8;
}

// Since free neighbours are merged, at most one free chunk lies before the first used one and one
// after the last. Two looks, at the first header and at the sentinel's flag with the footer before
// it, are therefore enough.
AllocatedSpan HeapEngine::allocated_span(Span span) const {
  if (span.empty()) return {true, 0, 0};
  uint64_t first = span.start + 8;
  uint64_t header = word(first);
  if ((header & kUsed) == 0) {
    first += size_of(header);
    if (size_of(word(first)) == 0) return {true, 0, 0};  // one free chunk up to the sentinel
  }
  uint64_t sentinel = span.end - 8;
  uint64_t end = sentinel;
  if ((word(sentinel) & kPrevUsed) == 0) end -= word(sentinel - 8);
  return {false, first, end};
}

Span HeapEngine::truncate(Span span, Span within) {
  AllocatedSpan used = allocated_span(span);
  if (within.empty()) {
    if (!used.empty) return span;  // refused: it would drop allocated blocks
    uint64_t chunk = span.start + 8;
    unlink(chunk, size_of(word(chunk)));
    return {};
  }
  if (used.empty || within.start < span.start || within.end > span.end || within.start + 8 > used.first ||
      used.end + 8 > within.end || (within.start & 15) != 0 || (within.end & 15) != 0) {
    return span;
  }
  if (within.start > span.start) {
    uint64_t old_first = span.start + 8;
    // Unlinked before any new header is written, because the new chunk may overlap the old one's
    // links.
    unlink(old_first, size_of(word(old_first)));
    uint64_t gap = used.first - (within.start + 8);
    if (gap != 0) {
      make_free(within.start + 8, gap, true);
    } else {
      set_prev_used(used.first, true);
    }
  }
  if (within.end < span.end) {
    uint64_t sentinel = span.end - 8;
    if ((word(sentinel) & kPrevUsed) == 0) unlink(used.end, word(sentinel - 8));
    // The new sentinel must be in place before make_free, which clears the previous-in-use bit in
    // it.
    word(within.end - 8) = kUsed;
    uint64_t gap = within.end - 8 - used.end;
    if (gap != 0) {
      make_free(used.end, gap, true);
    } else {
      set_prev_used(within.end - 8, true);
    }
  }
  return within;
}

uint64_t HeapEngine::scan_free_lists() const {
  uint64_t errors = 0;
  for (uint32_t bin = 0; bin < kBins; ++bin) {
    bool marked = ((occupied_[bin / 64] >> (bin % 64)) & 1) != 0;
    // A set bit with an empty list, or the reverse, counts as one error.
    if (marked != (heads_[bin] != 0)) ++errors;
    uint64_t prev = 0;
    uint64_t seen = 0;
    for (uint64_t c = heads_[bin]; c != 0; prev = c, c = next_link(c)) {
      if (++seen > kScanLimit) {
        ++errors;
        break;
      }
      uint64_t header = word(c);
      uint64_t size = size_of(header);
      if ((header & kUsed) != 0 || size < kMinChunk || bin_of(size) != bin || footer(c, size) != size ||
          prev_link(c) != prev) {
        ++errors;
        break;  // links past a damaged chunk cannot be trusted
      }
    }
  }
  return errors;
}

// Fragments of 16 bytes are on no list and so are missing from the total.
uint64_t HeapEngine::listed_free_bytes() const {
  uint64_t total = 0;
  for (uint32_t bin = 0; bin < kBins; ++bin) {
    for (uint64_t c = heads_[bin]; c != 0; c = next_link(c)) total += size_of(word(c));
  }
  return total;
}

}  // namespace kernel::heap
