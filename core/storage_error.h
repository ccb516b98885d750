#pragma once

// StorageError: the one error type of the graph store, the transactions and
// the database files. Each kind is its own struct so that a visitor over the
// error must name every kind; the variant index is the kind's stable tag.
// message() is user-visible text (clients receive it wrapped by the query
// layer), debug_string() is for logs only.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/ids.h"
#include "core/util/tagged_error.h"

namespace core {

class StorageError : public util::TaggedError<StorageError> {
 public:
  struct NodeNotFound {
    NodeId node;
  };
  struct EdgeNotFound {
    EdgeId edge;
  };
  struct NodeHasEdges {
    NodeId node;
  };
  struct DuplicateLabel {
    NodeId node;
    std::string label;
  };
  struct LabelNotFound {
    NodeId node;
    std::string label;
  };
  struct SourceNodeNotFound {
    NodeId node;
  };
  struct TargetNodeNotFound {
    NodeId node;
  };
  // `code` is the positive errno value, 0 when the failure has no errno (a
  // short read, say); `message` is the platform's text for it.
  struct Io {
    int code;
    std::string message;
  };
  struct InvalidFormat {
    std::string text;
  };
  struct UnsupportedVersion {
    uint32_t version;
  };
  struct ChecksumMismatch {
    uint64_t page_id;
    uint32_t expected;
    uint32_t actual;
  };
  struct HeaderChecksumMismatch {};
  struct PageFull {
    uint64_t page_id;
  };
  struct PageNotFound {
    uint64_t page_id;
  };
  struct Serialization {
    std::string text;
  };
  struct Decompression {
    std::string text;
  };
  struct DatabaseLocked {
    std::string path;
  };
  struct RecordTooLarge {
    uint64_t size;
    uint64_t capacity;
  };
  struct SlotTombstoned {
    uint64_t page_id;
    uint16_t slot_idx;
  };
  struct WalCorrupted {
    std::string text;
  };
  struct WalRecoveryFailed {
    std::string text;
  };
  struct IndexError {
    std::string text;
  };
  struct ConstraintError {
    std::string text;
  };
  struct ConstraintViolation {
    std::string text;
  };
  struct ReadOnlyTransaction {};
  struct TransactionFinished {};
  struct WriteConflict {
    std::string text;
  };
  struct TooManyReaders {
    uint64_t max;
  };
  struct MemoryLimitExceeded {
    uint64_t current;
    uint64_t limit;
  };

  // Alternatives in tag order.
  using Payload =
      std::variant<NodeNotFound, EdgeNotFound, NodeHasEdges, DuplicateLabel, LabelNotFound,
                   SourceNodeNotFound, TargetNodeNotFound, Io, InvalidFormat, UnsupportedVersion,
                   ChecksumMismatch, HeaderChecksumMismatch, PageFull, PageNotFound, Serialization,
                   Decompression, DatabaseLocked, RecordTooLarge, SlotTombstoned, WalCorrupted,
                   WalRecoveryFailed, IndexError, ConstraintError, ConstraintViolation, ReadOnlyTransaction,
                   TransactionFinished, WriteConflict, TooManyReaders, MemoryLimitExceeded>;

  static constexpr int kKindCount = 29;
  static_assert(std::variant_size_v<Payload> == kKindCount);

  template <typename Kind>
  requires std::is_constructible_v<Payload, Kind&&> StorageError(Kind&& kind)
      : payload_(std::forward<Kind>(kind)) {}

  // An I/O failure from an errno value (positive or negative, as the file
  // calls return it), with the platform's text for it.
  [[nodiscard]] static StorageError io(int errno_value);
  // An I/O failure without an errno (for example an unexpected end of file).
  [[nodiscard]] static StorageError io_text(std::string message);

  [[nodiscard]] const Payload& payload() const { return payload_; }

  // The user-visible message ("node node#7 not found").
  [[nodiscard]] std::string message() const;
  // Kind and fields, for logs ("ChecksumMismatch { page_id: 3, expected: 43981, actual: 0 }").
  [[nodiscard]] std::string debug_string() const;

 private:
  Payload payload_;
};

template <typename T>
using StorageResult = std::expected<T, StorageError>;

// A byte count as the memory-limit message writes it: two decimals and " GB"
// from 2^30 bytes up, else one decimal and " MB" ("1.50 GB", "900.0 MB").
[[nodiscard]] std::string memory_size_text(uint64_t bytes);

}  // namespace core
