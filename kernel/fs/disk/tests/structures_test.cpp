// The caches, bitmaps, checksum table, journal and DISK_FS lock on their own.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel/fs/disk/disk_lock.h"
#include "kernel/fs/disk/sort.h"
#include "kernel/fs/disk/tests/disk_test_support.h"

namespace kernel::fs::disk::tests::structures_test {
namespace {

using Lines = std::vector<std::string>;
using Calls = std::vector<std::pair<uint64_t, uint64_t>>;

// Reduces the device's write log to (block, count) pairs in the order the writes were issued, so a
// test can compare an entire write sequence, order included, with one expectation.
Calls calls(const FakeBlockDevice& device) {
  Calls out;
  for (const auto& w : device.write_log()) out.emplace_back(w.block, w.count);
  return out;
}

// The numbers here rest on a limit of 128 entries, which only clean entries count against in
// practice: a dirty entry is the sole copy of a change and has to stay until it is committed.
TEST(DiskBlockCache, TrimsCleanEntriesFromTheTopAndKeepsDirtyOnes) {
  FakeBlockDevice device(10000);
  Disk disk(&device);
  BlockCache cache;
  for (uint64_t b = 0; b < 128; ++b) ASSERT_NE(cache.get(disk, 1000 + b), nullptr);
  ASSERT_NE(cache.get(disk, 5000), nullptr);
  // The cache held exactly 128 entries when this miss came in, which was not yet too many, so
  // nothing was dropped and the new block made 129.
  EXPECT_EQ(cache.size(), 129u) << "trimming runs before the miss is loaded";
  Bytes image = block_of(9);
  ASSERT_TRUE(cache.put(4000, image.data()));
  // Now 129 entries are over the limit. The two highest clean blocks, 5000 and 1127, leave, 127
  // remain, and the dirty block 4000 brings the count back to 128.
  EXPECT_EQ(cache.size(), 128u);
  EXPECT_FALSE(cache.contains(5000));
  EXPECT_FALSE(cache.contains(1127));
  EXPECT_TRUE(cache.contains(4000));

  BlockCache dirty;
  // All 200 entries are dirty, so trimming finds nothing it may drop and the cache grows past its
  // limit instead of losing changes.
  for (uint64_t b = 0; b < 200; ++b) ASSERT_TRUE(dirty.put(b, image.data()));
  ASSERT_NE(dirty.get(disk, 7000), nullptr);
  EXPECT_EQ(dirty.size(), 201u);
  JournalTx tx;
  ASSERT_TRUE(dirty.collect_dirty(&tx));
  // The clean block 7000 is cached but stays out of the transaction, so 200 of the 201 entries are
  // collected, beginning with the lowest block.
  EXPECT_EQ(tx.size(), 200u);
  EXPECT_EQ(tx.entries[0].home, 0u);
  // Collecting does not clean the entries. That is a separate step because Volume::commit_metadata
  // may still fail between the two, and the changes must then remain marked.
  dirty.mark_all_clean();
  EXPECT_EQ(dirty.dirty_count(), 0u);

  // A block that cannot be read is not cached as zeros.
  device.fail_read(42);
  // The failed read shows up as a null pointer and leaves no entry behind, so a later get has to
  // ask the disk again.
  EXPECT_EQ(cache.get(disk, 42), nullptr);
  EXPECT_FALSE(cache.contains(42));
}

TEST(DiskDataCache, WritesBackRunsAndDisplacesDirtySlots) {
  FakeBlockDevice device(10000);
  Disk disk(&device);
  auto cache = std::make_unique<DataCache>();
  // The blocks go in out of order on purpose: the write-back below has to sort them before it can
  // join neighbours into runs.
  for (uint64_t b : {9, 5, 7, 6})
    ASSERT_EQ(cache->put_dirty(disk, b, block_of(static_cast<uint8_t>(b)).data()), 0);
  EXPECT_EQ(device.writes(), 0u);
  // A newcomer for the slot of dirty block 5 sends every dirty slot home.
  ASSERT_EQ(cache->put_clean(disk, 4101, block_of(1).data()), 0);
  // The dirty blocks 9, 5, 7, 6 sort to 5, 6, 7, 9, which makes one run of three from 5 and a
  // single write of 9. Block 4101 came in clean and is not written.
  EXPECT_EQ(calls(device), (Calls{{5, 3}, {9, 1}}));
  EXPECT_EQ(device.view(6), block_of(6));
  Bytes out(kBlockSize);
  EXPECT_TRUE(cache->lookup(4101, out.data()));
  // 4101 is 5 + 4096 and lands in the slot that block 5 had, so 5 is gone from the cache, while 7
  // was written home and keeps its slot as a clean copy.
  EXPECT_FALSE(cache->lookup(5, out.data()));
  EXPECT_TRUE(cache->lookup(7, out.data()));
  EXPECT_EQ(out, block_of(7));
  // Dropping a block makes the next lookup miss even though the copy matched the disk.
  // Volume::free_block relies on this when a block changes hands.
  cache->invalidate(7);
  EXPECT_FALSE(cache->lookup(7, out.data()));
  EXPECT_FALSE(cache->any_dirty());
}

TEST(DiskBitmaps, AllocateFromTheHintAndWrapOnce) {
  BlockBitmap bits;
  ASSERT_TRUE(bits.init(200));
  for (uint64_t b = 0; b < 200; ++b) bits.mark(b);
  for (uint64_t b : {10, 98, 99, 100, 101, 150}) bits.free(b);
  // Freed blocks are only pending until this call. Without it the allocations below would find
  // nothing, because every block was marked used first.
  bits.release_pending();
  EXPECT_EQ(bits.free_blocks(), 6u);
  // A run may not cross the start of the wrapped scan.
  EXPECT_EQ(bits.alloc(100, 4), kNoBlock);
  // Blocks 98 to 101 are free together, so a scan starting at 98 sees the whole run. The scan from
  // 100 saw only 100 and 101, and after wrapping only 98 and 99.
  EXPECT_EQ(bits.alloc(98, 4), 98u);
  EXPECT_EQ(bits.hint(), 0u) << "runs leave the hint";
  EXPECT_EQ(bits.alloc(500, 1), 10u) << "a hint past the end starts at 0";
  // A single-block allocation moves the hint to just behind the block it gave out, here 10 + 1.
  EXPECT_EQ(bits.hint(), 11u);
  EXPECT_EQ(bits.alloc(11, 1), 150u);
  // Blocks 98 to 101, 10 and 150 are all taken again, so the full scan ends in kNoBlock. A request
  // for zero blocks gets the same answer.
  EXPECT_EQ(bits.alloc(0, 1), kNoBlock);
  EXPECT_EQ(bits.alloc(0, 0), kNoBlock);

  InodeBitmap inodes;
  // Inode 0 has to be marked by the caller before the first alloc, since 0 is also what alloc
  // returns when no inode is left.
  inodes.mark(0);
  for (uint32_t i = 1; i < kInodeCount; ++i) EXPECT_EQ(inodes.alloc(), i);
  EXPECT_EQ(inodes.alloc(), 0u);
  inodes.free(0);
  // Number 1024 is one past the last inode. Both this call and the one for inode 0 are ignored, so
  // the free count stays 0.
  inodes.free(1024);
  EXPECT_EQ(inodes.free_inodes(), 0u);
  inodes.free(5);
  inodes.set_hint(900);
  // Inodes 900 to 1023 are all in use, so the search starts over at 1, not at 0, and finds 5.
  EXPECT_EQ(inodes.alloc(), 5u) << "wraps to 1";
}

TEST(DiskBitmaps, AFreedBlockWaitsForTheCommitThatFreesIt) {
  BlockBitmap bits;
  ASSERT_TRUE(bits.init(40000));
  ASSERT_EQ(bits.alloc(0, 3), 0u);
  JournalTx tx;
  // Collecting also takes the bitmap's dirty flags, so a later collect returns only bitmap blocks
  // changed since. The entries themselves are thrown away because no commit is under test here.
  ASSERT_TRUE(bits.collect_dirty(&tx));
  tx.entries.clear();
  bits.free(1);
  // The second free of the same block must not queue it twice, or one block would be counted free
  // two times.
  bits.free(1);
  EXPECT_EQ(bits.pending_blocks(), 1u);
  EXPECT_EQ(bits.alloc(0, 1), 3u) << "block 1 is not handed out before its free commits";
  ASSERT_TRUE(bits.collect_dirty(&tx));
  ASSERT_EQ(tx.size(), 1u);
  // Blocks 0 to 3 were handed out, which is 0x0F, and the pending free of block 1 clears bit 1:
  // 0x0F - 0x02 = 0x0D. The transaction and the allocator thus see block 1 differently until the
  // release.
  EXPECT_EQ(tx.entries[0].image.data()[0], 0x0D) << "the transaction shows it free";
  // An image that frees a block is held to the final phase: the block may still be referenced by
  // metadata that the same transaction replaces.
  EXPECT_EQ(tx.entries[0].phase, TxPhase::Final);
  bits.release_pending();
  EXPECT_EQ(bits.alloc(0, 1), 1u);
  // A bitmap block that only gains blocks may commit early.
  ASSERT_EQ(bits.alloc(35000, 1), 35000u);
  tx.entries.clear();
  ASSERT_TRUE(bits.collect_dirty(&tx));
  // One bitmap block covers 4096 * 8 = 32768 blocks. Block 1 was taken again in the first one, and
  // 35000 lies in the second, so both are dirty.
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(tx.entries[1].home, kBlockBitmapStart + 1);
  EXPECT_EQ(tx.entries[1].phase, TxPhase::Allocations);
}

TEST(DiskChecksums, VerifyAndCollectTheirTableBlocks) {
  ChecksumTable table;
  ASSERT_TRUE(table.init(3000, 550));
  Bytes data = block_of(3);
  EXPECT_TRUE(table.verify(7, data.data())) << "an entry of 0 checks nothing";
  // The table holds the CRC of the whole block, so from here on a verify of block 7 really
  // compares something.
  table.set(7, crc32(data.data(), kBlockSize));
  table.set(2500, 99);
  table.set(5000, 1);  // past the disk: ignored
  EXPECT_TRUE(table.verify(7, data.data()));
  data[100] ^= 1;
  EXPECT_FALSE(table.verify(7, data.data()));
  JournalTx tx;
  ASSERT_TRUE(table.collect_dirty(&tx));
  // A table block holds 4096 / 4 = 1024 entries. Entry 7 is in table block 0 and entry 2500 in
  // table block 2, so 551, between them, is unchanged and left out.
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(tx.entries[0].home, 550u);
  EXPECT_EQ(tx.entries[1].home, 552u);
  // Table block 2 begins with entry 2048, so entry 2500 is number 452 in it and sits at byte 1808.
  EXPECT_EQ(load_u32(tx.entries[1].image.data() + 4 * (2500 - 2048)), 99u);
  EXPECT_EQ(load_u32(tx.entries[1].image.data() + 4 * (3000 - 2048)), 0u) << "padding past the disk";
  table.clear(7);
  EXPECT_EQ(table.get(7), 0u);
}

TEST(DiskSort, OrdersFewAndMany) {
  // With n = 0 the vector's data pointer may be null, so sort_blocks must not touch it for an
  // empty range.
  for (size_t n : {0, 1, 5, 20, 21, 300}) {
    std::vector<uint64_t> v;
    // Gives 0, 856, 703 and so on. 1009 is prime and larger than n, so the values are scrambled
    // but do not repeat.
    for (size_t i = 0; i < n; ++i) v.push_back((i * 7919) % 1009);
    std::vector<uint64_t> expected = v;
    std::sort(expected.begin(), expected.end());
    sort_blocks(v.data(), v.size());
    EXPECT_EQ(v, expected) << n;
  }
}

// A transaction of count images homed from first on, each image filled with
// its home block's low byte.
JournalTx transaction(uint64_t first, size_t count, uint64_t seq, TxPhase phase = TxPhase::Final) {
  JournalTx tx;
  tx.seq = seq;
  for (size_t i = 0; i < count; ++i) {
    // The cast keeps the low byte, so home 1000 is filled with 232 and 1001 with 233. Neighbouring
    // images differ, and one written to the wrong home shows up.
    Bytes image = block_of(static_cast<uint8_t>(first + i));
    EXPECT_TRUE(tx.add(first + i, image.data(), phase));
  }
  return tx;
}

TEST(DiskJournal, SplitsLargeTransactionsIntoChunks) {
  // A chunk holds at most 509 images. The sizes sit on both sides of the limits: 509 fits one
  // chunk, 510 needs two, 1018 is exactly two, and 1019 needs a third.
  struct Case {
    size_t count;
    uint64_t chunks;
    Lines lines;
    // Images in the Unreferenced phase may be spread over several chunks without a second message.
    // The Final case below is the one that must stay together and so reports the split.
    TxPhase phase = TxPhase::Unreferenced;
  };
  for (const Case& c :
       {Case{509, 1, {}}, Case{510, 2, {"DorvaniFS: journal: splitting large tx (510 blocks) into 2 chunks"}},
        Case{1018, 2, {"DorvaniFS: journal: splitting large tx (1018 blocks) into 2 chunks"}},
        Case{1019, 3, {"DorvaniFS: journal: splitting large tx (1019 blocks) into 3 chunks"}},
        Case{1019,
             3,
             {"DorvaniFS: journal: splitting large tx (1019 blocks) into 3 chunks",
              "DorvaniFS: journal: 1019 blocks that belong together span more than one chunk"},
             TxPhase::Final}}) {
    FakeBlockDevice device(5000);
    Disk disk(&device);
    Journal journal;
    journal.next_seq = 7;
    JournalTx tx = transaction(1000, c.count, 7, c.phase);
    CapturedLines lines;
    ASSERT_EQ(journal.commit(disk, &tx), 0);
    EXPECT_EQ(lines.take(), c.lines);
    // Each chunk is a transaction of its own and uses up one sequence number, so three chunks
    // starting at 7 leave 10 as the next one.
    EXPECT_EQ(journal.next_seq, 7 + c.chunks) << c.count;
    EXPECT_EQ(tx.size(), 0u);
    // The journal superblock stores the next unused sequence number at byte 8, in step with the
    // one in memory.
    EXPECT_EQ(load_u64(device.view(kJournalSuperblockBlock).data() + 8), 7 + c.chunks);
    uint64_t ring_writes = 0;
    // Every chunk starts over at the beginning of the ring, so the writes to its first block, the
    // header, count the chunks.
    for (const auto& w : device.write_log()) ring_writes += w.block == kRingStart ? 1 : 0;
    EXPECT_EQ(ring_writes, c.chunks);
    if (c.count == 509) {
      // Write 0 is the header in block 4. The 509 images follow in one write to blocks 5 to 513,
      // and the commit record lands in 514.
      EXPECT_EQ(calls(device)[1], (std::pair<uint64_t, uint64_t>{5, 509}));
      EXPECT_EQ(calls(device)[2], (std::pair<uint64_t, uint64_t>{514, 1}))
          << "the commit record ends the ring";
    }
    // Checks the last image of the last chunk, so no chunk may be skipped on the way home. For
    // 1019 images this is block 2018, filled with 226.
    EXPECT_EQ(device.view(1000 + c.count - 1), block_of(static_cast<uint8_t>(1000 + c.count - 1)));
  }
}

TEST(DiskJournal, WritesHomeInRunsAfterTheRingIsFlushed) {
  FakeBlockDevice device(5000);
  Disk disk(&device);
  Journal journal;
  JournalTx tx;
  // The homes are added unsorted. The ring takes the four images as one run, while the home writes
  // are sorted into 700 to 702 and 900.
  for (uint64_t home : {900, 702, 700, 701}) ASSERT_TRUE(tx.add(home, block_of(1).data()));
  ASSERT_EQ(journal.commit(disk, &tx), 0);
  // Header, images and commit record each flushed before the next part.
  EXPECT_EQ(calls(device), (Calls{{4, 1}, {5, 4}, {9, 1}, {700, 3}, {900, 1}, {3, 1}}));
  EXPECT_EQ(device.flushes(), 3u);
  // The next commit first makes those home writes durable.
  JournalTx next = transaction(2000, 1, 2);
  ASSERT_EQ(journal.commit(disk, &next), 0);
  // Three flushes came from the first commit, one makes its home writes durable, and three belong
  // to this commit. The fourth has to come first, because the new header overwrites the ring that
  // still holds the first transaction.
  EXPECT_EQ(device.flushes(), 7u);
}

// The ring as a commit leaves it, then changed by the case before a dirty
// mount's replay.
TEST(DiskJournal, ReplayChecksEveryPartOfTheRing) {
  enum class Spoil { None, HeaderCrc, CommitMagic, CommitSeq, Images, HeaderMagic, HomeOutOfRange, Count };
  struct Case {
    Spoil spoil;
    Lines lines;
    bool applied;
  };
  const std::string dirty = "DorvaniFS: dirty mount, replaying journal";
  for (const Case& c : {
           Case{Spoil::None, {dirty, "DorvaniFS: journal: replaying tx seq=7 (3 blocks)"}, true},
           Case{Spoil::HeaderCrc, {dirty, "DorvaniFS: journal: header CRC mismatch, discarding"}, false},
           Case{Spoil::CommitMagic, {dirty, "DorvaniFS: journal: no commit record, discarding"}, false},
           Case{Spoil::CommitSeq, {dirty, "DorvaniFS: journal: sequence mismatch, discarding"}, false},
           Case{Spoil::Images, {dirty, "DorvaniFS: journal: CRC mismatch, discarding"}, false},
           Case{Spoil::HeaderMagic, {dirty}, false},
           Case{Spoil::HomeOutOfRange,
                {dirty, "DorvaniFS: journal: home block out of range, discarding"},
                false},
           Case{Spoil::Count, {dirty}, false},
       }) {
    // A real commit fills this device, so the ring has the form that replay meets: header in block
    // 4, three images in 5 to 7, commit record in 8.
    FakeBlockDevice written(5000);
    {
      Disk disk(&written);
      Journal journal;
      journal.next_seq = 7;
      JournalTx tx = transaction(1000, 3, 7);
      ASSERT_EQ(journal.commit(disk, &tx), 0);
    }
    // The home writes and the journal superblock never reached the disk.
    std::map<uint64_t, Bytes> image = written.current();
    image.erase(1000);
    image.erase(1001);
    image.erase(1002);
    Bytes js = block_of(0);
    store_u32(js.data(), kJournalMagic);
    // The stored sequence, 5, is deliberately older than the ring's 7. The final checks can then
    // tell a replay, which moves on to 8, from a discard, which stays at 5.
    store_u64(js.data() + 8, 5);
    image[kJournalSuperblockBlock] = js;
    // The header's last four bytes are a CRC over the 4092 before them. Cases that change a field
    // recompute it, otherwise the CRC check would reject the header before the field is looked at.
    auto resign = [&](Bytes& header) { store_u32(header.data() + 4092, crc32(header.data(), 4092)); };
    switch (c.spoil) {
      case Spoil::None:
        break;
      case Spoil::HeaderCrc:
        // Byte 20 lies in the first home number, and the header is not signed again, so the CRC is
        // what catches this.
        image[4][20] ^= 1;
        break;
      case Spoil::CommitMagic:
        image[8][0] ^= 1;
        break;
      case Spoil::CommitSeq:
        image[8][4] ^= 1;
        break;
      case Spoil::Images:
        image[6][9] ^= 1;
        break;
      case Spoil::HeaderMagic:
        image[4][0] ^= 1;
        break;
      case Spoil::HomeOutOfRange:
        // The first home number is at byte 16. Block 2 lies below kBlockBitmapStart, the lower
        // bound given to replay, so a signed header still cannot overwrite a superblock.
        store_u64(image[4].data() + 16, 2);
        resign(image[4]);
        break;
      case Spoil::Count:
        // 510 is one more than a chunk can hold: home numbers of 8 bytes from byte 16 up to the
        // CRC at 4092 leave room for 509.
        store_u32(image[4].data() + 12, 510);
        resign(image[4]);
        break;
    }
    FakeBlockDevice device(5000, image);
    Disk disk(&device);
    Journal journal;
    CapturedLines lines;
    ASSERT_EQ(journal.replay(disk, true, kBlockBitmapStart, 5000), 0);
    EXPECT_EQ(lines.take(), c.lines) << static_cast<int>(c.spoil);
    // Block 1001 was erased from the image, so it holds its expected bytes only if the replay
    // itself wrote them.
    EXPECT_EQ(device.view(1001) == block_of(static_cast<uint8_t>(1001)), c.applied);
    // A replay raises the sequence past the replayed one; a discard keeps it.
    EXPECT_EQ(journal.next_seq, c.applied ? 8u : 5u);
    EXPECT_EQ(load_u64(device.view(kJournalSuperblockBlock).data() + 8), c.applied ? 8u : 5u);
  }
}

TEST(DiskJournal, AFreshRingReplaysNothingAndACleanMountReadsOnlyItsSuperblock) {
  FakeBlockDevice device(5000);
  Disk disk(&device);
  Journal journal;
  CapturedLines lines;
  ASSERT_EQ(journal.replay(disk, false, kBlockBitmapStart, 5000), 0);
  // With the dirty argument false the replay needs the sequence number and nothing more, so block
  // 3 is the only read.
  EXPECT_EQ(device.read_log(), std::vector<uint64_t>{kJournalSuperblockBlock});
  EXPECT_EQ(journal.next_seq, 1u) << "no journal superblock";
  ASSERT_EQ(journal.replay(disk, true, kBlockBitmapStart, 5000), 0);
  EXPECT_EQ(lines.take(), Lines{"DorvaniFS: dirty mount, replaying journal"});
  // An empty ring has no header magic. That counts as nothing to replay, not as an error, and
  // nothing is written, the journal superblock included.
  EXPECT_EQ(device.writes(), 0u);
}

TEST(DiskFsLock, ReportsContentionRoundsAndItsHolder) {
  // Static, so that the hook below can read it without capturing anything.
  static std::atomic<uint64_t> task{0};
  DiskFsLock lock(2000);
  lock.set_hooks({[] { return task.load(); }, nullptr});
  // A probe of a free lock does not keep it: the same thread takes the lock right afterwards.
  EXPECT_TRUE(lock.probe());
  lock.lock(DiskFsLocation::Boot);
  EXPECT_EQ(lock.holder(), 30);
  EXPECT_FALSE(lock.probe());
  EXPECT_TRUE(lock.held_by_current_task());
  // The thread is the same but the hook now reports another task, which shows that ownership goes
  // by the task number from the hook.
  task = 5;
  EXPECT_FALSE(lock.held_by_current_task()) << "another task";
  task = 0;
  CapturedLines lines;
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    lock.lock(DiskFsLocation::Write);
    got = true;
    lock.unlock();
  });
  // Wait for two rounds of reports, then let go.
  Lines seen;
  // Bounded at 20000 sleeps of a millisecond, so a lock that never reports makes the test fail
  // instead of hang. Each take empties the captured lines, hence the collecting in seen.
  for (int i = 0; i < 20000 && seen.size() < 2; ++i) {
    for (std::string& line : lines.take()) seen.push_back(std::move(line));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  lock.unlock();
  // Joining before the last take makes sure that the waiter's final line has been printed and that
  // got is settled.
  waiter.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(lock.holder(), 0);
  for (std::string& line : lines.take()) seen.push_back(std::move(line));
  // Two rounds and the acquired line are the minimum. More rounds may be printed before the
  // unlock, so the last line is found with back and not by index.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "DorvaniFS: DISK_FS contention at loc=2 (holder=30), round 1");
  EXPECT_EQ(seen[1], "DorvaniFS: DISK_FS contention at loc=2 (holder=30), round 2");
  // Finding the text at position 0 is a prefix test. What follows "after" depends on timing and is
  // not compared.
  EXPECT_EQ(seen.back().rfind("DorvaniFS: lock acquired at loc=2 after ", 0), 0u) << seen.back();
}

}  // namespace
}  // namespace kernel::fs::disk::tests::structures_test
