#pragma once
// The in-memory file system: every path outside "/data". A tree of
// directories (files and sub-directories in two maps ordered by name, so a
// file and a directory may share a name) and files as contiguous byte
// arrays. Nothing survives a reset. One lock (MemFs::lock) guards the whole
// tree; each file has its own lock for its bytes, so file I/O runs while the
// tree changes.

#include <atomic>
#include <cstdint>

#include "kernel/fd/records.h"
#include "kernel/fs/path.h"
#include "kernel/lib/vector.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::fs::mem {

// A file's bytes, shared by its directory entry and every open descriptor:
// it lives until the last of them lets go.
class MemFile {
 public:
  void retain() { references_.fetch_add(1); }
  void drop() {
    if (references_.fetch_sub(1) == 1) delete this;
  }
  // Fills the stat record of a regular file (under lock).
  void stat(fd::StatRecord* record);

  sync::SpinLock lock;        // guards data
  lib::Vector<uint8_t> data;  // the contents; its size is the file size

 private:
  std::atomic<uint32_t> references_{1};
};

class MemDir {
 public:
  MemDir() = default;
  MemDir(const MemDir&) = delete;
  MemDir& operator=(const MemDir&) = delete;
  // Destroys the sub-directories (without recursion: trees may be deep) and
  // drops the files' references.
  ~MemDir();

  [[nodiscard]] MemDir* find_dir(PathView name) const;
  [[nodiscard]] MemFile* find_file(PathView name) const;
  [[nodiscard]] bool has_file(PathView name) const { return find_file(name) != nullptr; }
  // A new, empty file under name; a file that had the name is released (it
  // lives on in its descriptors). -28 when memory ran out.
  [[nodiscard]] int32_t create_file(PathView name);
  // A new, empty sub-directory; -17 when a file or directory has the name,
  // -28 when memory ran out.
  [[nodiscard]] int32_t make_dir(PathView name);
  // Takes the file name out of the directory and drops its reference; -2
  // when no file has the name (-21 when only a directory does).
  [[nodiscard]] int32_t remove_file(PathView name);
  // Removes an empty sub-directory: -2 missing, -20 when only a file has
  // the name, -39 when it is not empty.
  [[nodiscard]] int32_t remove_dir(PathView name);
  // Renames inside this directory: a file moves among the files (replacing
  // one of the new name), else a directory among the directories (one of
  // the new name is destroyed with its contents). -2 when old is neither.
  [[nodiscard]] int32_t rename_entry(PathView old_name, PathView new_name);
  // Sub-directory names in byte order, then file names in byte order
  // (copies); dirs receives how many come first. False when memory ran out.
  [[nodiscard]] bool list_names(lib::Vector<lib::String>* names, size_t* dirs) const;
  [[nodiscard]] bool empty() const { return files_.empty() && dirs_.empty(); }

 private:
  struct FileEntry {
    lib::String name;
    MemFile* target = nullptr;
  };
  struct DirEntry {
    lib::String name;
    MemDir* target = nullptr;
  };
  template <typename Entry>
  static size_t lower_bound(const lib::Vector<Entry>& entries, PathView name);
  template <typename Entry>
  static bool found(const lib::Vector<Entry>& entries, size_t at, PathView name);
  // Renames entries[from] to new_name in its map; release lets go of an
  // entry that had the new name.
  template <typename Entry, typename Release>
  static int32_t move_entry(lib::Vector<Entry>& entries, size_t from, PathView new_name, Release release);

  lib::Vector<FileEntry> files_;
  lib::Vector<DirEntry> dirs_;
};

class MemFs {
 public:
  // The root with one empty sub-directory "tmp", replacing any earlier
  // tree. False when memory ran out.
  [[nodiscard]] bool init();
  [[nodiscard]] bool initialised() const { return root_ != nullptr; }
  sync::SpinLock& lock() { return lock_; }

  // The directory reached from start by the components of path (empty
  // components are skipped); null when one is missing. Lock held.
  [[nodiscard]] static MemDir* walk(MemDir* start, PathView path);
  [[nodiscard]] MemDir* find_dir(PathView path) { return walk(root_, path); }
  [[nodiscard]] MemDir* root() { return root_; }
  // The stat record of a normalised path: 0 or -2. Lock held.
  [[nodiscard]] int32_t stat(PathView path, fd::StatRecord* record);

  ~MemFs() { delete root_; }

 private:
  sync::SpinLock lock_;
  MemDir* root_ = nullptr;
};

// The machine's in-memory file system.
MemFs& mem_fs();

// The stat record of every in-memory directory.
void directory_stat(fd::StatRecord* record);

}  // namespace kernel::fs::mem
