// Descriptors, files and directories: the kernel's own calls with Linux's
// records, the *at forms, and what the C library asks beyond the kernel's
// calls (readv, dup, fcntl, terminal queries, listings read from a cursor).

#include <new>

#include "kernel/clock/clock.h"
#include "kernel/fd/fd_table.h"
#include "kernel/fs/disk/dir_object.h"
#include "kernel/fs/disk/disk_file.h"
#include "kernel/fs/path.h"
#include "kernel/lib/text.h"
#include "kernel/linux_abi/abi.h"
#include "kernel/linux_abi/arguments.h"
#include "kernel/linux_abi/calls.h"
#include "kernel/linux_abi/pipe.h"
#include "kernel/mm/pages.h"
#include "kernel/syscalls/syscalls.h"

namespace kernel::linux_abi {

namespace {
namespace sys = syscalls;

// The path an *at call names: an absolute path (or AT_FDCWD) as it is, a
// relative one below the path of the directory descriptor.
class AtPath {
 public:
  // On success text() points either at the caller's own string or into joined_, so both must
  // outlive its use. A null path is refused before anything reads it, and an absolute path never
  // looks at dirfd, so a closed descriptor does no harm there.
  int32_t resolve(int32_t dirfd, const char* path) {
    if (path == nullptr) return -fd::kEFAULT;
    text_ = path;
    if (path[0] == '/' || dirfd == kAtFdCwd) return 0;
    fd::ObjectRef dir = lookup(dirfd);
    if (!dir) return -fd::kEBADF;
    if (dir->kind() != fd::ObjectKind::Directory) return -fd::kENOTDIR;
    // The cast holds only because the kind was checked just above. base refers into the directory
    // object, which dir keeps alive until the copy is finished.
    const lib::String& base = static_cast<fs::disk::DiskDirObject*>(dir.get())->path();
    size_t length = lib::cstr_length(path);
    // Room for the base, a slash, the path and the closing zero: "/data" with "a/b" takes 5 + 1 +
    // 3 + 1 = 10 bytes, and the zero lands at index 9.
    if (!joined_.resize(base.size() + 1 + length + 1)) return -fd::kENOSPC;
    char* out = joined_.data();
    size_t at = 0;
    for (size_t i = 0; i < base.size(); ++i) out[at++] = base.data()[i];
    out[at++] = '/';
    for (size_t i = 0; i < length; ++i) out[at++] = path[i];
    out[at] = 0;
    text_ = out;
    return 0;
  }
  [[nodiscard]] const char* text() const { return text_; }

