/*
 * Tests the upload, download, listing and deletion of database files, and the parsing of the async
 * flag, without a network or a real disk. Request bodies come from a scripted source, files live
 * in a MemoryFileSystem, and run() drives a route's coroutine on a local io_context while a real
 * blocking pool does the file work. The fixtures differ in what their state offers: a bare file
 * system, a registry without a data directory, or one with it. The memory limit and the two probes
 * are set outside the fixtures, so tests that change them must put them back.
 */
#include "server/http/routes/files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include "core/memory_accounting.h"
#include "core/storage/database.h"
#include "core/storage/memory_file_system.h"
#include "server/http/async_flag.h"
#include "server/runtime/blocking_pool.h"

namespace server::http::routes::tests::files_test {
namespace {

namespace asio = boost::asio;

// Runs `task` to its end on `io`, the blocking pool's answers included.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // The guard keeps io from running out of work, and so stopping, while the coroutine's only
  // pending step is on one of the pool's threads.
  auto work = asio::make_work_guard(io);
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  // A wait of at most 10 ms per turn means the future is looked at again even when no handler
  // arrives.
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    io.run_one_for(std::chrono::milliseconds(10));
  // An exception that left the coroutine is stored in the future and thrown again here, in the
  // test's own thread.
  return done.get();
}

// A body that hands out the given pieces, one per read (split further when
// the reader's buffer is smaller), then ends or fails.
class ScriptedBody final : public RequestBody {
 public:
  // With a failure given, the reader still gets all the pieces first; the error takes the place of
  // the end of the body.
  ScriptedBody(std::vector<std::string> pieces, std::optional<std::string> failure = std::nullopt)
      : pieces_(pieces.begin(), pieces.end()), failure_(std::move(failure)) {}

  // A result of 0 bytes stands for the end of the body. An empty string among the pieces would
  // give the same answer, so the scripts hold none; an empty body is an empty list.
  asio::awaitable<std::expected<size_t, std::string>> read_some(std::span<char> buffer) override {
    if (pieces_.empty()) {
      if (failure_) co_return std::unexpected(*failure_);
      // The size is spelled as size_t because the coroutine returns an expected, built here from
      // its value type.
      co_return size_t{0};
    }
    std::string& piece = pieces_.front();
    // A piece of 5 bytes read into a buffer of 3 gives 3 bytes now and the remaining 2 at the next
    // read.
    const size_t n = std::min(piece.size(), buffer.size());
    std::copy_n(piece.data(), n, buffer.data());
    piece.erase(0, n);
    // piece refers to the front of the deque, so the pop must be its last use.
    if (piece.empty()) pieces_.pop_front();
    co_return n;
  }
  // No length is declared, so the code under test has to find the size by counting what it reads.
  std::optional<uint64_t> declared_length() const override { return std::nullopt; }

 private:
  std::deque<std::string> pieces_;
  std::optional<std::string> failure_;
};

// Copies scripted bodies to up.skdb in memory. The result of copy() is the number of bytes written
// or the error text, and written() shows what reached the file.
class StreamToFile : public ::testing::Test {
 protected:
  // The limit and the probe are set through free functions and are not part of the fixture, so
  // without this step a test that sets them would hand them on to the next one.
  void TearDown() override {
    core::set_memory_limit(0);
    core::set_memory_probe(nullptr);
  }

  // The copy of `pieces`; with `fail_at`, the file operation of that index
  // after the file's creation fails.
  std::expected<uint64_t, std::string> copy(std::vector<std::string> pieces,
                                            std::optional<std::string> failure = std::nullopt,
                                            std::optional<uint64_t> fail_at = std::nullopt) {
    ScriptedBody body(std::move(pieces), std::move(failure));
    auto file = fs.open("up.skdb", core::storage::OpenMode::WriteCreateTruncate);
    EXPECT_TRUE(file);
    // The count is read after the open, so index 0 is the next operation on the file, however many
    // earlier copies used up.
    if (fail_at) fs.fail_at(fs.operation_count() + *fail_at, false);
    asio::io_context io;
    return run(io, stream_to_file(body, **file, pool));
  }
  std::string written() {
    const auto bytes = fs.contents("up.skdb");
    return std::string(bytes.begin(), bytes.end());
  }

