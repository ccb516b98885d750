// The format, the boot's choice between mount and format, the mount and the
// clean unmount, against the fake disk.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/fs/disk/inode.h"
#include "kernel/fs/disk/tests/disk_test_support.h"

namespace kernel::fs::disk::tests::volume_test {
namespace {

using Lines = std::vector<std::string>;

// With 32768 blocks the bitmap is block 516, the inode bitmap 517, the inode table 518 to 549 and
// the checksums 550 to 581, so data starts at 582. One block more adds a block to both the bitmap
// and the checksums, and data starts at 584.
TEST(DiskLayout, RegionsFollowTheDiskSize) {
  struct Case {
    uint64_t total, bitmap, checksum, inode_bitmap, table, checksum_start, data_start;
  };
  // 262151 sectors are 32768 whole blocks and 7 sectors over. The division drops the rest, so the
  // layout equals that of 32768 blocks.
  for (const Case& c :
       {Case{32768, 1, 32, 517, 518, 550, 582}, Case{32769, 2, 33, 518, 519, 551, 584},
        Case{262151 / kSectorsPerBlock, 1, 32, 517, 518, 550, 582}, Case{1024, 1, 1, 517, 518, 550, 551}}) {
    Layout l = layout_for(c.total);
    EXPECT_EQ(l.bitmap_blocks, c.bitmap) << c.total;
    EXPECT_EQ(l.checksum_blocks, c.checksum) << c.total;
    EXPECT_EQ(l.inode_bitmap_block, c.inode_bitmap) << c.total;
    EXPECT_EQ(l.inode_table_start, c.table) << c.total;
    EXPECT_EQ(l.checksum_start, c.checksum_start) << c.total;
    EXPECT_EQ(l.data_start, c.data_start) << c.total;
  }
}

// The counts follow from the layout: 32768 blocks less the 582 before the data leave 32186, and
// 1024 inodes less inode 0 and the root leave 1022.
TEST(DiskFormat, WritesAFreshFileSystem) {
  CapturedLines lines;
  FakeBlockDevice device(32768);
  auto volume = format_disk(device, 1234);
  ASSERT_NE(volume, nullptr);
  EXPECT_EQ(lines.take(), (Lines{"DorvaniFS: formatting 32768 blocks (128 MB), 32186 data blocks",
                                 "DorvaniFS: format complete"}));
  for (const auto& w : device.write_log()) EXPECT_NE(w.block, 0u) << "block 0 is never written";
  // The superblocks are the last writes, after a flush of everything else;
  // then block 1 marks the disk in use, as a mount does.
  const auto& log = device.write_log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[log.size() - 3].block, 1u);
  EXPECT_EQ(log[log.size() - 2].block, 2u);
  EXPECT_EQ(log[log.size() - 1].block, 1u);
  EXPECT_EQ(Superblock::decode(device.view(1).data()).dirty, 1u);
  // Block 2 is decoded here because it keeps the state the format finished with. Block 1 has
  // already been written again with its dirty field set.
  Superblock sb = Superblock::decode(device.view(2).data());
  EXPECT_TRUE(superblock_valid(device.view(1).data()));
  EXPECT_TRUE(superblock_valid(device.view(2).data()));
  EXPECT_EQ(sb.free_blocks, 32186u);
  EXPECT_EQ(sb.free_inodes, 1022u);
  EXPECT_EQ(sb.dirty, 0u);
  EXPECT_EQ(sb.data_start, 582u);
  EXPECT_EQ(sb.reserved_b, 1u);
  EXPECT_EQ(device.view(517)[0], 0x03) << "inode bitmap: inodes 0 and 1";
  Bytes table = device.view(518);
  // An inode's slot is its number times kInodeSize, so the root, inode 1, is the second slot of
  // the first table block.
  Inode root = Inode::decode(table.data() + kInodeSize);
  EXPECT_TRUE(Inode::slot_intact(table.data() + kInodeSize));
  EXPECT_EQ(root.mode, kRootMode);
  EXPECT_EQ(root.link_count, 2u);
  EXPECT_EQ(root.time, 1234u);
  EXPECT_EQ(root.extent_count, 0u);
  EXPECT_TRUE(Inode::slot_free(table.data())) << "inode 0 stays zero";
  Bytes bitmap = device.view(516);
  // Bits count from the lowest in each byte. Blocks 0 to 581 must be set and 582, the first data
  // block, clear: bit 6 of byte 72.
  for (uint64_t b = 0; b < 600; ++b) EXPECT_EQ((bitmap[b / 8] >> (b % 8)) & 1, b < 582 ? 1 : 0) << b;
  EXPECT_EQ(device.view(3)[0], 'D');
  // The format writes the journal superblock with sequence 1, which is also what the volume
  // continues with in memory.
  EXPECT_EQ(load_u64(device.view(3).data() + 8), 1u);