 private:
  lib::Vector<char> joined_;
  const char* text_ = nullptr;
};

// The bits passed on to the kernel's open. Others a program sets are dropped without an error, and
// the access mode travels separately as the third argument of sys::open.
constexpr uint32_t kOpenBits =
    fd::kO_CREAT | fd::kO_EXCL | fd::kO_TRUNC | fd::kO_APPEND | fd::kO_NONBLOCK | fd::kO_DIRECTORY;
// What F_SETFL changes of the open file's status flags.
constexpr uint32_t kSettableFlags = fd::kO_APPEND | fd::kO_NONBLOCK;

int64_t open_at(int32_t dirfd, const char* path, uint32_t flags) {
  AtPath at;
  if (int32_t r = at.resolve(dirfd, path); r < 0) return r;
  return sys::open(at.text(), flags & kOpenBits, flags & fd::kO_ACCMODE);
}

// Fills out only on success, so after an error the caller's buffer is as it was. With kAtEmptyPath
// and an empty path, dirfd itself is the file asked about; a null path skips that test and gets
// EFAULT from resolve.
int64_t stat_path(int32_t dirfd, const char* path, void* out, uint32_t flags) {
  fd::StatRecord record;
  int32_t r;
  if (path != nullptr && path[0] == 0 && (flags & kAtEmptyPath) != 0) {
    r = sys::fstat(dirfd, &record);
  } else {
    AtPath at;
    r = at.resolve(dirfd, path);
    if (r == 0) r = sys::stat(at.text(), &record);
  }
  if (r == 0) to_linux_stat(record, out);
  return r;
}

// Resolves the path and runs call on the result. The text belongs to the local AtPath, so call
// must finish with the pointer before it returns and must not store it.
template <typename F>
int64_t with_path(int32_t dirfd, const char* path, F call) {
  AtPath at;
  if (int32_t r = at.resolve(dirfd, path); r < 0) return r;
  return call(at.text());
}

int64_t unlink_at(int32_t dirfd, const char* path, uint32_t flags) {
  return with_path(dirfd, path, [&](const char* p) -> int64_t {
    return (flags & kAtRemoveDir) != 0 ? sys::rmdir(p) : sys::unlink(p);
  });
}

// Each side needs its own AtPath, since a joined path lives in the object's buffer. Both are
// resolved before the rename, so a bad descriptor on either side changes nothing.
int64_t rename_at(int32_t old_dir, const char* old_path, int32_t new_dir, const char* new_path) {
  AtPath from, to;
  if (int32_t r = from.resolve(old_dir, old_path); r < 0) return r;
  if (int32_t r = to.resolve(new_dir, new_path); r < 0) return r;
  return sys::rename(from.text(), to.text());
}

// The answer is whether a stat succeeds; the record is scratch space and is thrown away.
int64_t access_at(int32_t dirfd, const char* path) {
  uint8_t record[kStatSize];
  return stat_path(dirfd, path, record, 0);
}

int64_t readlink_at(int32_t dirfd, const char* path, char* out, uint64_t size) {
  return with_path(dirfd, path, [&](const char* p) -> int64_t { return sys::readlink(p, out, size); });
}

// pread and pwrite: a disk file transfers at the offset without moving its
// position; an in-memory file moves there and back.
template <typename Disk, typename Other>
int64_t positioned(int32_t descriptor, int64_t offset, bool writing, Disk on_disk, Other other) {
  // Tested before the descriptor, so a negative offset is EINVAL even when the number is not open.
  // It also makes the later cast to unsigned exact.
  if (offset < 0) return -fd::kEINVAL;
  fd::ObjectRef object = lookup(descriptor);
  if (!object) return -fd::kEBADF;
  // Worked out for all kinds but used only for the two file kinds: a directory answers EISDIR and
  // the remaining kinds ESPIPE, whatever their access mode.
  bool allowed = writing ? object->writable() : object->readable();
  switch (object->kind()) {
    case fd::ObjectKind::DiskFile:
      if (!allowed) return -fd::kEBADF;
      return on_disk(static_cast<fs::disk::DiskFileObject*>(object.get()), static_cast<uint64_t>(offset));
    case fd::ObjectKind::MemFile: {
      if (!allowed) return -fd::kEBADF;
      // Whence 1 with offset 0 only reads the position. With the file at 100 and a transfer asked
      // at 40, here is 100, the next line seeks to 40, and the file is put back to 100 afterwards.
      int64_t here = object->lseek(0, 1);
      if (here < 0) return here;
      if (int64_t r = object->lseek(offset, 0); r < 0) return r;
      // The result is kept, not returned at once, so that the position is restored after a failed
      // transfer as well.
      int64_t result = other(object.get());
      (void)object->lseek(here, 0);
      return result;
    }
    case fd::ObjectKind::Directory:
      return -fd::kEISDIR;
    default:
      return -fd::kESPIPE;
  }
}

// Laid over the program's own array, so the order and the 64-bit widths must stay those of Linux's
// iovec.
struct IoVec {
  uint64_t base;
  uint64_t length;
};

// readv and writev: the pieces in order, up to the first short or failed
// transfer (a failure after some bytes reports the bytes).
template <typename F>
int64_t vectored(uint64_t iov, uint64_t count, F transfer) {
  // Linux's own limit on the number of pieces. A count of 0 passes, the loop does not run, and the
  // result is 0 without reading the array.
  if (count > 1024) return -fd::kEINVAL;
  const IoVec* pieces = ptr<const IoVec>(iov);
  int64_t done = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // An empty piece never reaches transfer, so its base may be anything, null included.
    if (pieces[i].length == 0) continue;
    int64_t n = transfer(pieces[i].base, pieces[i].length);
    // An error on the first bytes is returned as it is. After 10 bytes have gone through, the call
    // returns 10, because those bytes cannot be taken back and the caller must learn of them.
    if (n < 0) return done > 0 ? done : n;
    done += n;
    // Going on after a short piece would leave a gap in the data. With pieces of 10, 20 and 5
    // bytes, if the second moves only 8, the result is 18 and the third is not tried.
    if (static_cast<uint64_t>(n) < pieces[i].length) break;
  }
  return done;
}

// Duplicates old into the lowest free slot from lowest.
int64_t duplicate(int32_t old, int32_t lowest) {
  fd::ObjectRef object = lookup(old);
  if (!object) return -fd::kEBADF;
  // leak() hands the reference taken by lookup to the table's new slot; otherwise it would be
  // dropped when object goes out of scope.
  return fd::fd_table()->insert_from(lowest, object.leak());
}

// Duplicates old into exactly target, replacing what is there (dup2 and
// dup3): a number outside the table is EBADF, never "any free one".
int64_t duplicate_onto(int32_t old, int32_t target) {
  fd::ObjectRef object = lookup(old);
  if (!object || target < 0 || target >= fd::kDescriptorCount) return -fd::kEBADF;
  // This comes after the check that old is open, so dup2 of a closed number onto itself is still
  // EBADF. For an open one the slot is left alone instead of being replaced by itself.
  if (target == old) return target;
  return fd::fd_table()->insert_at(target, object.leak());
}

// The record of TCGETS: the settings of a plain serial terminal.
struct Termios {
  uint32_t iflag, oflag, cflag, lflag;
  uint8_t line;
  uint8_t cc[19];
};
// Four 32-bit words, the line byte and 19 control characters: 16 + 1 + 19 = 36, the size the
// program's C library expects the kernel to write.
static_assert(sizeof(Termios) == 36);

int64_t statfs_record(void* out, bool disk = false) {
  struct Record {
    int64_t type, bsize, blocks, bfree, bavail, files, ffree;
    int32_t fsid[2];
    int64_t namelen, frsize, flags, spare[4];
  };
  // Seven 64-bit fields, two 32-bit ids and seven more 64-bit values: 56 + 8 + 56 = 120. The
  // program reads these bytes directly, so fields cannot be moved or resized.
  static_assert(sizeof(Record) == 120);
  constexpr int64_t kRamFs = 0x858458f6;
  // Fields not set below stay zero: the file counts, the id, the flags and the spare words.
  Record r{};
  r.type = kRamFs;
  r.bsize = static_cast<int64_t>(mm::kPageSize);
  r.frsize = r.bsize;
  r.blocks = static_cast<int64_t>(mm::page_allocator().total_pages());
  r.bfree = static_cast<int64_t>(mm::page_allocator().free_page_count());
  if (disk) {
    // "/data": DorvaniFS's blocks.
    constexpr int64_t kDiskBlock = 4096;
    r.type = 0x44524653;  // "DRFS"
    r.bsize = r.frsize = kDiskBlock;
    // Counts are in units of the block size and round down, so 10,000 bytes would be 2 blocks.
    // bsize and frsize have to change together with them, or the sizes a program computes would be
    // wrong.
    r.blocks = static_cast<int64_t>(sys::disk_total_bytes()) / kDiskBlock;
    r.bfree = static_cast<int64_t>(sys::disk_free_bytes()) / kDiskBlock;
  }
  // Set after the disk branch so that it follows whichever free count was chosen; no blocks are
  // held back for a privileged user.
  r.bavail = r.bfree;
  r.namelen = disk ? 55 : 255;
  *ptr<Record>(reinterpret_cast<uint64_t>(out)) = r;
  return 0;
}

// Linux's command numbers, compared directly with what the program passes, so the values are fixed
// by its interface.
constexpr int32_t kFDupFd = 0, kFGetFd = 1, kFSetFd = 2, kFGetFl = 3, kFSetFl = 4, kFGetLk = 5, kFSetLk = 6,
                  kFSetLkW = 7, kFDupFdCloexec = 1030;
}  // namespace