  core::storage::MemoryFileSystem fs;
  // Declared after fs, so that it is destroyed before the file system its work uses.
  runtime::BlockingPool pool{2, size_t{1} << 20};
};

// The first four bytes have to be put together before they can be judged, and they still belong to
// the content: they are written and counted like the rest.
TEST_F(StreamToFile, TheMagicIsGatheredAcrossPieces) {
  // Four magic bytes and the five of " rest" make 9. Comparing the whole result with a number also
  // fails when the copy returns an error.
  EXPECT_EQ(copy({"S", "K", "D", "B", " rest"}), 9u);
  EXPECT_EQ(written(), "SKDB rest");
  // 3,145,745 bytes, so the content does not end on a round size. It shares a piece with the
  // second half of the magic, and what follows the magic in that piece must not be lost.
  const std::string big(3 * 1024 * 1024 + 17, 'x');
  EXPECT_EQ(copy({"SK", "DB" + big}), big.size() + 4);
  EXPECT_EQ(written(), "SKDB" + big);
}

// The texts tell three early ends apart: no byte at all, fewer than four bytes, and four bytes
// that are not the magic.
TEST_F(StreamToFile, Refusals) {
  struct Case {
    std::vector<std::string> pieces;
    std::optional<std::string> failure;
    std::string error;
  };
  // The pieces S, KD and b gather to SKDb, which is long enough but differs in the case of one
  // letter. In the last case the magic is right and the body itself fails later, so its own
  // message follows "stream error: ".
  const std::vector<Case> cases = {
      {{}, std::nullopt, "empty request body — no data received"},
      {{"SKD"}, std::nullopt, "file too small — not a valid .skdb file"},
      {{"S", "K", "D"}, std::nullopt, "file too small — not a valid .skdb file"},
      {{"SKDX and more"}, std::nullopt, "invalid file — missing SKDB magic bytes"},
      {{"S", "KD", "b"}, std::nullopt, "invalid file — missing SKDB magic bytes"},
      {{"SKDB", "half"}, "connection closed", "stream error: connection closed"},
  };
  for (const Case& c : cases) EXPECT_EQ(copy(c.pieces, c.failure).error(), c.error) << c.error;
}

// Memory is measured each time the total passes a multiple of 512 KiB, not
// per piece.
TEST_F(StreamToFile, TheMemoryLimitIsTestedEvery512KiB) {
  // Static because the probe is a plain function pointer: its lambda can capture nothing and
  // reaches only statics and globals.
  static int measured = 0;
  // The probe reports 10 against a limit of 1000, so the copies pass and only the number of
  // measurements matters.
  core::set_memory_limit(1000);
  core::set_memory_probe(+[]() -> uint64_t {
    ++measured;
    return 10;
  });
  // Set back right before the copy, so that a reading taken while the limit and the probe were
  // being set does not count.
  measured = 0;
  // The total goes from 300,000 to 600,000 and so passes 524,288 once, in the second piece.
  ASSERT_TRUE(copy({"SKDB" + std::string(300'000 - 4, 'x'), std::string(300'000, 'y')}));
  EXPECT_EQ(measured, 1);
  measured = 0;
  // Landing exactly on 524,288 counts as passing it.
  ASSERT_TRUE(copy({"SKDB" + std::string(524'288 - 4, 'x')}));
  EXPECT_EQ(measured, 1);
  // 3 MiB in use against a limit of 2 MiB. The 600,004 bytes pass one multiple of 512 KiB, and a
  // single reading is enough to end the upload.
  core::set_memory_probe(+[]() -> uint64_t { return 3u << 20; });
  core::set_memory_limit(2u << 20);
  EXPECT_EQ(copy({"SKDB" + std::string(600'000, 'x')}).error(),
            "memory limit exceeded during upload (3 MB used, 2 MB limit)");
}

TEST_F(StreamToFile, AFailedWriteOrSyncIsReported) {
  // Each round lets one more file operation succeed before the failure. The first round whose copy
  // goes through has its failure placed past the last operation, which ends the loop.
  for (uint64_t n = 0;; ++n) {
    auto r = copy({"SKDB", std::string(2 * 1024 * 1024, 'z')}, std::nullopt, n);
    // Cleared before the next round, so that its open of the file starts with no failure set.
    fs.clear_faults();
    if (r) break;
    EXPECT_TRUE(r.error().starts_with("write error: ") || r.error().starts_with("fsync error: "))
        << r.error();
    // Ends the test should the copy keep failing, since the loop has no other bound.
    ASSERT_LT(n, 10u);
  }
}

// Without a data directory an upload is loaded into memory at once, from a
// temporary file that goes whatever happens.
class InMemoryUpload : public ::testing::Test {
 protected:
  // Besides the state, this prepares the bytes of a real database with three nodes: it is created
  // as src.skdb and read back, because here an upload has to load and not only begin with the
  // magic.
  void SetUp() override {
    state.registry = registry::DatabaseRegistry::register_database(fs, "main", core::graph::GraphStore(), "/",
                                                                   std::nullopt);
    state.db_op_guard = std::make_shared<OperationGuard>();
    // The state keeps a bare pointer to the fixture's pool.
    state.pool = &pool;
    core::graph::GraphStore g;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"N"}, {}));
    ASSERT_TRUE(core::storage::Database::create(fs, "src.skdb", g, {}));
    const auto bytes = fs.contents("src.skdb");
    database_file.assign(bytes.begin(), bytes.end());
  }

  // No router runs here, so the path parameter is added by hand, still percent-encoded as in the
  // path. LIST is only a word of this helper, and any method not named falls through to the
  // download.
  Response call(std::string_view method, std::string_view name, std::vector<std::string> pieces = {}) {
    ScriptedBody body(std::move(pieces));
    Request request(Protocol::Http1, std::string(method), fmt::format("/api/files/{}", name), {}, body);
    request.params.emplace_back("name", std::string(name));
    asio::io_context io;
    if (method == "PUT") return run(io, upload_file(state, request));
    if (method == "DELETE") return run(io, delete_file(state, request));
    if (method == "LIST") return run(io, list_files(state, request));
    return run(io, download_file(state, request));
  }

  core::storage::MemoryFileSystem fs;
  runtime::BlockingPool pool{2, size_t{1} << 20};
  // Declared after fs and the pool, so that it is destroyed first while both still exist.
  AppState state;
  std::string database_file;
};

TEST_F(InMemoryUpload, LoadsAndRemovesTheTemporaryFile) {
  // The name arrives with an encoded space on both sides and ends up as "up". The first piece
  // holds only two bytes, which splits the magic.
  Response r = call("PUT", "%20up%20", {database_file.substr(0, 2), database_file.substr(2)});
  ASSERT_EQ(r.status, 200u) << r.body;
  // The doubled braces are fmt's way of writing single ones; the size reported is that of the
  // whole upload, magic included.
  EXPECT_EQ(r.body,
            fmt::format(R"j({{"bytes":{},"loaded":true,"name":"up","ok":true}})j", database_file.size()));
  const auto entry = state.registry->find("up");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->memory_only && !entry->read_only && !entry->file_path);
  // The three nodes from SetUp show that the content was loaded and not merely accepted.
  EXPECT_EQ(entry->tx_manager->begin_read()->node_count(), 3u);
  EXPECT_FALSE(fs.exists("/tmp/skelvorn_upload_up.skdb"));
  // No data directory: nothing to list, delete or download.
  EXPECT_EQ(call("LIST", "").body, "[]");
  // The database "up" is loaded at this point, yet the missing data directory is what the answer
  // names.
  EXPECT_EQ(call("DELETE", "up").body, R"j({"error":"no data directory configured"})j");
  EXPECT_EQ(call("GET", "up").body, R"j({"error":"no data directory configured"})j");

  r = call("PUT", "up", {database_file});
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, R"j({"error":"database 'up' already exists — drop it first"})j");
  // An alias takes up its name as a database does: uploading under "al" is refused although no
  // database has that name.
  ASSERT_TRUE(state.registry->create_alias("al", "up"));
  EXPECT_EQ(call("PUT", "al", {database_file}).status, 409u);
}

TEST_F(InMemoryUpload, FailuresLeaveNothingAndFreeTheGuard) {
  struct Case {
    std::vector<std::string> pieces;
    std::string error;
  };
  // The first body fails at the magic. The second passes it and fails when loaded, by which time
  // the temporary file has been written; only the start of that message is compared.
  const std::vector<Case> cases = {
      {{"NOPE"}, "invalid file — missing SKDB magic bytes"},
      {{"SKDB damaged"}, "failed to"},
  };
  for (const Case& c : cases) {
    const Response r = call("PUT", "bad", c.pieces);
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_NE(r.body.find(c.error), std::string::npos) << r.body;
    EXPECT_FALSE(fs.exists("/tmp/skelvorn_upload_bad.skdb"));
    EXPECT_EQ(state.registry->find("bad"), nullptr);
  }
  // Another database operation holds the guard.
  auto permit = state.db_op_guard->try_acquire();
  // Getting the permit also shows that neither failed upload above has kept it.
  ASSERT_TRUE(permit);
  const Response r = call("PUT", "other", {database_file});
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body, R"j({"error":"another database operation (load/unload/drop) is already in progress"})j");
  // Giving the permit back is all the same upload needs to succeed.
  permit.reset();
  EXPECT_EQ(call("PUT", "other", {database_file}).status, 200u);
  // The upload that succeeded has released the guard as well; this permit goes at the end of the
  // statement.
  EXPECT_TRUE(state.db_op_guard->try_acquire());
}

// With a data directory: the listing, and the upload's free-space floor.
class DataDirFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file system is still empty, so the registry holds only the default database "movies".
    // That one has no file until something saves it, and the test of the listing relies on this.
    auto loaded = registry::DatabaseRegistry::load_data_dir(fs, "data", "movies", std::nullopt);
    ASSERT_TRUE(loaded);
    state.registry = std::move(*loaded);
    state.db_op_guard = std::make_shared<OperationGuard>();
    state.pool = &pool;
    fs.make_directory("data");
  }

