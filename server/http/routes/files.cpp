#include "server/http/routes/files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/format/escape.h"
#include "core/format/json_writer.h"
#include "core/memory_accounting.h"
#include "core/platform/syscalls.h"
#include "core/unicode/properties.h"
#include "server/http/routes/admin_support.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"
#include "server/registry/data_dir_scan.h"
#include "server/registry/database_registry.h"
#include "server/runtime/runtime.h"

namespace server::http::routes {

namespace {

constexpr std::string_view kMagic = "SKDB";
constexpr uint64_t kFreeSpaceFloor = 10 * 1024 * 1024;
constexpr uint64_t kMemoryCheckStep = 512 * 1024;
constexpr uint64_t kProgressStepMiB = 50;
// What an upload holds in memory at most, and what a download reads at once.
constexpr size_t kUploadBuffer = 1024 * 1024;
constexpr std::string_view kUploadTempDir = "/tmp";

using Registry = std::shared_ptr<registry::DatabaseRegistry>;
using FilePtr = std::shared_ptr<core::storage::File>;

std::span<const uint8_t> as_bytes(std::span<const char> chars) {
  return {reinterpret_cast<const uint8_t*>(chars.data()), chars.size()};
}

// The name of an upload, read and judged as every route reads a new
// database's name; else the 400 answer.
std::expected<std::string, Response> file_name(const Request& request) {
  auto name = name_param(request, "name");
  if (!name) return name;
  if (auto refused = name_refusal(*name, "database name is required")) return std::unexpected(*refused);
  return name;
}

// The name a download or a deletion is given: percent-decoded and trimmed,
// its letters as written (a file put there by other means keeps its own),
// and one plain file name of the data directory (no path separator, "..",
// control character or NUL); else the 400 answer.
std::expected<std::string, Response> written_file_name(const Request& request) {
  auto decoded = path_param(request, "name");
  if (!decoded) return decoded;
  std::string name(core::unicode::trim_white_space(*decoded));
  if (name.empty()) return std::unexpected(Response::error(400, "database name is required"));
  if (!registry::valid_database_name(name))
    return std::unexpected(Response::error(400, fmt::format("invalid database name '{}'", name)));
  return name;
}

// `written` without a ".skdb" (in any case) at its end; none when it has none.
std::optional<std::string_view> without_extension(std::string_view written) {
  constexpr std::string_view kExtension = ".skdb";
  if (written.size() <= kExtension.size()) return std::nullopt;
  const std::string_view tail = written.substr(written.size() - kExtension.size());
  for (size_t i = 0; i < tail.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(tail[i])) != kExtension[i]) return std::nullopt;
  return written.substr(0, written.size() - kExtension.size());
}

// The file of a download or a deletion.
struct FoundFile {
  std::string path;
  // The database name it is asked by (trimmed, lower-cased, ".skdb"
  // dropped), for the messages and the registry's look-up.
  std::string name;
};

// The file of `dir` that `written` names, as the listing shows files: the
// file "<written>.skdb", else "<name>.skdb" for the database name it reads
// as, each also with a ".skdb" the client wrote dropped; else the one file
// whose stem reads as that name (MyDB.skdb for mydb). `path` is empty when
// none is there.
FoundFile find_file(core::storage::FileSystem& fs, const std::string& dir, std::string_view written) {
  const std::optional<std::string_view> stem = without_extension(written);
  std::vector<std::string> candidates{std::string(written), registry::normalise_database_name(written)};
  if (stem) {
    candidates.emplace_back(*stem);
    candidates.push_back(registry::normalise_database_name(*stem));
  }
  FoundFile found{.path = {}, .name = candidates.back()};
  for (const std::string& candidate : candidates) {
    if (!registry::valid_database_name(candidate)) continue;
    const std::string path = core::storage::join_path(dir, candidate + ".skdb");
    const auto status = fs.status(path);
    if (status && status->is_regular) {
      found.path = path;
      return found;
    }
  }
  auto listing = fs.list_directory(dir);
  if (!listing) return found;
  size_t matches = 0;
  for (const std::string& entry : listing->names) {
    if (core::storage::path_extension(entry) != "skdb" ||
        registry::database_name_of_file(entry) != found.name)
      continue;
    const std::string path = core::storage::join_path(dir, entry);
    const auto status = fs.status(path);
    if (!status || !status->is_regular) continue;
    // Two such files name none of them: which one is meant cannot be told.
    if (++matches > 1) return FoundFile{.path = {}, .name = found.name};
    found.path = path;
  }
  return found;
}

// The database that holds the file `found` names: the one loaded from it,
// or the database (or alias) of its name when that is the file's name.
std::optional<std::string> holder_of(const registry::DatabaseRegistry& registry, const std::string& dir,
                                     const FoundFile& found) {
  if (auto holder = registry.database_of_file(found.path)) return holder;
  if (found.path == core::storage::join_path(dir, found.name + ".skdb") && registry.get(found.name))
    return found.name;
  return std::nullopt;
}

// A file being written that goes again unless kept: also when the request
// is abandoned half-way and its coroutine destroyed.
class PartialFile {
 public:
  PartialFile(core::storage::FileSystem& fs, std::string path) : fs_(&fs), path_(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() {
    if (!kept_) static_cast<void>(fs_->remove(path_));
  }
  void keep() { kept_ = true; }

 private:
  core::storage::FileSystem* fs_;
  std::string path_;
  bool kept_ = false;
};

std::atomic<DiskSpaceProbe> disk_space_probe{nullptr};

std::optional<core::platform::syscalls::FsSpace> disk_space(std::string_view dir) {
  if (const DiskSpaceProbe probe = disk_space_probe.load()) return probe(dir);
  core::platform::syscalls::FsSpace space;
  if (core::platform::syscalls::fs_space(dir, space) != 0) return std::nullopt;
  return space;
}

// The disk's free space under the floor: the 507 answer.
std::optional<Response> disk_nearly_full(std::string_view dir) {
  const std::optional<core::platform::syscalls::FsSpace> space = disk_space(dir);
  if (!space || space->total == 0) return std::nullopt;
  if (space->free >= kFreeSpaceFloor) return std::nullopt;
  return Response::error(507, fmt::format("Insufficient disk space: {} MB free of {} MB total. Delete unused "
                                          "databases to free space.",
                                          space->free >> 20, space->total >> 20));
}

std::string upload_answer(std::string_view name, uint64_t bytes, bool in_memory) {
  std::string out;
  core::format::JsonWriter w(out);
  w.begin_object();
  w.key("bytes");
  w.unsigned_integer(bytes);
  if (!in_memory) {
    w.key("file");
    w.string(fmt::format("{}.skdb", name));
  }
  if (in_memory) {
    w.key("loaded");
    w.boolean(true);
  }
  w.key("name");
  w.string(name);
  w.key("ok");
  w.boolean(true);
  w.end_object();
  return out;
}

// A quoted-string for content-disposition.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

void set_disk_space_probe(DiskSpaceProbe probe) { disk_space_probe.store(probe); }

boost::asio::awaitable<std::expected<uint64_t, std::string>> stream_to_file(RequestBody& body,
                                                                            core::storage::File& file,
                                                                            runtime::BlockingPool& pool) {
  std::vector<char> buffer(kUploadBuffer);
  size_t buffered = 0;
  uint64_t written = 0;
  uint64_t received = 0;
  uint64_t logged_mib = 0;
  uint64_t pieces = 0;
  std::array<char, 4> magic{};
  const auto flush = [&]() -> boost::asio::awaitable<std::expected<void, std::string>> {
    const std::span<const char> bytes(buffer.data(), buffered);
    // Named, not a temporary inside co_await (see DEVELOPERS.md).
    auto write = [&file, bytes] { return file.write(as_bytes(bytes)); };
    auto r = co_await runtime::run_blocking(pool, std::move(write));
    if (!r) co_return std::unexpected(fmt::format("write error: {}", r.error().message()));
    written += buffered;
    buffered = 0;
    co_return std::expected<void, std::string>();
  };
  for (;;) {
    auto n = co_await body.read_some(std::span(buffer.data() + buffered, buffer.size() - buffered));
    if (!n) co_return std::unexpected(fmt::format("stream error: {}", n.error()));
    if (*n == 0) break;
    ++pieces;
    // The magic is gathered across pieces: a client may send one byte at
    // a time.
    for (size_t i = 0; i < *n && received + i < magic.size(); ++i) magic[received + i] = buffer[buffered + i];
    const uint64_t before = received;
    received += *n;
    buffered += *n;
    if (before < magic.size() && received >= magic.size() &&
        std::string_view(magic.data(), magic.size()) != kMagic)
      co_return std::unexpected(std::string("invalid file — missing SKDB magic bytes"));
    if (received >> 20 >= logged_mib + kProgressStepMiB) {
      logged_mib = received >> 20;
      SKV_INFO(log_targets::kRoutes, "upload: {} MB written, awaiting next frame (frame #{})", logged_mib,
               pieces);
    }
    if (received / kMemoryCheckStep != before / kMemoryCheckStep && core::memory_limit() != 0) {
      const uint64_t used = core::measure_memory_in_use();
      if (used > core::memory_limit())
        co_return std::unexpected(fmt::format("memory limit exceeded during upload ({} MB used, {} MB limit)",
                                              used >> 20, core::memory_limit() >> 20));
    }
    if (buffered == buffer.size()) {
      auto flushed = co_await flush();
      if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    }
  }
  if (received == 0) co_return std::unexpected(std::string("empty request body — no data received"));
  if (received < magic.size())
    co_return std::unexpected(std::string("file too small — not a valid .skdb file"));
  if (buffered != 0) {
    auto flushed = co_await flush();
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
  }
  SKV_INFO(log_targets::kRoutes, "upload fsync starting ({} MB)", written >> 20);
  auto sync = [&file] { return file.sync(); };
  auto synced = co_await runtime::run_blocking(pool, std::move(sync));
  if (!synced) co_return std::unexpected(fmt::format("fsync error: {}", synced.error().message()));
  SKV_INFO(log_targets::kRoutes, "upload fsync complete");
  co_return written;
}

boost::asio::awaitable<Response> list_files(const AppState& state, Request&) {
  Registry registry = state.registry;
  auto work = [registry]() -> Response {
    if (!registry->data_dir()) return Response::json(200, "[]");
    const std::string& dir = *registry->data_dir();
    core::storage::FileSystem& fs = registry->file_system();
    auto listing = fs.list_directory(dir);
    if (!listing)
      return Response::error(500,
                             fmt::format("failed to read data directory: {}", listing.error().message()));
    std::string out;
    core::format::JsonWriter w(out);
    w.begin_array();
    for (const std::string& entry : listing->names) {
      if (core::storage::path_extension(entry) != "skdb") continue;
      const std::string path = core::storage::join_path(dir, entry);
      auto status = fs.status(path);
      if (!status || !status->is_regular) continue;
      const std::string_view stem = core::storage::path_stem(entry);
      const std::string name =
          !stem.empty() && core::format::is_valid_utf8(stem) ? std::string(stem) : "unknown";
      // Loaded when a database holds this very file: A.skdb is not loaded
      // because a.skdb is.
      const FoundFile found{.path = path, .name = registry::database_name_of_file(entry)};
      w.begin_object();
      w.key("bytes");
      w.unsigned_integer(status->size);
      w.key("file");
      w.string(name + ".skdb");
      w.key("loaded");
      w.boolean(holder_of(*registry, dir, found).has_value());
      w.key("name");
      w.string(name);
      w.end_object();
    }
    w.end_array();
    return Response::json(200, std::move(out));
  };
  co_return co_await runtime::run_blocking(*state.pool, std::move(work));
}

boost::asio::awaitable<Response> upload_file(const AppState& state, Request& request) {
  auto name = file_name(request);
  if (!name) co_return std::move(name).error();
  Registry registry = state.registry;
  const std::optional<std::string>& data_dir = registry->data_dir();
  if (auto full = disk_nearly_full(data_dir ? *data_dir : std::string(kUploadTempDir)))
    co_return std::move(*full);
  core::storage::FileSystem& fs = registry->file_system();

  std::optional<OperationGuard::Permit> permit;
  std::optional<registry::DatabaseRegistry::FileClaim> claim;
  std::string path;
  if (data_dir) {
    // An alias wins over a database of its name on every road: a file
    // uploaded under it could never be reached. On the pool, as below.
    auto aliased = [registry, name = *name] { return registry->resolve_alias(name); };
    if (const std::string target = co_await runtime::run_blocking(*state.pool, std::move(aliased));
        target != *name)
      co_return Response::error(
          409, fmt::format("'{}' is an alias of database '{}' — drop the alias first", *name, target));
    path = core::storage::join_path(*data_dir, *name + ".skdb");
    // Claimed before it is made: two uploads of one name never share it,
    // and none takes the file of a database, also one whose file is not
    // written yet (which its next save would write over the upload). On
    // the pool: the registry's lock may wait behind a save.
    auto take = [registry, path] { return registry->claim_unheld_file(path); };
    auto claimed = co_await runtime::run_blocking(*state.pool, std::move(take));
    if (!claimed && claimed.error())
      co_return Response::error(
          409, fmt::format("database '{}' is currently loaded — drop it first", *claimed.error()));
    if (!claimed)
      co_return Response::error(409, fmt::format("file '{}.skdb' already exists — drop it first", *name));
    claim.emplace(std::move(*claimed));
    SKV_INFO(log_targets::kRoutes, "upload starting: '{}.skdb'", *name);
  } else {
    // Looked up on the pool: the registry's lock may wait behind a save.
    auto lookup = [registry, name = *name] { return registry->get(name) != nullptr; };
    if (co_await runtime::run_blocking(*state.pool, std::move(lookup)))
      co_return Response::error(409, fmt::format("database '{}' already exists — drop it first", *name));
    auto taken = state.db_op_guard->try_acquire();
    if (!taken) co_return guard_taken();
    permit.emplace(std::move(*taken));
    path = core::storage::join_path(kUploadTempDir, fmt::format("skelvorn_upload_{}.skdb", *name));
  }

  PartialFile partial(fs, path);
  auto open = [&fs, &path] { return fs.open(path, core::storage::OpenMode::WriteCreateTruncate); };
  auto opened = co_await runtime::run_blocking(*state.pool, std::move(open));
  if (!opened)
    co_return Response::error(400, fmt::format("failed to create file: {}", opened.error().message()));
  FilePtr file = std::move(*opened);
  auto copied = co_await stream_to_file(request.body(), *file, *state.pool);
  file.reset();
  if (!copied) co_return Response::error(400, copied.error());

  if (data_dir) {
    partial.keep();
    SKV_INFO(log_targets::kRoutes,
             "uploaded '{}.skdb' ({} bytes) — use POST /api/databases/load to "
             "load it",
             *name, *copied);
    co_return Response::json(200, upload_answer(*name, *copied, false));
  }
  // The load removes the temporary file whatever happens, and the permit
  // goes back when it ends, also when the client has gone.
  auto load = [registry, name = *name, path, permit = std::move(permit)]() mutable {
    auto loaded = registry->load_in_memory(name, path);
    permit.reset();
    return loaded.has_value() ? std::string() : loaded.error();
  };
  const std::string failure = co_await runtime::run_blocking(*state.pool, std::move(load));
  if (!failure.empty()) co_return Response::error(400, failure);
  SKV_INFO(log_targets::kRoutes, "uploaded and loaded '{}.skdb' ({} bytes, in-memory only)", *name, *copied);
  co_return Response::json(200, upload_answer(*name, *copied, true));
}

boost::asio::awaitable<Response> delete_file(const AppState& state, Request& request) {
  auto written = written_file_name(request);
  if (!written) co_return std::move(written).error();
  Registry registry = state.registry;
  if (!registry->data_dir()) co_return Response::error(400, "no data directory configured");
  auto work = [registry, written = std::move(*written)]() -> Response {
    core::storage::FileSystem& fs = registry->file_system();
    const std::string& dir = *registry->data_dir();
    const FoundFile found = find_file(fs, dir, written);
    if (found.path.empty()) return Response::error(404, fmt::format("file '{}.skdb' not found", found.name));
    // Also a database loaded from this file under another name holds it.
    if (const std::optional<std::string> holder = holder_of(*registry, dir, found))
      return Response::error(409, fmt::format("database '{}' is currently loaded — drop it first", *holder));
    if (auto removed = fs.remove(found.path); !removed)
      return Response::error(500, fmt::format("failed to delete file: {}", removed.error().message()));
    SKV_INFO(log_targets::kRoutes, "deleted file '{}'", core::storage::path_file_name(found.path));
    return ok_answer();
  };
  co_return co_await runtime::run_blocking(*state.pool, std::move(work));
}

boost::asio::awaitable<Response> download_file(const AppState& state, Request& request) {
  auto written = written_file_name(request);
  if (!written) co_return std::move(written).error();
  Registry registry = state.registry;
  if (!registry->data_dir()) co_return Response::error(400, "no data directory configured");
  std::shared_ptr<auth::SharedAuthCatalog> auth = state.auth;
  struct Opened {
    FilePtr file;
    uint64_t size = 0;
    std::string file_name;
    std::optional<Response> refusal;
  };
  auto work = [registry, auth, written = *written]() -> Opened {
    core::storage::FileSystem& fs = registry->file_system();
    const std::string& dir = *registry->data_dir();
    const FoundFile found = find_file(fs, dir, written);
    if (found.path.empty())
      return {.refusal = Response::error(404, fmt::format("file '{}.skdb' not found", found.name))};
    const std::string& path = found.path;
    // The file holds what the server holds: changed databases are saved
    // first. A failed save of this very file is not hidden behind an older
    // copy.
    if (const std::optional<std::string> holder = holder_of(*registry, dir, found)) {
      const std::shared_ptr<registry::DatabaseEntry> entry = registry->get(*holder);
      const std::vector<std::string> failures = registry->save_all(catalog_blob(auth.get()));
      if (entry && entry->file_path == path && entry->dirty && !entry->read_only && !failures.empty())
        return {.refusal = Response::error(500, fmt::format("save failed: {}", fmt::join(failures, "; ")))};
    }
    auto file = fs.open(path, core::storage::OpenMode::ReadOnly);
    if (!file)
      return {.refusal =
                  Response::error(500, fmt::format("failed to open file: {}", file.error().message()))};
    auto size = (*file)->size();
    if (!size)
      return {.refusal = Response::error(
                  500, fmt::format("failed to read file metadata: {}", size.error().message()))};
    return {.file = std::move(*file),
            .size = *size,
            .file_name = std::string(core::storage::path_file_name(path))};
  };
  Opened opened = co_await runtime::run_blocking(*state.pool, std::move(work));
  if (opened.refusal) co_return std::move(*opened.refusal);

  Response r;
  r.headers.add("content-type", "application/octet-stream");
  r.headers.add("content-disposition", fmt::format("attachment; filename={}", quoted(opened.file_name)));
  r.stream_length = opened.size;
  runtime::BlockingPool* pool = state.pool;
  r.stream = [file = opened.file, size = opened.size, pool](BodyWriter& out) {
    return stream_from_file(file, size, *pool, out);
  };
  co_return r;
}

boost::asio::awaitable<void> stream_from_file(std::shared_ptr<core::storage::File> file, uint64_t size,
                                              runtime::BlockingPool& pool, BodyWriter& out) {
  std::vector<uint8_t> buffer(kDownloadPiece);
  uint64_t sent = 0;
  while (sent < size) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - sent));
    auto read_piece = [&file, &buffer, want] { return file->read(std::span(buffer.data(), want)); };
    auto read = co_await runtime::run_blocking(pool, std::move(read_piece));
    // A file that shrank or fails ends the body short: the client sees it
    // cut off, never complete.
    if (!read || *read == 0) {
      out.abort();
      co_return;
    }
    // The whole piece in one write: each write is a wait on the transport,
    // which small pieces would multiply.
    if (!co_await out.write(std::span(reinterpret_cast<const char*>(buffer.data()), *read))) co_return;
    sent += *read;
  }
}

}  // namespace server::http::routes
