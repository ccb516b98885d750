#pragma once
// A metadata transaction being assembled: whole block images with their
// home blocks, in insertion order, each home block once.

#include <cstdint>

#include "kernel/fs/disk/block_buffer.h"
#include "kernel/lib/vector.h"

namespace kernel::fs::disk {

// When an image may reach its home block, should a transaction need more
// than one ring chunk: a crash between chunks must leave a consistent disk.
enum class TxPhase : uint8_t {
  // Nothing the committed state reads depends on it (the checksum table:
  // entries of blocks that the committed state does not use, or entries
  // cleared, which only skip a check).
  Unreferenced,
  // Block-bitmap blocks that only mark blocks in use: early, they leak
  // blocks at worst, never hand out one still in use.
  Allocations,
  // Everything the committed state reads (inodes, directories, bitmap
  // blocks that release blocks, the inode bitmap): the last chunk.
  Final,
};

struct TxEntry {
  uint64_t home = 0;
  BlockBuffer image;
  TxPhase phase = TxPhase::Final;
};

struct JournalTx {
  uint64_t seq = 0;
  lib::Vector<TxEntry> entries;

  // Adds a copy of image for home, or replaces the image an entry for home
  // already holds (keeping its place). False when memory ran out.
  [[nodiscard]] bool add(uint64_t home, const uint8_t* image, TxPhase phase = TxPhase::Final);
  [[nodiscard]] size_t size() const { return entries.size(); }
};

}  // namespace kernel::fs::disk