  // Works like the helper of InMemoryUpload except for the fallback: here any method not named
  // gives the listing.
  Response call(std::string_view method, std::string_view name, std::vector<std::string> pieces = {}) {
    ScriptedBody body(std::move(pieces));
    Request request(Protocol::Http1, std::string(method), fmt::format("/api/files/{}", name), {}, body);
    request.params.emplace_back("name", std::string(name));
    asio::io_context io;
    if (method == "PUT") return run(io, upload_file(state, request));
    if (method == "DELETE") return run(io, delete_file(state, request));
    if (method == "GET") return run(io, download_file(state, request));
    return run(io, list_files(state, request));
  }

  core::storage::MemoryFileSystem fs;
  runtime::BlockingPool pool{2, size_t{1} << 20};
  AppState state;
};

// Only regular files whose extension is exactly "skdb" are listed, by
// their stem as it is; everything else the data directory holds is left
// out.
TEST_F(DataDirFiles, TheListingKeepsOnlyDatabaseFiles) {
  // Every file gets the same five bytes, so one size is expected for all entries.
  const std::vector<uint8_t> some{'S', 'K', 'D', 'B', '!'};
  struct Case {
    std::string entry;
    bool directory = false;
    std::optional<std::string> listed;  // the name it is listed under; none: left out
  };
  // Only the last extension is taken off, so a.b.skdb is listed as a.b. The extension is compared
  // with its case, a bare .skdb has no stem to list, and a directory is left out even when its
  // name fits.
  const std::vector<Case> cases = {
      {.entry = "a.skdb", .listed = "a"},
      {.entry = "a.b.skdb", .listed = "a.b"},
      {.entry = "MyDB.skdb", .listed = "MyDB"},
      {.entry = ".skdb"},
      {.entry = "x.SKDB"},
      {.entry = "x.Skdb"},
      {.entry = "y.skdb", .directory = true},
      {.entry = "z.skdbx"},
      {.entry = "z.skd"},
      {.entry = "z.skdb.bak"},
      {.entry = "skdb"},
      {.entry = "skdb.lock"},
      {.entry = "skdb.tmp"},
      {.entry = "aliases.json"},
      {.entry = "a.studio.json"},
  };
  for (const Case& c : cases) {
    if (c.directory)
      fs.make_directory("data/" + c.entry);
    else
      fs.put("data/" + c.entry, some);
  }
  const Response r = call("LIST", "");
  ASSERT_EQ(r.status, 200u) << r.body;
  const boost::json::array listing = boost::json::parse(r.body).as_array();
  std::set<std::string> names;
  for (const boost::json::value& v : listing) {
    const std::string name(v.at("name").as_string());
    names.insert(name);
    // The stem must be given unchanged: adding the extension has to lead back to the file's real
    // name.
    EXPECT_EQ(v.at("file").as_string(), name + ".skdb");
    EXPECT_EQ(v.at("bytes").to_number<uint64_t>(), some.size()) << name;
    EXPECT_FALSE(v.at("loaded").as_bool()) << name;
  }
  std::set<std::string> expected;
  for (const Case& c : cases)
    if (c.listed) expected.insert(*c.listed);
  // Compared as sets, so the order of the listing is not tested here.
  EXPECT_EQ(names, expected);
  // The set would hide a name listed twice; the count does not.
  EXPECT_EQ(listing.size(), expected.size());
}

