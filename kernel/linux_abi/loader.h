#pragma once
// Starting the program: a static position-independent executable embedded
// in the kernel image is copied to memory of its own and entered with the
// Linux initial stack, as the calling task (task 0, the boot context). The
// program reaches the kernel through `syscall` from then on.

#include <cstdint>

namespace kernel::linux_abi {

// The Linux layer's boot step: readiness notifications reach the waits.
void init_linux_layer();

// Loads image[0, size) and runs it with argv and envp (null-terminated);
// never returns. A program that cannot be loaded, or no entropy for its
// random bytes, ends the machine with "Dorvani: program not started: …"
// and exit status 127.
[[noreturn]] void run_program_image(const uint8_t* image, uint64_t size, char** argv, char** envp);

}  // namespace kernel::linux_abi
