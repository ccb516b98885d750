#pragma once

// CompactProps: the property list of one node or relationship, as the
// (property-key id, value) entries of a compact self-describing encoding plus
// a 16-bit entry count. The same bytes are written verbatim into database
// files, so the encoding is a stored format: change nothing about it.
//
// Entry: one header byte (bits 0-3 kind, bits 4-5 key width, bits 6-7 size),
// the key id in 1, 2 or 4 bytes, then the payload. Integers, floats that
// survive a round trip through single precision, and key ids below 256 take
// their smallest form. All integers are little-endian.
//
// Readers never read outside the bytes, whatever they hold: bytes from a file
// are checked once with validate(); on a defect the readers stop and report
// the key as absent. Writers refuse values they could not read back (text
// that is not UTF-8, containers nested deeper than kMaxNesting).
//
// In memory a list takes 16 bytes: lists of up to kInlineBytes bytes (one
// or two small entries, what most relationships hold) live inside them, and
// longer ones in a heap block of their own.
//
// Threads: readers may run concurrently; writers need exclusive access.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/property_value.h"
#include "core/storage_error.h"

namespace core::graph {

class CompactProps {
 public:
  // Kind codes of the header byte.
  enum class Kind : uint8_t {
    Null = 0,
    False = 1,
    True = 2,
    Int = 3,
    Float = 4,
    String = 5,
    Bytes = 6,
    List = 7,
    Map = 8,
    DateTime = 9,
    Duration = 10,
    Point2D = 11,
    Point3D = 12,
    Vector = 13,
    // 14 and 15 are never written; readers take them as Null.
  };

  // The entry count is 16 bits.
  static constexpr uint32_t kMaxEntries = 65535;
  // Lists and maps nest at most this deep (a top-level list is level 1).
  static constexpr int kMaxNesting = 64;

  // Bytes a list keeps inside itself.
  static constexpr size_t kInlineBytes = 10;

  CompactProps() = default;
  // Adopts stored bytes as they are (from a database file): call validate()
  // before trusting them.
  CompactProps(std::span<const uint8_t> bytes, uint16_t count);
  CompactProps(const CompactProps& other);
  CompactProps(CompactProps&& other) noexcept;
  CompactProps& operator=(const CompactProps& other);
  CompactProps& operator=(CompactProps&& other) noexcept;
  ~CompactProps() { release(); }

