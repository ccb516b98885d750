/*
 * Exercises the two halves of starting a program: planning and copying an ELF image, and laying
 * out its first stack. The planning tests build a small valid image in memory, then damage one
 * property at a time and expect the matching refusal text, where a null reason means the image was
 * accepted. A real program from the build is planned as well. The stack test reads the finished
 * stack back word by word, as a starting program would.
 */
#include "kernel/linux_abi/elf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/tests/build_paths.h"

namespace kernel::linux_abi::tests::elf_test {
namespace {

// A minimal image: the ELF header, two program headers (PT_PHDR and one
// PT_LOAD of the whole file plus some bss), a few bytes of code.
struct Image {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(0x200, 0);
  // Copies the value bytewise, so the offset needs no alignment. Nothing checks the range: at +
  // sizeof v must stay within the 0x200 bytes.
  template <typename T>
  void put(size_t at, T v) {
    std::memcpy(bytes.data() + at, &v, sizeof v);
  }
  Image() {
    // After the magic come 2 for 64-bit, 1 for little-endian and 1 for the ELF version.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(bytes.data(), ident, sizeof ident);
    put<uint16_t>(16, 3);               // ET_DYN
    put<uint16_t>(18, 62);              // x86-64
    put<uint64_t>(24, 0x180);           // entry
    put<uint64_t>(32, 64);              // phoff
    put<uint16_t>(54, 56);              // phentsize
    put<uint16_t>(56, 2);               // phnum
    header(0, 6, 64, 64, 112, 112);     // PT_PHDR
    // Memory size exceeds file size by 0x2E00 bytes, which is the bss. The segment starts at
    // address 0, so file offsets and addresses agree throughout the image.
    header(1, 1, 0, 0, 0x200, 0x3000);  // PT_LOAD
    // A single return instruction at the entry point gives the copy test a byte to recognise.
    bytes[0x180] = 0xC3;
  }
  // Entries follow the 64-byte ELF header at 56 bytes each, so entry 1 starts at byte 120. The
  // fields not set here (flags, physical address, alignment) keep their previous value, zero in a
  // new image.
  void header(int i, uint32_t type, uint64_t offset, uint64_t vaddr, uint64_t filesz, uint64_t memsz) {
    size_t at = 64 + 56 * i;
    put<uint32_t>(at, type);
    put<uint64_t>(at + 8, offset);
    put<uint64_t>(at + 16, vaddr);
    put<uint64_t>(at + 32, filesz);
    put<uint64_t>(at + 40, memsz);
  }
  const char* plan(LoadPlan* p) const { return plan_load(bytes.data(), bytes.size(), p); }
};

TEST(Elf, APositionIndependentImageIsPlanned) {
  Image image;
  LoadPlan plan;
  ASSERT_EQ(image.plan(&plan), nullptr);
  EXPECT_EQ(plan.span, 0x3000u);
  EXPECT_EQ(plan.entry, 0x180u);
  EXPECT_EQ(plan.phdr, 64u);
  EXPECT_EQ(plan.phnum, 2);
  ASSERT_EQ(plan.segment_count, 1u);
  std::vector<uint8_t> memory(plan.span, 0xEE);
  std::fill(memory.begin(), memory.end(), 0);
  copy_segments(image.bytes.data(), plan, memory.data());
  EXPECT_EQ(memory[0x180], 0xC3);
  EXPECT_EQ(memory[0], 0x7F);
}

TEST(Elf, DamagedImagesAreRefusedWithTheirReason) {
  // The bounds cases rest on the 0x200-byte file. A table at 0x1F0 needs 112 bytes and runs past
  // the end, as do 0xFFFF entries of 56 bytes. A segment at 0x100 with 0x200 bytes would end at
  // 0x300. In "span wraps", the start address plus 0x3000 overflows to 0x2FF7, which a plain end
  // comparison would accept. "nothing to load" turns the only PT_LOAD into a note.
  struct Case {
    const char* what;
    void (*damage)(Image&);
    const char* reason;
  } cases[] = {
      {"magic", [](Image& i) { i.bytes[1] = 'X'; }, "not ELF"},
      {"class", [](Image& i) { i.bytes[4] = 1; }, "not 64-bit little-endian"},
      {"machine", [](Image& i) { i.put<uint16_t>(18, 3); }, "not x86-64"},
      {"fixed address", [](Image& i) { i.put<uint16_t>(16, 2); }, "not position-independent"},
      {"entry size", [](Image& i) { i.put<uint16_t>(54, 32); }, "bad program headers"},
      {"headers past the end", [](Image& i) { i.put<uint64_t>(32, 0x1F0); },
       "program headers outside the file"},
      {"header count overflow", [](Image& i) { i.put<uint16_t>(56, 0xFFFF); },
       "program headers outside the file"},
      {"segment past the end", [](Image& i) { i.header(1, 1, 0x100, 0, 0x200, 0x3000); },
       "segment outside the file"},
      {"file larger than memory", [](Image& i) { i.header(1, 1, 0, 0, 0x200, 0x100); },
       "segment outside the address span"},
      {"span wraps", [](Image& i) { i.header(1, 1, 0, ~uint64_t{0} - 8, 0x200, 0x3000); },
       "segment outside the address span"},
      {"nothing to load", [](Image& i) { i.header(1, 4, 0, 0, 0, 0); }, "no loadable segment"},
      {"entry outside", [](Image& i) { i.put<uint64_t>(24, 0x5000); }, "entry outside the segments"},
      {"interpreter", [](Image& i) { i.header(0, 3, 0x1A0, 0x1A0, 28, 28); },
       "dynamically linked (it names an interpreter); only static programs run here"},
  };
  for (const Case& c : cases) {
    // A new image for each case keeps one damage from hiding behind another.
    Image image;
    c.damage(image);
    LoadPlan plan;
    const char* reason = image.plan(&plan);
    ASSERT_NE(reason, nullptr) << c.what;
    EXPECT_STREQ(reason, c.reason) << c.what;
  }
  LoadPlan plan;
  // One byte less than the 64-byte header. The temporary Image lives until the end of the full
  // expression, so its bytes stay valid during the call.
  EXPECT_STREQ(plan_load(Image().bytes.data(), 63, &plan), "shorter than an ELF header");
}

TEST(Elf, TheConformanceProgramIsLoadable) {
  std::ifstream in(core::testing_support::kConformanceProgram, std::ios::binary);
  ASSERT_TRUE(in) << core::testing_support::kConformanceProgram;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LoadPlan plan;
  ASSERT_EQ(plan_load(bytes.data(), bytes.size(), &plan), nullptr);
  EXPECT_GE(plan.segment_count, 2u);
  EXPECT_LT(plan.entry, plan.span);
  EXPECT_NE(plan.phdr, 0u);
}

TEST(InitialStack, ArgumentsEnvironmentAndAuxiliaryVector) {
  alignas(16) static uint8_t stack[8192];
  uint64_t low = reinterpret_cast<uint64_t>(stack), top = low + sizeof stack;
  const char* argv[] = {"dorvani", "--flag", nullptr};
  const char* envp[] = {"LOG=1.2.3.4:5", nullptr};
  const uint8_t random[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The zeros for the random bytes, platform and file name are placeholders: the builder replaces
  // them with the addresses of its copies on the stack. The closing kAtNull entry is not listed or
  // counted in the 4, since the builder adds it.
  AuxEntry aux[] = {{kAtPagesz, 4096}, {kAtRandom, 0}, {kAtPlatform, 0}, {kAtExecfn, 0}};
  StackContents contents{argv, envp, aux, 4, random, "x86_64", "/dorvani"};
  uint64_t sp = build_initial_stack(low, top, contents);
  ASSERT_NE(sp, 0u);
  EXPECT_EQ(sp % 16, 0u);
  const auto* words = reinterpret_cast<const uint64_t*>(sp);
  EXPECT_EQ(words[0], 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(words[1]), "dorvani");
  EXPECT_STREQ(reinterpret_cast<const char*>(words[2]), "--flag");
  EXPECT_EQ(words[3], 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(words[4]), "LOG=1.2.3.4:5");
  EXPECT_EQ(words[5], 0u);
  // Six words come first: the argument count, two arguments and their null, one variable and its
  // null.
  const uint64_t* auxv = words + 6;
  EXPECT_EQ(auxv[0], uint64_t{kAtPagesz});
  EXPECT_EQ(auxv[1], 4096u);
  EXPECT_EQ(auxv[2], uint64_t{kAtRandom});
  EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(auxv[3]), random, 16), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(auxv[5]), "x86_64");
  EXPECT_STREQ(reinterpret_cast<const char*>(auxv[7]), "/dorvani");
  EXPECT_EQ(auxv[8], uint64_t{kAtNull});
  // Everything lies inside the stack, the strings above the vectors.
  for (uint64_t p : {words[1], words[4], auxv[3], auxv[5], auxv[7]}) {
    // Four pairs fill auxv[0] to auxv[7], and auxv[8] and auxv[9] are the closing pair, so data
    // must begin above auxv + 9.
    EXPECT_GT(p, reinterpret_cast<uint64_t>(auxv + 9));
    EXPECT_LT(p, top);
  }
  // The vectors alone take 16 words, 128 bytes, so 64 bytes of room must give 0.
  EXPECT_EQ(build_initial_stack(top - 64, top, contents), 0u);
}

}  // namespace
}  // namespace kernel::linux_abi::tests::elf_test
