#pragma once
// An open regular file of "/data". Writes are copy-on-write: each block
// written goes to a new block, written straight to the disk, and the file's
// opens share which new block replaces which logical block, and the size
// the writes reached (OpenFile, in the volume): every descriptor of the file
// reads what any of them wrote, as on Linux. fsync and close merge them into
// the inode and commit; until then the disk keeps the file as it was.
//
// Locks: the file's lock (DiskFs::file_lock, which also guards this open's
// position) is always taken before DISK_FS, by every operation.

#include <atomic>
#include <cstdint>

#include "kernel/fd/file_object.h"
#include "kernel/fs/disk/disk_fs.h"
#include "kernel/fs/disk/inodes.h"

namespace kernel::fs::disk {

class DiskFileObject final : public fd::FileObject {
 public:
  // The opener was already counted (open_path). append sets O_APPEND.
  DiskFileObject(DiskFs& fs, uint32_t inode, bool append) : fs_(fs), inode_(inode) {
    if (append) update_status_flags(0, fd::kO_APPEND);
  }
  // An object dropped without a close (it never reached a descriptor: the
  // table was full) is closed here, so that its opener is not counted for
  // ever and an unlinked file is released.
  ~DiskFileObject() override { (void)close(); }
  DiskFileObject(const DiskFileObject&) = delete;
  DiskFileObject& operator=(const DiskFileObject&) = delete;

  [[nodiscard]] fd::ObjectKind kind() const override { return fd::ObjectKind::DiskFile; }
  int64_t read(void* buffer, uint64_t length) override;
  int64_t write(const void* buffer, uint64_t length) override;
  int64_t lseek(int64_t offset, int32_t whence) override;
  int32_t fstat(fd::StatRecord* record) override;
  int32_t close() override;
  int16_t poll(int16_t) override { return 0; }
  int64_t read_nonblocking(void* buffer, uint64_t length) override { return read(buffer, length); }
  int64_t write_nonblocking(const void* buffer, uint64_t length) override { return write(buffer, length); }
  int32_t fsync() override;
  int32_t fallocate(int32_t mode, uint64_t offset, uint64_t length) override;
  int32_t ftruncate(uint64_t length) override;
  int32_t set_permissions(uint32_t mode) override;
  int32_t set_times(int64_t seconds, uint32_t nanoseconds) override;

  [[nodiscard]] uint32_t inode() const { return inode_; }
  // Positioned transfers (pread, pwrite): the position stays.
  int64_t read_at(void* buffer, uint64_t length, uint64_t offset);
  int64_t write_at(const void* buffer, uint64_t length, uint64_t offset);

 private:
  // Both with the file's lock held. write_locked starts at *start, or at
  // the file's end (taken under the first block's DISK_FS hold) with
  // append, and leaves there where it started.
  int64_t read_locked(uint8_t* out, uint64_t length, uint64_t start);
  int64_t write_locked(const uint8_t* in, uint64_t length, uint64_t* start, bool append);

  DiskFs& fs_;
  uint32_t inode_;
  uint64_t position_ = 0;  // guarded by the file's lock
  std::atomic<bool> closed_{false};
};

}  // namespace kernel::fs::disk
