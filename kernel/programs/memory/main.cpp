// The memory program: what a program's use of memory costs and where its
// faults end. Without arguments it starts 2,000 threads that are alive at
// once, each with the C library's default stack, and prints how many ran;
// with "overflow" a thread recurses past its stack into the guard page
// below it; with "null" it writes through a null pointer. The last two end
// in the kernel's fault report (on Linux, in a signal).

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 2000;

// Touches some stack below the caller, as a thread's own calls would.
[[gnu::noinline]] int touch_stack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  return depth == 0 ? frame[0] : touch_stack(depth - 1) + frame[0];
}

void many_threads() {
  std::mutex mutex;
  std::condition_variable all_started, release;
  int started = 0;
  bool go = false;
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      (void)touch_stack(8);
      std::unique_lock<std::mutex> lock(mutex);
      if (++started == kThreads) all_started.notify_one();
      release.wait(lock, [&] { return go; });
      finished.fetch_add(1);
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    all_started.wait(lock, [&] { return started == kThreads; });
    std::printf("threads: %d threads alive at once\n", started);
    go = true;
  }
  release.notify_all();
  for (std::thread& t : threads) t.join();
  std::printf("threads: all %d finished and joined: %s\n", kThreads,
              finished.load() == kThreads ? "yes" : "no");
}

// Deeper than any stack: 4 KiB a call for a billion calls.
[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  return depth == 1'000'000'000 ? 0 : recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const char* mode = argc > 1 ? argv[1] : "threads";
  std::printf("memory: %s\n", mode);
  if (std::strcmp(mode, "overflow") == 0) {
    std::thread([] { std::printf("memory: recursed %d times\n", recurse(0)); }).join();
  } else if (std::strcmp(mode, "null") == 0) {
    volatile int* volatile null = nullptr;
    *null = 1;
    std::printf("memory: wrote through a null pointer\n");
  } else {
    many_threads();
  }
  std::printf("memory: done\n");
  return 0;
}
