#pragma once

// The archive conventions shared by every record payload: a byte image read
// in place, written front to back with the root object last, so that a
// reader finds the root at (payload length - root size). References are
// signed 32-bit offsets relative to the field that holds them.
//
//   vector  8 bytes: i32 offset of the first element, u32 element count
//   string  8 bytes: up to 8 bytes inline, padded with 0xFF; or, for longer
//           ones, u32 (0x80 + len % 64 + (len / 64) * 256) and the i32
//           offset of the bytes, written earlier in the payload
//
// ArchiveReader trusts nothing in the payload: every root, offset, count and
// length is checked against the payload's bounds before use, and a bad one is
// a Serialization error naming what was being read.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage_error.h"
#include "core/util/assert.h"
#include "core/util/little_endian.h"

namespace core::storage {

// `n` rounded up to a multiple of `alignment` (a power of two).
[[nodiscard]] constexpr size_t align_up(size_t n, size_t alignment) {
  return (n + alignment - 1) & ~(alignment - 1);
}

// The bytes `text` takes before the string entries of its archive: its
// length when it is stored out of line, else none.
[[nodiscard]] size_t out_of_line_size(std::string_view text);

class ArchiveWriter {
 public:
  // A string whose out-of-line bytes (if any) are already written; placed
  // later with put_string.
  struct PendingString {
    std::string_view text;  // for the inline form
    size_t bytes_at = 0;    // position of the out-of-line bytes
    bool out_of_line = false;
  };

  explicit ArchiveWriter(std::vector<uint8_t>& buffer) : buf_(buffer) { buf_.clear(); }

  [[nodiscard]] size_t pos() const { return buf_.size(); }
  // Zero bytes up to a multiple of `alignment`.
  void align(size_t alignment);
  void put_bytes(std::span<const uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  template <std::integral T>
  void put(T v) {
    const size_t at = buf_.size();
    buf_.resize(at + sizeof v);
    util::store_le(buf_.data() + at, v);
  }
  void put_f64(double v);
  // The i32 distance from the current position to `target`.
  [[nodiscard]] StorageResult<void> put_offset(size_t target);
  // An 8-byte vector whose elements start at `first`; also the form of a
  // reference to `count` bytes.
  [[nodiscard]] StorageResult<void> put_vector(size_t first, size_t count);

  // Writes the bytes of a string that cannot be stored inline; Serialization
  // for one past the longest storable string. The result refers to `text`,
  // which must stay alive until put_string.
  [[nodiscard]] StorageResult<PendingString> prepare_string(std::string_view text);
  [[nodiscard]] StorageResult<void> put_string(const PendingString& s);

 private:
  std::vector<uint8_t>& buf_;
};

class ArchiveReader {
 public:
  struct Vector {
    size_t first = 0;  // position of the first element
    size_t count = 0;
  };

  // `what` names the payload in error texts ("node record").
  ArchiveReader(std::span<const uint8_t> payload, std::string_view what) : data_(payload), what_(what) {}

  [[nodiscard]] size_t size() const { return data_.size(); }
  // The position of a root of `root_size` bytes, or Serialization when the
  // payload is shorter.
  [[nodiscard]] StorageResult<size_t> root(size_t root_size) const;

  // A fixed field at a position inside a checked root or element.
  template <std::integral T>
  [[nodiscard]] T get(size_t at) const {
    VERIFY(at <= data_.size() && sizeof(T) <= data_.size() - at);
    return util::load_le<T>(data_.data() + at);
  }
  [[nodiscard]] double get_f64(size_t at) const;

  // The vector at `at` whose elements are `element_size` bytes each, all of
  // them inside the payload.
  [[nodiscard]] StorageResult<Vector> vector(size_t at, size_t element_size) const;
  // `count` bytes at the i32 offset stored at `at`, inside the payload.
  [[nodiscard]] StorageResult<std::span<const uint8_t>> bytes_at_offset(size_t at, size_t count) const;
  // The string at `at`, borrowed from the payload. The strings read from one
  // reader may add up to the payload's size and no more: a writer never
  // shares bytes between strings, and a damaged payload whose strings all
  // point at the same long bytes must not make its reader copy them over
  // and over.
  [[nodiscard]] StorageResult<std::string_view> string(size_t at);

  [[nodiscard]] StorageError error(std::string_view problem) const;

 private:
  // base + offset, when it lies inside the payload together with `count`
  // bytes after it.
  [[nodiscard]] StorageResult<size_t> resolve(size_t base, int32_t offset, uint64_t count,
                                              std::string_view kind) const;

  std::span<const uint8_t> data_;
  std::string_view what_;
  uint64_t string_bytes_ = 0;
};

}  // namespace core::storage
