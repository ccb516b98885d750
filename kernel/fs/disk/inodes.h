#pragma once
// Inodes of a mounted disk and the blocks they map: reading and writing
// records through the block cache, mapping logical blocks, merging the
// copy-on-write blocks of a file's opens into the extents (relocating the file
// when six extents would not do), truncation and release. Everything here
// runs under the DISK_FS lock; nothing commits unless it says so.

#include <cstdint>

#include "kernel/fs/disk/inode.h"
#include "kernel/fs/disk/volume.h"
#include "kernel/lib/vector.h"

namespace kernel::fs::disk {

// Inode n, when its slot is in use, intact and its extents lie inside the
// data blocks in ascending, non-overlapping order.
[[nodiscard]] bool read_inode(Volume& v, uint32_t n, Inode* out);
// Puts the record (with a fresh CRC) into its table block through the
// block cache and marks n dirty. 0, -5 or -12.
int32_t write_inode(Volume& v, uint32_t n, const Inode& inode);

// The block that logical block l maps to, 0 when unmapped.
[[nodiscard]] uint64_t map_block(const Inode& inode, uint32_t logical);
// The number of blocks the extents map.
[[nodiscard]] uint64_t mapped_blocks(const Inode& inode);
// The block after the last extent, or kNoBlock without extents.
[[nodiscard]] uint64_t after_last_extent(const Inode& inode);

// Merges the remaps (ascending by logical) into the inode copy. Releases,
// with the next commit, the blocks that the inode maps at the remapped
// logical blocks when it merges (never the recorded old blocks: another
// descriptor's merge or a truncation may have released those already).
// When more than six extents would result, the file is copied into one
// run. 0; -28 when no run is free (nothing changed, the remaps still the
// caller's); -5 when a block to copy cannot be read or fails its checksum.
int32_t merge_remaps(Volume& v, Inode* inode, const Remap* remaps, size_t count);

// merge_remaps on inode n, its size raised to at least size, the time
// stamped, the inode written and everything committed. A free or damaged
// inode takes nothing: the new blocks are released. 0 or a negative errno
// (then the inode is as it was).
int32_t apply_remaps(Volume& v, uint32_t n, const Remap* remaps, size_t count, uint64_t size);

// Publishes what the opens of inode n wrote: apply_remaps with their size,
// then the size alone when only it grew, and a sync. On failure (no run to
// relocate into) the writes stay with the opens for a later attempt.
int32_t publish_writes(Volume& v, uint32_t n);

// Releases every block at logical nb or above and cuts the extents there.
void truncate_blocks(Volume& v, Inode* inode, uint32_t nb);

// Cuts inode n (*inode, as read) at length, below the size its opens see:
// their writes below the new end merged, theirs past it given back, the
// blocks past it released, and the block that holds the new end replaced
// by a copy with the bytes after the end cleared, so that they read as
// zeros if the file grows again. Everything that can fail comes before the
// first release: 0, or -5, -12 or -28 with the inode, its blocks and the
// opens' writes as they were. *inode is then the cut inode, its size and
// time for the caller to set, write and commit.
int32_t shorten_file(Volume& v, uint32_t n, Inode* inode, uint64_t length);

// A block's content for reading or copying: the data cache, else the disk
// checked against its checksum (then cached). 0 or -5.
int32_t load_block(Volume& v, uint64_t block, uint8_t* out);

// Releases inode n with every block it maps (its slot zeroed but for the
// time and reserved words, its bit cleared), marked dirty.
void release_inode(Volume& v, uint32_t n);
// A fresh regular file: mode 0o100644, one link, the time now.
[[nodiscard]] Inode new_file_inode(uint64_t now_ms);

}  // namespace kernel::fs::disk
