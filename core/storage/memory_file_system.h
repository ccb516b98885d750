#pragma once

// A file system held in memory, for tests and fuzzing. It counts writes,
// truncations and syncs so that a test can make the n-th of them (and every
// later one) fail, and it keeps what was made durable apart from what was only
// written, so that a test can take the files a crash at any moment could
// leave behind (crash_image) and open them again.
//
// Durability model: a file's data is durable as of its last sync; a name (a
// created, removed or renamed file) is durable as of the last sync of its
// directory. Not thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/storage/file_system.h"

namespace core::storage {

class MemoryFileSystem final : public FileSystem {
 public:
  // What a crash leaves of the changes made since the last syncs.
  enum class Crash {
    Everything,      // every write and every name change landed
    SyncedOnly,      // nothing that was not synced landed
    DataButNoNames,  // unsynced data landed, unsynced name changes did not
    LastWriteOnly,   // of each file's unsynced writes only the latest landed
    TornLastWrite,   // every unsynced write landed, the latest only in part
  };

  MemoryFileSystem() = default;
  MemoryFileSystem(const MemoryFileSystem&) = delete;
  MemoryFileSystem& operator=(const MemoryFileSystem&) = delete;

  StorageResult<std::unique_ptr<File>> open(std::string_view path, OpenMode mode) override;
  StorageResult<uint64_t> file_size(std::string_view path) override;
  StorageResult<void> remove(std::string_view path) override;
  StorageResult<void> rename(std::string_view from, std::string_view to) override;
  StorageResult<void> sync_directory(std::string_view path) override;
  StorageResult<FileStatus> status(std::string_view path) override;
  StorageResult<DirectoryListing> list_directory(std::string_view path) override;
  StorageResult<void> make_directories(std::string_view path) override;
  // Creates the file; excludes nothing itself (writers in one process take
  // turns by canonical_path already). Not counted.
  StorageResult<std::unique_ptr<FileLock>> lock_file(std::string_view path) override;
  // The path with "." and empty components dropped and ".." applied, after
  // a prefix of its own: two file systems never share a path.
  std::string canonical_path(std::string_view path) override;

  // Writes, truncations, file syncs and directory syncs counted so far.
  [[nodiscard]] uint64_t operation_count() const { return operations_; }
  // The counted operation with index `n` (counting from 0 at the start of
  // the file system) fails with EIO, and so does every later one unless
  // `sticky` is false.
  void fail_at(uint64_t n, bool sticky = true) { fail_at_ = n, fail_sticky_ = sticky; }
  void clear_faults() { fail_at_.reset(); }
  // Called after every change of a file or a name, failed ones excluded.
  void on_change(std::function<void()> observer) { observer_ = std::move(observer); }

  // The files a crash at this moment could leave, as a new file system whose
  // content is all durable.
  [[nodiscard]] std::unique_ptr<MemoryFileSystem> crash_image(Crash crash) const;
  // Everything made durable at once (as after a clean shutdown).
  void sync_all();

  [[nodiscard]] bool exists(std::string_view path) const;
  // The current content of a file; empty when it does not exist.
  [[nodiscard]] std::vector<uint8_t> contents(std::string_view path) const;
  // Creates or replaces a file with durable content.
  void put(std::string_view path, std::vector<uint8_t> bytes);
  // A directory. Directories that hold files exist without this; it makes
  // empty ones (or a directory named like a database file). Not counted.
  void make_directory(std::string_view path);

 private:
  struct Change {
    uint64_t offset = 0;
    std::vector<uint8_t> bytes;      // written at offset
    std::optional<uint64_t> length;  // or: the length was set
  };
  struct Inode {
    std::vector<uint8_t> data;
    std::vector<uint8_t> synced;
    std::vector<Change> pending;  // since the last sync, oldest first
  };
  class MemoryFile;

  StorageResult<void> count_operation();
  void changed() const {
    if (observer_) observer_();
  }
  static void apply(std::vector<uint8_t>& data, const Change& change);

  std::map<std::string, std::shared_ptr<Inode>, std::less<>> names_;
  std::map<std::string, std::shared_ptr<Inode>, std::less<>> synced_names_;
  std::set<std::string, std::less<>> directories_;
  uint64_t operations_ = 0;
  std::optional<uint64_t> fail_at_;
  bool fail_sticky_ = true;
  std::function<void()> observer_;
};

}  // namespace core::storage