int64_t sys_read(const Args& a) { return sys::read(fd_arg(a.a[0]), ptr<void>(a.a[1]), a.a[2]); }
int64_t sys_write(const Args& a) { return sys::write(fd_arg(a.a[0]), ptr<const void>(a.a[1]), a.a[2]); }

// Each piece becomes a separate read of the same descriptor, so the file position moves on from
// piece to piece and the buffers receive consecutive bytes.
int64_t sys_readv(const Args& a) {
  int32_t fd = fd_arg(a.a[0]);
  return vectored(a.a[1], a.a[2],
                  [&](uint64_t base, uint64_t n) { return sys::read(fd, ptr<void>(base), n); });
}

int64_t sys_writev(const Args& a) {
  int32_t fd = fd_arg(a.a[0]);
  return vectored(a.a[1], a.a[2],
                  [&](uint64_t base, uint64_t n) { return sys::write(fd, ptr<const void>(base), n); });
}

int64_t sys_open(const Args& a) {
  return open_at(kAtFdCwd, ptr<const char>(a.a[0]), static_cast<uint32_t>(a.a[1]));
}
int64_t sys_openat(const Args& a) {
  return open_at(fd_arg(a.a[0]), ptr<const char>(a.a[1]), static_cast<uint32_t>(a.a[2]));
}
int64_t sys_close(const Args& a) { return sys::close(fd_arg(a.a[0])); }

