#pragma once

// Database files over HTTP, "<name>.skdb" in the data directory:
//
//   GET    /api/files         [{"bytes","file","loaded","name"}] for every
//                             regular file with the extension "skdb", by
//                             its stem as it is, loaded when a database
//                             holds that file ([] without a data directory)
//   PUT    /api/files/{name}  the raw body as the file of `name` (trimmed,
//                             lower-cased, at most 42 bytes): streamed to
//                             disk a piece at a time, never whole in
//                             memory, and left unloaded; without a data
//                             directory written to "/tmp" and loaded into
//                             memory at once. Nothing is written over an
//                             existing file (409); a body that does not
//                             begin with "SKDB", is empty, breaks off or
//                             passes the memory limit leaves no file (400);
//                             507 when the disk has less than 10 MiB free
//   DELETE /api/files/{name}  a file no loaded database has (409 if one
//                             has, 404 without the file)
//   GET    /api/files/{name}  the file as a download, after a save when its
//                             database is open; streamed
//
// An upload's name follows the one rule of new database names
// (registry/database_name.h), also after percent-decoding: trimmed and
// lower-cased, 1 to 42 bytes of a-z, 0-9 and "_" (400 otherwise); an alias
// is refused (409). A download or deletion reaches every file the listing
// shows: its name, trimmed, must be one plain file name (no separator, no
// "..", no control character; 400 otherwise), with or without ".skdb", and
// is looked for as written, then as a database name, then as the one file
// whose stem reads as that name. Nothing outside the data directory is
// ever touched. The upload takes no file a database holds, also one not
// written yet (409). File work runs on the blocking pool.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/platform/syscalls.h"

#include "core/storage/file_system.h"
#include "server/http/app_state.h"
#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> list_files(const AppState& state, Request& request);

// For tests: where the upload's free-space test takes the space of a
// directory (none: it cannot be told, and the test is skipped); null
// restores the file system's own figure.
using DiskSpaceProbe = std::optional<core::platform::syscalls::FsSpace> (*)(std::string_view dir);
void set_disk_space_probe(DiskSpaceProbe probe);
[[nodiscard]] boost::asio::awaitable<Response> upload_file(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> delete_file(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> download_file(const AppState& state, Request& request);

// Copies the body into `file` (new and empty), a buffer of at most 1 MiB at
// a time written on the blocking pool, then syncs it: the bytes written, or
// the refusal's text ("empty request body — no data received", "file too
// small — not a valid .skdb file", "invalid file — missing SKDB magic
// bytes", "stream error: ...", "write error: ...", "fsync error: ...",
// "memory limit exceeded during upload (...)"). The first four bytes are
// gathered across pieces of any size. The caller removes the file on
// failure.
[[nodiscard]] boost::asio::awaitable<std::expected<uint64_t, std::string>> stream_to_file(
    RequestBody& body, core::storage::File& file, runtime::BlockingPool& pool);

// The bytes of one download piece: what is read from the file and handed to
// the transport at a time, and all the memory a download holds.
inline constexpr size_t kDownloadPiece = 64 * 1024;

// Sends `size` bytes of `file` from its current position to `out`, one
// piece of up to kDownloadPiece bytes at a time, each read on the blocking
// pool and written whole. A read that fails or finds the file shorter
// aborts the body; a client gone ends it.
[[nodiscard]] boost::asio::awaitable<void> stream_from_file(std::shared_ptr<core::storage::File> file,
                                                            uint64_t size, runtime::BlockingPool& pool,
                                                            BodyWriter& out);

}  // namespace server::http::routes
