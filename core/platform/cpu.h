#pragma once

// Processor hints for threads that wait by spinning.

namespace core::platform {

// The processor's spin-wait hint (x86 `pause`): lets a sibling hyperthread run
// and keeps the spinning core from flooding the memory system.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Gives the rest of the thread's time slice to another runnable thread.
void yield_thread();

}  // namespace core::platform
