/*
 * Loads and saves the console's document for a database, either in a file beside the database or
 * as text in the registry entry. Both places hold JSON text, and load passes it through
 * document_from_text, so callers get an object whatever was stored. Changes are serialised by the
 * entry's studio_update lock, which save and update take before calling save_locked. The in-memory
 * text has a second lock, studio_document_lock, taken inside the first when saving and alone by a
 * plain load.
 */
#include "server/studio/studio_store.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

#include "core/format/escape.h"
#include "core/format/float_text.h"
#include "core/format/json_writer.h"
#include "core/storage/replace_file.h"
#include "core/util/try.h"

namespace server::studio {

namespace json = boost::json;

namespace {

// Deep enough for any document the console writes; deeper files read as
// damaged, which bounds the printer's recursion.
constexpr size_t kMaxDepth = 256;

json::object empty_styles() {
  json::object styles;
  styles["edges"] = json::object();
  styles["nodes"] = json::object();
  return styles;
}

std::string io_text(const core::StorageError& error) { return error.message(); }

// The whole file, or none when it cannot be read.
std::optional<std::string> read_file(core::storage::FileSystem& fs, const std::string& path) {
  auto file = fs.open(path, core::storage::OpenMode::ReadOnly);
  if (!file) return std::nullopt;
  auto size = (*file)->size();
  if (!size) return std::nullopt;
  std::string text;
  try {
    text.resize(*size);
  } catch (const std::bad_alloc&) {
    // A reported size too large to allocate is treated like an unreadable file.
    return std::nullopt;
  }
  auto n = (*file)->read(std::span(reinterpret_cast<uint8_t*>(text.data()), text.size()));
  if (!n) return std::nullopt;
  // The read may return fewer bytes than the size promised; the zero bytes left by the resize must
  // not reach the parser, which would reject them.
  text.resize(*n);
  return text;
}

}  // namespace

json::object default_document() {
  json::object doc;
  doc["queries"] = json::array();
  doc["styles"] = empty_styles();
  return doc;
}

json::object document_from_text(std::string_view text) {
  if (!core::format::is_valid_utf8(text)) return default_document();
  json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, options);
  if (ec) return default_document();
  if (v.is_object()) {
    json::object doc = std::move(v.get_object());
    // Only presence is tested, not type: a file with "queries": {"x": 1} keeps that object, so
    // callers cannot count on an array.
    if (!doc.contains("queries")) doc["queries"] = json::array();
    if (!doc.contains("styles")) doc["styles"] = empty_styles();
    return doc;
  }
  if (v.is_array()) {
    json::object doc;
    doc["queries"] = std::move(v);
    doc["styles"] = empty_styles();
    return doc;
  }
  return default_document();
}

json::object StudioStore::load(const registry::DatabaseEntry& entry) const {
  if (entry.file_path) {
    // A file path can still have no studio path, as "data/" has none. The entry's memory is used
    // then, and save_locked must make the same choice or a saved document would not be found
    // again.
    if (const auto path = registry::studio_file_path(*entry.file_path)) {
      const std::optional<std::string> text = read_file(*fs_, *path);
      return text ? document_from_text(*text) : default_document();
    }
  }
  // Held through the parsing, because the text is read in place; the object returned shares
  // nothing with the entry.
  std::shared_lock lock(entry.studio_document_lock);
  return entry.studio_document.empty() ? default_document() : document_from_text(entry.studio_document);
}

std::expected<void, std::string> StudioStore::save(registry::DatabaseEntry& entry,
                                                   const json::value& document) const {
  std::lock_guard lock(entry.studio_update);
  return save_locked(entry, document);
}

std::expected<bool, std::string> StudioStore::update(registry::DatabaseEntry& entry, Change change) const {
  std::lock_guard lock(entry.studio_update);
  // load does not take studio_update, so it can be called with that lock held. For the same reason
  // the save goes through save_locked and not save, which would take the lock again.
  json::object doc = load(entry);
  // The edits were made to a local copy, so declining simply drops them.
  if (!change(doc)) return false;
  TRY(save_locked(entry, doc));
  return true;
}

// The caller must hold entry.studio_update.
std::expected<void, std::string> StudioStore::save_locked(registry::DatabaseEntry& entry,
                                                          const json::value& document) const {
  // Formatted before the document lock is taken, so readers wait only for the move of the finished
  // text.
  std::string text = server::pretty_json(document);
  const std::optional<std::string> path =
      entry.file_path ? registry::studio_file_path(*entry.file_path) : std::nullopt;
  if (!path) {
    std::unique_lock lock(entry.studio_document_lock);
    entry.studio_document = std::move(text);
    return {};
  }
  // Replaced whole: the file holds the old document or the new one,
  // whatever fails or stops in between.
  const std::span bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto written = core::storage::replace_file(*fs_, *path, bytes); !written)
    return std::unexpected(io_text(written.error()));
  return {};
}

}  // namespace server::studio
