#pragma once

// MemberSet: the members of one label or relationship type. Ids are dense,
// so the members are bits of a bitmap indexed by id: a membership test is a
// shift and a mask, a scan yields ids in increasing order, and a type with
// millions of relationships costs one bit each. Ids far past the others (a
// label with few members among many nodes, a stray id) go to a hash set, so
// the bitmap never costs more than about 64 bits per member plus a fixed
// slack.
//
// Iteration: bitmap ids in increasing order, then the others in no order.
// Iterators are valid until the next change.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "core/graph/id_hash.h"

namespace core::graph {

// The first set bit at or after `from` among the first `end` bits of
// `words`, or `end` when there is none (bits past `end` must be clear).
[[nodiscard]] inline uint64_t next_set_bit(const std::vector<uint64_t>& words, uint64_t from, uint64_t end) {
  while (from < end) {
    const uint64_t word = words[from / 64] >> (from % 64);
    if (word != 0) return from + static_cast<uint64_t>(std::countr_zero(word));
    from = (from / 64 + 1) * 64;
  }
  return end;
}

template <typename Id>
class MemberSet {
 public:
  using value_type = Id;
  using key_type = Id;
  static constexpr uint64_t kSlackBits = 4096;

  class const_iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::forward_iterator_tag;
    using value_type = Id;
    using difference_type = std::ptrdiff_t;
    using reference = Id;
    using pointer = void;

    const_iterator() = default;
    Id operator*() const {
      if (bit_ < set_->bits_size()) return Id{bit_};
      return *side_;
    }
    const_iterator& operator++() {
      if (bit_ < set_->bits_size()) {
        ++bit_;
        settle();
      } else {
        ++side_;
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.bit_ == b.bit_ && a.side_ == b.side_;
    }

   private:
    friend class MemberSet;
    const_iterator(const MemberSet* s, uint64_t bit, typename IdSet<Id>::const_iterator side)
        : set_(s), bit_(bit), side_(side) {
      settle();
    }
    void settle() { bit_ = next_set_bit(set_->words_, bit_, set_->bits_size()); }

    const MemberSet* set_ = nullptr;
    uint64_t bit_ = 0;
    typename IdSet<Id>::const_iterator side_{};
  };
  using iterator = const_iterator;

  [[nodiscard]] size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  // Ids below this are answered by the bitmap alone.
  [[nodiscard]] uint64_t bits_size() const { return words_.size() * 64; }
  // The bitmap's words (bit id % 64 of word id / 64).
  [[nodiscard]] const std::vector<uint64_t>& words() const { return words_; }
  // Ids at or past bits_size(), in no order.
  [[nodiscard]] const IdSet<Id>& others() const { return side_; }

  [[nodiscard]] bool contains(Id id) const {
    const uint64_t v = id.value;
    if (v < bits_size()) return (words_[v / 64] >> (v % 64)) & 1;
    return !side_.empty() && side_.contains(id);
  }
  [[nodiscard]] size_t count(Id id) const { return contains(id) ? 1 : 0; }

  [[nodiscard]] const_iterator begin() const { return const_iterator(this, 0, side_.begin()); }
  [[nodiscard]] const_iterator end() const {
    const_iterator e;
    e.set_ = this;
    e.bit_ = bits_size();
    e.side_ = side_.end();
    return e;
  }

  // Whether the id was new.
  bool insert(Id id) {
    const uint64_t v = id.value;
    if (v >= bits_size() && v < limit(size_ + 1))
      grow(std::min(std::max(v + 1, bits_size() * 2), limit(size_ + 1)));
    if (v < bits_size()) {
      uint64_t& word = words_[v / 64];
      const uint64_t bit = uint64_t{1} << (v % 64);
      if (word & bit) return false;
      word |= bit;
    } else if (!side_.insert(id).second) {
      return false;
    }
    ++size_;
    return true;
  }
  template <typename It>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }
  // Whether the id was a member.
  size_t erase(Id id) {
    const uint64_t v = id.value;
    if (v < bits_size()) {
      uint64_t& word = words_[v / 64];
      const uint64_t bit = uint64_t{1} << (v % 64);
      if (!(word & bit)) return 0;
      word &= ~bit;
    } else if (side_.erase(id) == 0) {
      return 0;
    }
    --size_;
    return 1;
  }
  // Lets the bitmap reach ids as far as `n` members would before it holds
  // them (a load knows its counts first).
  void reserve(size_t n) { reserved_ = std::max<uint64_t>(reserved_, n); }

  // Bytes the set has allocated.
  [[nodiscard]] uint64_t allocated_bytes() const {
    return words_.capacity() * sizeof(uint64_t) + side_.bucket_count() * (sizeof(Id) + 1);
  }

  friend bool operator==(const MemberSet& a, const MemberSet& b) {
    if (a.size() != b.size()) return false;
    for (const Id id : a)
      if (!b.contains(id)) return false;
    return true;
  }

 private:
  [[nodiscard]] uint64_t limit(uint64_t count) const { return 64 * std::max(count, reserved_) + kSlackBits; }

  void grow(uint64_t bits) {
    words_.resize((bits + 63) / 64);
    const uint64_t n = bits_size();
    std::vector<Id> moved;
    for (const Id id : side_)
      if (id.value < n) moved.push_back(id);
    for (const Id id : moved) {
      side_.erase(id);
      words_[id.value / 64] |= uint64_t{1} << (id.value % 64);
    }
  }

  std::vector<uint64_t> words_;
  IdSet<Id> side_;
  size_t size_ = 0;
  uint64_t reserved_ = 0;
};

}  // namespace core::graph
