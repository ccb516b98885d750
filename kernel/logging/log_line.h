#pragma once
// The exported form of a kernel message: one JSON object per line,
// {"ts":T,"up":U,"lvl":"L","src":"kernel","msg":"M"}, at most 510 bytes,
// queued in a ring of 256 lines for the log exporter.

#include <cstddef>
#include <cstdint>

#include "kernel/lib/text.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::logging {

constexpr size_t kTextLimit = 384;  // bytes of the message that are exported
constexpr size_t kLineLimit = 510;
constexpr uint64_t kRingSlots = 256;

enum class Level : uint8_t { Info, Debug };

// One exported line, without its newline.
struct KernelLogLine {
  uint16_t length;
  char line[kLineLimit];
};

// Decimal digits without sign or leading zeros at out (room for 20); returns their count.
using lib::append_decimal;

// Writes the line for text (already cut to kTextLimit by the caller or not:
// it is cut here too) into out and returns its length; 0 when the text is
// empty or only a newline, which is not exported. ts and up are in ms.
size_t build_json_line(char* out, uint64_t ts, uint64_t up, Level level, const char* text, size_t length);

// Lines waiting for the exporter: the newest 256 are kept; older ones that
// were overwritten unsent are counted in dropped.
class ExportRing {
 public:
  void append(const char* line, size_t length);
  // Copies the oldest waiting line into out (kLineLimit bytes of room);
  // false when none waits.
  bool take(char* out, size_t* length);
  [[nodiscard]] uint64_t dropped();
  [[nodiscard]] uint64_t waiting();

 private:
  KernelLogLine slots_[kRingSlots] = {};
  uint64_t write_index_ = 0;
  uint64_t read_index_ = 0;
  uint64_t dropped_ = 0;
  sync::SpinLock lock_;
};

}  // namespace kernel::logging
