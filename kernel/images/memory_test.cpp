// Runs the embedded memory program (see programs/memory) with the words of
// the command line.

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
