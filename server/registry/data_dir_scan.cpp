/*
 * Finds the database files in the data directory, loads them one after another and passes each
 * result to the caller's `found` or `skipped` callback. A file that cannot be loaded is normally
 * skipped with a warning, so one bad file does not stop the others. The scan as a whole fails only
 * where going on could hide or overwrite data: a file locked elsewhere or a directory that cannot
 * be fully listed. Separate helpers detect two files claiming one name, estimate the memory a load
 * needs and read the alias file.
 */
#include "server/registry/data_dir_scan.h"

#include "server/registry/database_name.h"

#include <algorithm>
#include <cerrno>

#include <boost/json/parse.hpp>

#include "core/format/escape.h"
#include "core/memory_accounting.h"
#include "core/platform/memory.h"
#include "core/storage/database.h"
#include "core/storage/path_lock.h"
#include "core/util/try.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"
#include "server/registry/db_load_pool.h"

namespace server::registry {

namespace {

using core::storage::Database;
using core::storage::FileSystem;

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// True only for an I/O error with ENOENT; other failures, such as denied access, do not count as a
// missing file.
bool missing(const core::StorageError& error) {
  const auto* io = std::get_if<core::StorageError::Io>(&error.payload());
  return io != nullptr && io->code == ENOENT;
}

// Loads one database, or skips it with a warning; fails only when another
// process holds its file (skipped, it would be served empty and its file
// overwritten by that other process or by this one).
core::StorageResult<void> open_one(FileSystem& fs, const std::string& name, const std::string& path,
                                   core::util::FunctionRef<void(ScannedDatabase)> found,
                                   core::util::FunctionRef<void(SkippedDatabase)> skipped) {
  // `what` goes before the reason in the log line only.
  const auto skip = [&](std::string reason, std::string_view what = "") {
    SKV_WARN(log_targets::kRegistry, "skipping '{}': {}{}", name, what, reason);
    // The callback gets the bare reason, without `what`. The reason is moved here, so the log line
    // has to come first.
    skipped(SkippedDatabase{name, path, std::move(reason)});
  };
  SKV_INFO(log_targets::kRegistry, "opening database '{}' from {}", name, path);
  // Checked before the file is read, so a database too large for the limit costs no memory.
  if (auto e = memory_precheck(fs, path, core::memory_limit())) {
    skip(e->message());
    return {};
  }
  auto opened = Database::read_for_load(fs, path);
  if (!opened) {
    const auto& failure = opened.error();
    // This must come before the steps below, which would turn a lock held elsewhere into an
    // ordinary skip.
    if (core::storage::locked_elsewhere(failure.error)) return std::unexpected(failure.error);
    switch (failure.step) {
      case Database::OpenStep::Recovery:
        skip(fmt::format("WAL recovery: {}", failure.error.message()));
        break;
      case Database::OpenStep::Read:
      case Database::OpenStep::Files:
        skip(failure.error.message());
        break;
    }
    return {};
  }
  auto db = DbLoadPool::get().run_load(fs, path, std::move(opened->data), std::move(opened->files));
  if (!db) {
    // With no database loaded, memory left unused by the failed attempt is released; once the
    // count is above zero this is left out.
    if (core::platform::mem::db_loaded_count().load() == 0) core::platform::mem::db_release_unused();
    skip(db.error().message(), fmt::format("failed to open {}: ", path));
    return {};
  }
  // Counted only after a successful load, so the test above sees just the databases that really
  // loaded.
  core::platform::mem::db_loaded_count().fetch_add(1);
  Database::Parts parts = Database::into_parts(std::move(*db));
  SKV_INFO(log_targets::kRegistry, "database '{}': {} nodes, {} edges", name, parts.store.node_count(),
           parts.store.edge_count());
  for (const core::graph::MemoryFigure& figure : parts.store.memory_report())
    SKV_INFO(log_targets::kRegistry, "  {}: {:.2f} GB ({} bytes)", figure.name,
             static_cast<double>(figure.bytes) / kGiB, figure.bytes);
  // Ownership of the store moves to the callback, so the figures above are logged first.
  found(ScannedDatabase{name, path, std::move(parts.store), std::move(parts.aux_blob)});
  return {};
}

}  // namespace

// A stem that is not valid UTF-8 becomes "unknown", so two such files in one directory count as a
// collision.
std::string database_name_of_file(std::string_view file_name) {
  const std::string_view stem = core::storage::path_stem(file_name);
  return core::format::is_valid_utf8(stem) ? normalise_database_name(stem) : std::string("unknown");
}

std::optional<std::string> database_name_collision(FileSystem& fs, std::string_view data_dir) {
  auto listing = fs.list_directory(data_dir);
  // A failed listing is not reported here, since scan_data_dir turns the same failure into an
  // error.
  if (!listing) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> files;  // name, file
  for (const std::string& entry : listing->names) {
    if (core::storage::path_extension(entry) != "skdb") continue;
    const auto file = fs.status(core::storage::join_path(data_dir, entry));
    if (file && file->is_regular) files.emplace_back(database_name_of_file(entry), entry);
  }
  // In byte order, so that the same files are named the same way each time.
  std::ranges::sort(files);
  // Sorting has put equal names side by side, so comparing neighbours finds any pair. The order
  // also decides which two files the message names when more than two collide.
  for (size_t i = 1; i < files.size(); ++i)
    if (files[i].first == files[i - 1].first)
      return fmt::format(
          "the database files {} and {} in {} would both be the database '{}' (names are read in lower "
          "case); rename or move one of them, then start again",
          core::format::debug_quoted(files[i - 1].second), core::format::debug_quoted(files[i].second),
          data_dir, files[i].first);
  return std::nullopt;
}

// Estimates a load at three times the file's size and returns an error when that does not fit
// beside the memory already in use. A limit of 0 turns the check off.
std::optional<core::StorageError> memory_precheck(FileSystem& fs, std::string_view path, uint64_t limit) {
  if (limit == 0) return std::nullopt;
  // A size that cannot be read counts as 0, leaving it to the open that follows to report the
  // trouble.
  const uint64_t size = fs.file_size(path).value_or(0);
  const uint64_t used = core::measure_memory_in_use();
  // Tripling a huge size would wrap round to a small number, so it is capped at the maximum
  // instead.
  const uint64_t needed = size > UINT64_MAX / 3 ? UINT64_MAX : 3 * size;
  // Testing `needed` first keeps the subtraction from going below zero. With a limit of 100 and 50
  // in use, a file of 15 needs 45 and passes, while one of 20 needs 60 and is refused.
  if (needed <= limit && used <= limit - needed) return std::nullopt;
  return core::StorageError::MemoryLimitExceeded{used, limit};
}

std::expected<void, std::string> scan_data_dir(FileSystem& fs, std::string_view data_dir,
                                               core::util::FunctionRef<void(ScannedDatabase)> found,
                                               core::util::FunctionRef<void(SkippedDatabase)> skipped) {
  const auto status = fs.status(data_dir);
  // A directory that is absent or is not a directory counts as holding no databases, which is a
  // success.
  if (!status || !status->is_directory) return {};
  // A folder that cannot be listed may hold the users' database: served
  // empty in its place, the server would be open to anyone.
  const auto unlisted = [&](const core::StorageError& error) {
    return std::unexpected(fmt::format("cannot list the data directory {}: {}", data_dir, error.message()));
  };
  auto listing = fs.list_directory(data_dir);
  if (!listing) return unlisted(listing.error());
  for (const std::string& entry : listing->names) {
    const std::string path = core::storage::join_path(data_dir, entry);
    // Other files, aliases.json among them, are passed over without a warning.
    if (core::storage::path_extension(path) != "skdb") continue;
    const std::string name = database_name_of_file(entry);
    const auto file = fs.status(path);
    if (!file || !file->is_regular) {
      // Gone since the listing: nothing is there to keep.
      if (!file && missing(file.error())) continue;
      // A status that worked means the entry is something else, such as a directory; otherwise the
      // error itself is the reason.
      const std::string reason = file ? "it is not a regular file" : file.error().message();
      SKV_WARN(log_targets::kRegistry, "skipping '{}': {}: {}", name, path, reason);
      skipped(SkippedDatabase{name, path, reason});
      continue;
    }
    // Ends the scan at once. Databases loaded earlier have already gone to `found`, so the caller
    // must be ready for a failure after some successes.
    if (auto opened = open_one(fs, name, path, found, skipped); !opened)
      return std::unexpected(opened.error().message());
  }
  // A listing can break off half-way and still carry names. Those were handled above, but the
  // result is a failure because further files may exist.
  if (listing->error) return unlisted(*listing->error);
  return {};
}

// Never fails: any trouble is logged and gives an empty map, so bad aliases do not keep the
// databases from being served.
AliasMap read_aliases(FileSystem& fs, std::string_view data_dir) {
  const std::string path = core::storage::join_path(data_dir, "aliases.json");
  AliasMap aliases;
  // Having no alias file is normal and is not logged.
  if (!fs.status(path)) return aliases;
  const auto bytes = core::storage::read_whole_file(fs, path);
  if (!bytes) {
    SKV_INFO(log_targets::kRegistry, "warning: failed to read aliases.json: {}", bytes.error().message());
    return aliases;
  }
  boost::system::error_code ec;
  // With an error code passed in, malformed text is reported through `ec` instead of an exception.
  const boost::json::value json =
      boost::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), ec);
  std::string problem;
  if (ec) {
    problem = ec.message();
  } else if (!json.is_object()) {
    problem = "expected an object of alias names to database names";
  } else {
    for (const auto& [alias, target] : json.get_object()) {
      if (!target.is_string()) {
        problem = fmt::format("the alias '{}' does not name a database", std::string_view(alias));
        break;
      }
      // Read as every name is read: one written by hand in capitals is
      // the alias clients name.
      aliases.insert_or_assign(normalise_database_name(alias), normalise_database_name(target.get_string()));
    }
  }
  if (!problem.empty()) {
    SKV_INFO(log_targets::kRegistry, "warning: failed to parse aliases.json: {}", problem);
    // Returns a fresh map rather than `aliases`, which may hold entries read before the bad one:
    // the file counts whole or not at all.
    return {};
  }
  SKV_INFO(log_targets::kRegistry, "loaded {} alias(es) from aliases.json", aliases.size());
  return aliases;
}

}  // namespace server::registry
