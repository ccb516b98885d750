#pragma once
// The boot sequence: from the PVH entry to the program the image runs.

#include <cstdint>

#include "kernel/boot/cmdline.h"

namespace kernel::boot {

constexpr uint32_t kStartInfoMagic = 0x336EC578;

// The collector named by "LOG=" (read by the log exporter and the logger).
extern LogTarget log_target;
// The static network settings; configured only when the command line gave them.
extern BootNetConfig net_config;

// Brings up every facility in order on the bootstrap processor, reads the
// command line and calls run_program. Never returns.
[[noreturn]] void main(uint64_t start_info);

// What the image runs once the kernel is up, as the boot context (task 0):
// argv[0] is "dorvani", argv and envp end with a null pointer. Each image
// defines it (the test images with what they prove).
[[noreturn]] void run_program(int argc, char** argv, char** envp);

// Whether the boot mounts DorvaniFS on the machine's disk: yes, unless the
// image defines it otherwise (an image that tests the raw disk).
bool image_mounts_disk_fs();

}  // namespace kernel::boot
