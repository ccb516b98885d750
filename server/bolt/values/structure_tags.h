#pragma once

// Tags of the PackStream structures that carry graph, temporal and spatial
// values, in results and in parameters alike.

#include <cstdint>

namespace server::bolt::values {

inline constexpr uint8_t kNodeTag = 0x4E;                 // N
inline constexpr uint8_t kRelationshipTag = 0x52;         // R
inline constexpr uint8_t kUnboundRelationshipTag = 0x72;  // r, only inside a Path
inline constexpr uint8_t kPathTag = 0x50;                 // P
inline constexpr uint8_t kDateTag = 0x44;                 // D
inline constexpr uint8_t kTimeTag = 0x54;                 // T
inline constexpr uint8_t kLocalTimeTag = 0x74;            // t
inline constexpr uint8_t kLocalDateTimeTag = 0x64;        // d
inline constexpr uint8_t kDateTimeTag = 0x49;             // I
inline constexpr uint8_t kDateTimeZoneIdTag = 0x69;       // i
inline constexpr uint8_t kDurationTag = 0x45;             // E
inline constexpr uint8_t kPoint2DTag = 0x58;              // X
inline constexpr uint8_t kPoint3DTag = 0x59;              // Y
inline constexpr uint8_t kVectorTag = 0x56;               // V, major version 6 only

// Element ids: "4:{node id}" and "5:{relationship id}".
inline constexpr char kNodeElementPrefix[] = "4:";
inline constexpr char kRelationshipElementPrefix[] = "5:";

// The units of the temporal structures' fields.
inline constexpr int64_t kSecondsPerDay = 86'400;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace server::bolt::values
