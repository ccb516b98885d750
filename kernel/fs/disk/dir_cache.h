#pragma once
// Directory entries and the cache of parsed directories: the name maps of
// the 16 directories that entered last, so that a path's lookups stop
// reading every block of every directory on the way.

#include <cstddef>
#include <cstdint>

#include "kernel/lib/vector.h"

namespace kernel::fs::disk {

inline constexpr uint32_t kMaxNameLength = 55;

struct Name {
  const char* data;
  size_t size;
};

struct DirEntry {
  uint32_t inode = 0;
  uint8_t type = 0;
  uint8_t name_length = 0;
  char name[56] = {};

  // An entry for name (cut to 55 bytes).
  static DirEntry make(uint32_t inode, uint8_t type, Name name);
  [[nodiscard]] Name name_view() const { return {name, name_length < 56 ? name_length : 56u}; }
};

// Kept equal to the directories' blocks by whoever changes them: an entry
// added or removed is added or removed here, and a directory whose change
// could not be mirrored (no memory, a failed write) or whose inode is
// released leaves. It starts empty at mount.
class DirCache {
 public:
  static constexpr size_t kDirectories = 16;

  // Directory n's entry of that name; false when it has none. *cached is
  // false (and nothing answered) when n is not in the cache.
  [[nodiscard]] bool find(uint32_t n, Name name, DirEntry* out, bool* cached) const;
  // Directory n enters with its entries in on-disk order (a later entry of
  // a name replaces an earlier one); when 16 are cached the one that entered
  // first leaves. False without memory, and nothing entered.
  bool enter(uint32_t n, const lib::Vector<DirEntry>& entries);
  void added(uint32_t n, const DirEntry& entry);
  void removed(uint32_t n, Name name);
  void forget(uint32_t n);
  [[nodiscard]] bool holds(uint32_t n) const { return slot_of(n) != nullptr; }

 private:
  struct Slot {
    uint32_t inode = 0;  // 0: free
    uint64_t entered = 0;
    lib::Vector<DirEntry> by_name;  // sorted by name, one per name
  };
  [[nodiscard]] const Slot* slot_of(uint32_t n) const;
  [[nodiscard]] Slot* slot_of(uint32_t n);

  Slot slots_[kDirectories];
  uint64_t entries_ = 0;
};

}  // namespace kernel::fs::disk
