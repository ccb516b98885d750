/*
 * Implements the file interface on the platform's system calls, and adds path helpers that work on
 * text alone and a parallel reader of whole files. Failures arrive from the calls as negative
 * numbers and leave as StorageError through one small helper. Open files and locks own their
 * descriptors, so destroying the object is what releases them.
 */
#include "core/storage/file_system.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/format/utf8.h"
#include "core/parallel/parallel.h"
#include "core/util/try.h"

namespace core::storage {

namespace sc = platform::syscalls;

namespace {

// A negative result is a negated errno value. Zero and above is success, and a caller that needs
// the byte count or descriptor takes it from its own variable afterwards.
StorageResult<void> io_status(int64_t r) {
  if (r < 0) return std::unexpected(StorageError::io(static_cast<int>(r)));
  return {};
}

class PlatformFile final : public File {
 public:
  // Takes over the descriptor; the caller must not close it.
  explicit PlatformFile(int fd) : fd_(fd) {}

  StorageResult<size_t> read(std::span<uint8_t> out) override {
    const int64_t r = sc::read_full(fd_.get(), out.data(), out.size());
    // Has to precede the cast: a negative result turned into size_t would look like a huge byte
    // count.
    TRY(io_status(r));
    return static_cast<size_t>(r);
  }
  StorageResult<size_t> read_at(uint64_t offset, std::span<uint8_t> out) override {
    const int64_t r = sc::pread_full(fd_.get(), out.data(), out.size(), offset);
    TRY(io_status(r));
    return static_cast<size_t>(r);
  }
  StorageResult<void> write(std::span<const uint8_t> bytes) override {
    return io_status(sc::write_all(fd_.get(), bytes.data(), bytes.size()));
  }
  StorageResult<void> seek(uint64_t offset) override {
    // A larger offset would turn negative in the signed cast below.
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return std::unexpected(StorageError::io(-EINVAL));
    return io_status(sc::lseek(fd_.get(), static_cast<int64_t>(offset)));
  }
  StorageResult<void> truncate(uint64_t length) override {
    return io_status(sc::ftruncate(fd_.get(), length));
  }
  StorageResult<void> sync() override { return io_status(sc::fsync(fd_.get())); }
  StorageResult<uint64_t> size() override {
    sc::FileStatus st;
    TRY(io_status(sc::fstat(fd_.get(), st)));
    return st.size;
  }

 private:
  sc::FileDescriptor fd_;
};

class PlatformFileLock final : public FileLock {
 public:
  PlatformFileLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Removed while still locked: a waiter that gets the lock of the removed
  // file sees that and starts over on the name (sc::lock_file).
  ~PlatformFileLock() override { static_cast<void>(sc::unlink(path_)); }

