#include "core/platform/thread.h"

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace core::platform {

namespace {

constexpr unsigned char kPaint = 0xA5;
// Left unpainted below the calling frame, for the frames of the painting
// itself.
constexpr size_t kMargin = 4096;

struct Job {
  util::FunctionRef<void()> fn;
  size_t* stack_used;
};

// The lowest address of the calling thread's stack, or null.
unsigned char* stack_low() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
  void* low = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  return rc == 0 ? static_cast<unsigned char*>(low) : nullptr;
}

// The stack below the current frame is unused memory of this thread: the
// sanitizer's view of it is not what these raw writes and reads are about.
__attribute__((no_sanitize_address, noinline)) void paint(unsigned char* low, unsigned char* top) {
  for (volatile unsigned char* p = low; p < top; ++p) *p = kPaint;
}

__attribute__((no_sanitize_address, noinline)) size_t unpainted_from(unsigned char* low, unsigned char* top) {
  const volatile unsigned char* p = low;
  while (p < top && *p == kPaint) ++p;
  return static_cast<size_t>(top - p);
}

void* thread_main(void* arg) {
  Job& job = *static_cast<Job*>(arg);
  unsigned char* low = job.stack_used != nullptr ? stack_low() : nullptr;
  if (low == nullptr) {
    job.fn();
    return nullptr;
  }
  // An address, not a pointer into an object: the stack below this frame
  // belongs to no object.
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  auto* top = reinterpret_cast<unsigned char*>(here - kMargin);
  paint(low, top);
  job.fn();
  // The margin is not painted, so it counts as used: an upper bound, never
  // less than fn used whatever the size of its frames.
  *job.stack_used = unpainted_from(low, top) + kMargin;
  return nullptr;
}

}  // namespace

int run_on_thread(size_t stack_size, util::FunctionRef<void()> fn, size_t* stack_used) {
  if (stack_used != nullptr) *stack_used = 0;
  Job job{fn, stack_used};
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return -rc;
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return -rc;
  pthread_join(thread, nullptr);
  return 0;
}

namespace {

static_assert(std::is_same_v<pthread_t, unsigned long>);

void* owning_main(void* arg) {
  const std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

std::expected<Thread, int> Thread::start(size_t stack_size, std::function<void()> fn) {
  auto job = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(-rc);
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t handle;
  if (rc == 0) rc = pthread_create(&handle, &attr, owning_main, job.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(-rc);
  job.release();  // the thread owns it now
  Thread thread;
  thread.handle_ = handle;
  thread.started_ = true;
  return thread;
}

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Thread::~Thread() { join(); }

void Thread::join() {
  if (!started_) return;
  pthread_join(handle_, nullptr);
  started_ = false;
}

}  // namespace core::platform
