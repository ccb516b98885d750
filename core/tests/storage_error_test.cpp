/*
 * Pins the texts and numeric tags of storage errors. One table builds an error of each kind with
 * its expected tag and message; one test checks these directly, and another uses the same table to
 * show that the debug forms are all different. The remaining tests cover the two pieces with logic
 * of their own, the rendering of memory sizes and the building of I/O errors from errno values.
 */
#include "core/storage_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace core::tests::storage_error_test {
namespace {

using E = StorageError;

// One expected row: the error, its numeric tag and the exact text that message() must return.
struct Case {
  StorageError error;
  int tag;
  std::string message;
};

// Every kind, in tag order, with its user-visible message.
std::vector<Case> all_kinds() {
  // Tags run from 0 without gaps, in the order of the rows, so a new kind needs a row with its own
  // tag. Checksums show as eight hex digits padded with zeros, 0xABCD as 0x0000abcd, while page
  // numbers stay decimal.
  return {
      {E::NodeNotFound{NodeId{7}}, 0, "node node#7 not found"},
      {E::EdgeNotFound{EdgeId{9}}, 1, "edge edge#9 not found"},
      {E::NodeHasEdges{NodeId{3}}, 2, "node node#3 still has edges attached"},
      {E::DuplicateLabel{NodeId{1}, "Person"}, 3, "node node#1 already has label \"Person\""},
      {E::LabelNotFound{NodeId{2}, "Admin"}, 4, "node node#2 does not have label \"Admin\""},
      {E::SourceNodeNotFound{NodeId{4}}, 5, "source node node#4 not found"},
      {E::TargetNodeNotFound{NodeId{5}}, 6, "target node node#5 not found"},
      {E::Io{2, "No such file or directory"}, 7, "I/O error: No such file or directory"},
      {E::InvalidFormat{"bad magic"}, 8, "invalid format: bad magic"},
      {E::UnsupportedVersion{9}, 9, "unsupported format version: 9"},
      {E::ChecksumMismatch{3, 0xABCD, 0}, 10,
       "checksum mismatch on page 3: expected 0x0000abcd, got 0x00000000"},
      {E::HeaderChecksumMismatch{}, 11, "file header checksum mismatch"},
      {E::PageFull{12}, 12, "page 12 is full"},
      {E::PageNotFound{13}, 13, "page 13 not found"},
      {E::Serialization{"oops"}, 14, "serialization error: oops"},
      {E::Decompression{"short"}, 15, "decompression error: short"},
      {E::DatabaseLocked{"/data/a.skdb.lock"}, 16, "database is locked: /data/a.skdb.lock"},
      {E::RecordTooLarge{20000, 16000}, 17,
       "record too large: 20000 bytes exceeds page capacity of 16000 bytes"},
      {E::SlotTombstoned{12, 5}, 18, "slot 5 on page 12 is tombstoned"},
      {E::WalCorrupted{"torn"}, 19, "WAL corrupted: torn"},
      {E::WalRecoveryFailed{"gone"}, 20, "WAL recovery failed: gone"},
      {E::IndexError{"exists"}, 21, "index error: exists"},
      {E::ConstraintError{"dup"}, 22, "constraint error: dup"},
      {E::ConstraintViolation{"node(1) already exists"}, 23, "constraint violation: node(1) already exists"},
      {E::ReadOnlyTransaction{}, 24, "read-only transaction"},
      {E::TransactionFinished{}, 25, "transaction already finished"},
      {E::WriteConflict{"graph"}, 26, "write conflict on graph"},
      {E::TooManyReaders{64}, 27, "too many concurrent readers (max 64)"},
      {E::MemoryLimitExceeded{1073741824, 1073741823}, 28,
       "memory limit exceeded: using 1.00 GB, limit is 1024.0 MB"},
  };
}

TEST(StorageError, EveryKindHasItsTagAndMessage) {
  const auto cases = all_kinds();
  // Fails when a kind is added without a row, or a row without a kind.
  ASSERT_EQ(cases.size(), static_cast<size_t>(StorageError::kKindCount));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.tag(), c.tag);
    EXPECT_EQ(c.error.message(), c.message);
    // Formatting through fmt must give the same text as message(), so log lines and returned
    // messages agree.
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
  }
}

TEST(StorageError, DebugFormsNameKindAndFieldsAndAreDistinct) {
  std::set<std::string> seen;
  // The set drops repeats, so its size equals the number of kinds only if no two debug forms are
  // the same.
  for (const auto& c : all_kinds()) seen.insert(c.error.debug_string());
  EXPECT_EQ(seen.size(), static_cast<size_t>(StorageError::kKindCount));
  // The debug form names the fields and prints checksums in decimal, unlike the padded hex of the
  // message.
  EXPECT_EQ(StorageError(E::ChecksumMismatch{3, 1, 2}).debug_string(),
            "ChecksumMismatch { page_id: 3, expected: 1, actual: 2 }");
  EXPECT_EQ(StorageError(E::NodeNotFound{NodeId{42}}).debug_string(), "NodeNotFound(NodeId(42))");
  EXPECT_EQ(StorageError(E::SlotTombstoned{12, 5}).debug_string(),
            "SlotTombstoned { page_id: 12, slot_idx: 5 }");
}

// The unit changes at exactly 1073741824 bytes (1024 * 1024 * 1024). One byte less is still shown
// in MB and rounds up to 1024.0 MB, not 1.00 GB. MB has one decimal and GB two: 1610612736 /
// 1073741824 gives 1.50 GB. The largest 64-bit value must neither overflow nor switch to a larger
// unit.
TEST(StorageError, MemorySizeForm) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0.0 MB"},           {943718400, "900.0 MB"}, {1073741823, "1024.0 MB"},
      {1073741824, "1.00 GB"}, {1610612736, "1.50 GB"}, {UINT64_MAX, "17179869184.00 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(memory_size_text(bytes), text) << bytes;
  EXPECT_EQ(StorageError(E::MemoryLimitExceeded{1610612736, 943718400}).message(),
            "memory limit exceeded: using 1.50 GB, limit is 900.0 MB");
}

TEST(StorageError, IoFromErrnoUsesPlatformText) {
  // Accepts the errno value with either sign, as some calls return it negated; the stored code is
  // positive in both cases.
  for (int e : {ENOENT, -ENOENT}) {
    const auto err = StorageError::io(e);
    ASSERT_TRUE(err.is<E::Io>());
    EXPECT_EQ(err.get_if<E::Io>()->code, ENOENT);
    // The expected text comes from strerror at run time, because its wording depends on the
    // platform.
    EXPECT_EQ(err.message(), std::string("I/O error: ") + std::strerror(ENOENT));
  }
  EXPECT_EQ(StorageError::io_text("unexpected end of file").message(), "I/O error: unexpected end of file");
}

}  // namespace
}  // namespace core::tests::storage_error_test