  EXPECT_EQ(volume->blocks().free_blocks(), 32186u);
  EXPECT_EQ(volume->inodes().free_inodes(), 1022u);
  EXPECT_EQ(volume->inodes().alloc(), 2u) << "the hint is past the root";
}

TEST(DiskFormat, RefusesADiskTooSmallForItsLayout) {
  // 0 and 3 blocks cannot hold the fixed regions, and 551 is the tightest miss: its regions take
  // all 551 blocks and leave none for data.
  for (uint64_t blocks : {0ull, 3ull, 551ull}) {
    CapturedLines lines;
    FakeBlockDevice device(blocks);
    EXPECT_EQ(attach_disk(device), nullptr) << blocks;
    Lines said = lines.take();
    // The first line is attach reporting that it found no superblock, the second the format's
    // refusal. For 0 blocks the message still names 552, as the format computes the minimum for at
    // least one block.
    ASSERT_EQ(said.size(), 2u);
    EXPECT_EQ(said[1], "DorvaniFS: disk too small (" + std::to_string(blocks) +
                           " blocks, at least 552 needed), not formatted");
    EXPECT_EQ(device.writes(), 0u);
  }
  // One block more than the largest refused size leaves exactly one data block, number 551, and
  // that is enough.
  FakeBlockDevice smallest(552);
  EXPECT_NE(format_disk(smallest), nullptr);
}

// A formatted, cleanly unmounted disk of 32768 blocks.
std::map<uint64_t, Bytes> formatted_image() {
  FakeBlockDevice device(32768);
  auto volume = format_disk(device);
  // The unmount is needed: a format leaves block 1 marked in use, and without it each test
  // starting from this image would see a dirty mount.
  EXPECT_EQ(volume->unmount(), 0);
  return device.current();
}

TEST(DiskAttach, ChoosesPrimaryBackupOrFormat) {
  enum class Damage { None, Primary, Backup, Both, BothVersion };
  struct Case {
    Damage damage;
    Lines lines;
  };
  const Lines mounted = {"DorvaniFS: mounting 32768 blocks (128 MB)",
                         "DorvaniFS: mounted, 32186 free blocks, 1022 free inodes"};
  // The backup itself says clean, yet the journal is replayed. Block 2 is not updated when a mount
  // marks the disk in use, so its dirty field proves nothing about the ring.
  Lines backup = {"DorvaniFS: primary superblock bad, using backup", mounted[0],
                  "DorvaniFS: dirty mount, replaying journal", mounted[1]};
  Lines formatted = {"DorvaniFS: no valid superblock, formatting",
                     "DorvaniFS: formatting 32768 blocks (128 MB), 32186 data blocks",
                     "DorvaniFS: format complete"};
  for (const Case& c :
       {Case{Damage::None, mounted}, Case{Damage::Backup, mounted}, Case{Damage::Primary, backup},
        Case{Damage::Both, formatted}, Case{Damage::BothVersion, formatted}}) {
    FakeBlockDevice device(32768, formatted_image());
    // One changed byte inside the superblock is enough to make that copy invalid.
    auto damage = [&](uint64_t block) { device.poke(block, 50, 0x77); };
    if (c.damage == Damage::Primary || c.damage == Damage::Both) damage(1);
    if (c.damage == Damage::Backup || c.damage == Damage::Both) damage(2);
    if (c.damage == Damage::BothVersion) {
      for (uint64_t b : {1, 2}) {
        Bytes block = device.view(b);
        Superblock sb = Superblock::decode(block.data());
        // Only the version changes, and the superblock is encoded again afterwards, so the copies
        // are refused for their version and not for stray bytes.
        sb.version = 4;
        sb.encode(block.data());
        for (size_t i = 0; i < 128; ++i) device.poke(b, i, block[i]);
      }
    }
    CapturedLines lines;
    auto volume = attach_disk(device);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(lines.take(), c.lines) << static_cast<int>(c.damage);
    // The mount marks block 1 in use and never writes block 2.
    if (c.damage != Damage::Both && c.damage != Damage::BothVersion) {
      EXPECT_EQ(Superblock::decode(device.view(1).data()).dirty, 1u);
      EXPECT_TRUE(superblock_valid(device.view(1).data()));
      for (const auto& w : device.write_log()) EXPECT_NE(w.block, 2u);
    }
  }
}

// In each case a valid superblock was found, so there may be files on the disk. attach has to give
// up here and must not fall through to the format.
TEST(DiskAttach, RefusesWhatItCannotMountWithoutFormatting) {
  struct Case {
    const char* what;
    uint64_t device_blocks;
    uint64_t fail_read;
    std::string line;
  };
  for (const Case& c : {
           Case{"a disk smaller than its superblock says", 30000, 0,
                "DorvaniFS: superblock does not fit the disk (32768 blocks recorded, 30000 present), not "
                "mounted"},
           Case{"an unreadable bitmap", 32768, 516,
                "DorvaniFS: read error at block 516 while mounting, not mounted"},
           Case{"an unreadable checksum block", 32768, 560,
                "DorvaniFS: read error at block 560 while mounting, not mounted"},
       }) {
    FakeBlockDevice device(c.device_blocks, formatted_image());
    // 0 stands for no failing read in this table.
    if (c.fail_read != 0) device.fail_read(c.fail_read);
    CapturedLines lines;
    EXPECT_EQ(attach_disk(device), nullptr) << c.what;
    EXPECT_EQ(lines.take().back(), c.line) << c.what;
    // The mount writes the in-use mark only after every bitmap and checksum block has been read,
    // so a refused disk stays as it was.
    EXPECT_EQ(device.writes(), 0u) << c.what;
  }
}

TEST(DiskMount, CleanMountLeavesTheRingAloneAndUnmountMarksBothClean) {
  FakeBlockDevice device(32768, formatted_image());
  auto volume = attach_disk(device);
  ASSERT_NE(volume, nullptr);
  for (uint64_t block : device.read_log())
    EXPECT_NE(block, kRingStart) << "a clean mount never reads the ring";
  // The first three data blocks are taken, which dirties only the bitmap in memory.
  ASSERT_EQ(volume->blocks().alloc(0, 3), 582u);
  // A commit needs an inode or a cached block to carry. With the bitmap change alone, commit_dirty
  // would return 0 without writing a transaction.
  volume->mark_inode_dirty(1);
  ASSERT_EQ(volume->commit_dirty(), 0);
  CapturedLines lines;
  ASSERT_EQ(volume->unmount(), 0);
  EXPECT_EQ(lines.take(), Lines{"DorvaniFS: unmounted cleanly"});
  // The unmount writes one encoded superblock to both places, so the copies agree byte for byte.
  EXPECT_EQ(device.view(1), device.view(2));
  Superblock sb = Superblock::decode(device.view(1).data());
  EXPECT_EQ(sb.dirty, 0u);
  // The 32186 blocks of the fresh disk less the three allocated above.
  EXPECT_EQ(sb.free_blocks, 32183u);
  EXPECT_EQ(sb.free_inodes, 1022u);
  // Nothing unflushed remains: a crash now loses nothing.
  FakeBlockDevice after(32768, device.crash(Keep::None));
  CapturedLines again;
  auto remounted = attach_disk(after);
  ASSERT_NE(remounted, nullptr);
  EXPECT_EQ(again.take().back(), "DorvaniFS: mounted, 32183 free blocks, 1022 free inodes");
}

TEST(DiskMount, ADamagedBitmapNeverHandsOutTheMetadataRegions) {
  FakeBlockDevice device(32768, formatted_image());
  // 80 bytes of 8 bits clear the marks of blocks 0 to 639, which covers all 582 blocks before the
  // data.
  for (size_t i = 0; i < 80; ++i) device.poke(516, i, 0);  // blocks 0 to 639 marked free
  device.poke(517, 0, 0);                                  // inodes 0 to 7 marked free
  auto volume = attach_disk(device);
  ASSERT_NE(volume, nullptr);
  // The mount marks blocks 0 to 581 and inodes 0 and 1 again after loading the bitmaps, so the
  // first ones handed out are block 582 and inode 2.
  EXPECT_EQ(volume->blocks().alloc(0, 1), 582u);
  EXPECT_EQ(volume->inodes().alloc(), 2u);
}

}  // namespace
}  // namespace kernel::fs::disk::tests::volume_test
