#include "kernel/drivers/virtio/entropy.h"
#include "kernel/arch/x86_64/cpu.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::syscalls {

namespace {
namespace x86 = arch::x86_64;

// The processor may run dry for a moment; ten tries is the usual advice.
constexpr int kTries = 10;

bool random_word(uint64_t* value) {
  for (int i = 0; i < kTries; ++i) {
    if (x86::rdrand64(value)) return true;
  }
  return false;
}
}  // namespace

// The virtio entropy device when the machine has one, else the processor's
// RDRAND. A source that fails gives -5, never bytes from a predictable
// generator: keys, nonces and the program's stack guard come from here.
int64_t read_entropy(void* buffer, uint64_t length, uint32_t) {
  if (buffer == nullptr) return -fd::kEINVAL;
  if (length > UINT32_MAX) return -fd::kEINVAL;
  if (drivers::virtio::entropy_device_ready())
    return drivers::virtio::read_entropy_device(buffer, length) ? static_cast<int64_t>(length) : -fd::kEIO;
  static const bool available = x86::has_rdrand();
  if (!available) return -fd::kEIO;
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint64_t done = 0; done < length; done += 8) {
    uint64_t word;
    if (!random_word(&word)) return -fd::kEIO;
    for (uint64_t i = 0; i < 8 && done + i < length; ++i)
      out[done + i] = static_cast<uint8_t>(word >> (8 * i));
  }
  return static_cast<int64_t>(length);
}

}  // namespace kernel::syscalls