int64_t sys_stat(const Args& a) { return stat_path(kAtFdCwd, ptr<const char>(a.a[0]), ptr<void>(a.a[1]), 0); }
int64_t sys_fstat(const Args& a) {
  fd::StatRecord record;
  int32_t r = sys::fstat(fd_arg(a.a[0]), &record);
  if (r == 0) to_linux_stat(record, ptr<void>(a.a[1]));
  return r;
}
int64_t sys_newfstatat(const Args& a) {
  return stat_path(fd_arg(a.a[0]), ptr<const char>(a.a[1]), ptr<void>(a.a[2]), static_cast<uint32_t>(a.a[3]));
}

int64_t sys_lseek(const Args& a) {
  int32_t fd = fd_arg(a.a[0]);
  auto offset = static_cast<int64_t>(a.a[1]);
  auto whence = static_cast<int32_t>(a.a[2]);
  // Looked up here only to recognise a directory. A number that is not open falls through to
  // sys::lseek, which reports the error.
  fd::ObjectRef object = lookup(fd);
  // A listing restarts (rewinddir) or moves to where telldir was.
  if (object && object->kind() == fd::ObjectKind::Directory) {
    // Only whence 0, an absolute position, makes sense: a directory's position is an index of
    // entries, not of bytes, as getdents64 hands it out.
    if (whence != 0 || offset < 0) return -fd::kEINVAL;
    static_cast<fs::disk::DiskDirObject*>(object.get())->set_cursor(static_cast<uint64_t>(offset));
    return offset;
  }
  return sys::lseek(fd, offset, whence);
}

