// Crashes at every write of scripted sequences of commits: after each, a
// mount sees exactly the state of the last commit that returned or of the
// one in flight, never a mix, and every block in use passes its checksum.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/fs/disk/inode.h"
#include "kernel/fs/disk/tests/disk_test_support.h"

namespace kernel::fs::disk::tests::crash_test {
namespace {

// What a mount shows of a file system: the bitmaps, and the content and
// checksum of every block in use past the fixed regions (the checksum
// table's own blocks are compared through their entries; the entry of a
// free block means nothing).
struct State {
  Bytes bitmap;
  Bytes inode_bitmap;
  std::map<uint64_t, Bytes> contents;
  std::map<uint64_t, uint32_t> checksums;
  bool operator==(const State&) const = default;
};

State snapshot(Volume& v) {
  State s;
  s.bitmap.assign(v.blocks().bytes(), v.blocks().bytes() + v.blocks().byte_count());
  s.inode_bitmap.assign(v.inodes().bytes(), v.inodes().bytes() + kInodeBitmapBytes);
  const Layout& l = v.layout();
  Bytes block(kBlockSize);
  for (uint64_t b = l.inode_table_start; b < l.total_blocks; ++b) {
    if (b == l.checksum_start) b = l.data_start;
    if (b % 8 == 0 && v.blocks().bytes()[b / 8] == 0) {
      b += 7;
      continue;
    }
    if (!v.blocks().in_use(b)) continue;
    EXPECT_EQ(v.disk().read(b, 1, block.data()), 0);
    s.contents[b] = block;
    if (b >= l.data_start) s.checksums[b] = v.checksums().get(b);
  }
  return s;
}

// Blocks in use whose checksum does not match their content.
std::vector<uint64_t> checksum_failures(Volume& v) {
  std::vector<uint64_t> bad;
  Bytes block(kBlockSize);
  for (uint64_t b = v.layout().data_start; b < v.layout().total_blocks; ++b) {
    if (b % 8 == 0 && v.blocks().bytes()[b / 8] == 0) {
      b += 7;
      continue;
    }
    if (!v.blocks().in_use(b)) continue;
    EXPECT_EQ(v.disk().read(b, 1, block.data()), 0);
    if (!v.checksums().verify(b, block.data())) bad.push_back(b);
  }
  return bad;
}

// File-like changes made the way the file layer makes them: data written
// to the device first, the inode through the block cache.
class Files {
 public:
  explicit Files(Volume& v) : v_(v) {}

  int32_t put_inode(uint32_t n, const Inode& inode) {
    uint64_t home = inode_block(v_.layout().inode_table_start, n);
    const uint8_t* current = v_.cache().get(v_.disk(), home);
    if (current == nullptr) return -5;
    Bytes copy(current, current + kBlockSize);
    inode.encode(copy.data() + inode_offset(n));
    if (!v_.cache().put(home, copy.data())) return -12;
    v_.mark_inode_dirty(n);
    return 0;
  }
  // count blocks from first, each filled with fill and its index.
  int32_t write_data(uint64_t first, uint64_t count, uint8_t fill, bool through_cache = false) {
    for (uint64_t i = 0; i < count; ++i) {
      Bytes data = block_of(fill);
      data[0] = static_cast<uint8_t>(i);
      int32_t s = through_cache ? v_.data_cache().put_dirty(v_.disk(), first + i, data.data())
                                : v_.disk().write(first + i, 1, data.data());
      if (s != 0) return s;
      v_.checksums().set(first + i, crc32(data.data(), kBlockSize));
    }
    return 0;
  }
  // A new file of count blocks in one extent.
  int32_t create(uint32_t* n, uint64_t count, uint8_t fill) {
    *n = v_.inodes().alloc();
    uint64_t first = v_.alloc_blocks(0, count);
    if (*n == 0 || first == kNoBlock) return -28;
    if (int32_t s = write_data(first, count, fill); s != 0) return s;
    Inode inode;
    inode.mode = kModeRegular | 0644;
    inode.link_count = 1;
    inode.size = count * kBlockSize;
    inode.block_count = count;
    inode.extent_count = 1;
    inode.extents[0] = {0, static_cast<uint32_t>(first), static_cast<uint32_t>(count)};
    inodes_[*n] = inode;
    return put_inode(*n, inode);
  }
  // New content in new blocks; the old ones are released.
  int32_t rewrite(uint32_t n, uint8_t fill, bool through_cache = false) {
    Inode& inode = inodes_[n];
    uint64_t count = inode.extents[0].count;
    uint64_t first = v_.alloc_blocks(0, count);
    if (first == kNoBlock) return -28;
    if (int32_t s = write_data(first, count, fill, through_cache); s != 0) return s;
    for (uint64_t i = 0; i < count; ++i) v_.free_block(inode.extents[0].physical + i);
    inode.extents[0].physical = static_cast<uint32_t>(first);
    return put_inode(n, inode);
  }
  int32_t remove(uint32_t n) {
    Inode& inode = inodes_[n];
    for (uint64_t i = 0; i < inode.extents[0].count; ++i) v_.free_block(inode.extents[0].physical + i);
    v_.inodes().free(n);
    inodes_.erase(n);
    return put_inode(n, Inode{});
  }
  // A metadata block of the root directory, written through the cache.
  int32_t directory(uint8_t fill) {
    if (dir_ == 0) {
      dir_ = v_.alloc_blocks(0, 1);
      Inode root;
      root.mode = kRootMode;
      root.link_count = 2;
      root.size = kBlockSize;
      root.block_count = 1;
      root.extent_count = 1;
      root.extents[0] = {0, static_cast<uint32_t>(dir_), 1};
      if (int32_t s = put_inode(kRootInode, root); s != 0) return s;
    }
    return v_.cache().put(dir_, block_of(fill).data()) ? 0 : -12;
  }

