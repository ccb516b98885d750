/*
 * Serves a directory listing held in memory, either as fixed-size records or one entry at a time.
 * getdents fills all records or none, and neither it nor entry moves the cursor.
 */
#include "kernel/fs/disk/dir_object.h"

namespace kernel::fs::disk {

int32_t DiskDirObject::fstat(fd::StatRecord* record) {
  fd::clear(record);
  record->mode = fd::kModeDirectory | 0755;
  record->nlink = 2;
  return 0;
}

int64_t DiskDirObject::getdents(void* buffer, uint64_t length) {
  sync::SpinGuard guard(lock_);
  uint64_t need = fd::kDirRecordSize * names_.size();
  if (length < need) return -fd::kEINVAL;
  auto* out = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < names_.size(); ++i) {
    uint8_t* record = out + i * fd::kDirRecordSize;
    uint64_t ino = i + 1;
    uint64_t next = ino * fd::kDirRecordSize;
    for (int b = 0; b < 8; ++b) {
      record[b] = static_cast<uint8_t>(ino >> (8 * b));
      record[8 + b] = static_cast<uint8_t>(next >> (8 * b));
    }
    // The record length, low byte first: 280 is 0x118, so 0x18, then 0x01.
    record[16] = static_cast<uint8_t>(fd::kDirRecordSize & 0xFF);
    record[17] = static_cast<uint8_t>(fd::kDirRecordSize >> 8);
    record[18] = 0;
    const lib::String& name = names_[i];
    size_t n = name.size() < fd::kDirNameLimit ? name.size() : fd::kDirNameLimit;
    for (size_t k = 0; k < 256; ++k) record[19 + k] = k < n ? static_cast<uint8_t>(name.data()[k]) : 0;
  }
  return static_cast<int64_t>(need);
}

DiskDirObject::Entry DiskDirObject::entry(size_t index) const {
  if (index >= names_.size()) return Entry{nullptr, false};
  // The flags count only when there is one per name; otherwise the first directories_ names are
  // the directories: with 2, indexes 0 and 1.
  bool directory = flags_.size() == names_.size() ? flags_[index] != 0 : index < directories_;
  return Entry{&names_[index], directory};
}

}  // namespace kernel::fs::disk
