#include "kernel/fs/disk/inodes.h"

#include "kernel/fd/records.h"

namespace kernel::fs::disk {
namespace {

// One mapped logical block.
struct Mapping {
  uint32_t logical = 0;
  uint64_t physical = 0;
};

uint32_t extent_count(const Inode& inode) {
  return inode.extent_count < kMaxExtents ? inode.extent_count : kMaxExtents;
}

// The inode's mappings followed, logical block by logical block, by the
// remaps (both ascending), in ascending logical order. Fills *released with
// the blocks the inode mapped where a remap replaces them.
bool build_map(const Inode& inode, const Remap* remaps, size_t count, lib::Vector<Mapping>* map,
               lib::Vector<uint64_t>* released) {
  size_t r = 0;
  auto take_remaps_below = [&](uint64_t logical) -> bool {
    for (; r < count && remaps[r].logical < logical; ++r) {
      if (!map->push_back({remaps[r].logical, remaps[r].new_block})) return false;
    }
    return true;
  };
  for (uint32_t e = 0; e < extent_count(inode); ++e) {
    const Extent& x = inode.extents[e];
    for (uint32_t k = 0; k < x.count; ++k) {
      uint32_t logical = x.logical + k;
      if (!take_remaps_below(logical)) return false;
      if (r < count && remaps[r].logical == logical) {
        if (released != nullptr && !released->push_back(x.physical + k)) return false;
        if (!map->push_back({logical, remaps[r].new_block})) return false;
        ++r;
      } else if (!map->push_back({logical, static_cast<uint64_t>(x.physical) + k})) {
        return false;
      }
    }
  }
  return take_remaps_below(UINT64_MAX);
}

// Cuts the map into runs where logical and physical both grow by one; false
// when more than six.
bool to_extents(const lib::Vector<Mapping>& map, Inode* inode) {
  Extent runs[kMaxExtents];
  uint32_t n = 0;
  for (size_t i = 0; i < map.size(); ++i) {
    bool continues = n > 0 && map[i].logical == runs[n - 1].logical + runs[n - 1].count &&
                     map[i].physical == static_cast<uint64_t>(runs[n - 1].physical) + runs[n - 1].count;
    if (continues) {
      ++runs[n - 1].count;
      continue;
    }
    if (n == kMaxExtents) return false;
    runs[n++] = {map[i].logical, static_cast<uint32_t>(map[i].physical), 1};
  }
  for (uint32_t i = 0; i < kMaxExtents; ++i) inode->extents[i] = i < n ? runs[i] : Extent{};
  inode->extent_count = n;
  inode->block_count = map.size();
  return true;
}

// Copies the mapped blocks into one run that keeps every block at its
// logical offset (holes become zero blocks) and maps it as one extent.
int32_t relocate(Volume& v, Inode* inode, const lib::Vector<Mapping>& map) {
  if (map.empty()) return 0;
  uint32_t first = map[0].logical;
  uint64_t length = static_cast<uint64_t>(map[map.size() - 1].logical) - first + 1;
  uint64_t run = length == 1 ? v.alloc_blocks(v.blocks().hint(), 1) : v.alloc_blocks(0, length);
  if (run == kNoBlock) return -fd::kENOSPC;
  uint8_t data[kBlockSize];
  size_t at = 0;
  for (uint64_t k = 0; k < length; ++k) {
    uint64_t target = run + k;
    if (at < map.size() && map[at].logical == first + k) {
      uint64_t source = map[at++].physical;
      if (!v.data_cache().lookup(source, data)) {
        if (v.disk().read(source, 1, data) != 0 || !v.checksums().verify(source, data)) {
          for (uint64_t b = run; b < run + length; ++b) v.free_block(b);
          return -fd::kEIO;
        }
      }
    } else {
      for (uint32_t i = 0; i < kBlockSize; ++i) data[i] = 0;
    }
    v.checksums().set(target, crc32(data, kBlockSize));
    if (int32_t s = v.data_cache().put_dirty(v.disk(), target, data); s != 0) {
      for (uint64_t b = run; b < run + length; ++b) v.free_block(b);
      return s;
    }
  }
  // Every block the file used before goes: its old extents and the new
  // blocks of the remaps alike.
  for (const Mapping& m : map) v.free_block(m.physical);
  for (uint32_t i = 0; i < kMaxExtents; ++i) inode->extents[i] = Extent{};
  inode->extents[0] = {first, static_cast<uint32_t>(run), static_cast<uint32_t>(length)};
  inode->extent_count = 1;
  inode->block_count = length;
  return 0;
}

// Cuts the extents at logical nb, handing each block past it to release.
template <typename Release>
void cut_extents(Inode* inode, uint32_t nb, Release release) {
  uint32_t kept = 0;
  uint64_t blocks = 0;
  for (uint32_t e = 0; e < extent_count(*inode); ++e) {
    Extent& x = inode->extents[e];
    uint32_t keep = x.logical >= nb ? 0 : (nb - x.logical < x.count ? nb - x.logical : x.count);
    for (uint32_t k = keep; k < x.count; ++k) release(static_cast<uint64_t>(x.physical) + k);
    x.count = keep;
    if (keep > 0) kept = e + 1;
    blocks += keep;
  }
  for (uint32_t e = kept; e < kMaxExtents; ++e) inode->extents[e] = Extent{};
  inode->extent_count = kept;
  inode->block_count = blocks;
}

}  // namespace

bool read_inode(Volume& v, uint32_t n, Inode* out) {
  if (n == 0 || n >= kInodeCount) return false;
  const uint8_t* block = v.cache().get(v.disk(), inode_block(v.layout().inode_table_start, n));
  if (block == nullptr) return false;
  const uint8_t* record = block + inode_offset(n);
  if (Inode::slot_free(record) || !Inode::slot_intact(record)) return false;
  Inode inode = Inode::decode(record);
  // Extents are untrusted: they must lie in the data blocks, ascend and not
  // overlap, or the inode counts as damaged.
  uint64_t next_logical = 0;
  for (uint32_t e = 0; e < extent_count(inode); ++e) {
    const Extent& x = inode.extents[e];
    uint64_t end = static_cast<uint64_t>(x.physical) + x.count;
    if (x.count == 0 || x.logical < next_logical || x.physical < v.layout().data_start ||
        end > v.layout().total_blocks)
      return false;
    next_logical = static_cast<uint64_t>(x.logical) + x.count;
  }
  *out = inode;
  return true;
}

int32_t write_inode(Volume& v, uint32_t n, const Inode& inode) {
  if (n == 0 || n >= kInodeCount) return -fd::kEINVAL;
  uint64_t home = inode_block(v.layout().inode_table_start, n);
  const uint8_t* block = v.cache().get(v.disk(), home);
  if (block == nullptr) return -fd::kEIO;
  uint8_t copy[kBlockSize];
  for (uint32_t i = 0; i < kBlockSize; ++i) copy[i] = block[i];
  inode.encode(copy + inode_offset(n));
  if (!v.cache().put(home, copy)) return -fd::kENOMEM;
  v.mark_inode_dirty(n);
  return 0;
}

uint64_t map_block(const Inode& inode, uint32_t logical) {
  for (uint32_t e = 0; e < extent_count(inode); ++e) {
    const Extent& x = inode.extents[e];
    if (logical >= x.logical && logical - x.logical < x.count)
      return static_cast<uint64_t>(x.physical) + (logical - x.logical);
  }
  return 0;
}

uint64_t mapped_blocks(const Inode& inode) {
  uint64_t n = 0;
  for (uint32_t e = 0; e < extent_count(inode); ++e) n += inode.extents[e].count;
  return n;
}

uint64_t after_last_extent(const Inode& inode) {
  uint32_t n = extent_count(inode);
  if (n == 0) return kNoBlock;
  return static_cast<uint64_t>(inode.extents[n - 1].physical) + inode.extents[n - 1].count;
}

int32_t merge_remaps(Volume& v, Inode* inode, const Remap* remaps, size_t count) {
  lib::Vector<Mapping> map;
  lib::Vector<uint64_t> released;
  if (!build_map(*inode, remaps, count, &map, &released)) return -fd::kENOMEM;
  Inode merged = *inode;
  if (to_extents(map, &merged)) {
    *inode = merged;
    for (uint64_t block : released) v.free_block(block);
    for (size_t i = 0; i < count; ++i) v.blocks().publish(remaps[i].new_block);
    return 0;
  }
  int32_t status = relocate(v, inode, map);
  if (status == 0) {
    for (uint64_t block : released) v.free_block(block);
  }
  return status;
}

int32_t apply_remaps(Volume& v, uint32_t n, const Remap* remaps, size_t count, uint64_t size) {
  if (count == 0) return 0;
  Inode inode;
  if (!read_inode(v, n, &inode)) {
    for (size_t i = 0; i < count; ++i) v.free_block(remaps[i].new_block);
    return 0;
  }
  if (int32_t s = merge_remaps(v, &inode, remaps, count); s != 0) return s;
  if (size > inode.size) inode.size = size;
  inode.time = v.now();
  if (int32_t s = write_inode(v, n, inode); s != 0) return s;
  return v.sync();
}

int32_t publish_writes(Volume& v, uint32_t n) {
  OpenFile* f = v.open_file(n);
  if (f == nullptr) return v.sync();
  uint64_t size = f->has_pending_size ? f->pending_size : 0;
  if (!f->remaps.empty()) {
    if (int32_t s = apply_remaps(v, n, f->remaps.data(), f->remaps.size(), size); s != 0) return s;
    f->remaps.clear();
  } else if (Inode inode; f->has_pending_size && read_inode(v, n, &inode) && size > inode.size) {
    inode.size = size;
    inode.time = v.now();
    if (int32_t s = write_inode(v, n, inode); s != 0) return s;
  }
  f->has_pending_size = false;
  f->pending_size = 0;
  return v.sync();
}

void truncate_blocks(Volume& v, Inode* inode, uint32_t nb) {
  cut_extents(inode, nb, [&](uint64_t block) { v.free_block(block); });
}

int32_t shorten_file(Volume& v, uint32_t n, Inode* inode, uint64_t length) {
  OpenFile* f = v.open_file(n);
  if (f == nullptr) return -fd::kEBADF;
  uint64_t blocks = (length + kBlockSize - 1) / kBlockSize;
  // Logical block numbers have 32 bits: no block lies past a higher cut.
  auto nb = static_cast<uint32_t>(blocks < UINT32_MAX ? blocks : UINT32_MAX);
  size_t kept = f->find(nb);
  lib::Vector<Remap> merged;
  if (!merged.reserve(kept + 1)) return -fd::kENOMEM;
  for (size_t i = 0; i < kept; ++i) (void)merged.push_back(f->remaps[i]);
  // The block that holds the new end as the opens read it: their write,
  // else the inode's.
  uint64_t tail = length % kBlockSize;
  auto end = static_cast<uint32_t>(length / kBlockSize);
  bool rewritten = tail != 0 && kept > 0 && f->remaps[kept - 1].logical == end;
  uint64_t source = tail == 0 || blocks > UINT32_MAX ? 0
                    : rewritten                      ? f->remaps[kept - 1].new_block
                                                     : map_block(*inode, end);
  uint64_t copy = 0;
  if (source != 0) {
    uint8_t block[kBlockSize];
    if (int32_t s = load_block(v, source, block); s != 0) return s;
    for (uint64_t i = tail; i < kBlockSize; ++i) block[i] = 0;
    copy = v.alloc_blocks(source, 1);
    if (copy == kNoBlock) return -fd::kENOSPC;
    v.checksums().set(copy, crc32(block, kBlockSize));
    if (int32_t s = v.disk().write(copy, 1, block); s != 0) {
      v.free_block(copy);
      return s;
    }
    Remap swap{end, map_block(*inode, end), copy};
    if (rewritten)
      merged.back() = swap;
    else
      (void)merged.push_back(swap);
  }
  // The merge runs on the cut extents before anything is released: it is
  // what may fail (no memory, or no run when the copy makes a seventh
  // extent and the file must move), and a release before it would hand out
  // blocks the file still maps, or leave it cut with its old tail.
  Inode cut = *inode;
  cut_extents(&cut, nb, [](uint64_t) {});
  if (int32_t s = merge_remaps(v, &cut, merged.data(), merged.size()); s != 0) {
    if (copy != 0) v.free_block(copy);
    return s;
  }
  truncate_blocks(v, inode, nb);
  if (rewritten) v.free_block(f->remaps[kept - 1].new_block);
  v.discard_writes(n, nb);
  f->remaps.clear();
  f->has_pending_size = false;
  f->pending_size = 0;
  *inode = cut;
  return 0;
}

int32_t load_block(Volume& v, uint64_t block, uint8_t* out) {
  if (v.data_cache().lookup(block, out)) return 0;
  if (v.disk().read(block, 1, out) != 0 || !v.checksums().verify(block, out)) return -fd::kEIO;
  (void)v.data_cache().put_clean(v.disk(), block, out);
  return 0;
}

void release_inode(Volume& v, uint32_t n) {
  Inode inode;
  if (!read_inode(v, n, &inode)) return;
  truncate_blocks(v, &inode, 0);
  inode.mode = 0;
  inode.size = 0;
  inode.link_count = 0;
  (void)write_inode(v, n, inode);
  v.inodes().free(n);
  // Its parsed entries (none: only an empty directory is released) give
  // their place to others.
  v.dir_cache().forget(n);
}

Inode new_file_inode(uint64_t now_ms) {
  Inode inode;
  inode.mode = kModeRegular | 0644;
  inode.link_count = 1;
  inode.time = now_ms;
  return inode;
}

}  // namespace kernel::fs::disk