int64_t sys_getdents64(const Args& a) {
  fd::ObjectRef object = lookup(fd_arg(a.a[0]));
  if (!object) return -fd::kEBADF;
  if (object->kind() != fd::ObjectKind::Directory) return -fd::kENOTDIR;
  auto* dir = static_cast<fs::disk::DiskDirObject*>(object.get());
  auto* out = ptr<uint8_t>(a.a[1]);
  uint64_t room = a.a[2];
  uint64_t used = 0;
  // Both the index of the next entry to write and, at the end, the new cursor.
  uint64_t at = dir->cursor();
  for (;; ++at) {
    fs::disk::DiskDirObject::Entry entry = dir->entry(at);
    // The end of the listing. If nothing was written in this call the result is 0, which is how
    // the reader learns that it has seen everything.
    if (entry.name == nullptr) break;
    uint64_t size = dirent_size(entry.name->size());
    // With room for 64 bytes and records of 24, 24 and 32, the third would need 80. The call
    // returns 48 and leaves the cursor on the third entry.
    if (used + size > room) {
      // Not even one record fits. Returning 0 would look like the end of the directory, so it is
      // an error, and the cursor has not moved.
      if (used == 0) return -fd::kEINVAL;
      break;
    }
    // The same number serves as inode number and position. It is never 0 for the first entry,
    // since readers may skip inode 0, and as a position it names the following entry, so an lseek
    // to it resumes there.
    write_dirent(out + used, at + 1, at + 1, entry.directory ? kDtDir : kDtReg, entry.name->data(),
                 entry.name->size());
    used += size;
  }
  // Stored once, after the loop: entries already handed over are not repeated, and one that did
  // not fit comes first next time.
  dir->set_cursor(at);
  return static_cast<int64_t>(used);
}

int64_t sys_access(const Args& a) { return access_at(kAtFdCwd, ptr<const char>(a.a[0])); }
int64_t sys_faccessat(const Args& a) { return access_at(fd_arg(a.a[0]), ptr<const char>(a.a[1])); }

int64_t sys_mkdir(const Args& a) {
  return sys::mkdir(ptr<const char>(a.a[0]), static_cast<uint32_t>(a.a[1]));
}
int64_t sys_mkdirat(const Args& a) {
  return with_path(fd_arg(a.a[0]), ptr<const char>(a.a[1]),
                   [](const char* p) -> int64_t { return sys::mkdir(p, 0); });
}
int64_t sys_unlink(const Args& a) { return sys::unlink(ptr<const char>(a.a[0])); }
int64_t sys_unlinkat(const Args& a) {
  return unlink_at(fd_arg(a.a[0]), ptr<const char>(a.a[1]), static_cast<uint32_t>(a.a[2]));
}
int64_t sys_rmdir(const Args& a) { return sys::rmdir(ptr<const char>(a.a[0])); }
int64_t sys_rename(const Args& a) { return sys::rename(ptr<const char>(a.a[0]), ptr<const char>(a.a[1])); }
int64_t sys_renameat(const Args& a) {
  return rename_at(fd_arg(a.a[0]), ptr<const char>(a.a[1]), fd_arg(a.a[2]), ptr<const char>(a.a[3]));
}
int64_t sys_renameat2(const Args& a) {
  // Exchange and no-replace renames are not offered.
  if (a.a[4] != 0) return -fd::kEINVAL;
  // The first four arguments have the same places in both calls, so they pass through unchanged.
  return sys_renameat(a);
}
int64_t sys_readlink(const Args& a) {
  return readlink_at(kAtFdCwd, ptr<const char>(a.a[0]), ptr<char>(a.a[1]), a.a[2]);
}
int64_t sys_readlinkat(const Args& a) {
  return readlink_at(fd_arg(a.a[0]), ptr<const char>(a.a[1]), ptr<char>(a.a[2]), a.a[3]);
}
// Only the link's own path is resolved. The target is passed as written, since a relative target
// is read from the link's directory when it is followed.
int64_t sys_symlink(const Args& a) {
  return with_path(kAtFdCwd, ptr<const char>(a.a[1]),
                   [&](const char* p) -> int64_t { return sys::symlink(ptr<const char>(a.a[0]), p); });
}
// The directory descriptor is the second argument, between target and link path, and applies to
// the link path alone.
int64_t sys_symlinkat(const Args& a) {
  return with_path(fd_arg(a.a[1]), ptr<const char>(a.a[2]),
                   [&](const char* p) -> int64_t { return sys::symlink(ptr<const char>(a.a[0]), p); });
}

