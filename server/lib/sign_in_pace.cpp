/*
 * Counts failures in a row per address and turns the count into a wait, which the caller has to
 * apply. The records change under the mutex, and their number is copied to an atomic after each
 * insert or erase, so that a success with nothing recorded skips the lock.
 */
#include "server/lib/sign_in_pace.h"

#include <algorithm>

#include "server/logging/log.h"
#include "server/logging/log_targets.h"

namespace server::lib {

std::chrono::milliseconds SignInPaces::failed(const std::string& address) {
  const auto now = std::chrono::steady_clock::now();
  uint32_t failures = 0;
  {
    const std::scoped_lock lock(mutex_);
    auto it = records_.find(address);
    if (it == records_.end()) {
      // Room is made before the insert, so the new record cannot be the one forgotten.
      if (records_.size() >= kSignInAddresses) forget_one(now);
      it = records_.emplace(address, Record{}).first;
      kept_.store(records_.size());
    } else if (now - it->second.last > kSignInMemory) {
      it->second.failures = 0;
    }
    // Stops at the maximum: wrapping to 0 would make the next failures free again.
    if (it->second.failures < UINT32_MAX) ++it->second.failures;
    it->second.last = now;
    failures = it->second.failures;
  }
  if (failures <= kFreeSignInFailures) return std::chrono::milliseconds{0};
  // 250 ms doubled per failure past the free ones, up to the longest wait.
  const uint32_t doublings = std::min<uint32_t>(failures - kFreeSignInFailures - 1, 16);
  // The fourth failure gives 250 ms, the eighth 4,000 and the ninth 8,000; the cap of 16 doublings
  // keeps the shift and product in range.
  const auto wait = std::min(kFirstSignInWait * (int64_t{1} << doublings), kLongestSignInWait);
  SKV_WARN(log_targets::kServer, "{} failed sign-ins in a row from {}; the answer waits {} ms", failures,
           address, wait.count());
  return wait;
}

void SignInPaces::succeeded(const std::string& address) {
  if (kept_.load() == 0) return;
  const std::scoped_lock lock(mutex_);
  records_.erase(address);
  kept_.store(records_.size());
}

void SignInPaces::forget_one(std::chrono::steady_clock::time_point now) {
  std::erase_if(records_, [&](const auto& entry) { return now - entry.second.last > kSignInMemory; });
  if (records_.size() < kSignInAddresses) return;
  // The map is still full here, so there is an oldest record to find.
  const auto quietest = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
    return a.second.last < b.second.last;
  });
  records_.erase(quietest);
}

}  // namespace server::lib
