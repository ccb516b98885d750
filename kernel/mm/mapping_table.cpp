/*
 * Keeps address ranges in a sorted vector without overlaps, so a binary search for the first range
 * ending after an address serves as the starting point of lookups and changes. Changes to part of
 * a range first split it at the borders and then work on whole records. Only set_prot joins
 * neighbours again; add leaves touching ranges apart.
 */
#include "kernel/mm/mapping_table.h"

namespace kernel::mm {

size_t MappingTable::first_ending_after(uint64_t address) const {
  size_t low = 0, high = mappings_.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    // Ends are exclusive: an address equal to end belongs to what follows.
    if (mappings_[mid].end <= address) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

uint64_t MappingTable::find_free(uint64_t bytes) const {
  if (bytes == 0 || bytes > limit_ - base_) return 0;
  uint64_t candidate = base_;
  for (const Mapping& m : mappings_) {
    // The order keeps m.start at or above candidate, so the subtraction cannot wrap.
    if (m.start - candidate >= bytes) return candidate;
    candidate = m.end;
  }
  return limit_ - candidate >= bytes ? candidate : 0;
}

bool MappingTable::add(uint64_t start, uint64_t end, uint32_t prot) {
  if (start < base_ || end > limit_ || start >= end) return false;
  size_t at = first_ending_after(start);
  // Earlier mappings end at or before start and later ones begin higher, so this one check rules
  // out an overlap.
  if (at < mappings_.size() && mappings_[at].start < end) return false;
  return mappings_.insert(at, Mapping{start, end, prot});
}

const Mapping* MappingTable::find(uint64_t address) const {
  size_t at = first_ending_after(address);
  if (at < mappings_.size() && mappings_[at].start <= address) return &mappings_[at];
  return nullptr;
}

bool MappingTable::covers(uint64_t start, uint64_t end) const {
  if (start >= end) return false;
  for (size_t i = first_ending_after(start); start < end; ++i) {
    // start moves to the end of each mapping passed; a next mapping that begins above it reveals a
    // gap.
    if (i == mappings_.size() || mappings_[i].start > start || mappings_[i].prot == kProtReleasing)
      return false;
    start = mappings_[i].end;
  }
  return true;
}

bool MappingTable::split_at(uint64_t address) {
  size_t at = first_ending_after(address);
  if (at == mappings_.size() || mappings_[at].start >= address) return true;
  Mapping upper = mappings_[at];
  upper.start = address;
  // Inserted before the lower half is shortened, so a failed insert leaves the table as it was.
  if (!mappings_.insert(at + 1, upper)) return false;
  mappings_[at].end = address;
  return true;
}

void MappingTable::join_around(size_t from, size_t to) {
  // Steps back one so that the left neighbour can join too; to shrinks with each erase because
  // later indexes move down.
  if (from > 0) --from;
  for (size_t i = from; i + 1 < mappings_.size() && i < to;) {
    Mapping& a = mappings_[i];
    const Mapping& b = mappings_[i + 1];
    if (a.end == b.start && a.prot == b.prot) {
      a.end = b.end;
      mappings_.erase(i + 1);
      --to;
    } else {
      ++i;
    }
  }
}

bool MappingTable::set_prot(uint64_t start, uint64_t end, uint32_t prot) {
  if (start >= end) return true;
  if (!split_at(start) || !split_at(end)) return false;
  size_t first = first_ending_after(start), i = first;
  for (; i < mappings_.size() && mappings_[i].start < end; ++i) mappings_[i].prot = prot;
  join_around(first, i);
  return true;
}

bool MappingTable::remove(uint64_t start, uint64_t end) {
  if (start >= end) return true;
  if (!split_at(start) || !split_at(end)) return false;
  // After the splits only whole records are left to erase: taking 0x2000-0x3000 out of
  // 0x1000-0x5000 leaves 0x1000-0x2000 and 0x3000-0x5000.
  size_t i = first_ending_after(start);
  while (i < mappings_.size() && mappings_[i].start < end) mappings_.erase(i);
  return true;
}

bool MappingTable::resize(uint64_t start, uint64_t old_end, uint64_t new_end) {
  size_t at = first_ending_after(start);
  if (at == mappings_.size() || mappings_[at].start != start || mappings_[at].end != old_end) return false;
  if (new_end <= start || new_end > limit_) return false;
  // Growing may reach the next mapping's start but not pass it.
  if (new_end > old_end && at + 1 < mappings_.size() && mappings_[at + 1].start < new_end) return false;
  mappings_[at].end = new_end;
  return true;
}

}  // namespace kernel::mm
