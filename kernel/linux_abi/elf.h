#pragma once
// The program image: checking a static position-independent x86-64 ELF
// executable and planning where its segments go, and the initial stack
// Linux hands a program (argc, argv, envp, the auxiliary vector). Pure
// computation over memory the caller owns; the host tests use it too.

#include <cstddef>
#include <cstdint>

namespace kernel::linux_abi {

constexpr uint32_t kMaxSegments = 16;

struct Segment {
  uint64_t offset;  // in the file
  uint64_t vaddr;   // relative to the load base
  uint64_t file_size;
  uint64_t memory_size;
};

struct LoadPlan {
  uint64_t span;  // bytes to reserve from the base, a multiple of 4096
  uint64_t entry;
  uint64_t phdr;  // where the program headers are once loaded (relative)
  uint16_t phnum;
  uint16_t phent;
  uint32_t segment_count;
  Segment segments[kMaxSegments];
};

// Plans the load of image[0, size): a null text on success, else what is
// wrong (a program that names an interpreter is refused). Every offset, size and count is checked against the
// image: the segments lie inside it, and inside a span of at most 1 GiB.
[[nodiscard]] const char* plan_load(const uint8_t* image, uint64_t size, LoadPlan* plan);

// Copies the segments to base (whose span bytes are zero).
void copy_segments(const uint8_t* image, const LoadPlan& plan, uint8_t* base);

// Linux's auxiliary-vector types used here.
enum AuxType : uint64_t {
  kAtNull = 0,
  kAtPhdr = 3,
  kAtPhent = 4,
  kAtPhnum = 5,
  kAtPagesz = 6,
  kAtBase = 7,
  kAtFlags = 8,
  kAtEntry = 9,
  kAtUid = 11,
  kAtEuid = 12,
  kAtGid = 13,
  kAtEgid = 14,
  kAtPlatform = 15,
  kAtHwcap = 16,
  kAtClktck = 17,
  kAtSecure = 23,
  kAtRandom = 25,
  kAtHwcap2 = 26,
  kAtExecfn = 31,
};

struct AuxEntry {
  uint64_t type;
  uint64_t value;
};

// What goes on the initial stack. Entries of aux with the types
// kAtRandom, kAtPlatform and kAtExecfn get the address of the copies the
// builder places on the stack; the others are copied as they are.
struct StackContents {
  const char* const* argv;  // null-terminated
  const char* const* envp;  // null-terminated
  const AuxEntry* aux;
  size_t aux_count;
  const uint8_t* random;  // 16 bytes
  const char* platform;
  const char* execfn;
};

// Builds the stack in [low, top) (top 16-byte aligned): strings and the
// random bytes at the top, then the auxiliary vector, envp, argv and argc
// below, the stack pointer left on argc and 16-byte aligned. Returns that
// stack pointer, or 0 when the contents do not fit.
[[nodiscard]] uint64_t build_initial_stack(uint64_t low, uint64_t top, const StackContents& contents);

}  // namespace kernel::linux_abi