// The upload is refused with 507 while the disk holds less than 10 MiB
// free, the floor itself passing; a file system that cannot tell its space
// (or tells a total of 0) is not tested.
TEST_F(DataDirFiles, AnUploadNeedsTenMiBFree) {
  using Space = core::platform::syscalls::FsSpace;
  // Not a loadable database. With a data directory the upload stores the bytes, and the magic in
  // front is enough for a 200.
  const std::string file = "SKDB and the rest";
  constexpr uint64_t kMiB = 1 << 20;
  struct Case {
    std::optional<Space> space;
    unsigned status;
  };
  // 10 MiB are 10,485,760 bytes: one byte less is refused and the exact number passes. A total of
  // 0 passes even though its free space is 0 too, because the total is what marks the figures as
  // unknown.
  const std::vector<Case> cases = {
      {Space{.total = 100 * kMiB, .free = 10 * kMiB - 1}, 507},
      {Space{.total = 100 * kMiB, .free = 0}, 507},
      {Space{.total = 100 * kMiB, .free = 10 * kMiB}, 200},
      {Space{.total = 0, .free = 0}, 200},
      {std::nullopt, 200},
  };
  // Static for the probe's sake, which is a function pointer without captures; the loop sets the
  // value before each upload.
  static std::optional<Space> space;
  static std::string asked;
  set_disk_space_probe(+[](std::string_view dir) {
    asked = dir;
    return space;
  });
  // A destructor puts the probe back on every way out of the test, an early return from an
  // assertion included.
  struct Restore {
    ~Restore() { set_disk_space_probe(nullptr); }
  } restore;
  int n = 0;
  for (const Case& c : cases) {
    space = c.space;
    const std::string name = fmt::format("up{}", n++);
    const Response r = call("PUT", name, {file});
    EXPECT_EQ(r.status, c.status) << name << ": " << r.body;
    EXPECT_EQ(fs.exists(fmt::format("data/{}.skdb", name)), c.status == 200) << name;
    // The space is asked for the data directory itself, not for the path of the new file.
    EXPECT_EQ(asked, "data");
    if (c.status == 507) {
      // The shift rounds down to whole MiB: 10,485,759 free bytes are shown as 9 MB, so the
      // message does not claim the ten that would have been enough.
      EXPECT_EQ(r.body,
                fmt::format(R"j({{"error":"Insufficient disk space: {} MB free of 100 MB total. Delete )j"
                            R"j(unused databases to free space."}})j",
                            c.space->free >> 20));
    }
  }
}

