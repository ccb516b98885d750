#include "core/storage/path_lock.h"

#include <condition_variable>
#include <mutex>
#include <set>

namespace core::storage {

namespace {

struct Held {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string, std::less<>> paths;
};

Held& held() {
  static Held h;
  return h;
}

}  // namespace

PathLock::PathLock(std::string_view path) : path_(path) {
  Held& h = held();
  std::unique_lock lock(h.mutex);
  h.released.wait(lock, [&] { return !h.paths.contains(path_); });
  h.paths.insert(path_);
}

PathLock::~PathLock() {
  Held& h = held();
  {
    std::lock_guard lock(h.mutex);
    h.paths.erase(path_);
  }
  h.released.notify_all();
}

}  // namespace core::storage
