#include "core/storage/path_lock.h"

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/platform/lock_wait.h"
#include "core/storage/database.h"

namespace core::storage {

namespace {

struct Holder {
  std::thread::id thread;
  uint32_t depth = 0;
  // Set once the advisory lock is taken; touched by the holding thread only.
  std::unique_ptr<FileLock> file_lock;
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

// Lets go of `key` in the process (its advisory lock is gone already).
void forget(Held& h, const std::string& key) {
  {
    const std::lock_guard lock(h.mutex);
    h.paths.erase(key);
  }
  h.released.notify_all();
}

}  // namespace

StorageResult<PathLock> PathLock::take(FileSystem& fs, std::string_view path) {
  Held& h = held();
  std::string key = fs.canonical_path(path);
  Holder* holder = nullptr;
  {
    std::unique_lock lock(h.mutex);
    const std::thread::id self = std::this_thread::get_id();
    h.released.wait(lock, [&] {
      const auto it = h.paths.find(key);
      return it == h.paths.end() || it->second.thread == self;
    });
    holder = &h.paths[key];
    holder->thread = self;
    if (++holder->depth > 1) return PathLock(std::move(key));
  }
  // Waiting for another process must not hold up the process's other paths;
  // the entry keeps this path to this thread meanwhile (map nodes are stable).
  const std::string lock_name = Database::lock_path(path);
  auto file_lock = fs.lock_file(lock_name);
  if (!file_lock) {
    forget(h, key);
    if (!locked_elsewhere(file_lock.error())) return std::unexpected(file_lock.error());
    std::string message = fmt::format("{} is locked by another process; is another server using it?", path);
    if (const auto who = core::platform::lock_holder(lock_name))
      message += fmt::format(" ({} holds {})", core::platform::holder_text(who), lock_name);
    return std::unexpected(StorageError(StorageError::Io{EWOULDBLOCK, std::move(message)}));
  }
  holder->file_lock = std::move(*file_lock);
  return PathLock(std::move(key));
}

bool locked_elsewhere(const StorageError& error) {
  const auto* io = error.get_if<StorageError::Io>();
  return io != nullptr && io->code == EWOULDBLOCK;
}

PathLock::PathLock(PathLock&& other) noexcept : key_(std::exchange(other.key_, {})) {}

PathLock::~PathLock() {
  if (key_.empty()) return;
  Held& h = held();
  std::unique_ptr<FileLock> file_lock;
  {
    const std::lock_guard lock(h.mutex);
    Holder& holder = h.paths.find(key_)->second;
    if (--holder.depth != 0) return;
    file_lock = std::move(holder.file_lock);
  }
  // Released before another thread of the process may go for it.
  file_lock.reset();
  forget(h, key_);
}

}  // namespace core::storage
