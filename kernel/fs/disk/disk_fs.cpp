/*
 * Builds the one DiskFs on first use; later calls share it.
 */
#include "kernel/fs/disk/disk_fs.h"

namespace kernel::fs::disk {

DiskFs& disk_fs() {
  static DiskFs instance;
  return instance;
}

}  // namespace kernel::fs::disk