  // Valid until the list changes.
  [[nodiscard]] std::span<const uint8_t> bytes() const { return {data(), size_}; }
  [[nodiscard]] uint16_t count() const { return count_; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  // The encoded length, which the memory estimate counts.
  [[nodiscard]] size_t byte_length() const { return size_; }
  // Bytes allocated for the list on the heap (none while they fit inside).
  [[nodiscard]] size_t byte_capacity() const { return on_heap() ? kBlockHead + block_capacity() : 0; }
  // Gives back room a growing list took ahead.
  void shrink_to_fit();

  // Ok when the bytes are exactly `count` well-formed entries with distinct
  // key ids; InvalidFormat naming the defect otherwise.
  [[nodiscard]] StorageResult<void> validate() const;

  // --- Reading

  // The value of the first entry with this key, decoded into a new value.
  [[nodiscard]] std::optional<PropertyValue> get(uint32_t key) const;
  // The text of the entry with this key, without copying, when it is a
  // String; none for any other kind or a defect. Valid until the list changes.
  [[nodiscard]] std::optional<std::string_view> get_str(uint32_t key) const;
  // The same without checking that the bytes are UTF-8: for comparing them
  // with a text, which bytes that do not decode never equal.
  [[nodiscard]] std::optional<std::string_view> get_str_bytes(uint32_t key) const;
  // One pass filling slots[j] with the value of keys[j]. Every slot is
  // emptied first; an entry fills every slot whose key matches, so a key
  // asked twice fills both of its slots (readers of a block ask for one
  // column's key as often as the query reads it).
  void get_many(std::span<const uint32_t> keys, std::span<std::optional<PropertyValue>> slots) const;
  // The same for integer entries only: out[j] and found[j] = 1 for each
  // asked key that holds an Int; found[j] = 0 otherwise (out[j] untouched).
  void get_many_ints(std::span<const uint32_t> keys, std::span<uint8_t> found, std::span<int64_t> out) const;

  // What one entry holds, read in place: the kind and, for Int, Float and
  // String, the value (a Float widened as get() widens it; a String's bytes
  // unchecked, since stored texts are UTF-8: writers refuse others and
  // validate() rejects them). `header` and `payload` let decode_value()
  // build the whole value when the caller needs it.
  struct Scalar {
    bool found = false;  // false: the key is absent (or past a defect)
    Kind kind = Kind::Null;
    uint8_t header = 0;
    size_t payload = 0;
    int64_t int_value = 0;
    double float_value = 0;
    std::string_view text;  // valid until the list changes
  };
  // One pass as get_many() (the same entry fills the same slot; a defect
  // leaves the slots after it absent) building no value.
  void get_many_scalars(std::span<const uint32_t> keys, std::span<Scalar> out) const;
  // The value of a found scalar, built as get() builds it; none on a defect.
  [[nodiscard]] std::optional<PropertyValue> decode_scalar(const Scalar& scalar) const;

  // Calls fn(key id, value) for every entry in stored order. Returns false
  // when it stopped at a defect.
  template <typename F>
  bool for_each(F&& fn) const;
  // Calls fn(key id) for every entry without decoding values.
  template <typename F>
  bool for_each_key(F&& fn) const;

  // --- Writing

  // Writes one entry at the end. Does not change count() and does not look
  // for an entry with the same key: callers do both. On failure nothing
  // changes.
  [[nodiscard]] StorageResult<void> append(uint32_t key, const PropertyValue& value);
  // append() and count the entry: the way to build a new list. Refuses the
  // 65536th entry.
  [[nodiscard]] StorageResult<void> push(uint32_t key, const PropertyValue& value);
  // Sets the key's value: an existing entry is removed (its decoded value is
  // returned) and the new one appended at the end. On failure nothing
  // changes.
  [[nodiscard]] StorageResult<std::optional<PropertyValue>> insert(uint32_t key, PropertyValue value);
  // Removes the key's entry and returns its value; none and no change when
  // the key is absent.
  std::optional<PropertyValue> remove(uint32_t key);

  // --- Codec pieces

  // Writes a value header byte (no key id) and the payload.
  [[nodiscard]] static StorageResult<void> encode_value(std::vector<uint8_t>& out,
                                                        const PropertyValue& value);
  // Decodes the payload at `pos` of a value with the given kind and size
  // codes and advances `pos` past it.
  [[nodiscard]] static StorageResult<PropertyValue> decode_value(std::span<const uint8_t> bytes, size_t& pos,
                                                                 uint8_t kind, uint8_t size_code);
  // Advances `pos` past the payload of a value with this header byte without
  // building it; false on a defect (then `pos` is unspecified).
  [[nodiscard]] static bool skip_value(std::span<const uint8_t> bytes, size_t& pos, uint8_t header);
  // Reads a key id of the given width code (3 reads like 2).
  [[nodiscard]] static std::optional<uint32_t> read_key(std::span<const uint8_t> bytes, size_t& pos,
                                                        uint8_t width_code);
  // Whether the value can be stored: text is UTF-8, lengths fit 32 bits,
  // nesting is within kMaxNesting.
  [[nodiscard]] static StorageResult<void> check_encodable(const PropertyValue& value);

  friend bool operator==(const CompactProps& a, const CompactProps& b) {
    return a.count_ == b.count_ && std::ranges::equal(a.bytes(), b.bytes());
  }

 private:
  // Walks the entries: header, key id and payload position of each, with
  // the payload skipped by the caller or by next().
  class Scanner;

  // A heap block starts with its capacity (4 bytes), then the list.
  static constexpr size_t kBlockHead = 4;

  [[nodiscard]] bool on_heap() const { return size_ > kInlineBytes; }
  [[nodiscard]] uint8_t* block() const {
    uint8_t* p;
    std::memcpy(&p, room_ + 2, sizeof p);
    return p;
  }
  [[nodiscard]] uint32_t block_capacity() const {
    uint32_t c;
    std::memcpy(&c, block(), sizeof c);
    return c;
  }
  [[nodiscard]] const uint8_t* data() const { return on_heap() ? block() + kBlockHead : room_; }
  [[nodiscard]] uint8_t* data() { return on_heap() ? block() + kBlockHead : room_; }
  // Frees a heap block and leaves the list empty.
  void release();
  // Makes room for `size` bytes, keeping the first min(size, size_) of them,
  // and sets the length; growth takes room ahead.
  void resize(size_t size);
  void append_bytes(std::span<const uint8_t> bytes);
  static void write_entry(CompactProps& props, uint32_t key, const PropertyValue& value);
  void erase_bytes(size_t begin, size_t end);

  // The length, the count, then ten bytes that hold a short list or (from
  // the third on, aligned) the pointer to a longer list's block.
  uint32_t size_ = 0;
  uint16_t count_ = 0;
  uint8_t room_[kInlineBytes] = {};
};

static_assert(sizeof(CompactProps) == 16);

// Entry walking shared by the templates above.
class CompactProps::Scanner {
 public:
  explicit Scanner(const CompactProps& props) : bytes_(props.bytes()), remaining_(props.count_) {}

