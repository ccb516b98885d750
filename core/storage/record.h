#pragma once

// The record envelope: every record stored in a page slot is a flag byte and
// a payload, the payload either as is (kRecordRaw) or as one LZ4 block after
// its u32 length (kRecordLz4). Compression is tried from 64 bytes on and
// kept only when it saves bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "core/storage_error.h"

namespace core::storage {

// The length of the record of an uncompressed payload of `payload_size`
// bytes: the most a payload of that size is ever stored as.
[[nodiscard]] constexpr uint64_t raw_record_size(uint64_t payload_size) { return payload_size + 1; }

// The record bytes for `payload`. Never fails.
[[nodiscard]] std::vector<uint8_t> encode_record(std::span<const uint8_t> payload);
// The same into `out` (replacing its content), reusing its capacity.
void encode_record_into(std::span<const uint8_t> payload, std::vector<uint8_t>& out);

// RecordTooLarge (with the encoded length) when the record for `payload`
// would not fit an empty page. Encodes only when the raw form does not fit.
[[nodiscard]] StorageResult<void> check_payload_fits(std::span<const uint8_t> payload);

// The most bytes the payload of `record` can decode to: the raw length, or
// the declared length of a compressed payload where its block could produce
// that many (never more than lz4_max_expansion of the block). 0 for a record
// that does not decode. Reads only the envelope's head.
[[nodiscard]] uint64_t decoded_size_bound(std::span<const uint8_t> record);

// The payload of a record, or Decompression: "empty record", "unknown record
// flag: 0x..", or the LZ4 decoder's reason. A compressed payload that decodes
// to fewer bytes than its declared length is returned at its decoded length.
[[nodiscard]] StorageResult<std::vector<uint8_t>> decode_record(std::span<const uint8_t> record);
// The same without copying a raw payload: the result borrows from `record`
// (raw) or from `scratch` (decompressed), and lives as long as both.
[[nodiscard]] StorageResult<std::span<const uint8_t>> decode_record_view(std::span<const uint8_t> record,
                                                                         std::vector<uint8_t>& scratch);

}  // namespace core::storage