// The disk lambda receives the offset; the other one has none, because positioned has already
// moved the file there.
int64_t sys_pread64(const Args& a) {
  void* buffer = ptr<void>(a.a[1]);
  uint64_t length = a.a[2];
  return positioned(
      fd_arg(a.a[0]), static_cast<int64_t>(a.a[3]), false,
      [&](fs::disk::DiskFileObject* f, uint64_t at) { return f->read_at(buffer, length, at); },
      [&](fd::FileObject* o) { return o->read(buffer, length); });
}
int64_t sys_pwrite64(const Args& a) {
  const void* buffer = ptr<const void>(a.a[1]);
  uint64_t length = a.a[2];
  return positioned(
      fd_arg(a.a[0]), static_cast<int64_t>(a.a[3]), true,
      [&](fs::disk::DiskFileObject* f, uint64_t at) { return f->write_at(buffer, length, at); },
      [&](fd::FileObject* o) { return o->write(buffer, length); });
}

// One process: a lock it asks for is always free.
int64_t sys_flock(const Args& a) { return lookup(fd_arg(a.a[0])) ? 0 : -fd::kEBADF; }

int64_t sys_fallocate(const Args& a) {
  fd::ObjectRef object = lookup(fd_arg(a.a[0]));
  if (!object) return -fd::kEBADF;
  // Taken as signed so that values with the top bit set are refused as negative; once checked, the
  // casts back to unsigned lose nothing.
  auto offset = static_cast<int64_t>(a.a[2]), length = static_cast<int64_t>(a.a[3]);
  if (offset < 0 || length <= 0) return -fd::kEINVAL;
  if (!object->writable()) return -fd::kEBADF;
  // Only the plain mode: hole punching and the like are not offered.
  if (a.a[1] != 0) return -fd::kEOPNOTSUPP;
  return object->fallocate(0, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
}

int64_t sys_fchmod(const Args& a) {
  fd::ObjectRef object = lookup(fd_arg(a.a[0]));
  if (!object) return -fd::kEBADF;
  return object->set_permissions(static_cast<uint32_t>(a.a[1]));
}

int64_t sys_fchmodat(const Args& a) {
  // Through a descriptor of the path: what exists answers, a disk file
  // changes its mode.
  int64_t fd = open_at(fd_arg(a.a[0]), ptr<const char>(a.a[1]), 0);
  // A path that cannot be opened for reading ends here with that error, so nothing is left to
  // close.
  if (fd < 0) return fd;
  fd::ObjectRef object = lookup(static_cast<int32_t>(fd));
  int64_t r = object && object->kind() == fd::ObjectKind::DiskFile
                  ? object->set_permissions(static_cast<uint32_t>(a.a[2]))
                  : 0;
  (void)sys::close(static_cast<int32_t>(fd));
  return r;
}

// utimensat and futimens (a null path, or an empty one with AT_EMPTY_PATH,
// names the descriptor itself). A disk inode keeps one time: the
// modification time given is stored, the access time only checked.
// UTIME_NOW is the wall clock, UTIME_OMIT leaves the time; a path is
// followed to the file even with AT_SYMLINK_NOFOLLOW.
int64_t sys_utimensat(const Args& a) {
  // Both markers, 1073741823 and 1073741822, lie above the largest real nanosecond count of
  // 999999999, so they cannot be mistaken for a time. The range check below must let them through
  // by name.
  constexpr int64_t kUtimeNow = (1 << 30) - 1, kUtimeOmit = (1 << 30) - 2;
  constexpr int64_t kSecond = 1'000'000'000;
  int32_t dirfd = fd_arg(a.a[0]);
  const char* path = ptr<const char>(a.a[1]);
  const Timespec* times = ptr<const Timespec>(a.a[2]);
  auto flags = static_cast<uint32_t>(a.a[3]);
  if ((flags & ~(kAtSymlinkNofollow | kAtEmptyPath)) != 0) return -fd::kEINVAL;
  // The value for a null times pointer: the marker makes it the current time further down.
  Timespec when{0, kUtimeNow};
  if (times != nullptr) {
    // Both entries are checked although only the second is used, so a bad access time still fails
    // the call.
    for (int i = 0; i < 2; ++i) {
      int64_t ns = times[i].nsec;
      if (ns != kUtimeNow && ns != kUtimeOmit && (ns < 0 || ns >= kSecond)) return -fd::kEINVAL;
    }
    when = times[1];
  }
  if (when.nsec == kUtimeNow) {
    uint64_t now = clock::wall_ns();
    // Splits the clock's nanoseconds: 1500000000 becomes 1 second and 500000000 nanoseconds. From
    // here on kUtimeOmit is the only marker when can still hold.
    when = {static_cast<int64_t>(now / kSecond), static_cast<int64_t>(now % kSecond)};
  }
  auto change = [&](fd::FileObject* object) -> int64_t {
    return when.nsec == kUtimeOmit ? 0 : object->set_times(when.sec, static_cast<uint32_t>(when.nsec));
  };
  // The null test must stay first, as the second half reads path[0]. Here dirfd is the file
  // itself, and any kind of object is asked to take the time.
  if (path == nullptr || (path[0] == 0 && (flags & kAtEmptyPath) != 0)) {
    fd::ObjectRef object = lookup(dirfd);
    return object ? change(object.get()) : -fd::kEBADF;
  }
  // Through a descriptor of the path, as fchmodat: a disk file changes its
  // time, whatever else exists answers.
  int64_t fd = open_at(dirfd, path, 0);
  if (fd < 0) return fd;
  fd::ObjectRef object = lookup(static_cast<int32_t>(fd));
  int64_t r = object && object->kind() == fd::ObjectKind::DiskFile ? change(object.get()) : 0;
  // Gives up the local reference first, so this function does not keep the object alive past the
  // close.
  object.reset();
  (void)sys::close(static_cast<int32_t>(fd));
  return r;
}

int64_t sys_fcntl(const Args& a) {
  int32_t fd = fd_arg(a.a[0]);
  auto command = static_cast<int32_t>(a.a[1]);
  fd::FdTable* table = fd::fd_table();
  uint32_t flags = 0;
  // Doubles as the check that fd is open, so a closed number is EBADF before the command is looked
  // at, even for an unknown one.
  if (table == nullptr || !table->flags(fd, &flags)) return -fd::kEBADF;
  switch (command) {
    case kFDupFd:
    case kFDupFdCloexec: {
      auto lowest = static_cast<int32_t>(a.a[2]);
      // A lower bound outside the table is EINVAL here, whereas duplicate_onto reports a target
      // outside it as EBADF.
      if (lowest < 0 || lowest >= fd::kDescriptorCount) return -fd::kEINVAL;
      return duplicate(fd, lowest);
    }
    case kFGetFd:
    case kFSetFd:
      return 0;  // nothing is ever executed: close-on-exec changes nothing
    case kFGetFl:
      return flags & (fd::kO_ACCMODE | kSettableFlags);
    case kFSetFl:
      // The flags given replace both settable ones, they are not added: on a file with append and
      // nonblock set, passing only nonblock clears append. Other bits are ignored, so the access
      // mode cannot change.
      return table->update_flags(fd, kSettableFlags, static_cast<uint32_t>(a.a[2]) & kSettableFlags)
                 ? 0
                 : -fd::kEBADF;
    case kFGetLk:
    case kFSetLk:
    case kFSetLkW:
      return 0;  // one program: no other process to lock against
    default:
      return -fd::kEINVAL;
  }
}

int64_t sys_ioctl(const Args& a) {
  int32_t fd = fd_arg(a.a[0]);
  auto command = static_cast<uint32_t>(a.a[1]);
  switch (command) {
    case kLinuxFionbio:
      // Only the command number is translated to the kernel's own; the argument pointer goes
      // through as it is.
      return sys::ioctl(fd, sys::kFIONBIO, ptr<void>(a.a[2]));
    case kLinuxTcgets: {
      fd::ObjectRef object = lookup(fd);
      if (!object) return -fd::kEBADF;
      // C libraries commonly use this query to decide whether a descriptor is a terminal, so
      // ENOTTY is the expected answer for files and pipes.
      if (object->kind() != fd::ObjectKind::Console) return -fd::kENOTTY;
      Termios t{};
      // 0x0F for the speed, 0x30 for eight-bit characters and 0x80 for the receiver add up to
      // 0xBF. The zeroed lflag reports neither echo nor line editing.
      t.cflag = 0xBF;  // B38400, CS8, CREAD
      *ptr<Termios>(a.a[2]) = t;
      return 0;
    }
    case kLinuxFionread: {
      fd::ObjectRef object = lookup(fd);
      if (!object) return -fd::kEBADF;
      // Only a pipe end reports waiting bytes; every other open kind answers 0, not an error. The
      // cast depends on the kind test beside it.
      uint64_t n =
          object->kind() == fd::ObjectKind::Pipe ? static_cast<PipeEnd*>(object.get())->available() : 0;
      *ptr<int32_t>(a.a[2]) = static_cast<int32_t>(n);
      return 0;
    }
    default:
      return lookup(fd) ? -fd::kENOTTY : -fd::kEBADF;
  }
}

// The same search as F_DUPFD, with a fixed lower bound in place of the caller's.
int64_t sys_dup(const Args& a) { return duplicate(fd_arg(a.a[0]), fd::kFirstFreeDescriptor); }
int64_t sys_dup2(const Args& a) { return duplicate_onto(fd_arg(a.a[0]), fd_arg(a.a[1])); }
int64_t sys_dup3(const Args& a) {
  // O_CLOEXEC is the only flag (and changes nothing: nothing is executed).
  if ((a.a[2] & ~uint64_t{kO_CLOEXEC}) != 0 || fd_arg(a.a[0]) == fd_arg(a.a[1])) return -fd::kEINVAL;
  // Equal numbers have been refused by now, so the early return for them in duplicate_onto serves
  // dup2 only.
  return duplicate_onto(fd_arg(a.a[0]), fd_arg(a.a[1]));
}

int64_t sys_fsync(const Args& a) { return sys::fsync(fd_arg(a.a[0])); }
int64_t sys_ftruncate(const Args& a) { return sys::ftruncate(fd_arg(a.a[0]), a.a[1]); }

int64_t sys_getcwd(const Args& a) { return sys::getcwd(ptr<char>(a.a[0]), a.a[1]); }

int64_t sys_chdir(const Args& a) {
  const char* path = ptr<const char>(a.a[0]);
  if (path == nullptr) return -fd::kEFAULT;
  return sys::chdir(path);
}

int64_t sys_statfs(const Args& a) {
  uint8_t record[kStatSize];
  const char* path = ptr<const char>(a.a[0]);
  // The record is scratch: the stat only proves that the path exists. It also turns a null path
  // into EFAULT before cstr_length reads it below.
  if (int64_t r = stat_path(kAtFdCwd, path, record, 0); r < 0) return r;
  lib::Vector<char> normal;
  fs::PathView rest;
  // normal is looked at only if normalize_path succeeded, so the order of the two tests matters.
  bool disk = fs::normalize_path(path, lib::cstr_length(path), &normal) &&
              fs::on_disk({normal.data(), lib::cstr_length(normal.data())}, &rest);
  return statfs_record(ptr<void>(a.a[1]), disk);
}

int64_t sys_fstatfs(const Args& a) {
  fd::ObjectRef object = lookup(fd_arg(a.a[0]));
  if (!object) return -fd::kEBADF;
  // A disk file is known by its kind, but a directory's kind does not tell where it lives, so its
  // path decides.
  bool disk = object->kind() == fd::ObjectKind::DiskFile ||
              (object->kind() == fd::ObjectKind::Directory &&
               static_cast<fs::disk::DiskDirObject*>(object.get())->path().compare("/data", 5) == 0);
  return statfs_record(ptr<void>(a.a[1]), disk);
}

// The mask passed in is not stored: each call reports 022 as the previous one.
int64_t sys_umask(const Args&) { return 022; }

}  // namespace kernel::linux_abi
