/*
 * Lets a waiting writer in ahead of later readers by counting it in waiting_writers_ before it
 * sleeps, a count that both shared entry points check under mutex_.
 */
#include "server/registry/writer_preferring_mutex.h"

namespace server::registry {

void WriterPreferringMutex::lock() {
  std::unique_lock guard(mutex_);
  // Counted before the wait, so new readers are held off while the present ones finish.
  ++waiting_writers_;
  writers_.wait(guard, [&] { return !writer_ && active_readers_ == 0; });
  --waiting_writers_;
  writer_ = true;
}

bool WriterPreferringMutex::try_lock() {
  const std::lock_guard guard(mutex_);
  // A failed try leaves no trace in the waiting count, so it does not hold readers back.
  if (writer_ || active_readers_ != 0) return false;
  writer_ = true;
  return true;
}

void WriterPreferringMutex::unlock() {
  {
    const std::lock_guard guard(mutex_);
    writer_ = false;
  }
  // A queued writer goes first; readers wake too and wait again while one
  // is queued.
  writers_.notify_one();
  readers_.notify_all();
}

void WriterPreferringMutex::lock_shared() {
  std::unique_lock guard(mutex_);
  readers_.wait(guard, [&] { return !writer_ && waiting_writers_ == 0; });
  ++active_readers_;
}

bool WriterPreferringMutex::try_lock_shared() {
  const std::lock_guard guard(mutex_);
  if (writer_ || waiting_writers_ != 0) return false;
  ++active_readers_;
  return true;
}

void WriterPreferringMutex::unlock_shared() {
  bool last = false;
  {
    const std::lock_guard guard(mutex_);
    last = --active_readers_ == 0;
  }
  // While another reader remains, a woken writer would just wait again.
  if (last) writers_.notify_one();
}

}  // namespace server::registry
