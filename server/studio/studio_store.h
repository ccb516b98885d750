#pragma once

// StudioStore: the browser console's document of one database, its saved
// queries and its styles: {"queries": [...], "styles": {...}}, with any
// other member kept as it is.
//
// A database with a file keeps the document beside it as
// "<stem>.studio.json" (studio_file_path); one held only in memory keeps it
// in its registry entry and loses it with the entry. Reading never fails: a
// missing or damaged file reads as the default document and stays untouched
// until the next save. A save replaces the file whole through a temporary
// file that is synced and renamed over it, so a failed or interrupted save
// leaves the previous document, never a truncated one.
//
// Threads: any. Changes go through update(), which holds the entry's studio
// lock from the load to the save, so of two changes at once neither is lost.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/storage/file_system.h"
#include "core/util/function_ref.h"
#include "server/pretty_json.h"
#include "server/registry/database_registry.h"
#include "server/registry/studio_file.h"

namespace server::studio {

// The document of a database without any: {"queries": [], "styles":
// {"edges": {}, "nodes": {}}}.
[[nodiscard]] boost::json::object default_document();

// A document read back from its text: an object with `queries` and `styles`
// added when absent, an array taken as the list of queries, anything else
// (not UTF-8, not JSON, nested too deep, another kind of value) the
// default document.
[[nodiscard]] boost::json::object document_from_text(std::string_view text);

class StudioStore {
 public:
  // `fs` must outlive the store.
  explicit StudioStore(core::storage::FileSystem& fs) : fs_(&fs) {}

  // The document of `entry`; always an object.
  [[nodiscard]] boost::json::object load(const registry::DatabaseEntry& entry) const;
  // Writes `document` whole (under the entry's studio lock); the I/O
  // error's text when the file could not be replaced, which then still
  // holds the previous document.
  [[nodiscard]] std::expected<void, std::string> save(registry::DatabaseEntry& entry,
                                                      const boost::json::value& document) const;

  // Loads the document, lets `change` edit it and saves it when `change`
  // returns true, all under the entry's studio lock. True when it was
  // saved, false when `change` declined; the save's error text.
  using Change = core::util::FunctionRef<bool(boost::json::object&)>;
  [[nodiscard]] std::expected<bool, std::string> update(registry::DatabaseEntry& entry, Change change) const;

 private:
  [[nodiscard]] std::expected<void, std::string> save_locked(registry::DatabaseEntry& entry,
                                                             const boost::json::value& document) const;

  core::storage::FileSystem* fs_;
};

}  // namespace server::studio
