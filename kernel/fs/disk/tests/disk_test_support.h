/*
 * Routes printed lines into one static list behind a static mutex, so two CapturedLines alive at
 * once would share lines and the first destroyed would unhook both; the helpers below hand the
 * caller ownership of a Volume.
 */
#pragma once
// What the file system's host tests share: the lines it prints, and a
// formatted disk.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/fs/disk/messages.h"
#include "kernel/fs/disk/tests/fake_block_device.h"
#include "kernel/fs/disk/volume.h"

namespace kernel::fs::disk::tests {

// Keeps every line printed while it lives (from any thread).
class CapturedLines {
 public:
  CapturedLines() {
    std::lock_guard guard(mutex());
    // Drops lines an earlier capture left untaken, since the destructor only unhooks the writer.
    lines().clear();
    set_line_writer(&keep);
  }
  ~CapturedLines() { set_line_writer(nullptr); }
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  [[nodiscard]] std::vector<std::string> take() {
    std::lock_guard guard(mutex());
    std::vector<std::string> out;
    // The swap empties the shared list, so the next take() returns only lines kept after this one.
    out.swap(lines());
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  // Receives no object, only text and length, hence the static state.
  static void keep(const char* text, size_t length) {
    std::lock_guard guard(mutex());
    lines().emplace_back(text, length);
  }
};

inline std::unique_ptr<Volume> format_disk(FakeBlockDevice& device, uint64_t now_ms = 7) {
  return std::unique_ptr<Volume>(Volume::format(&device, now_ms));
}

inline std::unique_ptr<Volume> attach_disk(FakeBlockDevice& device, uint64_t now_ms = 7) {
  return std::unique_ptr<Volume>(Volume::attach(&device, now_ms));
}

inline Bytes block_of(uint8_t fill) { return Bytes(kBlockSize, fill); }

}  // namespace kernel::fs::disk::tests