// What a download hands to the transport: each write's size and the bytes.
class RecordingWriter final : public BodyWriter {
 public:
  // By default the number of writes is unlimited. With accepted = 1 the first write is taken and
  // the second answers false, as for a client that has gone.
  explicit RecordingWriter(size_t accepted = SIZE_MAX) : accepted_(accepted) {}
  asio::awaitable<bool> write(std::span<const char> bytes) override {
    // Checked before recording, so a refused write leaves no trace in pieces or text.
    if (pieces.size() == accepted_) co_return false;
    pieces.push_back(bytes.size());
    text.append(bytes.data(), bytes.size());
    co_return true;
  }
  void abort() override { aborted = true; }

  std::vector<size_t> pieces;
  std::string text;
  bool aborted = false;

 private:
  size_t accepted_;
};

// A download goes out in whole pieces of kDownloadPiece bytes, never more at
// once; a file shorter than announced ends it aborted.
TEST(StreamFromFile, WholePiecesOfBoundedSize) {
  core::storage::MemoryFileSystem fs;
  runtime::BlockingPool pool{2, size_t{1} << 20};
  std::string content(2 * kDownloadPiece + 1000, '\0');
  // Changing letters let the comparison notice bytes that are lost or out of place, which a run of
  // one character would not.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  fs.put("d.skdb", std::vector<uint8_t>(content.begin(), content.end()));
  // The size is the one announced to the client and may differ from the file's real length. The
  // lambda returns nothing, as ASSERT_TRUE requires of the function around it.
  const auto send = [&](uint64_t size, RecordingWriter& out) {
    auto file = fs.open("d.skdb", core::storage::OpenMode::ReadOnly);
    ASSERT_TRUE(file);
    asio::io_context io;
    run(io, stream_from_file(std::shared_ptr<core::storage::File>(std::move(*file)), size, pool, out));
  };
  RecordingWriter whole;
  send(content.size(), whole);
  EXPECT_EQ(whole.pieces, (std::vector<size_t>{kDownloadPiece, kDownloadPiece, 1000}));
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing both contents in full.
  EXPECT_TRUE(whole.text == content);
  EXPECT_FALSE(whole.aborted);

  RecordingWriter shorter;
  // One byte more is announced than the file holds. All the real bytes go out first, and the abort
  // then tells the transport that the promised length was not reached.
  send(content.size() + 1, shorter);
  EXPECT_TRUE(shorter.text == content);
  EXPECT_TRUE(shorter.aborted);

  // A client gone after the first piece: nothing more is read or sent.
  RecordingWriter gone(1);
  send(content.size(), gone);
  EXPECT_EQ(gone.pieces, std::vector<size_t>{kDownloadPiece});
  // The writer itself refused the second piece, so there is nothing left to abort.
  EXPECT_FALSE(gone.aborted);
}

