/*
 * Builds archive images by appending to a caller's buffer, and reads them back in place. Writing a
 * string takes two steps: prepare_string stores any out-of-line bytes, and put_string later places
 * the fixed-size entry that refers back to them. On the reading side, root gives the starting
 * position, and each stored offset passes through resolve before the bytes it points to are used.
 */
#include "core/storage/archive.h"

#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/storage/format.h"
#include "core/util/try.h"

namespace core::storage {

namespace {

// A string can be stored inline when a reader gets it back unchanged: its
// first byte must not look like the out-of-line tag (0x80..0xBF, never the
// first byte of UTF-8 text) and it must hold no 0xFF (the inline padding,
// never part of UTF-8 text). Other texts go out of line whatever their length.
bool fits_inline(std::string_view s) {
  // Empty text passes all three tests. It is stored as padding alone, and since 0xFF & 0xC0 is
  // 0xC0, not 0x80, it reads back as an inline string of length 0.
  if (s.size() > kInlineStringMax) return false;
  if (!s.empty() && (static_cast<uint8_t>(s[0]) & 0xC0) == 0x80) return false;
  return s.find(static_cast<char>(kInlinePad)) == std::string_view::npos;
}

}  // namespace

// Uses the same test as prepare_string, so a size computed ahead agrees with the bytes written.
size_t out_of_line_size(std::string_view text) { return fits_inline(text) ? 0 : text.size(); }

void ArchiveWriter::align(size_t alignment) {
  // Alignment counts from the start of the buffer: at 13 bytes with alignment 8, rest is 5 and
  // three zeros bring it to 16.
  const size_t rest = buf_.size() % alignment;
  if (rest != 0) buf_.resize(buf_.size() + alignment - rest, 0);
}

void ArchiveWriter::put_f64(double v) { put(std::bit_cast<uint64_t>(v)); }

StorageResult<void> ArchiveWriter::put_offset(size_t target) {
  // The current size is where the offset field will land, so it is the base. Both sides become
  // signed first because targets usually lie behind: target 16 from position 40 gives -24.
  const auto distance = static_cast<int64_t>(target) - static_cast<int64_t>(buf_.size());
  if (distance < std::numeric_limits<int32_t>::min() || distance > std::numeric_limits<int32_t>::max())
    return std::unexpected(StorageError::Serialization{"archive too large for its 32-bit offsets"});
  put(static_cast<int32_t>(distance));
  return {};
}

StorageResult<void> ArchiveWriter::put_vector(size_t first, size_t count) {
  if (count > std::numeric_limits<uint32_t>::max())
    return std::unexpected(StorageError::Serialization{"too many elements for an archived vector"});
  // The offset goes first, so its base is also the start of the vector, which is the base
  // ArchiveReader::vector uses.
  TRY(put_offset(first));
  put(static_cast<uint32_t>(count));
  return {};
}

StorageResult<ArchiveWriter::PendingString> ArchiveWriter::prepare_string(std::string_view text) {
  // put_string packs the length into 32 bits without testing it again, so the limit has to hold
  // here.
  if (text.size() > kMaxArchivedString)
    return std::unexpected(StorageError::Serialization{
        fmt::format("string of {} bytes is longer than the {} bytes an archive can hold", text.size(),
                    kMaxArchivedString)});
  if (fits_inline(text)) return PendingString{text, 0, false};
  // Taken before the append, which moves the position.
  const size_t at = pos();
  put_bytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  return PendingString{text, at, true};
}

StorageResult<void> ArchiveWriter::put_string(const PendingString& s) {
  if (!s.out_of_line) {
    uint8_t inline_form[kArchivedStringSize];
    // Padding first, then the text over its front; the remaining 0xFF bytes mark the end for the
    // reader.
    std::memset(inline_form, kInlinePad, sizeof inline_form);
    if (!s.text.empty()) std::memcpy(inline_form, s.text.data(), s.text.size());
    put_bytes(inline_form);
    return {};
  }
  const auto len = static_cast<uint32_t>(s.text.size());
  const size_t at = pos();
  // A length of 200 is 3 * 64 + 8, giving 0x80 + 8 + 768 = 0x388. The low byte is 0x88: a
  // remainder below 64 keeps it within 0x80..0xBF, which tells the reader this is not inline text.
  put<uint32_t>(0x80 + len % 64 + (len / 64) * 256);
  // The offset is measured from the start of the 8-byte string.
  const auto distance = static_cast<int64_t>(s.bytes_at) - static_cast<int64_t>(at);
  // The bytes were written before the entry, so the distance is negative and only the lower limit
  // can be crossed.
  if (distance < std::numeric_limits<int32_t>::min())
    return std::unexpected(StorageError::Serialization{"archive too large for its 32-bit offsets"});
  put(static_cast<int32_t>(distance));
  return {};
}

StorageError ArchiveReader::error(std::string_view problem) const {
  return StorageError::Serialization{fmt::format("archived {}: {}", what_, problem)};
}

StorageResult<size_t> ArchiveReader::root(size_t root_size) const {
  // Tested before the subtraction, which would wrap for a short payload. With 100 bytes and a
  // 24-byte root the result is 76.
  if (data_.size() < root_size)
    return std::unexpected(
        error(fmt::format("{} bytes are fewer than its {}-byte root", data_.size(), root_size)));
  return data_.size() - root_size;
}

double ArchiveReader::get_f64(size_t at) const { return std::bit_cast<double>(get<uint64_t>(at)); }

StorageResult<size_t> ArchiveReader::resolve(size_t base, int32_t offset, uint64_t count,
                                             std::string_view kind) const {
  const int64_t t = static_cast<int64_t>(base) + offset;
  // The position is checked first so that size minus position cannot wrap, and `count` is compared
  // with what remains instead of being added. In 100 bytes, base 92 and offset -32 give 60, so up
  // to 40 bytes pass. A position at the very end is accepted with count 0.
  if (t < 0 || static_cast<uint64_t>(t) > data_.size() || count > data_.size() - static_cast<uint64_t>(t))
    return std::unexpected(error(fmt::format("{} at {} points outside the payload", kind, base)));
  return static_cast<size_t>(t);
}

StorageResult<ArchiveReader::Vector> ArchiveReader::vector(size_t at, size_t element_size) const {
  const uint32_t count = get<uint32_t>(at + 4);
  // The product is taken in 64 bits so a large count cannot wrap into a small one.
  const size_t first = TRY(resolve(at, get<int32_t>(at), uint64_t{count} * element_size, "vector"));
  return Vector{first, count};
}

StorageResult<std::span<const uint8_t>> ArchiveReader::bytes_at_offset(size_t at, size_t count) const {
  const size_t first = TRY(resolve(at, get<int32_t>(at), count, "byte array"));
  return data_.subspan(first, count);
}

StorageResult<std::string_view> ArchiveReader::string(size_t at) {
  // The position must come from a checked root or vector, so a bad one is a caller's mistake and
  // not a Serialization error.
  VERIFY(at <= data_.size() && kArchivedStringSize <= data_.size() - at);
  const uint8_t* p = data_.data() + at;
  auto budget = [&](std::string_view s) -> StorageResult<std::string_view> {
    // The total lasts as long as the reader and includes inline strings. Once it is exceeded,
    // later calls fail too.
    string_bytes_ += s.size();
    if (string_bytes_ > data_.size())
      return std::unexpected(error("its strings add up to more bytes than the payload holds"));
    return s;
  };
  if ((p[0] & 0xC0) == 0x80) {
    const uint32_t tag = get<uint32_t>(at);
    // Undoes put_string's packing: tag 0x388 gives 3 * 64 + 8 = 200.
    const uint64_t len = uint64_t{tag / 256} * 64 + (p[0] % 64);
    // The offset is measured from the start of the string, not from the
    // offset field.
    const size_t first = TRY(resolve(at, get<int32_t>(at + 4), len, "string"));
    return budget(std::string_view(reinterpret_cast<const char*>(data_.data() + first), len));
  }
  // A string that fills the entry has no padding, so the scan also stops at the maximum.
  size_t len = 0;
  while (len < kInlineStringMax && p[len] != kInlinePad) ++len;
  return budget(std::string_view(reinterpret_cast<const char*>(p), len));
}

}  // namespace core::storage
