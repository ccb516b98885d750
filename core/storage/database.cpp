// Database: the files of a path, create, open_files, into_parts, the
// checkpoint and the drop. Loading is in database_load.cpp, the auxiliary
// blob in database_aux_blob.cpp.

#include "core/storage/database.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "core/storage/catalog_pages.h"
#include "core/storage/path_lock.h"
#include "core/storage/persist_snapshot.h"
#include "core/storage/record.h"
#include "core/storage/wal.h"
#include "core/util/try.h"

namespace core::storage {

namespace {

// The catalog records of `store`; statistics that had to be trimmed to fit
// are logged.
StorageResult<CatalogRecords> catalog_records(std::string_view path, const graph::GraphStore& store) {
  CatalogRecords records = TRY(CatalogRecords::build(PersistSnapshot::build(store)));
  if (records.stats_left_out.any())
    spdlog::warn("saving {}: the catalog has no room for {} of the statistics; they are left out", path,
                 records.stats_left_out.describe());
  return records;
}

// A log of P must not outlive P's replacement: replayed into the new file
// it would mix old pages into it. One left by a checkpoint that committed it
// but could not finish writing in place is applied to the old file first
// (which repairs that file should the rename never happen) and removed. A
// replay that fails fails the save and keeps the log: removed, it could no
// longer repair the old file, which stays P's file when the save fails. The
// directory is synced whether or not one was here: a checkpoint removes its
// log without a sync, and that removal must be durable before the new file
// takes P's name.
StorageResult<void> retire_old_log(FileSystem& fs, std::string_view path) {
  const std::string log = wal_path(path);
  if (fs.file_size(log)) {
    // Without a file at P the log has nothing to repair.
    if (fs.status(path)) TRY(recover_wal(fs, path));
    if (fs.file_size(log)) TRY(fs.remove(log));
  }
  return fs.sync_directory(parent_directory(log));
}

// Builds the complete file for `store` in `temp` and moves it over P.
StorageResult<WrittenRecords> write_and_rename(FileSystem& fs, std::string_view path, const std::string& temp,
                                               const graph::GraphStore& store, std::span<const uint8_t> aux,
                                               KeepLocations keep) {
  const CatalogRecords catalog = TRY(catalog_records(path, store));
  WrittenRecords out;
  {
    PageManager pages = TRY(PageManager::create(fs, temp));
    out = TRY(append_record_pages(pages, store, keep));
    TRY(write_catalog(pages, catalog.slots()));
    if (!aux.empty()) {
      const uint64_t index = pages.allocate(PageKind::Aux);
      TRY(Page::insert(TRY(pages.page_mut(index)), encode_record(aux)));
      pages.set_aux_page_id(index);
    }
    TRY(pages.write_whole_file());
  }
  TRY(retire_old_log(fs, path));
  TRY(fs.rename(temp, path));
  TRY(fs.sync_directory(parent_directory(path)));
  return out;
}

// write_and_rename through a temporary file of its own, which a failure
// before the rename removes. The caller holds P's path lock.
StorageResult<WrittenRecords> write_whole_database(FileSystem& fs, std::string_view path,
                                                   const graph::GraphStore& store,
                                                   std::span<const uint8_t> aux, KeepLocations keep) {
  const std::string temp = Database::unique_temp_path(path);
  auto written = write_and_rename(fs, path, temp, store, aux, keep);
  // After the rename it names nothing (ENOENT, ignored).
  if (!written) static_cast<void>(fs.remove(temp));
  return written;
}

// Whether `name` is the name of a temporary file of `temp` (the start of
// the temporary files' names of one database) or of its log: `temp` itself
// (as writes named them before each had its own) or followed by a dot and
// 16 hexadecimal digits, then ".wal" for a log. Nothing else: "<temp>.x"
// could be another database's file.
bool is_temporary_file(std::string_view name, std::string_view temp) {
  if (!name.starts_with(temp)) return false;
  std::string_view rest = name.substr(temp.size());
  if (rest.ends_with(".wal")) rest.remove_suffix(4);
  if (rest.empty()) return true;
  if (rest.size() != Database::kTempSuffixBytes || rest[0] != '.') return false;
  return rest.substr(1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Removes what full writes that never finished left beside P. Only under
// P's path lock: another process's write in progress would lose its file.
void remove_temporary_files(FileSystem& fs, std::string_view path) {
  const std::string temp = Database::temp_path(path);
  const std::string directory = parent_directory(temp);
  const std::string_view temp_name = path_file_name(temp);
  auto listing = fs.list_directory(directory);
  if (!listing) return;
  for (const std::string& name : listing->names)
    if (is_temporary_file(name, temp_name)) static_cast<void>(fs.remove(join_path(directory, name)));
}

bool any_changes(const graph::GraphStore::Changes& c) {
  return c.schema_dirty || !c.dirty_nodes.empty() || !c.dirty_edges.empty() || !c.deleted_nodes.empty() ||
         !c.deleted_edges.empty();
}

// Rewrites the catalog: its old pages are freed, and the allocation of the
// new ones takes them back, the catalog page first, so the catalog keeps its
// page.
StorageResult<void> write_catalog_pages(PageManager& pages, const graph::GraphStore& store) {
  const CatalogRecords records = TRY(catalog_records(pages.path(), store));
  free_catalog(pages);
  return write_catalog(pages, records.slots());
}

}  // namespace

std::string Database::lock_path(std::string_view path) { return with_extension(path, "skdb.lock"); }
std::string Database::temp_path(std::string_view path) { return with_extension(path, "skdb.tmp"); }

std::string Database::unique_temp_path(std::string_view path) {
  static_assert(kTempSuffixBytes == 17, "a dot and 16 hexadecimal digits");
  // Unique between processes too, so no counter of this one would do.
  thread_local std::mt19937_64 random{[] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }()};
  return fmt::format("{}.{:016x}", temp_path(path), random());
}

bool Database::file_names_fit(std::string_view path) {
  const auto name_bytes = [](std::string_view p) { return path_file_name(p).size(); };
  return std::max({name_bytes(path), name_bytes(lock_path(path)),
                   name_bytes(temp_path(path)) + kTempSuffixBytes, name_bytes(wal_path(path))}) <=
         kMaxFileNameBytes;
}

Database::Database(FileSystem& fs, std::string path, graph::GraphStore store)
    : fs_(&fs), store_(std::move(store)), path_(std::move(path)) {}

Database::Database(Database&& other) noexcept
    : fs_(std::exchange(other.fs_, nullptr)),
      node_locations_(std::move(other.node_locations_)),
      edge_locations_(std::move(other.edge_locations_)),
      store_(std::move(other.store_)),
      pages_(std::move(other.pages_)),
      path_(std::move(other.path_)),
      aux_blob_(std::move(other.aux_blob_)),
      node_page_hint_(other.node_page_hint_),
      edge_page_hint_(other.edge_page_hint_),
      rewrite_pending_(other.rewrite_pending_),
      closed_(other.closed_) {
  other.pages_.reset();
}

Database::~Database() {
  if (fs_ == nullptr) return;
  if (!closed_ && has_changes()) {
    if (auto r = checkpoint(); !r) spdlog::warn("failed to flush database on drop: {}", r.error().message());
  }
}

bool Database::has_changes() const {
  return rewrite_pending_ || store_.schema_dirty() || !store_.dirty_nodes().empty() ||
         !store_.dirty_edges().empty() || !store_.deleted_nodes().empty() || !store_.deleted_edges().empty();
}

StorageResult<void> Database::create(FileSystem& fs, std::string_view path, const graph::GraphStore& graph,
                                     std::span<const uint8_t> aux) {
  const PathLock lock = TRY(PathLock::take(fs, path));
  TRY(write_whole_database(fs, path, graph, aux, KeepLocations::No));
  return {};
}

StorageResult<Database::Files> Database::open_files(FileSystem& fs, std::string_view path, uint64_t len) {
  Files files;
  remove_temporary_files(fs, path);
  // The caller replayed the log before this, so one still here is stale.
  static_cast<void>(fs.remove(wal_path(path)));
  if (len != 0) files.data_file = TRY(fs.open(path, OpenMode::ReadWrite));
  return files;
}

std::expected<Database::Opened, Database::OpenFailure> Database::read_for_load(FileSystem& fs,
                                                                               std::string_view path) {
  auto lock = PathLock::take(fs, path);
  if (!lock) return std::unexpected(OpenFailure{OpenStep::Files, lock.error()});
  if (auto r = recover_wal(fs, path); !r) return std::unexpected(OpenFailure{OpenStep::Recovery, r.error()});
  auto data = read_whole_file(fs, path);
  if (!data) return std::unexpected(OpenFailure{OpenStep::Read, data.error()});
  auto files = open_files(fs, path, data->size());
  if (!files) return std::unexpected(OpenFailure{OpenStep::Files, files.error()});
  return Opened{std::move(*data), std::move(*files)};
}

Database::Parts Database::into_parts(Database db) {
  Parts parts{std::exchange(db.store_, graph::GraphStore()), db.path_, std::exchange(db.aux_blob_, {})};
  db.pages_.reset();
  db.node_locations_ = {};
  db.edge_locations_ = {};
  return parts;
}

StorageResult<void> Database::checkpoint() {
  const PathLock lock = TRY(PathLock::take(*fs_, path_));
  if (!pages_) return full_rewrite();
  graph::GraphStore::Changes changes = store_.take_changes();
  if (!any_changes(changes)) return {};
  // On failure the page table goes with the changes: the next checkpoint,
  // the drop's too, rewrites the whole file from the store.
  PageManager pages = std::move(*pages_);
  pages_.reset();
  if (auto r = incremental(pages, std::move(changes)); !r) {
    rewrite_pending_ = true;
    return r;
  }
  pages_ = std::move(pages);
  return {};
}

StorageResult<void> Database::full_rewrite() {
  WrittenRecords written = TRY(write_whole_database(*fs_, path_, store_, aux_blob_, KeepLocations::Yes));
  pages_ = TRY(PageManager::map_file_for_flush(*fs_, path_));
  node_locations_ = std::move(written.node_locations);
  edge_locations_ = std::move(written.edge_locations);
  node_page_hint_ = written.node_hint;
  edge_page_hint_ = written.edge_hint;
  static_cast<void>(store_.take_changes());
  rewrite_pending_ = false;
  return {};
}

StorageResult<void> Database::delete_slot(PageManager& pages, RecordLocation at) {
  const PageBytes page = TRY(pages.page_mut(at.page));
  if (at.slot >= Page::slot_count(page)) return std::unexpected(StorageError::PageNotFound{at.page});
  TRY(Page::tombstone(page, at.slot));
  if (Page::live_slot_count(page) != 0) return {};
  Page::init(page, at.page, PageKind::Free);
  pages.push_free_page(at.page);
  if (node_page_hint_ == at.page) node_page_hint_.reset();
  if (edge_page_hint_ == at.page) edge_page_hint_.reset();
  return {};
}

template <typename Locations, typename Id>
StorageResult<void> Database::delete_stored(PageManager& pages, Locations& locations, Id id) {
  const auto it = locations.find(id);
  if (it == locations.end()) return {};
  const RecordLocation at = it->second;
  locations.erase(it);
  return delete_slot(pages, at);
}

StorageResult<void> Database::incremental(PageManager& pages, graph::GraphStore::Changes changes) {
  for (const NodeId id : changes.deleted_nodes) TRY(delete_stored(pages, node_locations_, id));
  for (const EdgeId id : changes.deleted_edges) TRY(delete_stored(pages, edge_locations_, id));
  RecordEncoder encoder;
  for (const NodeId id : changes.dirty_nodes) {
    const auto node = store_.nodes().find(id);
    if (node == store_.nodes().end()) continue;
    const auto bytes = TRY(encoder.node(node->second));
    TRY(delete_stored(pages, node_locations_, id));
    node_locations_.emplace(id, TRY(pages.insert_record(bytes, PageKind::Node, node_page_hint_)));
  }
  for (const EdgeId id : changes.dirty_edges) {
    const auto edge = store_.get_edge(id);
    if (!edge) continue;
    const auto bytes = TRY(encoder.edge(**edge));
    TRY(delete_stored(pages, edge_locations_, id));
    edge_locations_.emplace(id, TRY(pages.insert_record(bytes, PageKind::Edge, edge_page_hint_)));
  }
  TRY(write_catalog_pages(pages, store_));
  return write_wal_and_checkpoint(pages);
}

}  // namespace core::storage
