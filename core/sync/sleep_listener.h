#pragma once

// A job on a pool thread may sleep until another job of the same pool moves
// on: a writer waits for a transaction that ends only at its client's next
// request, which needs a thread of that pool as well. Such a sleep is told
// to the sleeping thread's pool, which lets another thread run its jobs
// meanwhile, so that sleepers can never fill the pool and keep out the very
// job they wait for.
//
// Threads: the listener belongs to one thread (a pool sets one on each of
// its threads); a thread without one tells nobody.

namespace core::sync {

class SleepListener {
 public:
  // Both are called on the sleeping thread, outside the sleeper's own locks:
  // once as it is about to sleep, once when the sleep is over. Never nested.
  virtual void sleep_begins() = 0;
  virtual void sleep_ends() = 0;

 protected:
  ~SleepListener() = default;
};

// Sets the calling thread's listener (nullptr: none).
void set_sleep_listener(SleepListener* listener);

// A sleep told to the calling thread's listener, from begin() to the end of
// the scope. The thread tells no other sleep meanwhile.
class ToldSleep {
 public:
  ToldSleep() = default;
  ~ToldSleep();
  ToldSleep(const ToldSleep&) = delete;
  ToldSleep& operator=(const ToldSleep&) = delete;

  // Tells the listener, the first time only.
  void begin();

 private:
  SleepListener* told_ = nullptr;
};

}  // namespace core::sync
