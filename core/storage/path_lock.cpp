#include "core/storage/path_lock.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace core::storage {

namespace {

struct Holder {
  std::thread::id thread;
  uint32_t depth = 0;
};

struct Held {
  std::mutex mutex;
  std::condition_variable released;
  std::map<std::string, Holder, std::less<>> paths;
};

Held& held() {
  static Held h;
  return h;
}

}  // namespace

PathLock::PathLock(std::string_view path) : path_(path) {
  Held& h = held();
  std::unique_lock lock(h.mutex);
  const std::thread::id self = std::this_thread::get_id();
  h.released.wait(lock, [&] {
    const auto it = h.paths.find(path_);
    return it == h.paths.end() || it->second.thread == self;
  });
  Holder& holder = h.paths[path_];
  holder.thread = self;
  ++holder.depth;
}

PathLock::~PathLock() {
  Held& h = held();
  {
    std::lock_guard lock(h.mutex);
    const auto it = h.paths.find(path_);
    if (--it->second.depth != 0) return;
    h.paths.erase(it);
  }
  h.released.notify_all();
}

}  // namespace core::storage