  struct Entry {
    uint32_t key;
    uint8_t header;
    size_t begin;    // position of the header byte
    size_t payload;  // position of the payload
  };

  // Reads the next entry's header and key; false at the end or on a defect.
  bool next(Entry& e) {
    if (remaining_ == 0 || pos_ >= bytes_.size()) return false;
    e.begin = pos_;
    e.header = bytes_[pos_++];
    auto key = read_key(bytes_, pos_, (e.header >> 4) & 3);
    if (!key) return fail();
    e.key = *key;
    e.payload = pos_;
    --remaining_;
    return true;
  }
  // Moves past the payload of the entry just read.
  bool skip(const Entry& e) {
    pos_ = e.payload;
    if (!skip_value(bytes_, pos_, e.header)) return fail();
    return true;
  }
  // Decodes the payload of the entry just read and moves past it.
  StorageResult<PropertyValue> decode(const Entry& e) {
    pos_ = e.payload;
    auto v = decode_value(bytes_, pos_, e.header & 0x0F, e.header >> 6);
    if (!v) fail();
    return v;
  }
  [[nodiscard]] size_t position() const { return pos_; }
  [[nodiscard]] std::span<const uint8_t> bytes() const { return bytes_; }
  // Whether the walk stopped at a defect.
  [[nodiscard]] bool failed() const { return failed_; }
  // Whether every counted entry was read.
  [[nodiscard]] bool finished() const { return remaining_ == 0 && !failed_; }

 private:
  bool fail() {
    failed_ = true;
    remaining_ = 0;
    return false;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  uint32_t remaining_;
  bool failed_ = false;
};

template <typename F>
bool CompactProps::for_each(F&& fn) const {
  Scanner s(*this);
  Scanner::Entry e;
  while (s.next(e)) {
    auto v = s.decode(e);
    if (!v) return false;
    fn(e.key, std::move(*v));
  }
  return !s.failed();
}

template <typename F>
bool CompactProps::for_each_key(F&& fn) const {
  Scanner s(*this);
  Scanner::Entry e;
  while (s.next(e)) {
    if (!s.skip(e)) return false;
    fn(e.key);
  }
  return !s.failed();
}

}  // namespace core::graph