 private:
  Volume& v_;
  std::map<uint32_t, Inode> inodes_;
  uint64_t dir_ = 0;
};

using Step = std::function<int32_t(Volume&, Files&)>;

// Six commits and the unmount: files created, rewritten in place of their
// blocks, removed while another takes space, directory changes, data that
// goes home through the data cache.
std::vector<Step> everyday_steps() {
  static uint32_t a, b, c;
  return {
      [](Volume& v, Files& f) {
        if (int32_t s = f.create(&a, 3, 0x11); s != 0) return s;
        return v.commit_inode(a);
      },
      [](Volume& v, Files& f) {
        if (int32_t s = f.create(&b, 2, 0x22); s != 0) return s;
        if (int32_t s = f.directory(0x23); s != 0) return s;
        return v.commit_dirty();
      },
      [](Volume& v, Files& f) {
        if (int32_t s = f.rewrite(a, 0x33); s != 0) return s;
        return v.commit_inode(a);
      },
      [](Volume& v, Files& f) {
        // The blocks b gives up must not take c's data before this commits.
        if (int32_t s = f.remove(b); s != 0) return s;
        if (int32_t s = f.create(&c, 4, 0x44); s != 0) return s;
        return v.commit_dirty();
      },
      [](Volume& v, Files& f) {
        if (int32_t s = f.directory(0x55); s != 0) return s;
        return v.sync();
      },
      [](Volume& v, Files& f) {
        if (int32_t s = f.rewrite(c, 0x66, true); s != 0) return s;
        return v.sync();
      },
      [](Volume& v, Files&) { return v.unmount(); },
  };
}

struct RunResult {
  std::unique_ptr<FakeBlockDevice> device;
  std::unique_ptr<Volume> volume;
  size_t done = 0;  // steps whose commit returned 0
  std::vector<State> states;
};

// Mounts image and runs the steps until one fails; with record, the state
// after the mount and after each step.
RunResult run(uint64_t blocks, const std::map<uint64_t, Bytes>& image, const std::vector<Step>& steps,
              const std::function<void(FakeBlockDevice&)>& arm, bool record) {
  RunResult r;
  r.device = std::make_unique<FakeBlockDevice>(blocks, image);
  arm(*r.device);
  r.volume.reset(Volume::attach(r.device.get(), 7));
  if (r.volume == nullptr) return r;
  if (record) r.states.push_back(snapshot(*r.volume));
  Files files(*r.volume);
  for (const Step& step : steps) {
    if (step(*r.volume, files) != 0) break;
    ++r.done;
    if (record) r.states.push_back(snapshot(*r.volume));
  }
  return r;
}

std::map<uint64_t, Bytes> formatted(uint64_t blocks) {
  FakeBlockDevice device(blocks);
  std::unique_ptr<Volume> v(Volume::format(&device, 7));
  EXPECT_NE(v, nullptr);
  return device.current();
}

// Where a mounted state departs from the expected one (for the failure
// message).
std::string describe_difference(const State& seen, const State& want) {
  std::string out;
  if (seen.bitmap != want.bitmap) out += " block bitmap;";
  if (seen.inode_bitmap != want.inode_bitmap) out += " inode bitmap;";
  for (const auto& [block, content] : want.contents) {
    auto it = seen.contents.find(block);
    if (it == seen.contents.end())
      out += " block " + std::to_string(block) + " free;";
    else if (it->second != content)
      out += " block " + std::to_string(block) + " content;";
  }
  for (const auto& [block, content] : seen.contents) {
    if (want.contents.count(block) == 0) out += " block " + std::to_string(block) + " in use;";
  }
  for (const auto& [block, crc] : want.checksums) {
    auto it = seen.checksums.find(block);
    if (it != seen.checksums.end() && it->second != crc) out += " checksum of " + std::to_string(block) + ";";
  }
  return out;
}

// Mounts what the crash left and checks it against the states the
// fault-free run recorded.
void check_after_crash(uint64_t blocks, std::map<uint64_t, Bytes> image, const std::vector<State>& states,
                       size_t done, const std::string& what) {
  FakeBlockDevice device(blocks, std::move(image));
  CapturedLines said;
  std::unique_ptr<Volume> v(Volume::attach(&device, 7));
  ASSERT_NE(v, nullptr) << what;
  std::vector<std::string> mount_lines = said.take();
  State seen = snapshot(*v);
  // After the unmount the state does not change any more.
  size_t last = states.size() - 1;
  bool matches = seen == states[done < last ? done : last] || (done + 1 <= last && seen == states[done + 1]);
  if (!matches) {
    std::string why = describe_difference(seen, states[done < last ? done : last]);
    for (const std::string& line : mount_lines) why += "\n  " + line;
    ADD_FAILURE() << what << ": differs from state " << done << ":" << why;
  }
  EXPECT_TRUE(matches) << what << ": after " << done << " commits the disk shows neither state " << done
                       << " nor " << done + 1;
  EXPECT_EQ(checksum_failures(*v), std::vector<uint64_t>{}) << what;
}

// Two checksum-table blocks and about 1500 data blocks.
constexpr uint64_t kSmallDisk = 2048;

const std::vector<std::pair<Keep, uint32_t>> kKeeps = {
    {Keep::None, 0}, {Keep::All, 0}, {Keep::Odd, 0}, {Keep::Even, 0}, {Keep::Random, 1}};

// Cuts the machine at each write that cut_here picks, with none, one, half,
// all but one and all of its blocks landed (the ends only unless
// every_tear), and checks what each choice of keeps leaves.
void cut_everywhere(uint64_t blocks, const std::vector<Step>& steps,
                    const std::vector<std::pair<Keep, uint32_t>>& keeps,
                    const std::function<bool(uint64_t index, uint64_t block)>& cut_here,
                    bool every_tear = true) {
  CapturedLines quiet;
  std::map<uint64_t, Bytes> image = formatted(blocks);
  RunResult clean = run(
      blocks, image, steps, [](FakeBlockDevice&) {}, true);
  ASSERT_EQ(clean.done, steps.size());
  std::vector<FakeBlockDevice::WriteCall> writes = clean.device->write_log();
  for (uint64_t k = 0; k < writes.size(); ++k) {
    if (!cut_here(k, writes[k].block)) continue;
    uint64_t n = writes[k].count;
    std::vector<uint64_t> tears = {0, n};
    if (n > 1 && every_tear) tears.insert(tears.end(), {1, n / 2, n - 1});
    if (n > 1 && !every_tear) tears.push_back(n / 2);
    for (uint64_t tear : tears) {
      RunResult r = run(
          blocks, image, steps, [&](FakeBlockDevice& d) { d.cut_at_write(k, tear); }, false);
      EXPECT_TRUE(r.device->stopped());
      for (auto [keep, seed] : keeps) {
        std::string what = "cut at write " + std::to_string(k) + " (block " +
                           std::to_string(writes[k].block) + ", " + std::to_string(tear) + " of " +
                           std::to_string(n) + " blocks landed), keep " +
                           std::to_string(static_cast<int>(keep)) + "/" + std::to_string(seed);
        check_after_crash(blocks, r.device->crash(keep, seed), clean.states, r.done, what);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(DiskCrash, EveryWriteOfEverydayCommitsIsACleanCut) {
  cut_everywhere(kSmallDisk, everyday_steps(), kKeeps, [](uint64_t, uint64_t) { return true; });
}

TEST(DiskCrash, AFailedFlushReportsTheCommitAsFailedAndLosesNothingCommitted) {
  CapturedLines quiet;
  const uint64_t blocks = kSmallDisk;
  std::map<uint64_t, Bytes> image = formatted(blocks);
  std::vector<Step> steps = everyday_steps();
  RunResult clean = run(
      blocks, image, steps, [](FakeBlockDevice&) {}, true);
  for (uint64_t f = 0; f < clean.device->flushes(); ++f) {
    RunResult r = run(
        blocks, image, steps, [&](FakeBlockDevice& d) { d.fail_flush(f); }, false);
    EXPECT_LT(r.done, steps.size()) << "flush " << f << " failed, yet every commit reported success";
    if (r.volume != nullptr) {
      EXPECT_TRUE(r.volume->failed()) << f;
      EXPECT_EQ(r.volume->commit_dirty(), -5) << "a failed volume commits nothing more";
    }
    // The machine stops after the error; the flushed part is all a crash keeps
    // for certain.
    for (auto [keep, seed] : kKeeps) {
      check_after_crash(
          blocks, r.device->crash(keep, seed), clean.states, r.done,
          "flush " + std::to_string(f) + " failed, keep " + std::to_string(static_cast<int>(keep)));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Scattered single-block files whose checksums fill more than one ring
// chunk, committed as one transaction.
TEST(DiskCrash, ATransactionOfSeveralChunksIsAllOrNothing) {
  const uint64_t blocks = 560 * 1024;
  static std::vector<uint64_t> scattered;
  std::vector<Step> steps = {
      [](Volume& v, Files& f) { return f.directory(0x10) == 0 ? v.commit_dirty() : -5; },
      [](Volume& v, Files& f) {
        // One block in each of 520 checksum-table blocks, listed by a
        // directory block.
        scattered.clear();
        for (uint64_t i = 0; i < 520; ++i) {
          uint64_t b = v.alloc_blocks(v.layout().data_start + i * 1024 + 3, 1);
          if (b == kNoBlock) return -28;
          scattered.push_back(b);
          if (int32_t s = f.write_data(b, 1, static_cast<uint8_t>(i)); s != 0) return s;
        }
        if (int32_t s = f.directory(0x20); s != 0) return s;
        return v.sync();
      },
  };
  // Every part of both chunks in the ring, the first home write after each,
  // and the first and last data writes.
  uint64_t data_start = layout_for(blocks).data_start;
  uint64_t previous = 0;
  cut_everywhere(
      blocks, steps, {{Keep::None, 0}, {Keep::All, 0}},
      [&](uint64_t, uint64_t block) {
        bool pick = (block >= kRingStart && block < kRingStart + kRingBlocks) ||
                    (previous >= kRingStart + 1 && previous < kRingStart + kRingBlocks &&
                     block > kRingStart + kRingBlocks) ||
                    block == data_start + 3 || block == data_start + 519 * 1024 + 3;
        previous = block;
        return pick;
      },
      false);
}

TEST(DiskCrash, EveryWriteOfTheFormatLeavesNothingOrAWholeFileSystem) {
  CapturedLines quiet;
  const uint64_t blocks = kSmallDisk;
  FakeBlockDevice reference(blocks);
  std::unique_ptr<Volume> fresh(Volume::format(&reference, 7));
  State expected = snapshot(*fresh);
  std::vector<FakeBlockDevice::WriteCall> writes = reference.write_log();
  for (uint64_t k = 0; k < writes.size(); ++k) {
    for (uint64_t tear : {uint64_t{0}, writes[k].count / 2}) {
      FakeBlockDevice device(blocks);
      device.cut_at_write(k, tear);
      std::unique_ptr<Volume> cut(Volume::format(&device, 7));
      EXPECT_EQ(cut, nullptr) << k;
      for (auto [keep, seed] : {std::pair{Keep::None, 0u}, {Keep::All, 0u}, {Keep::Random, 1u}}) {
        FakeBlockDevice after(blocks, device.crash(keep, seed));
        std::unique_ptr<Volume> v(Volume::attach(&after, 7));
        ASSERT_NE(v, nullptr) << "cut at format write " << k;
        EXPECT_EQ(snapshot(*v), expected)
            << "cut at format write " << k << " keep " << static_cast<int>(keep);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace kernel::fs::disk::tests::crash_test
