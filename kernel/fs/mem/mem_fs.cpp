/*
 * Keeps the directory tree in sorted vectors: a binary search gives the index where a name is or
 * belongs, and lookups, inserts, removals and renames all work from that index. A directory owns
 * its sub-directories outright but holds just one counted reference to each file, so taking a file
 * out of the tree need not free it. Operations that can run out of memory allocate before they
 * change a map, which leaves the tree intact on failure. Apart from init, nothing here takes the
 * tree's lock.
 */
#include "kernel/fs/mem/mem_fs.h"

#include <new>
#include <utility>

namespace kernel::fs::mem {

namespace {
// Has no root until init succeeds; until then stat answers -kENOENT.
MemFs machine_fs;

int compare(const lib::String& a, PathView b) { return a.compare(b.data, b.size); }
}  // namespace

MemFs& mem_fs() { return machine_fs; }

// The link count is a constant 2 and does not grow with the number of sub-directories.
void directory_stat(fd::StatRecord* record) {
  fd::clear(record);
  record->mode = fd::kModeDirectory | 0755;
  record->nlink = 2;
}

void MemFile::stat(fd::StatRecord* record) {
  sync::SpinGuard guard(lock);
  fd::clear(record);
  auto size = static_cast<int64_t>(data.size());
  record->mode = fd::kModeRegular | 0644;
  record->nlink = 1;
  record->size = size;
  record->blksize = 4096;
  // Rounds up to whole 512-byte units: 0 bytes give 0, 110 give 1, 513 give 2.
  record->blocks = (size + 511) / 512;
}

// Entries before low sort below name and those from high on do not, so the loop ends at the first
// entry not below it. That is the insert position when the name is absent, and entries.size() when
// every entry is smaller.
template <typename Entry>
size_t MemDir::lower_bound(const lib::Vector<Entry>& entries, PathView name) {
  size_t low = 0, high = entries.size();
  while (low < high) {
    size_t mid = low + (high - low) / 2;
    if (compare(entries[mid].name, name) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

template <typename Entry>
bool MemDir::found(const lib::Vector<Entry>& entries, size_t at, PathView name) {
  return at < entries.size() && compare(entries[at].name, name) == 0;
}

MemDir::~MemDir() {
  for (FileEntry& entry : files_) entry.target->drop();
  // Sub-directories are taken apart from an explicit stack: each is emptied
  // of its own sub-directories before it is deleted.
  lib::Vector<MemDir*> pending;
  for (DirEntry& entry : dirs_) {
    // When the stack cannot grow, the directory is deleted at once, and its own destructor handles
    // what lies below it.
    if (!pending.push_back(entry.target)) delete entry.target;
  }
  while (!pending.empty()) {
    MemDir* dir = pending.pop_back();
    for (DirEntry& entry : dir->dirs_) {
      if (!pending.push_back(entry.target)) delete entry.target;
    }
    // The children are now on the stack or already deleted; left in the map, they would be deleted
    // a second time by the destructor of dir.
    dir->dirs_.clear();
    delete dir;
  }
}

MemDir* MemDir::find_dir(PathView name) const {
  size_t at = lower_bound(dirs_, name);
  return found(dirs_, at, name) ? dirs_[at].target : nullptr;
}

// Adds no reference: a caller that keeps the file beyond its directory entry must retain it.
MemFile* MemDir::find_file(PathView name) const {
  size_t at = lower_bound(files_, name);
  return found(files_, at, name) ? files_[at].target : nullptr;
}

int32_t MemDir::create_file(PathView name) {
  // Allocated before the search, so a failure leaves a file already under this name in place.
  auto* file = new (std::nothrow) MemFile;
  if (file == nullptr) return -fd::kENOSPC;
  size_t at = lower_bound(files_, name);
  if (found(files_, at, name)) {
    files_[at].target->drop();
    files_[at].target = file;
    return 0;
  }
  FileEntry entry;
  if (!entry.name.assign(name.data, name.size)) {
    file->drop();
    return -fd::kENOSPC;
  }
  entry.target = file;
  if (!files_.insert(at, std::move(entry))) {
    file->drop();
    return -fd::kENOSPC;
  }
  return 0;
}

int32_t MemDir::make_dir(PathView name) {
  size_t at = lower_bound(dirs_, name);
  // Both maps are checked here, while create_file looks only among files; a file can therefore
  // join a directory of the same name, but not the reverse.
  if (found(dirs_, at, name) || has_file(name)) return -fd::kEEXIST;
  DirEntry entry;
  entry.target = new (std::nothrow) MemDir;
  if (entry.target == nullptr || !entry.name.assign(name.data, name.size)) {
    delete entry.target;
    return -fd::kENOSPC;
  }
  // Kept apart because entry is moved from below and the failure path still needs the pointer.
  MemDir* dir = entry.target;
  if (!dirs_.insert(at, std::move(entry))) {
    delete dir;
    return -fd::kENOSPC;
  }
  return 0;
}

int32_t MemDir::remove_file(PathView name) {
  size_t at = lower_bound(files_, name);
  if (!found(files_, at, name)) return find_dir(name) != nullptr ? -fd::kEISDIR : -fd::kENOENT;
  files_[at].target->drop();
  files_.erase(at);
  return 0;
}

int32_t MemDir::remove_dir(PathView name) {
  size_t at = lower_bound(dirs_, name);
  if (!found(dirs_, at, name)) return has_file(name) ? -fd::kENOTDIR : -fd::kENOENT;
  if (!dirs_[at].target->empty()) return -fd::kENOTEMPTY;
  delete dirs_[at].target;
  dirs_.erase(at);
  return 0;
}

template <typename Entry, typename Release>
int32_t MemDir::move_entry(lib::Vector<Entry>& entries, size_t from, PathView new_name, Release release) {
  // Without this test the search would find the entry itself, release its target and then erase
  // it.
  if (compare(entries[from].name, new_name) == 0) return 0;
  lib::String name;
  if (!name.assign(new_name.data, new_name.size)) return -fd::kENOSPC;
  auto* target = entries[from].target;
  size_t to = lower_bound(entries, new_name);
  if (found(entries, to, new_name)) {
    // The entry already under the new name stays and takes over the target, so the copied name is
    // not needed and nothing is inserted.
    release(entries[to].target);
    entries[to].target = target;
    entries.erase(from);
    return 0;
  }
  // The entry moves to its place in the order; erased first, the insert
  // needs no room beyond what the map has.
  entries.erase(from);
  // The index was found before the erase. Renaming a to d in a, c, e gives to = 2; with a gone, d
  // belongs at 1, between c and e.
  if (to > from) --to;
  (void)entries.insert(to, Entry{std::move(name), target});
  return 0;
}

// Files are searched first, so when a file and a directory share old_name, the file is the one
// renamed.
int32_t MemDir::rename_entry(PathView old_name, PathView new_name) {
  size_t from = lower_bound(files_, old_name);
  if (found(files_, from, old_name)) return move_entry(files_, from, new_name, [](MemFile* f) { f->drop(); });
  from = lower_bound(dirs_, old_name);
  if (!found(dirs_, from, old_name)) return -fd::kENOENT;
  return move_entry(dirs_, from, new_name, [](MemDir* d) { delete d; });
}

// On failure names may hold part of the listing, and dirs is not written.
bool MemDir::list_names(lib::Vector<lib::String>* names, size_t* dirs) const {
  if (!names->reserve(dirs_.size() + files_.size())) return false;
  for (const DirEntry& entry : dirs_) {
    lib::String copy;
    if (!copy.assign(entry.name.data(), entry.name.size()) || !names->push_back(std::move(copy)))
      return false;
  }
  for (const FileEntry& entry : files_) {
    lib::String copy;
    if (!copy.assign(entry.name.data(), entry.name.size()) || !names->push_back(std::move(copy)))
      return false;
  }
  *dirs = dirs_.size();
  return true;
}

bool MemFs::init() {
  auto* root = new (std::nothrow) MemDir;
  if (root == nullptr || root->make_dir(PathView{"tmp", 3}) != 0) {
    delete root;
    return false;
  }
  MemDir* old;
  {
    sync::SpinGuard guard(lock_);
    old = root_;
    root_ = root;
  }
  // The new tree is built before the lock is taken and the old one destroyed after its release, so
  // the spin lock covers only the pointer swap.
  delete old;
  return true;
}

// An empty path yields start itself. "." and ".." get no special treatment and are looked up as
// names.
MemDir* MemFs::walk(MemDir* start, PathView path) {
  MemDir* dir = start;
  size_t i = 0;
  while (dir != nullptr && i < path.size) {
    if (path.data[i] == '/') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < path.size && path.data[end] != '/') ++end;
    dir = dir->find_dir(PathView{path.data + i, end - i});
    i = end;
  }
  return dir;
}

int32_t MemFs::stat(PathView path, fd::StatRecord* record) {
  if (root_ == nullptr) return -fd::kENOENT;
  // The root has no parent to be looked up in, so it is answered here.
  if (path.size == 1 && path.data[0] == '/') {
    directory_stat(record);
    return 0;
  }
  size_t start = 0;
  while (start < path.size && path.data[start] == '/') ++start;
  PathView rest{path.data + start, path.size - start};
  PathView parent_path, name;
  split_parent(rest, &parent_path, &name);
  MemDir* parent = walk(root_, parent_path);
  if (parent == nullptr) return -fd::kENOENT;
  // A file hides a directory of the same name.
  if (MemFile* file = parent->find_file(name); file != nullptr) {
    file->stat(record);
    return 0;
  }
  if (parent->find_dir(name) != nullptr) {
    directory_stat(record);
    return 0;
  }
  return -fd::kENOENT;
}

}  // namespace kernel::fs::mem
