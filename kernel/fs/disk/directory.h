#pragma once
// Directories of a mounted disk: 64-byte entries, 64 to a block, reached
// through the directory's extents; path resolution with symbolic links.
// Everything runs under the DISK_FS lock. Paths are relative to the mount
// ("/" or "" is its root).

#include <cstdint>

#include "kernel/fs/disk/inode.h"
#include "kernel/fs/disk/volume.h"
#include "kernel/lib/vector.h"

namespace kernel::fs::disk {

inline constexpr uint32_t kDirEntrySize = 64;
inline constexpr uint32_t kEntriesPerBlock = kBlockSize / kDirEntrySize;
inline constexpr uint8_t kTypeFile = 8;
inline constexpr uint8_t kTypeDirectory = 4;
inline constexpr uint8_t kTypeSymlink = 10;
inline constexpr uint32_t kMaxLinkDepth = 40;

struct Listed {
  lib::String name;
  uint32_t inode = 0;
  uint8_t type = 0;
};

// The entries of a directory in on-disk order (names that are not UTF-8 as
// empty names). 0, -5 or -12.
int32_t list_dir(Volume& v, const Inode& dir, lib::Vector<Listed>* out);
// The entry of directory n (whose inode is dir) that carries name, from the
// volume's cache of parsed directories; a directory not cached is read and
// enters it.
[[nodiscard]] bool lookup(Volume& v, uint32_t n, const Inode& dir, Name name, DirEntry* out);
// True when the directory holds no entry.
[[nodiscard]] bool dir_is_empty(Volume& v, const Inode& dir);
// Stores the entry in the first free slot, growing the directory by one
// block when it is full (its inode written and marked dirty). 0, -28 (no
// block, or six extents), -5, -12. add_entry and remove_entry keep the
// cache of parsed directories equal to the blocks.
int32_t add_entry(Volume& v, uint32_t n, Inode* dir, const DirEntry& entry);
// Clears the first slot naming name; its entry in *removed. 0, -2, -5, -12.
int32_t remove_entry(Volume& v, uint32_t n, Inode* dir, Name name, DirEntry* removed);

struct Resolved {
  uint32_t inode = 0;
  Inode record;
};
// Walks the path from the root, following symbolic links (the last one too
// when follow_last), at most 40 expansions. False when any part is
// missing, damaged or not a directory where one is needed.
[[nodiscard]] bool resolve_path(Volume& v, Name path, bool follow_last, Resolved* out);
// The directory that would hold the path's last name, and that name (empty
// when the path ends with '/' or is the root).
[[nodiscard]] bool resolve_parent(Volume& v, Name path, Resolved* parent, Name* name);
// A symbolic link's target (valid UTF-8), read from its blocks.
[[nodiscard]] bool read_link(Volume& v, const Inode& link, lib::String* target);

}  // namespace kernel::fs::disk
