/*
 * Turns path calls into changes of inodes and directory entries on a mounted volume. A call that
 * adds or removes a name first resolves its parent into a Resolved, whose record is a working copy
 * of the parent's inode. lookup reads that copy, and add_entry and remove_entry take it by pointer
 * and may change it, so it has to stay current until the call ends. Refusals are checked before
 * the first change, and a successful change ends in a commit through sync, commit_dirty or
 * commit_inode. drop_link leaves the commit to its caller.
 */
#include "kernel/fs/disk/namespace_ops.h"

#include "kernel/fs/disk/inodes.h"

namespace kernel::fs::disk {
namespace {

bool is_directory(const Inode& inode) { return (inode.mode & kModeTypeMask) == kModeDirectory; }

uint8_t entry_type(const Inode& inode) {
  switch (inode.mode & kModeTypeMask) {
    case kModeDirectory:
      return kTypeDirectory;
    case kModeSymlink:
      return kTypeSymlink;
    default:
      return kTypeFile;
  }
}

// A new inode of the given record, named in the parent; the inode given
// back when the name cannot be added.
int32_t create(Volume& v, Resolved* parent, Name name, const Inode& record, uint32_t* made) {
  // Inode number 0 stands for "none free", so it never becomes a file's number.
  uint32_t n = v.inodes().alloc();
  if (n == 0) return -fd::kENOSPC;
  if (int32_t s = write_inode(v, n, record); s != 0) {
    v.inodes().free(n);
    return s;
  }
  // The record is written before the name, so the name never points at an inode without content.
  // The type stored in the entry comes from the mode, which lets a listing tell directories apart
  // without reading their inodes.
  if (int32_t s = add_entry(v, parent->inode, &parent->record, DirEntry::make(n, entry_type(record), name));
      s != 0) {
    // The record written above would otherwise stay behind under a number that is free again; an
    // empty one, keeping only the time, replaces it before the number is given back.
    Inode zero;
    zero.time = record.time;
    (void)write_inode(v, n, zero);
    v.inodes().free(n);
    return s;
  }
  *made = n;
  return 0;
}

int32_t list(Volume& v, const Inode& dir, Opened* out) {
  out->directory = true;
  return list_dir(v, dir, &out->listing);
}

// True when the directory a lies at or below directory b's inode... that is,
// when walking up is impossible (no ".." on disk), search b's subtree for a.
bool inside(Volume& v, uint32_t dir, uint32_t ancestor, uint32_t depth = 0) {
  if (dir == ancestor) return true;
  if (depth > 64) return true;  // deeper than any tree we walk: refuse
  Inode record;
  // Something that cannot be read as a directory has nothing below it. For a move of /a to /a/b/c,
  // dir is b and ancestor is a: the listing of a yields b, and the next call matches it.
  if (!read_inode(v, ancestor, &record) || !is_directory(record)) return false;
  lib::Vector<Listed> entries;
  // A listing that fails leaves the answer unknown, so it counts as inside and the rename is
  // refused rather than risking a cycle.
  if (list_dir(v, record, &entries) != 0) return true;
  for (const Listed& e : entries) {
    if (e.type == kTypeDirectory && inside(v, dir, e.inode, depth + 1)) return true;
  }
  return false;
}

}  // namespace

void fill_stat(uint32_t n, const Inode& inode, fd::StatRecord* out) {
  fd::clear(out);
  out->ino = n;
  out->mode = inode.mode;
  out->nlink = inode.link_count;
  out->size = static_cast<int64_t>(inode.size);
  out->blksize = kBlockSize;
  // stat counts blocks in units of 512 bytes, eight to a disk block: a file of 3 blocks reports
  // 24.
  out->blocks = static_cast<int64_t>(inode.block_count * 8);
  // The inode keeps one time in milliseconds, which serves as all three stamps: 1500 becomes 1
  // second and 500,000,000 nanoseconds.
  int64_t seconds = static_cast<int64_t>(inode.time / 1000),
          nanos = static_cast<int64_t>(inode.time % 1000) * 1'000'000;
  out->atime_sec = out->mtime_sec = out->ctime_sec = seconds;
  out->atime_nsec = out->mtime_nsec = out->ctime_nsec = nanos;
}

int32_t open_path(Volume& v, Name path, uint32_t flags, Opened* out) {
  Resolved parent;
  Name name;
  // O_DIRECTORY is handled before O_CREAT is looked at, so this path never creates anything.
  // Directories are listed at open and never counted as openers; only files reach add_opener.
  if ((flags & fd::kO_DIRECTORY) != 0) {
    Resolved dir;
    if (!resolve_path(v, path, true, &dir)) return -fd::kENOENT;
    if (!is_directory(dir.record)) return -fd::kENOTDIR;
    out->inode = dir.inode;
    return list(v, dir.record, out);
  }
  if (!resolve_parent(v, path, &parent, &name)) return -fd::kENOENT;
  if (name.size == 0) {
    out->inode = parent.inode;
    return list(v, parent.record, out);
  }
  if (name.size > kMaxNameLength) return -fd::kENAMETOOLONG;
  DirEntry entry;
  if (!lookup(v, parent.inode, parent.record, name, &entry)) {
    if ((flags & fd::kO_CREAT) == 0) return -fd::kENOENT;
    uint32_t n = 0;
    // The new file is committed before it is counted as open, so a descriptor is given out only
    // for a name that is already in a committed transaction.
    if (int32_t s = create(v, &parent, name, new_file_inode(v.now()), &n); s != 0) return s;
    if (int32_t s = v.commit_dirty(); s != 0) return s;
    out->inode = n;
    v.add_opener(n);
    return 0;
  }
  if ((flags & (fd::kO_CREAT | fd::kO_EXCL)) == (fd::kO_CREAT | fd::kO_EXCL)) return -fd::kEEXIST;
  // lookup found the name itself, which may be a symlink; this second resolution follows it, so
  // the truncation and the opener count apply to the file it leads to.
  Resolved target;
  if (!resolve_path(v, path, true, &target)) return -fd::kENOENT;
  if (is_directory(target.record)) {
    out->inode = target.inode;
    return list(v, target.record, out);
  }
  // What other opens wrote and have not published goes too: their next
  // close would bring it back.
  bool written = false;
  if (OpenFile* file = v.open_file(target.inode); (flags & fd::kO_TRUNC) != 0 && file != nullptr) {
    written = file->written();
    v.discard_writes(target.inode, 0);
  }
  // Size and blocks are both tested because a sparse file can have a size without blocks. A file
  // that is already empty and has no pending writes skips the commit. written was taken before
  // discard_writes, which drops what it reports.
  if ((flags & fd::kO_TRUNC) != 0 && (target.record.size + target.record.block_count > 0 || written)) {
    truncate_blocks(v, &target.record, 0);
    target.record.size = 0;
    target.record.time = v.now();
    if (int32_t s = write_inode(v, target.inode, target.record); s != 0) return s;
    if (int32_t s = v.commit_inode(target.inode); s != 0) return s;
  }
  out->inode = target.inode;
  v.add_opener(target.inode);
  return 0;
}

int32_t stat_path(Volume& v, Name path, bool follow_last, fd::StatRecord* out) {
  Resolved r;
  if (!resolve_path(v, path, follow_last, &r)) return -fd::kENOENT;
  fill_stat(r.inode, r.record, out);
  // The size an open's writes reached, as fstat reports it.
  if (OpenFile* file = v.open_file(r.inode);
      file != nullptr && (r.record.mode & kModeTypeMask) == kModeRegular)
    out->size = static_cast<int64_t>(file->size_over(r.record.size));
  return 0;
}

int32_t make_directory(Volume& v, Name path) {
  Resolved parent;
  Name name;
  if (!resolve_parent(v, path, &parent, &name)) return -fd::kENOENT;
  if (name.size == 0) return -fd::kEEXIST;  // the root, or a path ending in '/'
  if (name.size > kMaxNameLength) return -fd::kENAMETOOLONG;
  DirEntry entry;
  if (lookup(v, parent.inode, parent.record, name, &entry)) return -fd::kEEXIST;
  Inode record;
  // Size and extents keep their defaults: a new directory starts without a block, and no "." or
  // ".." entry is stored.
  record.mode = kRootMode;
  record.link_count = 2;
  record.time = v.now();
  uint32_t n = 0;
  if (int32_t s = create(v, &parent, name, record, &n); s != 0) return s;
  return v.sync();
}

int32_t remove_directory(Volume& v, Name path) {
  Resolved parent;
  Name name;
  if (!resolve_parent(v, path, &parent, &name)) return -fd::kENOENT;
  if (name.size == 0) return -fd::kEBUSY;
  DirEntry entry;
  if (!lookup(v, parent.inode, parent.record, name, &entry)) return -fd::kENOENT;
  Inode record;
  if (!read_inode(v, entry.inode, &record)) return -fd::kENOENT;
  if (!is_directory(record)) return -fd::kENOTDIR;
  if (!dir_is_empty(v, record)) return -fd::kENOTEMPTY;
  DirEntry removed;
  if (int32_t s = remove_entry(v, parent.inode, &parent.record, name, &removed); s != 0) return s;
  // Released directly rather than through drop_link: a directory starts with two links, and its
  // opens are not counted, so neither number would decide anything.
  release_inode(v, entry.inode);
  return v.sync();
}

void drop_link(Volume& v, uint32_t n) {
  Inode record;
  if (!read_inode(v, n, &record)) return;
  // With two links, one goes and the inode stays. With the last link gone, an open file keeps its
  // inode and blocks under a link count of 0, so its descriptors still work; an inode nobody has
  // open is released at once.
  if (record.link_count >= 2 && !is_directory(record)) {
    --record.link_count;
    (void)write_inode(v, n, record);
  } else if (v.open_count(n) > 0) {
    record.link_count = 0;
    (void)write_inode(v, n, record);
  } else {
    release_inode(v, n);
  }
}

int32_t unlink_path(Volume& v, Name path) {
  Resolved parent;
  Name name;
  if (!resolve_parent(v, path, &parent, &name)) return -fd::kENOENT;
  if (name.size == 0) return -fd::kEISDIR;
  DirEntry entry;
  if (!lookup(v, parent.inode, parent.record, name, &entry)) return -fd::kENOENT;
  Inode record;
  if (read_inode(v, entry.inode, &record) && is_directory(record)) return -fd::kEISDIR;
  // The entry's own type still protects a directory whose inode cannot be read.
  if (entry.type == kTypeDirectory) return -fd::kEISDIR;
  DirEntry removed;
  if (int32_t s = remove_entry(v, parent.inode, &parent.record, name, &removed); s != 0) return s;
  drop_link(v, entry.inode);
  return v.sync();
}

int32_t rename_path(Volume& v, Name from, Name to) {
  Resolved old_parent, new_parent;
  Name old_name, new_name;
  if (!resolve_parent(v, from, &old_parent, &old_name)) return -fd::kENOENT;
  if (old_name.size == 0) return -fd::kEBUSY;
  DirEntry moving;
  if (!lookup(v, old_parent.inode, old_parent.record, old_name, &moving)) return -fd::kENOENT;
  if (!resolve_parent(v, to, &new_parent, &new_name)) return -fd::kENOENT;
  if (new_name.size == 0) return -fd::kEBUSY;
  if (new_name.size > kMaxNameLength) return -fd::kENAMETOOLONG;
  Inode moved;
  if (!read_inode(v, moving.inode, &moved)) return -fd::kENOENT;
  // A directory moved into itself or below it would leave the tree.
  if (is_directory(moved) && inside(v, new_parent.inode, moving.inode)) return -fd::kEINVAL;
  DirEntry existing;
  bool replaces = lookup(v, new_parent.inode, new_parent.record, new_name, &existing);
  // Two names of one inode (or the same name): nothing to do.
  if (replaces && existing.inode == moving.inode) return 0;
  if (replaces) {
    Inode target;
    if (!read_inode(v, existing.inode, &target)) return -fd::kENOENT;
    if (is_directory(moved) && !is_directory(target)) return -fd::kENOTDIR;
    if (!is_directory(moved) && is_directory(target)) return -fd::kEISDIR;
    if (is_directory(target) && !dir_is_empty(v, target)) return -fd::kENOTEMPTY;
    DirEntry removed;
    if (int32_t s = remove_entry(v, new_parent.inode, &new_parent.record, new_name, &removed); s != 0)
      return s;
    if (is_directory(target))
      release_inode(v, existing.inode);
    else
      drop_link(v, existing.inode);
    // Within one directory the two parents are separate copies of the same inode. The removal
    // above changed only one, and the next remove_entry would work from a stale record without
    // this copy; the same holds after the old name goes.
    if (new_parent.inode == old_parent.inode) old_parent.record = new_parent.record;
  }
  DirEntry removed;
  if (int32_t s = remove_entry(v, old_parent.inode, &old_parent.record, old_name, &removed); s != 0) return s;
  if (new_parent.inode == old_parent.inode) new_parent.record = old_parent.record;
  if (int32_t s = add_entry(v, new_parent.inode, &new_parent.record,
                            DirEntry::make(moving.inode, moving.type, new_name));
      s != 0) {
    // The failed attempt may have changed the shared record, so it is copied back before the old
    // name is restored.
    if (new_parent.inode == old_parent.inode) old_parent.record = new_parent.record;
    (void)add_entry(v, old_parent.inode, &old_parent.record, moving);
    return s;
  }
  return v.sync();
}

int32_t make_symlink(Volume& v, Name target, Name path) {
  if (target.size == 0 || target.size > kBlockSize) return -fd::kENOENT;
  Resolved parent;
  Name name;
  if (!resolve_parent(v, path, &parent, &name)) return -fd::kENOENT;
  if (name.size == 0) return -fd::kEEXIST;
  if (name.size > kMaxNameLength) return -fd::kENAMETOOLONG;
  DirEntry entry;
  if (lookup(v, parent.inode, parent.record, name, &entry)) return -fd::kEEXIST;
  uint64_t block = v.alloc_blocks(v.blocks().hint(), 1);
  if (block == kNoBlock) return -fd::kENOSPC;
  uint8_t data[kBlockSize] = {};
  for (size_t i = 0; i < target.size; ++i) data[i] = static_cast<uint8_t>(target.data[i]);
  // The target goes straight to the device, ahead of the metadata that will point at it. Its
  // length is kept as the inode's size, so a target may fill the block without a terminator.
  if (int32_t s = v.disk().write(block, 1, data); s != 0) {
    v.blocks().give_back(block);
    return s;
  }
  Inode record;
  record.mode = kModeSymlink | 0777;
  record.link_count = 1;
  record.time = v.now();
  record.size = target.size;
  record.block_count = 1;
  record.extent_count = 1;
  record.extents[0] = {0, static_cast<uint32_t>(block), 1};
  uint32_t n = 0;
  if (int32_t s = create(v, &parent, name, record, &n); s != 0) {
    // create has already undone its inode, so nothing refers to the block.
    v.blocks().give_back(block);
    return s;
  }
  return v.sync();
}

int32_t read_symlink(Volume& v, Name path, lib::String* target) {
  Resolved r;
  if (!resolve_path(v, path, false, &r)) return -fd::kENOENT;
  if ((r.record.mode & kModeTypeMask) != kModeSymlink) return -fd::kEINVAL;
  return read_link(v, r.record, target) ? 0 : -fd::kEIO;
}

}  // namespace kernel::fs::disk
