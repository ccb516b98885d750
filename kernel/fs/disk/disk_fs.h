#pragma once
// DISK_FS: the mounted DorvaniFS, or nothing, behind its lock. Every
// operation on "/data" takes the lock with its location number and works on
// the volume while holding it. A file's own lock, when an operation needs
// one, is always taken before this one.

#include <cstdint>

#include "kernel/fs/disk/disk_lock.h"
#include "kernel/fs/disk/volume.h"

namespace kernel::fs::disk {

struct DiskFs {
  DiskFsLock lock;
  Volume* volume = nullptr;  // guarded by lock; null while nothing is mounted
  // One per inode number, held by every call on an open file for the whole
  // call (DISK_FS is taken and released per block inside it): the opens of
  // one file take turns, so an append never lands on another's bytes and a
  // truncation never falls inside a write. Kept here, not in the volume, so
  // that a call outlives an unmount without touching freed memory. Their
  // waiters sleep through the hooks of DISK_FS's lock.
  FileLock files[kInodeCount];
  [[nodiscard]] FileLock& file_lock(uint32_t inode) { return files[inode % kInodeCount]; }
};

// The machine's one.
DiskFs& disk_fs();

// Holds the lock for a scope.
class DiskFsGuard {
 public:
  DiskFsGuard(DiskFs& fs, DiskFsLocation location) : fs_(fs) { fs_.lock.lock(location); }
  ~DiskFsGuard() { fs_.lock.unlock(); }
  DiskFsGuard(const DiskFsGuard&) = delete;
  DiskFsGuard& operator=(const DiskFsGuard&) = delete;
  [[nodiscard]] Volume* volume() const { return fs_.volume; }

 private:
  DiskFs& fs_;
};

// Holds one file's lock for a scope.
class FileGuard {
 public:
  FileGuard(DiskFs& fs, uint32_t inode) : fs_(fs), lock_(fs.file_lock(inode)) {
    lock_.lock(fs_.lock.hooks());
  }
  ~FileGuard() { lock_.unlock(fs_.lock.hooks()); }
  FileGuard(const FileGuard&) = delete;
  FileGuard& operator=(const FileGuard&) = delete;

 private:
  DiskFs& fs_;
  FileLock& lock_;
};

}  // namespace kernel::fs::disk
