#pragma once
// A disk for the file system's host tests: what was flushed is durable,
// what was written since sits in a volatile cache that a crash may keep in
// part. The test can stop the machine at the n-th write (keeping a prefix of
// that write's blocks: a torn write), fail the n-th flush, reads of a block
// or every write for a while, hold a write where it stands, and then take
// the image a crash leaves for the next mount.

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include "kernel/fd/records.h"
#include "kernel/fs/disk/device.h"
#include "kernel/fs/disk/format.h"

namespace kernel::fs::disk::tests {

using Bytes = std::vector<uint8_t>;

// Which volatile writes a crash keeps.
enum class Keep { None, All, Odd, Even, Random };

class FakeBlockDevice final : public BlockDevice {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;

  explicit FakeBlockDevice(uint64_t blocks) : blocks_(blocks) {}
  // A disk whose durable content is image (the crash of another one).
  FakeBlockDevice(uint64_t blocks, std::map<uint64_t, Bytes> image)
      : blocks_(blocks), durable_(std::move(image)) {}

  [[nodiscard]] uint64_t block_count() const override { return blocks_; }

  int32_t read(uint64_t block, uint64_t count, void* out) override {
    ++reads_;
    if (stopped_ || fail_reads_.count(block) != 0) return -fd::kEIO;
    for (uint64_t i = 0; i < count; ++i) {
      const uint8_t* b = find(block + i);
      uint8_t* to = static_cast<uint8_t*>(out) + i * kBlockSize;
      if (b != nullptr)
        std::memcpy(to, b, kBlockSize);
      else
        std::memset(to, 0, kBlockSize);
    }
    read_log_.push_back(block);
    return 0;
  }

  int32_t write(uint64_t block, uint64_t count, const void* data) override {
    if (before_write_) before_write_();
    if (stopped_ || failing_writes_) return -fd::kEIO;
    uint64_t index = writes_++;
    uint64_t landed = count;
    if (index == cut_at_write_) {
      landed = tear_ < count ? tear_ : count;
      stopped_ = true;
    }
    for (uint64_t i = 0; i < landed; ++i) {
      const auto* p = static_cast<const uint8_t*>(data) + i * kBlockSize;
      volatile_.push_back({block + i, is_zero(p) ? Bytes() : Bytes(p, p + kBlockSize)});
    }
    write_log_.push_back({block, count});
    return stopped_ ? -fd::kEIO : 0;
  }

  int32_t flush() override {
    if (stopped_) return -fd::kEIO;
    uint64_t index = flushes_++;
    if (index == fail_flush_) return -fd::kEIO;
    for (auto& w : volatile_) keep_block(&durable_, w.block, std::move(w.data));
    volatile_.clear();
    return 0;
  }

  // Stops the machine at write n (counted from 0), keeping its first tear
  // blocks.
  void cut_at_write(uint64_t n, uint64_t tear) {
    cut_at_write_ = n;
    tear_ = tear;
  }
  void fail_flush(uint64_t n) { fail_flush_ = n; }
  void fail_read(uint64_t block) { fail_reads_[block] = true; }
  // Every write fails (nothing lands) until turned off; the disk goes on.
  void fail_writes(bool on) { failing_writes_ = on; }
  void stop() { stopped_ = true; }
  // Runs at the start of every write, on the writing thread (a test holds
  // a writer there); set it before the threads start.
  void before_write(std::function<void()> hook) { before_write_ = std::move(hook); }

  // The image a crash leaves: the durable blocks and the volatile writes
  // that keep chooses, in their order.
  [[nodiscard]] std::map<uint64_t, Bytes> crash(Keep keep, uint32_t seed = 0) const {
    std::map<uint64_t, Bytes> image = durable_;
    std::mt19937 random(seed);
    for (size_t i = 0; i < volatile_.size(); ++i) {
      bool kept = keep == Keep::All || (keep == Keep::Odd && i % 2 == 1) ||
                  (keep == Keep::Even && i % 2 == 0) || (keep == Keep::Random && (random() & 1) != 0);
      if (kept) keep_block(&image, volatile_[i].block, volatile_[i].data);
    }
    return image;
  }
  // Everything written so far, as if flushed.
  [[nodiscard]] std::map<uint64_t, Bytes> current() const { return crash(Keep::All); }

  [[nodiscard]] uint64_t writes() const { return writes_; }
  [[nodiscard]] uint64_t flushes() const { return flushes_; }
  [[nodiscard]] uint64_t reads() const { return reads_; }
  [[nodiscard]] bool stopped() const { return stopped_; }
  struct WriteCall {
    uint64_t block, count;
  };
  [[nodiscard]] const std::vector<WriteCall>& write_log() const { return write_log_; }
  [[nodiscard]] const std::vector<uint64_t>& read_log() const { return read_log_; }
  void clear_logs() {
    write_log_.clear();
    read_log_.clear();
  }
  // The block as a read would see it now.
  [[nodiscard]] Bytes view(uint64_t block) const {
    const uint8_t* b = find(block);
    return b != nullptr ? Bytes(b, b + kBlockSize) : Bytes(kBlockSize, 0);
  }
  // The latest content of a block, null for zeros.
  [[nodiscard]] const uint8_t* find(uint64_t block) const {
    for (auto it = volatile_.rbegin(); it != volatile_.rend(); ++it) {
      if (it->block == block) return it->data.empty() ? nullptr : it->data.data();
    }
    auto it = durable_.find(block);
    return it != durable_.end() ? it->second.data() : nullptr;
  }
  // Changes the durable content of a block (damage made by the test).
  void poke(uint64_t block, size_t offset, uint8_t value) {
    Bytes b = view(block);
    b[offset] = value;
    keep_block(&durable_, block, std::move(b));
  }

 private:
  // Zero blocks are not stored: a formatted disk is mostly zeros.
  static void keep_block(std::map<uint64_t, Bytes>* image, uint64_t block, Bytes data) {
    if (data.empty() || is_zero(data.data()))
      image->erase(block);
    else
      (*image)[block] = std::move(data);
  }
  static bool is_zero(const uint8_t* p) {
    for (uint32_t i = 0; i < kBlockSize; ++i) {
      if (p[i] != 0) return false;
    }
    return true;
  }
  struct Pending {
    uint64_t block;
    Bytes data;
  };
  uint64_t blocks_;
  std::map<uint64_t, Bytes> durable_;
  std::vector<Pending> volatile_;
  std::map<uint64_t, bool> fail_reads_;
  std::vector<WriteCall> write_log_;
  std::vector<uint64_t> read_log_;
  uint64_t writes_ = 0, flushes_ = 0, reads_ = 0;
  uint64_t cut_at_write_ = kNever, tear_ = 0, fail_flush_ = kNever;
  bool stopped_ = false;
  bool failing_writes_ = false;
  std::function<void()> before_write_;
};

}  // namespace kernel::fs::disk::tests
