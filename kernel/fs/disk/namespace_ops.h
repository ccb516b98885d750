#pragma once
// The path operations of "/data" on a mounted volume (paths relative to
// the mount), under the DISK_FS lock. Results are 0 or a negated errno.

#include <cstdint>

#include "kernel/fd/records.h"
#include "kernel/fs/disk/directory.h"
#include "kernel/fs/disk/volume.h"
#include "kernel/lib/vector.h"

namespace kernel::fs::disk {

struct Opened {
  uint32_t inode = 0;
  bool directory = false;
  lib::Vector<Listed> listing;  // a directory's entries
};

// open with O_CREAT, O_EXCL, O_TRUNC and O_DIRECTORY as Linux reads them;
// a file that opens counts one more opener.
int32_t open_path(Volume& v, Name path, uint32_t flags, Opened* out);
int32_t stat_path(Volume& v, Name path, bool follow_last, fd::StatRecord* out);
// The stat record of an inode.
void fill_stat(uint32_t n, const Inode& inode, fd::StatRecord* out);
int32_t make_directory(Volume& v, Name path);
int32_t remove_directory(Volume& v, Name path);
int32_t unlink_path(Volume& v, Name path);
int32_t rename_path(Volume& v, Name from, Name to);
int32_t make_symlink(Volume& v, Name target, Name path);
int32_t read_symlink(Volume& v, Name path, lib::String* target);
// A name loses its inode: one link less, or the inode released (now, or
// at the last close while a descriptor has it open).
void drop_link(Volume& v, uint32_t n);

}  // namespace kernel::fs::disk
