/*
 * Reads and changes directories stored as blocks of fixed-size slots, and walks paths through
 * them. Scans go through each_block and each_entry; lookup asks the volume's directory cache first
 * and fills it after a full scan. add_entry and remove_entry change blocks through the block
 * cache, then bring the directory cache into step, so changes must go through them. resolve_at
 * walks a path name by name and starts again with a rebuilt path when it follows a symbolic link.
 */
#include "kernel/fs/disk/directory.h"

#include "kernel/fd/records.h"
#include "kernel/fs/disk/inodes.h"
#include "kernel/lib/utf8.h"

namespace kernel::fs::disk {
namespace {

uint32_t extents_of(const Inode& inode) {
  return inode.extent_count < kMaxExtents ? inode.extent_count : kMaxExtents;
}

DirEntry decode(const uint8_t* slot) {
  DirEntry e;
  e.inode = load_u32(slot);
  e.type = slot[4];
  e.name_length = slot[5];
  for (uint32_t i = 0; i < 56; ++i) e.name[i] = static_cast<char>(slot[8 + i]);
  return e;
}

void encode(const DirEntry& e, uint8_t* slot) {
  for (uint32_t i = 0; i < kDirEntrySize; ++i) slot[i] = 0;
  store_u32(slot, e.inode);
  slot[4] = e.type;
  slot[5] = e.name_length;
  for (uint32_t i = 0; i < e.name_length && i < 56; ++i) slot[8 + i] = static_cast<uint8_t>(e.name[i]);
}

bool same(Name a, Name b) { return lib::compare_bytes(a.data, a.size, b.data, b.size) == 0; }

bool valid_name(const DirEntry& e) {
  Name n = e.name_view();
  return lib::valid_utf8(n.data, n.size);
}

// Calls visit(block, slot index, entry) for every used slot in on-disk
// order until it answers true. False when a block cannot be read.
// Calls visit(block) for each block of the directory in use (the first
// size / 4096 logical blocks; blocks given ahead of their use are never
// read) until it answers true.
template <typename Visit>
void each_block(const Inode& dir, Visit visit) {
  // With size 8192 and one extent of 4 blocks from logical 0, blocks 0 and 1 are visited; 2 and 3
  // were given ahead.
  uint64_t used = dir.size / kBlockSize;
  for (uint32_t e = 0; e < extents_of(dir); ++e) {
    for (uint32_t k = 0; k < dir.extents[e].count; ++k) {
      if (static_cast<uint64_t>(dir.extents[e].logical) + k >= used) continue;
      if (visit(static_cast<uint64_t>(dir.extents[e].physical) + k)) return;
    }
  }
}

template <typename Visit>
bool each_entry(Volume& v, const Inode& dir, Visit visit, bool* stopped) {
  *stopped = false;
  bool read = true;
  each_block(dir, [&](uint64_t block) {
    // image lives only until the next cache call, so visit gets a decoded copy and must not use
    // the cache itself.
    const uint8_t* image = v.cache().get(v.disk(), block);
    if (image == nullptr) {
      read = false;
      return true;
    }
    for (uint32_t s = 0; s < kEntriesPerBlock; ++s) {
      const uint8_t* slot = image + s * kDirEntrySize;
      if (load_u32(slot) == 0) continue;
      if (visit(block, s, decode(slot))) {
        *stopped = true;
        return true;
      }
    }
    return false;
  });
  return read;
}

}  // namespace

int32_t list_dir(Volume& v, const Inode& dir, lib::Vector<Listed>* out) {
  bool stopped = false, oom = false;
  bool read = each_entry(
      v, dir,
      [&](uint64_t, uint32_t, const DirEntry& e) {
        Listed item;
        Name n = e.name_view();
        if (valid_name(e) && !item.name.assign(n.data, n.size)) oom = true;
        item.inode = e.inode;
        item.type = e.type;
        if (!oom && !out->push_back(static_cast<Listed&&>(item))) oom = true;
        return oom;
      },
      &stopped);
  if (!read) return -fd::kEIO;
  return oom ? -fd::kENOMEM : 0;
}

// Once the directory is cached, the cache's answer is final, a missing name included. Otherwise a
// full scan collects the entries and enters them, and the answer comes from the cache.
bool lookup(Volume& v, uint32_t n, const Inode& dir, Name name, DirEntry* out) {
  bool cached = false;
  bool found = v.dir_cache().find(n, name, out, &cached);
  if (cached) return found;
  lib::Vector<DirEntry> entries;
  bool fits = true;
  bool read = each_entry(
      v, dir,
      [&](uint64_t, uint32_t, const DirEntry& e) {
        // Collected in on-disk order, which enter needs to tell the later of two equal names.
        if (valid_name(e)) fits = entries.push_back(e);
        return !fits;
      },
      &cached);
  // Without memory the directory is read again at each lookup; a block that
  // cannot be read answers none, and is tried again next time.
  if (read && fits && v.dir_cache().enter(n, entries)) return v.dir_cache().find(n, name, out, &cached);
  // This scan builds no list, and it can still find a name that stands before an unreadable block.
  bool stopped = false;
  (void)each_entry(
      v, dir,
      [&](uint64_t, uint32_t, const DirEntry& e) {
        if (!valid_name(e) || !same(e.name_view(), name)) return false;
        *out = e;
        return true;
      },
      &stopped);
  return stopped;
}

// False also when a block cannot be read, so an unreadable directory does not pass as empty.
bool dir_is_empty(Volume& v, const Inode& dir) {
  bool stopped = false;
  bool read = each_entry(
      v, dir, [](uint64_t, uint32_t, const DirEntry&) { return true; }, &stopped);
  return read && !stopped;
}

namespace {

// Moves the directory's blocks in use into one run of length blocks (the
// rest given ahead), as one extent: when six extents are full.
int32_t relocate_directory(Volume& v, Inode* dir, uint64_t length) {
  uint64_t run = v.alloc_blocks(0, length);
  if (run == kNoBlock) return -fd::kENOSPC;
  uint64_t at = 0;
  bool failed = false;
  each_block(*dir, [&](uint64_t block) {
    const uint8_t* image = v.cache().get(v.disk(), block);
    // image is valid only until the next cache call, so put is given a copy.
    uint8_t copy[kBlockSize];
    if (image != nullptr) {
      for (uint32_t i = 0; i < kBlockSize; ++i) copy[i] = image[i];
    }
    failed = image == nullptr || !v.cache().put(run + at, copy);
    ++at;
    return failed;
  });
  // The old extents are still untouched here, so giving up the new run leaves the directory where
  // it was.
  if (failed) {
    for (uint64_t b = 0; b < length; ++b) v.free_block(run + b);
    return -fd::kEIO;
  }
  for (uint32_t e = 0; e < extents_of(*dir); ++e) {
    for (uint32_t k = 0; k < dir->extents[e].count; ++k)
      v.free_block(static_cast<uint64_t>(dir->extents[e].physical) + k);
  }
  for (uint32_t e = 0; e < kMaxExtents; ++e) dir->extents[e] = Extent{};
  dir->extents[0] = {0, static_cast<uint32_t>(run), static_cast<uint32_t>(length)};
  dir->extent_count = 1;
  dir->block_count = length;
  return 0;
}

// Fills the first free slot if there is one, without writing the inode. Otherwise the directory
// grows by one block in use, worked out on a copy of the inode; *dir changes only after
// write_inode succeeded.
int32_t store_entry(Volume& v, uint32_t n, Inode* dir, const DirEntry& entry) {
  uint8_t image[kBlockSize];
  int32_t status = 1;  // 1: no free slot yet
  each_block(*dir, [&](uint64_t block) {
    const uint8_t* cached = v.cache().get(v.disk(), block);
    if (cached == nullptr) {
      status = -fd::kEIO;
      return true;
    }
    for (uint32_t s = 0; s < kEntriesPerBlock; ++s) {
      if (load_u32(cached + s * kDirEntrySize) != 0) continue;
      for (uint32_t i = 0; i < kBlockSize; ++i) image[i] = cached[i];
      encode(entry, image + s * kDirEntrySize);
      status = v.cache().put(block, image) ? 0 : -fd::kENOMEM;
      return true;
    }
    return false;
  });
  if (status <= 0) return status;
  // Full: the next logical block, given ahead when an earlier growth took
  // it; otherwise a run as long as the directory is (up to 64 blocks, fewer
  // when the disk has no such run), so that files written meanwhile do not
  // cut it into more than six pieces.
  uint64_t logical = dir->size / kBlockSize;
  if (logical >= UINT32_MAX) return -fd::kENOSPC;
  Inode grown = *dir;
  uint64_t block = map_block(grown, static_cast<uint32_t>(logical));
  if (block == 0) {
    uint64_t mapped = mapped_blocks(grown);
    // 8 mapped blocks ask for 8 more, 100 ask for 64, and an empty directory asks for 1.
    uint64_t want = mapped == 0 ? 1 : (mapped < 64 ? mapped : 64);
    uint64_t goal = after_last_extent(grown);
    uint64_t start = goal != kNoBlock ? goal : v.layout().data_start;
    uint32_t count = extents_of(grown);
    Extent* last = count > 0 ? &grown.extents[count - 1] : nullptr;
    // A new extent must begin where the last one ends, or the logical blocks would have a gap.
    bool mapped_to_end = last == nullptr || last->logical + last->count == logical;
    uint64_t run = kNoBlock, got = 0;
    // A want of 8 tries runs of 8, 4, 2 and 1; the next halving gives 0 and ends the loop. got
    // keeps the length tried last, which is the run's when one was found.
    for (uint64_t k = want; k >= 1 && run == kNoBlock; k /= 2) {
      run = v.alloc_blocks(start, k);
      got = k;
    }
    if (run == kNoBlock) return -fd::kENOSPC;
    if (last != nullptr && mapped_to_end && last->physical + last->count == run) {
      last->count += static_cast<uint32_t>(got);
      grown.block_count += got;
    } else if (count < kMaxExtents && mapped_to_end) {
      grown.extents[count] = {static_cast<uint32_t>(logical), static_cast<uint32_t>(run),
                              static_cast<uint32_t>(got)};
      grown.extent_count = count + 1;
      grown.block_count += got;
    } else {
      for (uint64_t b = run; b < run + got; ++b) v.blocks().give_back(b);
      // With logical 40 and want 40 this asks for one run of 80 blocks, copies the 40 in use and
      // leaves 40 ahead.
      if (int32_t s = relocate_directory(v, &grown, logical + want); s != 0) return s;
      // The directory is now one extent from logical 0, so the new block lies at this offset in
      // it.
      run = static_cast<uint64_t>(grown.extents[0].physical) + logical;
    }
    block = run;
  }
  // Built from zeros, not read: zero inode numbers make the other slots free, and a block not yet
  // in use may hold anything.
  for (uint32_t i = 0; i < kBlockSize; ++i) image[i] = 0;
  encode(entry, image);
  if (!v.cache().put(block, image)) return -fd::kENOMEM;
  grown.size += kBlockSize;
  grown.time = v.now();
  if (int32_t s = write_inode(v, n, grown); s != 0) return s;
  *dir = grown;
  return 0;
}

// Zeroes the slot, which marks it free for store_entry. The block stays with the directory, whose
// size does not shrink.
int32_t clear_entry(Volume& v, uint32_t n, Inode* dir, Name name, DirEntry* removed) {
  uint64_t found_block = 0;
  uint32_t found_slot = 0;
  bool stopped = false;
  bool read = each_entry(
      v, *dir,
      [&](uint64_t block, uint32_t slot, const DirEntry& e) {
        if (!valid_name(e) || !same(e.name_view(), name)) return false;
        *removed = e;
        found_block = block;
        found_slot = slot;
        return true;
      },
      &stopped);
  // Tested before the missing name: after a read error the name may stand in the part not scanned,
  // so -ENOENT would be wrong.
  if (!read) return -fd::kEIO;
  if (!stopped) return -fd::kENOENT;
  const uint8_t* cached = v.cache().get(v.disk(), found_block);
  if (cached == nullptr) return -fd::kEIO;
  uint8_t image[kBlockSize];
  for (uint32_t i = 0; i < kBlockSize; ++i) image[i] = cached[i];
  for (uint32_t i = 0; i < kDirEntrySize; ++i) image[found_slot * kDirEntrySize + i] = 0;
  if (!v.cache().put(found_block, image)) return -fd::kENOMEM;
  dir->time = v.now();
  return write_inode(v, n, *dir);
}

}  // namespace

// A failed change may have reached some blocks already: the directory then
// leaves the cache, to be read again as its blocks are.
int32_t add_entry(Volume& v, uint32_t n, Inode* dir, const DirEntry& entry) {
  int32_t status = store_entry(v, n, dir, entry);
  // lookup ignores names that are not valid UTF-8, so such an entry must not get into the cached
  // map.
  if (status == 0 && valid_name(entry))
    v.dir_cache().added(n, entry);
  else
    v.dir_cache().forget(n);
  return status;
}

int32_t remove_entry(Volume& v, uint32_t n, Inode* dir, Name name, DirEntry* removed) {
  int32_t status = clear_entry(v, n, dir, name, removed);
  // -ENOENT means that nothing was written, so the cached map still holds.
  if (status == 0)
    v.dir_cache().removed(n, name);
  else if (status != -fd::kENOENT)
    v.dir_cache().forget(n);
  return status;
}

namespace {

bool append(lib::Vector<char>* to, Name text) {
  for (size_t i = 0; i < text.size; ++i) {
    if (!to->push_back(text.data[i])) return false;
  }
  return true;
}

// Walks from the root; *out is written only on success. An empty path or slashes alone give the
// root. "." and ".." are looked up like other names.
bool resolve_at(Volume& v, Name path, bool follow_last, uint32_t depth, Resolved* out) {
  // Each followed link recurses one level deeper, so a loop of links ends here.
  if (depth > kMaxLinkDepth) return false;
  Resolved at;
  at.inode = kRootInode;
  if (!read_inode(v, kRootInode, &at.record)) return false;
  size_t i = 0;
  for (;;) {
    while (i < path.size && path.data[i] == '/') ++i;
    if (i == path.size) break;
    size_t start = i;
    while (i < path.size && path.data[i] != '/') ++i;
    Name part{path.data + start, i - start};
    size_t rest = i;
    while (rest < path.size && path.data[rest] == '/') ++rest;
    bool last = rest == path.size;
    if ((at.record.mode & kModeTypeMask) != kModeDirectory) return false;
    DirEntry entry;
    if (!lookup(v, at.inode, at.record, part, &entry)) return false;
    Resolved next;
    next.inode = entry.inode;
    if (!read_inode(v, entry.inode, &next.record)) return false;
    // A link in mid-path is followed whatever follow_last says, since the walk has to go on
    // through it.
    if ((next.record.mode & kModeTypeMask) == kModeSymlink && (!last || follow_last)) {
      lib::String target;
      if (!read_link(v, next.record, &target)) return false;
      // A relative target continues from the link's directory (the text
      // before the link), an absolute one from the root; what follows the
      // link follows the target.
      lib::Vector<char> rebuilt;
      bool absolute = target.size() > 0 && target.data()[0] == '/';
      // For "a/link/x" with target "b", start is 2 and the pieces join to "a//b//x"; the next walk
      // skips the doubled slashes. Target "/b" leaves out "a/" and gives "/b//x".
      bool ok = (absolute || (append(&rebuilt, {path.data, start}) && append(&rebuilt, {"/", 1}))) &&
                append(&rebuilt, {target.data(), target.size()}) && append(&rebuilt, {"/", 1}) &&
                append(&rebuilt, {path.data + i, path.size - i});
      if (!ok) return false;
      return resolve_at(v, {rebuilt.data(), rebuilt.size()}, follow_last, depth + 1, out);
    }
    at = next;
  }
  *out = at;
  return true;
}

}  // namespace

bool resolve_path(Volume& v, Name path, bool follow_last, Resolved* out) {
  return resolve_at(v, path, follow_last, 0, out);
}

// Splits at the last slash: "/a/b" gives parent "a" and name "b", while "/b" gives the root and
// "b". The name is not looked up, so it need not exist, and it is empty for "/a/" or "/". It
// points into path, whose bytes must outlive it.
bool resolve_parent(Volume& v, Name path, Resolved* parent, Name* name) {
  size_t start = 0;
  while (start < path.size && path.data[start] == '/') ++start;
  Name rest{path.data + start, path.size - start};
  size_t slash = rest.size;
  for (size_t i = rest.size; i-- > 0;) {
    if (rest.data[i] == '/') {
      slash = i;
      break;
    }
  }
  if (slash == rest.size) {
    parent->inode = kRootInode;
    if (!read_inode(v, kRootInode, &parent->record)) return false;
    *name = rest;
  } else {
    if (!resolve_path(v, {rest.data, slash}, true, parent)) return false;
    *name = {rest.data + slash + 1, rest.size - slash - 1};
  }
  return (parent->record.mode & kModeTypeMask) == kModeDirectory;
}

bool read_link(Volume& v, const Inode& link, lib::String* target) {
  if ((link.mode & kModeTypeMask) != kModeSymlink) return false;
  if (link.size > 4 * kBlockSize) return false;  // far beyond any path
  lib::Vector<char> bytes;
  if (!bytes.resize(static_cast<size_t>(link.size))) return false;
  uint8_t block[kBlockSize];
  size_t got = 0;
  for (uint32_t e = 0; e < extents_of(link) && got < bytes.size(); ++e) {
    for (uint32_t k = 0; k < link.extents[e].count && got < bytes.size(); ++k) {
      if (v.disk().read(static_cast<uint64_t>(link.extents[e].physical) + k, 1, block) != 0) return false;
      size_t n = bytes.size() - got < kBlockSize ? bytes.size() - got : kBlockSize;
      for (size_t i = 0; i < n; ++i) bytes[got + i] = static_cast<char>(block[i]);
      got += n;
    }
  }
  // Extents that cover fewer bytes than size fail here rather than yield a cut target.
  if (got < bytes.size() || !lib::valid_utf8(bytes.data(), bytes.size())) return false;
  return target->assign(bytes.data(), bytes.size());
}

}  // namespace kernel::fs::disk
