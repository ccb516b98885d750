#pragma once
// DISK_FS: the mounted DorvaniFS, or nothing, behind its lock. Every
// operation on "/data" takes the lock with its location number and works on
// the volume while holding it. A file object's own lock, when it needs one,
// is always taken before this one.

#include "kernel/fs/disk/disk_lock.h"
#include "kernel/fs/disk/volume.h"

namespace kernel::fs::disk {

struct DiskFs {
  DiskFsLock lock;
  Volume* volume = nullptr;  // guarded by lock; null while nothing is mounted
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

}  // namespace kernel::fs::disk
