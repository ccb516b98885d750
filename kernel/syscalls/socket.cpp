#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

namespace {
constexpr int32_t kAF_INET = 3;
constexpr int32_t kSOCK_STREAM = 1;
constexpr int32_t kSOCK_DGRAM = 2;
}  // namespace

// No network device is driven yet, so the network never comes up: every
// supported domain and type gives -23 (the network is not up).
int32_t socket(int32_t domain, int32_t type, int32_t) {
  int32_t kind = type & 0xF;
  int32_t result = domain != kAF_INET || (kind != kSOCK_STREAM && kind != kSOCK_DGRAM) ? -fd::kEPROTONOSUPPORT
                                                                                       : -fd::kENFILE;
  set_errno(result);
  return result;
}

}  // namespace kernel::syscalls
