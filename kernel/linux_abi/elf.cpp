/*
 * Turns an executable's bytes into a checked load plan, copies its segments by that plan, and lays
 * out the first stack of the program. plan_load does the validation, and copy_segments relies on
 * it without checking again, so it must get the same image and a plan that was returned with a
 * null text. build_initial_stack is independent of both: it measures what it will store, then
 * writes it downwards from the top. Nothing here allocates or keeps state.
 */
#include "kernel/linux_abi/elf.h"

namespace kernel::linux_abi {

namespace {
// Mirrors the ELF64 file header byte for byte, so field order and widths must not change.
struct Header {
  uint8_t ident[16];
  uint16_t type, machine;
  uint32_t version;
  uint64_t entry, phoff, shoff;
  uint32_t flags;
  uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(Header) == 64);

struct ProgramHeader {
  uint32_t type, flags;
  uint64_t offset, vaddr, paddr, filesz, memsz, align;
};
static_assert(sizeof(ProgramHeader) == 56);

constexpr uint16_t kTypeDynamic = 3;
constexpr uint16_t kMachineX86_64 = 62;
constexpr uint32_t kLoad = 1, kInterp = 3, kPhdr = 6;
constexpr uint64_t kPage = 4096;
constexpr uint64_t kSpanLimit = uint64_t{1} << 30;

// Copies byby byte because a file offset need not be aligned for T. It checks no bounds; the
// caller does that first.
template <typename T>
T read_at(const uint8_t* image, uint64_t offset) {
  T value;
  auto* out = reinterpret_cast<uint8_t*>(&value);
  for (uint64_t i = 0; i < sizeof(T); ++i) out[i] = image[offset + i];
  return value;
}

// Subtracts instead of adding, since offset + length could wrap. With size 100, offset 40 and
// length 2^64 - 20 the sum would wrap to 20 and pass, while here the length is compared with 60
// and refused.
bool fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

size_t length_of(const char* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}
}  // namespace

// Stops at the first problem. A refusal inside the loop leaves *plan partly filled, so the plan
// counts only when the result is null.
const char* plan_load(const uint8_t* image, uint64_t size, LoadPlan* plan) {
  if (size < sizeof(Header)) return "shorter than an ELF header";
  auto h = read_at<Header>(image, 0);
  if (h.ident[0] != 0x7F || h.ident[1] != 'E' || h.ident[2] != 'L' || h.ident[3] != 'F') return "not ELF";
  if (h.ident[4] != 2 || h.ident[5] != 1) return "not 64-bit little-endian";
  if (h.machine != kMachineX86_64) return "not x86-64";
  if (h.type != kTypeDynamic) return "not position-independent";
  // The loop below steps by sizeof(ProgramHeader), so a different entry size in the file would
  // make it read the wrong bytes.
  if (h.phentsize != sizeof(ProgramHeader) || h.phnum == 0) return "bad program headers";
  if (!fits(h.phoff, uint64_t{h.phnum} * sizeof(ProgramHeader), size))
    return "program headers outside the file";
  *plan = LoadPlan{};
  plan->entry = h.entry;
  plan->phnum = h.phnum;
  plan->phent = h.phentsize;
  bool phdr_found = false;
  uint64_t end = 0;
  for (uint16_t i = 0; i < h.phnum; ++i) {
    auto p = read_at<ProgramHeader>(image, h.phoff + uint64_t{i} * sizeof(ProgramHeader));
    // Nothing here would load the interpreter and the libraries it names:
    // such a program would jump into code that is not there.
    if (p.type == kInterp)
      return "dynamically linked (it names an interpreter); only static programs run here";
    // An explicit entry for the program headers wins over the address worked out from a segment,
    // whichever comes first.
    if (p.type == kPhdr) {
      plan->phdr = p.vaddr;
      phdr_found = true;
    }
    if (p.type != kLoad) continue;
    if (plan->segment_count == kMaxSegments) return "too many segments";
    if (!fits(p.offset, p.filesz, size)) return "segment outside the file";
    // copy_segments writes filesz bytes at vaddr, so these two tests keep it inside the span. They
    // also keep vaddr + memsz from wrapping in the next line.
    if (p.filesz > p.memsz || !fits(p.vaddr, p.memsz, kSpanLimit)) return "segment outside the address span";
    if (p.vaddr + p.memsz > end) end = p.vaddr + p.memsz;
    // Without such an entry, the address follows from the segment whose file bytes hold the start
    // of the table: phoff 64 in a segment with offset 0 and vaddr 0x1000 gives 0x1040.
    if (!phdr_found && h.phoff >= p.offset && h.phoff - p.offset < p.filesz)
      plan->phdr = p.vaddr + (h.phoff - p.offset);
    plan->segments[plan->segment_count++] = Segment{p.offset, p.vaddr, p.filesz, p.memsz};
  }
  if (plan->segment_count == 0) return "no loadable segment";
  if (h.entry >= end) return "entry outside the segments";
  // Rounds up to whole pages: an end of 0x12345 gives 0x13000.
  plan->span = (end + kPage - 1) / kPage * kPage;
  return nullptr;
}

// Bytes between file_size and memory_size are not written, so the program finds zeros there only
// if the memory was zero before.
void copy_segments(const uint8_t* image, const LoadPlan& plan, uint8_t* base) {
  for (uint32_t i = 0; i < plan.segment_count; ++i) {
    const Segment& s = plan.segments[i];
    for (uint64_t b = 0; b < s.file_size; ++b) base[s.vaddr + b] = image[s.offset + b];
  }
}

// Measures first, so that a stack that is too small is refused before anything is written. low
// must not be above top.
uint64_t build_initial_stack(uint64_t low, uint64_t top, const StackContents& c) {
  size_t argc = 0, envc = 0;
  // Starts at 16 for the random bytes.
  uint64_t strings = 16;
  for (; c.argv[argc] != nullptr; ++argc) strings += length_of(c.argv[argc]) + 1;
  for (; c.envp[envc] != nullptr; ++envc) strings += length_of(c.envp[envc]) + 1;
  strings += length_of(c.platform) + 1 + length_of(c.execfn) + 1;
  // Counts argc, both pointer lists with their null ends, and the auxiliary pairs with their
  // terminator. Two arguments, one variable and three pairs take 8 * 6 + 16 * 4 = 112 bytes.
  uint64_t vectors = 8 * (1 + argc + 1 + envc + 1) + 16 * (c.aux_count + 1);
  // The extra 32 bytes cover the up to 15 lost when the stack pointer is aligned down.
  if (top - low < strings + vectors + 32) return 0;

  uint64_t at = top;
  auto place = [&](const void* bytes, uint64_t n) {
    at -= n;
    auto* out = reinterpret_cast<uint8_t*>(at);
    const auto* in = static_cast<const uint8_t*>(bytes);
    for (uint64_t i = 0; i < n; ++i) out[i] = in[i];
    return at;
  };
  uint64_t random = place(c.random, 16);
  uint64_t platform = place(c.platform, length_of(c.platform) + 1);
  uint64_t execfn = place(c.execfn, length_of(c.execfn) + 1);
  // The argv and envp strings go below these; the vectors below them, the
  // stack pointer on argc aligned to 16.
  uint64_t argument_strings = strings - (top - at);
  // The vectors are written while the argument strings are still being placed, so room for those
  // strings is set aside first. With 26 bytes placed, 2 to come and 48 of vectors, sp is top - 76
  // rounded down to top - 80.
  uint64_t sp = (at - argument_strings - vectors) & ~uint64_t{15};
  auto* words = reinterpret_cast<uint64_t*>(sp);
  size_t w = 0;
  words[w++] = argc;
  for (size_t i = 0; i < argc; ++i) words[w++] = place(c.argv[i], length_of(c.argv[i]) + 1);
  words[w++] = 0;
  for (size_t i = 0; i < envc; ++i) words[w++] = place(c.envp[i], length_of(c.envp[i]) + 1);
  words[w++] = 0;
  for (size_t i = 0; i < c.aux_count; ++i) {
    uint64_t value = c.aux[i].value;
    if (c.aux[i].type == kAtRandom) value = random;
    if (c.aux[i].type == kAtPlatform) value = platform;
    if (c.aux[i].type == kAtExecfn) value = execfn;
    words[w++] = c.aux[i].type;
    words[w++] = value;
  }
  words[w++] = kAtNull;
  words[w++] = 0;
  return sp;
}

}  // namespace kernel::linux_abi
