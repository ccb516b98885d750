/*
 * Answers name lookups from sorted copies of whole directories, so a cached directory can also say
 * that a name does not exist. enter sorts the entries through an array of positions, drops
 * duplicates and fills a slot; find then searches that slot by halving. added and removed keep a
 * cached map in step and do nothing for a directory that is not held. Nothing here takes a lock.
 */
#include "kernel/fs/disk/dir_cache.h"

namespace kernel::fs::disk {
namespace {

int compare(Name a, Name b) { return lib::compare_bytes(a.data, a.size, b.data, b.size); }

// The first position whose name is not below name.
size_t lower_bound(const lib::Vector<DirEntry>& sorted, Name name) {
  size_t low = 0, high = sorted.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (compare(sorted[mid].name_view(), name) < 0)
      low = mid + 1;
    else
      high = mid;
  }
  return low;
}

// Puts entry into its place, replacing one of the same name.
bool place(lib::Vector<DirEntry>* sorted, const DirEntry& entry) {
  size_t at = lower_bound(*sorted, entry.name_view());
  if (at < sorted->size() && compare((*sorted)[at].name_view(), entry.name_view()) == 0) {
    (*sorted)[at] = entry;
    return true;
  }
  // at is where the first greater name stands, so inserting there keeps the order that lower_bound
  // needs.
  return sorted->insert(at, entry);
}

// Heap sort of positions into entries by name, then position: in place,
// no allocation, n log n for a directory of any size.
void sort_positions(uint32_t* at, size_t count, const lib::Vector<DirEntry>& entries) {
  auto below = [&](uint32_t a, uint32_t b) {
    int c = compare(entries[a].name_view(), entries[b].name_view());
    // Heap sort is not stable; the position breaks ties, so equal names stay in on-disk order and
    // enter can keep the last.
    return c < 0 || (c == 0 && a < b);
  };
  // Sinks at[root] below its larger child until the heap order holds again before end.
  auto sift = [&](size_t root, size_t end) {
    for (;;) {
      size_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && below(at[child], at[child + 1])) ++child;
      if (!below(at[root], at[child])) return;
      uint32_t t = at[root];
      at[root] = at[child];
      at[child] = t;
      root = child;
    }
  };
  // Positions from count / 2 on have no children, so building starts at the last parent: with 5
  // entries, sift runs at 1, then at 0.
  for (size_t i = count / 2; i-- > 0;) sift(i, count);
  for (size_t end = count; end > 1; --end) {
    uint32_t t = at[0];
    at[0] = at[end - 1];
    at[end - 1] = t;
    sift(0, end - 1);
  }
}

}  // namespace

DirEntry DirEntry::make(uint32_t inode, uint8_t type, Name name) {
  DirEntry e;
  e.inode = inode;
  e.type = type;
  e.name_length = static_cast<uint8_t>(name.size < kMaxNameLength ? name.size : kMaxNameLength);
  for (uint32_t i = 0; i < e.name_length; ++i) e.name[i] = name.data[i];
  return e;
}

const DirCache::Slot* DirCache::slot_of(uint32_t n) const {
  // 0 marks a free slot, so searching for it would match one.
  if (n == 0) return nullptr;
  for (const Slot& s : slots_) {
    if (s.inode == n) return &s;
  }
  return nullptr;
}

DirCache::Slot* DirCache::slot_of(uint32_t n) {
  return const_cast<Slot*>(static_cast<const DirCache*>(this)->slot_of(n));
}

bool DirCache::find(uint32_t n, Name name, DirEntry* out, bool* cached) const {
  const Slot* s = slot_of(n);
  *cached = s != nullptr;
  if (s == nullptr) return false;
  size_t at = lower_bound(s->by_name, name);
  if (at == s->by_name.size() || compare(s->by_name[at].name_view(), name) != 0) return false;
  *out = s->by_name[at];
  return true;
}

bool DirCache::enter(uint32_t n, const lib::Vector<DirEntry>& entries) {
  if (n == 0) return false;
  if (entries.size() > UINT32_MAX) return false;
  lib::Vector<uint32_t> order;
  lib::Vector<DirEntry> sorted;
  // All memory is taken before a slot is touched, so a failure leaves the cache as it was.
  if (!order.resize(entries.size()) || !sorted.reserve(entries.size())) return false;
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  sort_positions(order.data(), order.size(), entries);
  for (size_t i = 0; i < order.size(); ++i) {
    // Of several entries with one name, the last on disk stays.
    bool next_same = i + 1 < order.size() &&
                     compare(entries[order[i]].name_view(), entries[order[i + 1]].name_view()) == 0;
    // Cannot fail: the reserve above made room for every entry.
    if (!next_same) (void)sorted.push_back(entries[order[i]]);
  }
  // A directory already held keeps its slot; otherwise the first free slot is taken, or else the
  // one with the lowest entered value.
  Slot* target = slot_of(n);
  if (target == nullptr) {
    target = &slots_[0];
    for (Slot& s : slots_) {
      if (s.inode == 0) {
        target = &s;
        break;
      }
      if (s.entered < target->entered) target = &s;
    }
  }
  target->inode = n;
  target->entered = ++entries_;
  target->by_name = static_cast<lib::Vector<DirEntry>&&>(sorted);
  return true;
}

void DirCache::added(uint32_t n, const DirEntry& entry) {
  Slot* s = slot_of(n);
  // A map lacking this entry would deny that the name exists, so the directory leaves instead.
  if (s != nullptr && !place(&s->by_name, entry)) forget(n);
}

void DirCache::removed(uint32_t n, Name name) {
  Slot* s = slot_of(n);
  if (s == nullptr) return;
  size_t at = lower_bound(s->by_name, name);
  if (at < s->by_name.size() && compare(s->by_name[at].name_view(), name) == 0) s->by_name.erase(at);
}

void DirCache::forget(uint32_t n) {
  Slot* s = slot_of(n);
  if (s == nullptr) return;
  s->inode = 0;
  s->entered = 0;
  s->by_name = lib::Vector<DirEntry>{};
}

}  // namespace kernel::fs::disk
