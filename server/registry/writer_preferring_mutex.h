#pragma once

// WriterPreferringMutex: a read-write lock under which a waiting writer is
// served before readers that arrive after it. glibc's shared_mutex (a
// pthread rwlock) prefers readers, so a steady stream of lookups could keep
// a load, a rename or a drop waiting forever.
//
// Meets the SharedMutex requirements: use it with std::shared_lock and
// std::unique_lock. Not recursive: a thread that holds it for reading and
// asks again for reading waits behind a writer that queued in between, so
// never take it twice on one thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace server::registry {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex() = default;
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock();
  [[nodiscard]] bool try_lock();
  void unlock();

  void lock_shared();
  [[nodiscard]] bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mutex_;
  std::condition_variable readers_;
  std::condition_variable writers_;
  uint32_t active_readers_ = 0;
  uint32_t waiting_writers_ = 0;
  bool writer_ = false;
};

}  // namespace server::registry
