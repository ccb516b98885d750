#pragma once
// The journal: a metadata transaction goes into the ring (header, images,
// commit record), is flushed, and only then written to its home blocks. A mount after an unclean stop writes
// the ring's transaction home again when it is whole.

#include <cstdint>

#include "kernel/fs/disk/device.h"
#include "kernel/fs/disk/journal_tx.h"

namespace kernel::fs::disk {

class Journal {
 public:
  // Commits the transaction and empties it. Returns 0, or the error of the
  // device or of memory: the disk then holds the state before the
  // transaction or, once a chunk's ring write was flushed, that chunk
  // replayable.
  //
  // Ordering: everything written before the ring write (file data, the
  // previous transaction's home writes) is flushed before it, so a torn ring
  // never costs an earlier commit and a replayed transaction never points at
  // data that is not on the disk; the header, the images and the commit
  // record each reach the disk before the next part is written. A transaction of more than one chunk puts
  // every image the committed state reads into its last chunk (TxPhase), so
  // a crash between chunks leaves the previous state, leaked blocks at worst.
  int32_t commit(Disk& disk, JournalTx* tx);
  // One chunk of 1 to 509 entries under sequence number seq.
  int32_t commit_chunk(Disk& disk, TxEntry* entries, size_t count, uint64_t seq);

  // The mount's step: reads the journal superblock and, when dirty, checks
  // and applies the ring's transaction. Home blocks outside
  // [first_home, total_blocks) are refused. Returns 0 or the error of a
  // write or flush.
  int32_t replay(Disk& disk, bool dirty, uint64_t first_home, uint64_t total_blocks);

  // Block 3 with the current sequence (the format and every commit).
  int32_t write_superblock(Disk& disk);

  uint64_t next_seq = 1;
  uint32_t head = 0;
};

}  // namespace kernel::fs::disk
