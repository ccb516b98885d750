/*
 * Carries out reads, writes and seeks of one open descriptor on a file whose bytes other
 * descriptors may share. Each of these calls holds the file's lock to its end, so the size it
 * tests and the bytes it copies cannot change halfway. The position belongs to this object alone,
 * and a refused call leaves it as it was.
 */
#include "kernel/fs/mem/mem_file_object.h"

namespace kernel::fs::mem {

namespace {
// Positions beyond this are refused: a file of this size could not be held.
constexpr uint64_t kPositionLimit = uint64_t{1} << 62;
}  // namespace

int64_t MemFileObject::read(void* buffer, uint64_t length) {
  sync::SpinGuard file_guard(file_->lock);
  sync::SpinGuard guard(lock_);
  uint64_t size = file_->data.size();
  if (position_ >= size) return 0;
  // Subtracting from the size, instead of adding length to the position, cannot overflow however
  // large length is.
  uint64_t n = size - position_ < length ? size - position_ : length;
  auto* out = static_cast<uint8_t*>(buffer);
  const uint8_t* in = file_->data.data() + position_;
  for (uint64_t i = 0; i < n; ++i) out[i] = in[i];
  position_ += n;
  return static_cast<int64_t>(n);
}

int64_t MemFileObject::write(const void* buffer, uint64_t length) {
  sync::SpinGuard file_guard(file_->lock);
  sync::SpinGuard guard(lock_);
  uint64_t start = (status_flags() & fd::kO_APPEND) != 0 ? file_->data.size() : position_;
  // Testing length first keeps the subtraction from wrapping; end then stays at or below 2^62.
  if (length > kPositionLimit || start > kPositionLimit - length) return -fd::kEINVAL;
  uint64_t end = start + length;
  if (end > file_->data.size() && !file_->data.resize(end)) return -fd::kENOSPC;
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint8_t* out = file_->data.data() + start;
  for (uint64_t i = 0; i < length; ++i) out[i] = in[i];
  position_ = end;
  return static_cast<int64_t>(length);
}

int64_t MemFileObject::lseek(int64_t offset, int32_t whence) {
  sync::SpinGuard file_guard(file_->lock);
  sync::SpinGuard guard(lock_);
  int64_t base;
  switch (whence) {
    case 0:
      base = 0;
      break;
    case 1:
      base = static_cast<int64_t>(position_);
      break;
    case 2:
      base = static_cast<int64_t>(file_->data.size());
      break;
    default:
      return -fd::kEINVAL;
  }
  int64_t target;
  // From position 4, an offset of INT64_MAX overflows and is refused before position_ is touched.
  if (__builtin_add_overflow(base, offset, &target) || target < 0 ||
      static_cast<uint64_t>(target) > kPositionLimit)
    return -fd::kEINVAL;
  position_ = static_cast<uint64_t>(target);
  return target;
}

int32_t MemFileObject::fstat(fd::StatRecord* record) {
  file_->stat(record);
  return 0;
}

}  // namespace kernel::fs::mem
