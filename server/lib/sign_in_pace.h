#pragma once

// Failed sign-ins slowed per client address, over Bolt (a refused LOGON)
// and HTTP (a wrong API key) alike, one count per address for both. From
// the fourth failure in a row of one address on, the answer to each further
// failed sign-in from it waits: 250 ms, doubling with every failure, at most
// 8 s. The transport waits on a timer before it writes the answer, so no
// thread waits. A sign-in that succeeds clears its address's count, and a
// count is forgotten 15 minutes after its last failure. At most 4,096
// addresses are kept; past them the one quiet longest is forgotten.
//
// Threads: SignInPaces may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace server::lib {

inline constexpr uint32_t kFreeSignInFailures = 3;
inline constexpr std::chrono::milliseconds kFirstSignInWait{250};
inline constexpr std::chrono::milliseconds kLongestSignInWait{8'000};
inline constexpr std::chrono::minutes kSignInMemory{15};
inline constexpr size_t kSignInAddresses = 4'096;

class SignInPaces {
 public:
  // Counts a failed sign-in from `address`; the wait before its answer.
  [[nodiscard]] std::chrono::milliseconds failed(const std::string& address);
  void succeeded(const std::string& address);

 private:
  struct Record {
    uint32_t failures = 0;
    std::chrono::steady_clock::time_point last;
  };
  // Makes room for one more address. Under the lock.
  void forget_one(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
  // records_.size(), read without the lock: most sign-ins succeed from an
  // address with no count, and an HTTP request is one.
  std::atomic<size_t> kept_ = 0;
};

}  // namespace server::lib
