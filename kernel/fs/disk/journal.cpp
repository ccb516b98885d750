/*
 * Writes a transaction's block images to a ring on disk before writing them home, so that a dirty
 * mount can finish an interrupted update. commit splits the images into chunks, and commit_chunk
 * puts each into the ring as header, images and commit record, then writes the images home. Every
 * chunk starts at kRingStart, so replay finds at most one, and the earlier chunk must be durable
 * at home before the next overwrites it. replay also loads next_seq, from which later chunks are
 * numbered.
 */
#include "kernel/fs/disk/journal.h"

#include "kernel/fd/records.h"
#include "kernel/fs/disk/format.h"
#include "kernel/fs/disk/messages.h"
#include "kernel/fs/disk/sort.h"

namespace kernel::fs::disk {
namespace {

// An owned run of blocks.
struct Blocks {
  uint8_t* data = nullptr;
  // The trailing () zeroes the run, so unused header and commit bytes are zero on disk; a failed
  // allocation leaves data null for the caller to test.
  explicit Blocks(size_t count) : data(new (std::nothrow) uint8_t[count * kBlockSize]()) {}
  ~Blocks() { delete[] data; }
  Blocks(const Blocks&) = delete;
  Blocks& operator=(const Blocks&) = delete;
};

void copy_block(uint8_t* to, const uint8_t* from) {
  for (uint32_t i = 0; i < kBlockSize; ++i) to[i] = from[i];
}

// Stable order by phase, so that the images the committed state reads come
// last.
void order_by_phase(JournalTx* tx) {
  lib::Vector<TxEntry>& e = tx->entries;
  // An insertion sort that swaps only on a strictly greater phase, which keeps entries of equal
  // phase in their order.
  for (size_t i = 1; i < e.size(); ++i) {
    for (size_t j = i; j > 0 && e[j - 1].phase > e[j].phase; --j) {
      TxEntry t = static_cast<TxEntry&&>(e[j]);
      e[j] = static_cast<TxEntry&&>(e[j - 1]);
      e[j - 1] = static_cast<TxEntry&&>(t);
    }
  }
}

}  // namespace

// Does not flush. A stale next_seq after a crash is made good by replay, which compares it with
// the ring's own sequence.
int32_t Journal::write_superblock(Disk& disk) {
  uint8_t block[kBlockSize] = {};
  store_u32(block, kJournalMagic);
  store_u32(block + 4, 0);
  store_u64(block + 8, next_seq);
  return disk.write(kJournalSuperblockBlock, 1, block);
}

int32_t Journal::commit_chunk(Disk& disk, TxEntry* entries, size_t count, uint64_t seq) {
  if (count == 0 || count > kMaxChunkEntries) return -fd::kEINVAL;
  // Two extra blocks hold the header and the commit record: 509 images take 511 of the ring's 512
  // blocks.
  Blocks ring(count + 2);
  if (ring.data == nullptr) return -fd::kENOMEM;
  uint8_t* header = ring.data;
  store_u32(header, kTxMagic);
  store_u64(header + 4, seq);
  store_u32(header + 12, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) store_u64(header + 16 + 8 * i, entries[i].home);
  // Covers the count, the homes and the zeroed unused slots, so it must follow all of them.
  store_u32(header + kTxHeaderCrcOffset, crc32(header, kTxHeaderCrcOffset));
  uint32_t images = kCrc32Start;
  // Fed in entry order, the order the images have in the ring, so replay gets the same sum from
  // one pass over them.
  for (size_t i = 0; i < count; ++i) {
    copy_block(ring.data + (1 + i) * kBlockSize, entries[i].image.data());
    images = crc32_update(images, entries[i].image.data(), kBlockSize);
  }
  uint8_t* commit = ring.data + (1 + count) * kBlockSize;
  store_u32(commit, kCommitMagic);
  store_u64(commit + 4, seq);
  store_u32(commit + 12, crc32_finish(images));

  // Four ordering points. The previous chunk's home writes and the data
  // this chunk points at are durable before its header is overwritten; the
  // new header is durable before any image lands, so a torn write never
  // pairs the old header with new images; every image is durable before the
  // commit record is written. The images' CRC cannot stand in for these:
  // an image that differs only in inode records, each with its own CRC,
  // has the same CRC as a whole run (a record followed by its CRC-32 is a
  // codeword).
  if (int32_t s = disk.settle(); s != 0) return s;
  if (int32_t s = disk.write(kRingStart, 1, header); s != 0) return s;
  if (int32_t s = disk.flush(); s != 0) return s;
  if (int32_t s = disk.write(kRingStart + 1, count, ring.data + kBlockSize); s != 0) return s;
  if (int32_t s = disk.flush(); s != 0) return s;
  if (int32_t s = disk.write(kRingStart + 1 + count, 1, commit); s != 0) return s;
  if (int32_t s = disk.flush(); s != 0) return s;

  // From here the chunk is complete in the ring, and replay can redo home writes that fail or stop
  // halfway.
  lib::Vector<uint64_t> homes;
  if (!homes.resize(count)) return -fd::kENOMEM;
  for (size_t i = 0; i < count; ++i) homes[i] = entries[i].home;
  sort_blocks(homes.data(), count);
  auto image_of = [&](uint64_t home) -> const uint8_t* {
    for (size_t i = 0; i < count; ++i) {
      if (entries[i].home == home) return entries[i].image.data();
    }
    return nullptr;
  };
  size_t i = 0;
  // Neighbouring homes go out in one write: sorted homes 600, 601, 700 make a run of two and a run
  // of one.
  while (i < count) {
    size_t run = 1;
    while (i + run < count && homes[i + run] == homes[i] + run) ++run;
    Blocks buffer(run);
    if (buffer.data == nullptr) return -fd::kENOMEM;
    for (size_t k = 0; k < run; ++k) copy_block(buffer.data + k * kBlockSize, image_of(homes[i + k]));
    if (int32_t s = disk.write(homes[i], run, buffer.data); s != 0) return s;
    i += run;
  }
  // Reached only when every home write succeeded; a failed chunk leaves next_seq as it was.
  next_seq += 1;
  head = 0;
  return write_superblock(disk);
}

// An empty transaction writes nothing and returns 0. The entries are cleared on failure too, so
// the caller cannot retry with the same tx.
int32_t Journal::commit(Disk& disk, JournalTx* tx) {
  size_t n = tx->size();
  int32_t status = 0;
  if (n > 0 && n <= kMaxChunkEntries) {
    status = commit_chunk(disk, tx->entries.data(), n, tx->seq);
  } else if (n > kMaxChunkEntries) {
    order_by_phase(tx);
    size_t finals = 0;
    for (const TxEntry& e : tx->entries) finals += e.phase == TxPhase::Final ? 1 : 0;
    // The last chunk holds every final image (when they fit one), the
    // chunks before it 509 images each.
    size_t rest = n % kMaxChunkEntries == 0 ? kMaxChunkEntries : n % kMaxChunkEntries;
    // With n = 1200 and 300 finals, rest is 182, so last = 300, lead = 900 and the chunks hold
    // 509, 391 and 300. With 100 finals, last = 182 and they hold 509, 509 and 182.
    size_t last = finals > rest ? (finals < kMaxChunkEntries ? finals : kMaxChunkEntries) : rest;
    size_t lead = n - last;
    size_t chunks = (lead + kMaxChunkEntries - 1) / kMaxChunkEntries + 1;
    say("DorvaniFS: journal: splitting large tx ({} blocks) into {} chunks", n, chunks);
    if (finals > kMaxChunkEntries)
      say("DorvaniFS: journal: {} blocks that belong together span more than one chunk", finals);
    size_t at = 0;
    while (status == 0 && at < n) {
      // Stops at lead so that no chunk runs across into the last group: at 509 with lead 900, end
      // is 900, not 1018.
      size_t end = at < lead ? (lead - at < kMaxChunkEntries ? lead : at + kMaxChunkEntries) : n;
      // Each chunk is atomic only by itself: a stop between two leaves the earlier phases written
      // and the later ones not. next_seq moves on with every successful chunk, so each gets its
      // own number.
      status = commit_chunk(disk, tx->entries.data() + at, end - at, next_seq);
      at = end;
    }
  }
  tx->entries.clear();
  return status;
}

// A missing, unreadable or incomplete transaction is dropped with 0; only a failed allocation,
// home write, flush or superblock write returns an error.
int32_t Journal::replay(Disk& disk, bool dirty, uint64_t first_home, uint64_t total_blocks) {
  Blocks block(1);
  if (block.data == nullptr) return -fd::kENOMEM;
  next_seq = 1;
  head = 0;
  if (disk.read(kJournalSuperblockBlock, 1, block.data) == 0 && load_u32(block.data) == kJournalMagic) {
    next_seq = load_u64(block.data + 8);
    head = load_u32(block.data + 4);
  }
  // A clean mount still needs the sequence loaded above.
  if (!dirty) return 0;
  say("DorvaniFS: dirty mount, replaying journal");
  if (disk.read(kRingStart, 1, block.data) != 0 || load_u32(block.data) != kTxMagic) return 0;
  if (load_u32(block.data + kTxHeaderCrcOffset) != crc32(block.data, kTxHeaderCrcOffset)) {
    say("DorvaniFS: journal: header CRC mismatch, discarding");
    return 0;
  }
  uint64_t seq = load_u64(block.data + 4);
  uint32_t count = load_u32(block.data + 12);
  // Bounds count before it sizes the buffers and places the commit record.
  if (count == 0 || count > kMaxChunkEntries) return 0;
  lib::Vector<uint64_t> homes;
  if (!homes.resize(count)) return -fd::kENOMEM;
  for (uint32_t i = 0; i < count; ++i) {
    homes[i] = load_u64(block.data + 16 + 8 * i);
    // All homes are checked before the first write, so one bad number discards the whole chunk and
    // nothing is half applied.
    if (homes[i] < first_home || homes[i] >= total_blocks) {
      say("DorvaniFS: journal: home block out of range, discarding");
      return 0;
    }
  }
  Blocks images(count);
  if (images.data == nullptr) return -fd::kENOMEM;
  if (disk.read(kRingStart + 1, count, images.data) != 0) return 0;
  if (disk.read(kRingStart + 1 + count, 1, block.data) != 0) return 0;
  if (load_u32(block.data) != kCommitMagic) {
    say("DorvaniFS: journal: no commit record, discarding");
    return 0;
  }
  // An older chunk of the same length left its commit record in this very block; the sequence
  // tells the two apart.
  if (load_u64(block.data + 4) != seq) {
    say("DorvaniFS: journal: sequence mismatch, discarding");
    return 0;
  }
  if (load_u32(block.data + 12) != crc32(images.data, static_cast<size_t>(count) * kBlockSize)) {
    say("DorvaniFS: journal: CRC mismatch, discarding");
    return 0;
  }
  say("DorvaniFS: journal: replaying tx seq={} ({} blocks)", seq, count);
  // Whole images are written, so a replay cut short can simply run again from the unchanged ring.
  for (uint32_t i = 0; i < count; ++i) {
    if (int32_t s = disk.write(homes[i], 1, images.data + static_cast<size_t>(i) * kBlockSize); s != 0)
      return s;
  }
  if (int32_t s = disk.flush(); s != 0) return s;
  // The journal superblock is written after the home writes and may lag: with 7 stored and seq 7,
  // next_seq becomes 8; with 8 stored it stays.
  if (seq + 1 > next_seq) next_seq = seq + 1;
  head = 0;
  return write_superblock(disk);
}

}  // namespace kernel::fs::disk
