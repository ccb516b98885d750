#pragma once
// An open directory: the listing taken at open (a snapshot; later changes
// of the directory do not reach it). getdents returns the whole listing in
// one call, every time; the Linux layer reads it from a cursor instead.

#include <atomic>
#include <cstdint>

#include "kernel/fd/file_object.h"
#include "kernel/lib/vector.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::fs::disk {

class DiskDirObject final : public fd::FileObject {
 public:
  // names: the listing in order; the first directories of them are
  // directories, the rest files.
  DiskDirObject(lib::Vector<lib::String> names, size_t directories)
      : names_(static_cast<lib::Vector<lib::String>&&>(names)), directories_(directories) {}

  [[nodiscard]] fd::ObjectKind kind() const override { return fd::ObjectKind::Directory; }
  int64_t read(void*, uint64_t) override { return -fd::kEBADF; }
  int64_t write(const void*, uint64_t) override { return -fd::kEBADF; }
  // Mode 0o40755, two links, nothing else.
  int32_t fstat(fd::StatRecord* record) override;
  // One 280-byte record per name, numbered from 1; -22 (nothing written)
  // when the buffer cannot hold them all.
  int64_t getdents(void* buffer, uint64_t length) override;
  int64_t read_nonblocking(void*, uint64_t) override { return -fd::kEBADF; }
  int64_t write_nonblocking(const void*, uint64_t) override { return -fd::kEBADF; }

  struct Entry {
    const lib::String* name;  // null past the end
    bool directory;
  };
  // Entry index of the listing (for the Linux layer's cursor).
  [[nodiscard]] Entry entry(size_t index) const;
  [[nodiscard]] size_t size() const { return names_.size(); }

  // Where the Linux layer's reading of the listing stands (entries handed
  // out so far); the kernel's own getdents does not use it.
  [[nodiscard]] uint64_t cursor() const { return cursor_.load(); }
  void set_cursor(uint64_t at) { cursor_.store(at); }
  // The directory's normalised path, for calls relative to this descriptor
  // (empty when unknown).
  [[nodiscard]] const lib::String& path() const { return path_; }
  [[nodiscard]] bool set_path(const char* text, size_t length) { return path_.assign(text, length); }
  // Which names are directories, one flag per name, for a listing whose
  // directories are not all at the front (a disk directory's).
  void set_directory_flags(lib::Vector<uint8_t> flags) {
    flags_ = static_cast<lib::Vector<uint8_t>&&>(flags);
  }

 private:
  lib::Vector<lib::String> names_;
  size_t directories_;
  sync::SpinLock lock_;
  std::atomic<uint64_t> cursor_{0};
  lib::String path_;
  lib::Vector<uint8_t> flags_;
};

}  // namespace kernel::fs::disk