// Every file the listing shows is reached by the name it shows (and by
// that name with ".skdb", or in other letters when no other file answers
// to them), whatever its stem: a.b, x-y, MyDB, A beside a loaded a. The
// listing calls a file loaded only when a database holds that very file;
// an upload under an alias's name, which could never be reached, is
// refused.
TEST_F(DataDirFiles, EveryListedFileIsReachedByItsListedName) {
  // Created before the registry is loaded, which makes "a" a loaded database. The files put
  // further down come after the load and so belong to no database.
  ASSERT_TRUE(core::storage::Database::create(fs, "data/a.skdb", core::graph::GraphStore(), {}));
  auto loaded = registry::DatabaseRegistry::load_data_dir(fs, "data", "movies", std::nullopt);
  ASSERT_TRUE(loaded);
  state.registry = std::move(*loaded);
  ASSERT_NE(state.registry->find("a"), nullptr);
  // Each file contains its own name, so a download shows which file it was served from.
  for (const std::string file : {"A.skdb", "a.b.skdb", "x-y.skdb", "MyDB.skdb", "mixed.skdb"})
    fs.put("data/" + file, std::vector<uint8_t>(file.begin(), file.end()));
  const auto contents = [&](const std::string& file) {
    const auto bytes = fs.contents("data/" + file);
    return std::string(bytes.begin(), bytes.end());
  };
  // Returns the streamed bytes on success and otherwise the status and body as one text, so
  // refusals fit the same table as contents. A file's bytes come through r.stream and not from
  // r.body.
  const auto got = [&](std::string_view name) -> std::string {
    Response r = call("GET", name);
    if (r.status != 200) return fmt::format("{} {}", r.status, r.body);
    RecordingWriter out;
    asio::io_context io;
    run(io, r.stream(out));
    return out.text;
  };
  // The exact name wins: "A" gives A.skdb although a.skdb is there too. "mydb" finds MyDB.skdb
  // because no other file matches it. Decoding comes before the check of the name, so %2F is
  // refused as a slash, and a lone %20 is trimmed to an empty name.
  const std::pair<std::string, std::string> reached[] = {
      {"a", contents("a.skdb")},
      {"A", contents("A.skdb")},
      {"a.b", contents("a.b.skdb")},
      {"x-y", contents("x-y.skdb")},
      {"MyDB", contents("MyDB.skdb")},
      {"mydb", contents("MyDB.skdb")},
      {"mixed.skdb", contents("mixed.skdb")},
      {"MIXED.SKDB", contents("mixed.skdb")},
      {"%20a.b.skdb%20", contents("a.b.skdb")},
      {"none", R"j(404 {"error":"file 'none.skdb' not found"})j"},
      {"..", R"j(400 {"error":"invalid database name '..'"})j"},
      {"a%2Fb", R"j(400 {"error":"invalid database name 'a/b'"})j"},
      {"%20", R"j(400 {"error":"database name is required"})j"},
  };
  for (const auto& [name, content] : reached) EXPECT_EQ(got(name), content) << name;

  const boost::json::value listing = boost::json::parse(call("LIST", "").body);
  size_t listed = 0;
  for (const boost::json::value& v : listing.as_array()) {
    const std::string name(v.at("name").as_string());
    // The listed name goes back into the request as it is, closing the circle between the listing
    // and the download.
    EXPECT_EQ(got(name), contents(name + ".skdb")) << name;
    // The download of a saved every database, the default's new file too.
    EXPECT_EQ(v.at("loaded").as_bool(), name == "a" || name == "movies") << name;
    ++listed;
  }
  // The five files put by hand, a.skdb, and movies.skdb, which was written by the save.
  EXPECT_EQ(listed, 7u);

  EXPECT_EQ(call("DELETE", "a").body, R"j({"error":"database 'a' is currently loaded — drop it first"})j");
  // Deletes A.skdb while "a" is loaded: the refusal above depends on the very file, not on its
  // name in other letters.
  EXPECT_EQ(call("DELETE", "A").status, 200u);
  EXPECT_EQ(call("DELETE", "MYDB.skdb").status, 200u);
  EXPECT_FALSE(fs.exists("data/A.skdb") || fs.exists("data/MyDB.skdb"));
  EXPECT_TRUE(fs.exists("data/a.skdb"));

  ASSERT_TRUE(state.registry->create_alias("al", "a"));
  // The alias is found whatever the case of the request: AL is answered as 'al', and no file may
  // be created for it.
  const Response aliased = call("PUT", "AL", {"SKDB and the rest"});
  EXPECT_EQ(aliased.status, 409u);
  EXPECT_EQ(aliased.body, R"j({"error":"'al' is an alias of database 'a' — drop the alias first"})j");
  EXPECT_FALSE(fs.exists("data/al.skdb"));
}