 private:
  std::string path_;
  // Members are destroyed after the destructor's body, so the lock is still held while the file is
  // unlinked.
  sc::FileDescriptor fd_;
};

class PlatformFileSystem final : public FileSystem {
 public:
  StorageResult<std::unique_ptr<File>> open(std::string_view path, OpenMode mode) override {
    const int fd = sc::open(path, mode);
    TRY(io_status(fd));
    // Owned from here on, so the error returns below close the descriptor.
    auto file = std::make_unique<PlatformFile>(fd);
    // Database files are regular files: a FIFO or a device given in their
    // place would make a read wait for ever or never end.
    sc::FileStatus st;
    // Asks about the open descriptor, not the path, so the answer is about the file that was
    // opened even if the name has since been given to another.
    TRY(io_status(sc::fstat(fd, st)));
    if (!st.is_regular)
      return std::unexpected(StorageError::io_text(
          fmt::format("{} is {}, not a regular file", format::lossy_utf8(path), sc::kind_text(st.kind))));
    return file;
  }
  StorageResult<uint64_t> file_size(std::string_view path) override {
    sc::FileStatus st;
    TRY(io_status(sc::stat(path, st)));
    return st.size;
  }
  StorageResult<void> remove(std::string_view path) override { return io_status(sc::unlink(path)); }
  StorageResult<void> rename(std::string_view from, std::string_view to) override {
    return io_status(sc::rename(from, to));
  }
  StorageResult<void> sync_directory(std::string_view path) override {
    return io_status(sc::fsync_directory(path));
  }
  StorageResult<FileStatus> status(std::string_view path) override {
    FileStatus st;
    TRY(io_status(sc::stat(path, st)));
    return st;
  }
  StorageResult<void> make_directories(std::string_view path) override {
    return io_status(sc::make_directories(path));
  }
  StorageResult<DirectoryListing> list_directory(std::string_view path) override {
    DirectoryListing listing;
    // Tells a directory that could not be opened from one whose reading broke off. The first fails
    // the call; the second keeps the names read so far and puts the error beside them.
    bool opened = false;
    const int r = sc::list_directory(path, listing.names, &opened);
    if (r < 0 && !opened) return std::unexpected(StorageError::io(r));
    if (r < 0) listing.error = StorageError::io(r);
    return listing;
  }
  StorageResult<std::unique_ptr<FileLock>> lock_file(std::string_view path) override {
    const int fd = sc::lock_file(path);
    TRY(io_status(fd));
    // Copies the path, since the lock needs it for the unlink long after the caller's view may be
    // gone.
    return std::make_unique<PlatformFileLock>(std::string(path), fd);
  }
  std::string canonical_path(std::string_view path) override {
    // The directory only: the file itself may not exist yet, and a save
    // replaces it rather than what a link at its name points to.
    std::string directory;
    // With /srv as the current directory, both "a.skdb" and "./a.skdb" have the parent ".", which
    // resolves to "/srv", and so both give "/srv/a.skdb".
    if (sc::real_path(parent_directory(path), directory) < 0) return std::string(path);
    return join_path(directory, path_file_name(path));
  }
};

}  // namespace

FileSystem& FileSystem::platform() {
  // Built on the first call; the language makes that initialization happen once even when threads
  // race for it.
  static PlatformFileSystem fs;
  return fs;
}

namespace {

// The last component of a path and the position where it starts.
size_t last_component_at(std::string_view path) {
  const size_t slash = path.rfind('/');
  // "db/movies" gives 3. A path ending in a slash gives its own length, so its last component is
  // empty.
  return slash == std::string_view::npos ? 0 : slash + 1;
}

// The position of the dot that starts the extension, if there is one.
std::optional<size_t> extension_dot(std::string_view path) {
  const size_t start = last_component_at(path);
  const size_t dot = path.rfind('.');
  // Rejects a dot that belongs to a directory ("v1.2/data": dot at 2, start at 5) as well as one
  // that begins the name.
  if (dot == std::string_view::npos || dot <= start) return std::nullopt;
  return dot;
}

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty directory adds no slash, which would turn a relative name into an absolute path.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string_view path_file_name(std::string_view path) { return path.substr(last_component_at(path)); }

std::optional<std::string_view> path_extension(std::string_view path) {
  const auto dot = extension_dot(path);
  if (!dot) return std::nullopt;
  // The result points into the caller's path. "a." has an empty extension, which differs from
  // having none.
  return path.substr(*dot + 1);
}

std::string_view path_stem(std::string_view path) {
  const size_t start = last_component_at(path);
  const auto dot = extension_dot(path);
  // Only the last extension goes: "db/a.tar.gz" starts at 3 with its dot at 8, which leaves the 5
  // characters "a.tar".
  return path.substr(start, dot ? *dot - start : std::string_view::npos);
}

std::string with_extension(std::string_view path, std::string_view extension) {
  const auto dot = extension_dot(path);
  // The cut drops the old dot too, so the one pushed below is right in both cases.
  std::string out(path.substr(0, dot.value_or(path.size())));
  out.push_back('.');
  out.append(extension);
  return out;
}

StorageResult<std::vector<uint8_t>> read_whole_file(FileSystem& fs, std::string_view path) {
  // Pieces large enough that a read costs more than handing it out.
  constexpr size_t kPiece = size_t{4} << 20;
  // A file may be larger than the memory there is for it.
  try {
    const auto file = TRY(fs.open(path, OpenMode::ReadOnly));
    const uint64_t size = TRY(file->size());
    // Keeps the narrowing to size_t exact and the rounding up below from overflowing.
    if (size > std::numeric_limits<size_t>::max() / 2) return std::unexpected(StorageError::io(-EFBIG));
    std::vector<uint8_t> data(static_cast<size_t>(size));
    // Rounded up: 9 MiB make three pieces of 4, 4 and 1 MiB. An empty file makes none, and the
    // empty vector is returned.
    const size_t pieces = (data.size() + kPiece - 1) / kPiece;
    std::mutex mutex;
    std::optional<std::pair<size_t, StorageError>> first_error;  // of the lowest piece
    // The pieces fill separate ranges of the buffer through read_at, which leaves the file
    // position alone, so only the error needs the mutex.
    parallel::parallel_for(0, pieces, 1, [&](size_t lo, size_t hi) {
      for (size_t piece = lo; piece < hi; ++piece) {
        const size_t at = piece * kPiece;
        const std::span<uint8_t> out(data.data() + at, std::min(kPiece, data.size() - at));
        auto got = file->read_at(at, out);
        if (got && *got == out.size()) continue;
        // The file shrank while it was read.
        StorageError error = got ? StorageError::io_text("failed to fill whole buffer") : got.error();
        const std::lock_guard lock(mutex);
        // Among the recorded failures the lowest piece wins, whichever thread gets here first.
        if (!first_error || first_error->first > piece) first_error.emplace(piece, std::move(error));
        // Ends this range only. Its remaining pieces are higher, so their errors could not replace
        // this one.
        return;
      }
    });
    if (first_error) return std::unexpected(std::move(first_error->second));
    return data;
  } catch (const std::bad_alloc&) {
    return std::unexpected(StorageError::io(-ENOMEM));
  }
}

std::string parent_directory(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For a file directly under the root, cutting at the slash would leave an empty string.
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace core::storage
