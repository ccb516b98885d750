/*
 * Builds storage errors and turns them into text. An error carries one alternative of a variant in
 * payload_, and two visitors render it: message() gives a sentence for people, debug_string()
 * gives the alternative's name with its fields. The two factories both produce the Io alternative,
 * one from an errno value and one from ready-made text. The visitors share no table, so wording or
 * fields changed in one don't carry over to the other.
 */
#include "core/storage_error.h"

#include <cstdlib>

#include "core/format/escape.h"
#include "core/platform/syscalls.h"
#include "core/util/overloaded.h"

namespace core {

// The stored code is the magnitude, so 2 and -2 both give code 2, while error_text receives the
// value with the sign the caller passed. The text is looked up here, once, and kept in the error.
// Log reading takes this message field directly, which keeps the "I/O error: " prefix out of its
// own texts.
StorageError StorageError::io(int errno_value) {
  return StorageError(Io{std::abs(errno_value), platform::syscalls::error_text(errno_value)});
}

// Code 0 stands for a failure that has no errno value behind it. message() leaves the code out, so
// only debug_string() shows the difference from an error made by io().
StorageError StorageError::io_text(std::string message) { return StorageError(Io{0, std::move(message)}); }

// Units are binary although the labels read GB and MB: 1610612736 bytes give "1.50 GB" and
// 536870912 give "512.0 MB". MB is the smallest unit, so 1024 bytes come out as "0.0 MB".
std::string memory_size_text(uint64_t bytes) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  // The unit is chosen before rounding, so one byte less than 1 GiB falls through to the next line
  // and prints "1024.0 MB". Dividing as double keeps the fraction that integer division would
  // drop.
  if (bytes >= kGiB) return fmt::format("{:.2f} GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
}

std::string StorageError::message() const {
  using util::Overloaded;
  // With no catch-all lambda, an alternative added to the payload needs a case here and in
  // debug_string() before std::visit compiles. All cases must also return the same type, which is
  // why the fixed texts are wrapped in std::string.
  return std::visit(
      Overloaded{
          [](const NodeNotFound& e) { return fmt::format("node {} not found", e.node); },
          [](const EdgeNotFound& e) { return fmt::format("edge {} not found", e.edge); },
          [](const NodeHasEdges& e) { return fmt::format("node {} still has edges attached", e.node); },
          [](const DuplicateLabel& e) {
            // The label goes between the quotes unchanged, so a quote inside it appears as is;
            // debug_string() passes it through debug_quoted instead.
            return fmt::format("node {} already has label \"{}\"", e.node, e.label);
          },
          [](const LabelNotFound& e) {
            return fmt::format("node {} does not have label \"{}\"", e.node, e.label);
          },
          [](const SourceNodeNotFound& e) { return fmt::format("source node {} not found", e.node); },
          [](const TargetNodeNotFound& e) { return fmt::format("target node {} not found", e.node); },
          [](const Io& e) { return fmt::format("I/O error: {}", e.message); },
          [](const InvalidFormat& e) { return fmt::format("invalid format: {}", e.text); },
          [](const UnsupportedVersion& e) {
            return fmt::format("unsupported format version: {}", e.version);
          },
          [](const ChecksumMismatch& e) {
            // The width of 10 counts the "0x", leaving eight zero-padded digits: 255 prints as
            // 0x000000ff.
            return fmt::format("checksum mismatch on page {}: expected {:#010x}, got {:#010x}", e.page_id,
                               e.expected, e.actual);
          },
          [](const HeaderChecksumMismatch&) { return std::string("file header checksum mismatch"); },
          [](const PageFull& e) { return fmt::format("page {} is full", e.page_id); },
          [](const PageNotFound& e) { return fmt::format("page {} not found", e.page_id); },
          [](const Serialization& e) { return fmt::format("serialization error: {}", e.text); },
          [](const Decompression& e) { return fmt::format("decompression error: {}", e.text); },
          [](const DatabaseLocked& e) { return fmt::format("database is locked: {}", e.path); },
          [](const RecordTooLarge& e) {
            return fmt::format("record too large: {} bytes exceeds page capacity of {} bytes", e.size,
                               e.capacity);
          },
          [](const SlotTombstoned& e) {
            return fmt::format("slot {} on page {} is tombstoned", e.slot_idx, e.page_id);
          },
          [](const WalCorrupted& e) { return fmt::format("WAL corrupted: {}", e.text); },
          [](const WalRecoveryFailed& e) { return fmt::format("WAL recovery failed: {}", e.text); },
          [](const IndexError& e) { return fmt::format("index error: {}", e.text); },
          [](const ConstraintError& e) { return fmt::format("constraint error: {}", e.text); },
          [](const ConstraintViolation& e) { return fmt::format("constraint violation: {}", e.text); },
          [](const ReadOnlyTransaction&) { return std::string("read-only transaction"); },
          [](const TransactionFinished&) { return std::string("transaction already finished"); },
          [](const WriteConflict& e) { return fmt::format("write conflict on {}", e.text); },
          [](const TooManyReaders& e) { return fmt::format("too many concurrent readers (max {})", e.max); },
          [](const MemoryLimitExceeded& e) {
            // Both sizes are rounded, so a limit of 1073741824 bytes exceeded by one byte reads
            // "1.00 GB" on both sides. debug_string() keeps the exact counts.
            return fmt::format("memory limit exceeded: using {}, limit is {}", memory_size_text(e.current),
                               memory_size_text(e.limit));
          },
      },
      payload_);
}

// The using-declaration for core::debug_string is needed because this member has the same name and
// would otherwise hide the free overloads that format the node and edge values.
std::string StorageError::debug_string() const {
  using core::debug_string;
  using format::debug_quoted;
  using util::Overloaded;
  return std::visit(
      Overloaded{
          [](const NodeNotFound& e) { return fmt::format("NodeNotFound({})", debug_string(e.node)); },
          [](const EdgeNotFound& e) { return fmt::format("EdgeNotFound({})", debug_string(e.edge)); },
          [](const NodeHasEdges& e) { return fmt::format("NodeHasEdges({})", debug_string(e.node)); },
          [](const DuplicateLabel& e) {
            return fmt::format("DuplicateLabel({}, {})", debug_string(e.node), debug_quoted(e.label));
          },
          [](const LabelNotFound& e) {
            return fmt::format("LabelNotFound({}, {})", debug_string(e.node), debug_quoted(e.label));
          },
          [](const SourceNodeNotFound& e) {
            return fmt::format("SourceNodeNotFound({})", debug_string(e.node));
          },
          [](const TargetNodeNotFound& e) {
            return fmt::format("TargetNodeNotFound({})", debug_string(e.node));
          },
          [](const Io& e) {
            // Doubled braces are fmt's escape for literal ones, so code 2 starts the output as "Io
            // { code: 2, message: ".
            return fmt::format("Io {{ code: {}, message: {} }}", e.code, debug_quoted(e.message));
          },
          [](const InvalidFormat& e) { return fmt::format("InvalidFormat({})", debug_quoted(e.text)); },
          [](const UnsupportedVersion& e) { return fmt::format("UnsupportedVersion({})", e.version); },
          [](const ChecksumMismatch& e) {
            // Checksums are decimal here but hexadecimal in message(): 255 here is 0x000000ff
            // there.
            return fmt::format("ChecksumMismatch {{ page_id: {}, expected: {}, actual: {} }}", e.page_id,
                               e.expected, e.actual);
          },
          [](const HeaderChecksumMismatch&) { return std::string("HeaderChecksumMismatch"); },
          [](const PageFull& e) { return fmt::format("PageFull({})", e.page_id); },
          [](const PageNotFound& e) { return fmt::format("PageNotFound({})", e.page_id); },
          [](const Serialization& e) { return fmt::format("Serialization({})", debug_quoted(e.text)); },
          [](const Decompression& e) { return fmt::format("Decompression({})", debug_quoted(e.text)); },
          [](const DatabaseLocked& e) { return fmt::format("DatabaseLocked({})", debug_quoted(e.path)); },
          [](const RecordTooLarge& e) {
            return fmt::format("RecordTooLarge {{ size: {}, capacity: {} }}", e.size, e.capacity);
          },
          [](const SlotTombstoned& e) {
            // The page comes before the slot, the reverse of the order in message().
            return fmt::format("SlotTombstoned {{ page_id: {}, slot_idx: {} }}", e.page_id, e.slot_idx);
          },
          [](const WalCorrupted& e) { return fmt::format("WalCorrupted({})", debug_quoted(e.text)); },
          [](const WalRecoveryFailed& e) {
            return fmt::format("WalRecoveryFailed({})", debug_quoted(e.text));
          },
          [](const IndexError& e) { return fmt::format("IndexError({})", debug_quoted(e.text)); },
          [](const ConstraintError& e) { return fmt::format("ConstraintError({})", debug_quoted(e.text)); },
          [](const ConstraintViolation& e) {
            return fmt::format("ConstraintViolation({})", debug_quoted(e.text));
          },
          [](const ReadOnlyTransaction&) { return std::string("ReadOnlyTransaction"); },
          [](const TransactionFinished&) { return std::string("TransactionFinished"); },
          [](const WriteConflict& e) { return fmt::format("WriteConflict({})", debug_quoted(e.text)); },
          [](const TooManyReaders& e) { return fmt::format("TooManyReaders({})", e.max); },
          [](const MemoryLimitExceeded& e) {
            return fmt::format("MemoryLimitExceeded {{ current: {}, limit: {} }}", e.current, e.limit);
          },
      },
      payload_);
}

}  // namespace core
