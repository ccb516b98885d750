/*
 * Turns a payload into a flagged record and back. Encoding tries LZ4 first and falls back to the
 * raw form, so a record is at most one byte longer than its payload. Decoding branches on the flag
 * byte and either borrows from the record or fills a caller's buffer. The owning variants wrap the
 * borrowing ones and differ only in who holds the bytes.
 */
#include "core/storage/record.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/storage/format.h"
#include "core/storage/lz4_block.h"
#include "core/util/little_endian.h"
#include "core/util/try.h"

namespace core::storage {

// The payload must not point into out, which is cleared and resized before the payload is read.
void encode_record_into(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  const size_t n = payload.size();
  out.clear();
  if (n >= kMinCompressedPayload && n <= kLz4MaxInput) {
    // Room for the flag, the length and a block no longer than the payload
    // plus a tenth: anything longer would be stored raw anyway.
    out.resize(1 + n * 110 / 100 + 24);
    out[0] = kRecordLz4;
    util::store_le(out.data() + 1, static_cast<uint32_t>(n));
    const size_t c = lz4_compress(payload, std::span<uint8_t>(out).subspan(5));
    // Compares 5 + c with the raw size n + 1. For n = 100, a block of 95 bytes is kept (record of
    // 100 against 101), while 96 would only tie and goes raw.
    if (c > 0 && 4 + c < n) {
      out.resize(5 + c);
      return;
    }
    // Drops the attempted block so that the raw flag lands at byte 0.
    out.clear();
  }
  out.reserve(n + 1);
  out.push_back(kRecordRaw);
  out.insert(out.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> encode_record(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  encode_record_into(payload, out);
  return out;
}

StorageResult<void> check_payload_fits(std::span<const uint8_t> payload) {
  // The raw form is the upper limit, so a payload that fits raw needs no trial compression.
  if (payload.size() + 1 <= kMaxRecordSize) return {};
  const size_t encoded = encode_record(payload).size();
  if (encoded > kMaxRecordSize) return std::unexpected(StorageError::RecordTooLarge{encoded, kMaxRecordSize});
  return {};
}

uint64_t decoded_size_bound(std::span<const uint8_t> record) {
  if (record.empty()) return 0;
  switch (record[0]) {
    case kRecordRaw:
      return record.size() - 1;
    case kRecordLz4:
      // Five bytes are the flag and the u32 length; a shorter record has no length to read.
      if (record.size() < 5) return 0;
      return std::min<uint64_t>(util::load_le<uint32_t>(record.data() + 1),
                                lz4_max_expansion(record.size() - 5));
    default:
      return 0;
  }
}

StorageResult<std::span<const uint8_t>> decode_record_view(std::span<const uint8_t> record,
                                                           std::vector<uint8_t>& scratch) {
  if (record.empty()) return std::unexpected(StorageError::Decompression{"empty record"});
  switch (record[0]) {
    case kRecordRaw:
      return record.subspan(1);
    case kRecordLz4: {
      if (record.size() < 5)
        return std::unexpected(StorageError::Decompression{"expected another byte, found none"});
      const uint32_t declared = util::load_le<uint32_t>(record.data() + 1);
      const auto block = record.subspan(5);
      // The declared length is not trusted for the allocation: no block of
      // this size can produce more than lz4_max_expansion bytes.
      const size_t capacity = std::min<size_t>(declared, lz4_max_expansion(block.size()));
      scratch.assign(capacity, 0);
      const size_t n = TRY(lz4_decompress(block, scratch));
      // Trims the zero-filled tail when the block yields fewer bytes than the capacity.
      scratch.resize(n);
      return std::span<const uint8_t>(scratch);
    }
    default:
      return std::unexpected(
          StorageError::Decompression{fmt::format("unknown record flag: {:#04x}", record[0])});
  }
}

StorageResult<std::vector<uint8_t>> decode_record(std::span<const uint8_t> record) {
  std::vector<uint8_t> scratch;
  const auto payload = TRY(decode_record_view(record, scratch));
  // Decompressed bytes already sit in scratch and are handed over whole; a raw payload is still
  // borrowed from the record and has to be copied.
  if (!record.empty() && record[0] == kRecordLz4) return scratch;
  return std::vector<uint8_t>(payload.begin(), payload.end());
}

}  // namespace core::storage