TEST(AsyncFlag, ReadsTrueOrFalseExactly) {
  struct Case {
    std::string target;
    std::optional<bool> flag;  // none: refused
    std::string refusal;
  };
  const std::string not_bool =
      "Failed to deserialize query string: provided "
      "string was not `true` or `false`";
  // The name of the field is compared with its case, so Async=true is some other field and the
  // flag stays false. The value is decoded first, which makes %74rue the word true. A field
  // without a value is refused like an empty one, and a second async is refused even though both
  // values are valid.
  const std::vector<Case> cases = {
      {"/api/save", false, ""},
      {"/api/save?", false, ""},
      {"/api/save?async=true", true, ""},
      {"/api/save?async=false&x=1", false, ""},
      {"/api/save?x=1&async=true", true, ""},
      {"/api/save?async=%74rue", true, ""},
      {"/api/save?Async=true", false, ""},
      {"/api/save?async=1", std::nullopt, not_bool},
      {"/api/save?async=TRUE", std::nullopt, not_bool},
      {"/api/save?async", std::nullopt, not_bool},
      {"/api/save?async=", std::nullopt, not_bool},
      {"/api/save?async=true&async=false", std::nullopt,
       "Failed to deserialize query string: duplicate field `async`"},
  };
  // Only the query is read, but a Request needs a body to refer to.
  ScriptedBody body({});
  for (const Case& c : cases) {
    Request request(Protocol::Http1, "POST", c.target, {}, body);
    const auto flag = parse_async_flag(request);
    if (c.flag) {
      ASSERT_TRUE(flag) << c.target;
      EXPECT_EQ(*flag, *c.flag) << c.target;
    } else {
      ASSERT_FALSE(flag) << c.target;
      EXPECT_EQ(flag.error().status, 400u);
      EXPECT_EQ(flag.error().body, c.refusal) << c.target;
    }
  }
}

}  // namespace
}  // namespace server::http::routes::tests::files_test
