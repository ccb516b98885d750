#include "core/sync/sleep_listener.h"

namespace core::sync {

namespace {
thread_local SleepListener* thread_listener = nullptr;
}  // namespace

void set_sleep_listener(SleepListener* listener) { thread_listener = listener; }

void ToldSleep::begin() {
  if (told_ != nullptr || thread_listener == nullptr) return;
  told_ = thread_listener;
  // Taken off the thread while told, so that nothing inside tells again.
  thread_listener = nullptr;
  told_->sleep_begins();
}

ToldSleep::~ToldSleep() {
  if (told_ == nullptr) return;
  told_->sleep_ends();
  thread_listener = told_;
}

}  // namespace core::sync
