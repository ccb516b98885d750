#pragma once
// run_program of an image that embeds a program (dorvani_embed_program in
// kernel/CMakeLists.txt): the program runs as the kernel's program, with the
// words of the command line. Included by one image file each.

#include "kernel/boot/boot.h"
#include "kernel/linux_abi/loader.h"

extern "C" {
extern const uint8_t embedded_program_start[];
extern const uint8_t embedded_program_end[];
}

namespace kernel::boot {

void run_program(int, char** argv, char** envp) {
  linux_abi::run_program_image(embedded_program_start,
                               static_cast<uint64_t>(embedded_program_end - embedded_program_start), argv,
                               envp);
}

}  // namespace kernel::boot
