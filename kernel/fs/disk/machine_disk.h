#pragma once
// DISK_FS on the machine: the boot installs the disk's file system, exit
// and abort unmount it. Kernel only (the console, the clock, the
// scheduler).

#include "kernel/fs/disk/device.h"

namespace kernel::fs::disk {

// Boot: mount from the primary or backup superblock, or format, and install
// the result under DISK_FS (location 30). Nothing is installed when the disk
// cannot be used; "/data" then answers ENOENT.
void mount_machine_disk(BlockDevice* device);

// exit and abort: the disk files' descriptors closed, then the clean
// unmount (location 31). An abort raised while the running task holds
// DISK_FS (inside a disk operation) writes nothing: the state may be half
// changed, and the next boot replays the journal.
void unmount_machine_disk();

// statfs figures of "/data": 0 while nothing is mounted.
[[nodiscard]] uint64_t machine_disk_free_bytes();
[[nodiscard]] uint64_t machine_disk_total_bytes();

}  // namespace kernel::fs::disk
