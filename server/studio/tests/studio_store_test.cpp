/*
 * Tests the studio document from its path and text layout up to saves that fail, crash or run at
 * the same time. The first tests call the free functions with tables of input; the fixture tests
 * then drive a StudioStore over an in-memory file system that can inject faults, produce crash
 * images and count operations. The rule behind the later tests is that a reader finds the old
 * document or the new one, never a mixture, and that no concurrent change disappears.
 */
#include "server/studio/studio_store.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/storage/memory_file_system.h"

namespace server::studio::tests::studio_store_test {
namespace {

namespace json = boost::json;
using core::storage::MemoryFileSystem;
using registry::DatabaseEntry;

// Compared byte for byte, so the two-space indent, the {} and [] of empty containers and the lack
// of a final newline are all part of the expected layout.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"queries\": [],\n"
    "  \"styles\": {\n"
    "    \"edges\": {},\n"
    "    \"nodes\": {}\n"
    "  }\n"
    "}";

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Made without a registry. The path decides where the store keeps the document: in a file, or in
// the entry itself.
std::shared_ptr<DatabaseEntry> entry_at(std::optional<std::string> path) {
  auto entry = std::make_shared<DatabaseEntry>();
  entry->file_path = std::move(path);
  return entry;
}

// Only the last extension is dropped, so a.b.skdb keeps "a.b", and a leading dot starts no
// extension. Paths that end in no file name, or are not UTF-8, have no studio file.
TEST(StudioFilePath, BesideTheDatabaseFileUnderItsStem) {
  const struct {
    std::string_view db;
    std::optional<std::string> studio;
  } cases[] = {
      {"/data/movies.skdb", "/data/movies.studio.json"},
      {"/data/a.b.skdb", "/data/a.b.studio.json"},
      {"data/plain", "data/plain.studio.json"},
      {".hidden", ".hidden.studio.json"},
      {"/data/", std::nullopt},
      {"/data/..", std::nullopt},
      {".", std::nullopt},
      {"/data/bad\xff.skdb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(registry::studio_file_path(c.db), c.studio) << c.db;
}

TEST(StudioPrettyJson, TheFileLayoutWithKeysInByteOrder) {
  EXPECT_EQ(pretty_json(default_document()), kDefaultFile);
  // Built with styles first and keys out of order: written sorted.
  json::object doc;
  doc["styles"] = json::object{{"nodes", json::object{{"Person", json::object{{"color", "#f00"}}}}},
                               {"edges", json::object()}};
  doc["queries"] = json::array{json::object{
      {"query", "MATCH (n) RETURN n"}, {"name", "all"}, {"createdAt", "2025-03-01T09:30:12+00:00"}}};
  // One value for each way of writing a scalar: signs, a fraction, an exponent, the literals, and
  // a string whose tab, quote and control character are escaped while é stays as it is.
  doc["extra"] = json::array{1, -2, 1.5, 1e20, true, nullptr, "tab\tquote\"é\x01"};
  EXPECT_EQ(pretty_json(doc),
            "{\n"
            "  \"extra\": [\n"
            "    1,\n"
            "    -2,\n"
            "    1.5,\n"
            "    1e20,\n"
            "    true,\n"
            "    null,\n"
            "    \"tab\\tquote\\\"é\\u0001\"\n"
            "  ],\n"
            "  \"queries\": [\n"
            "    {\n"
            "      \"createdAt\": \"2025-03-01T09:30:12+00:00\",\n"
            "      \"name\": \"all\",\n"
            "      \"query\": \"MATCH (n) RETURN n\"\n"
            "    }\n"
            "  ],\n"
            "  \"styles\": {\n"
            "    \"edges\": {},\n"
            "    \"nodes\": {\n"
            "      \"Person\": {\n"
            "        \"color\": \"#f00\"\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}");
  // What it writes reads back as the same value.
  EXPECT_EQ(json::parse(pretty_json(doc)), json::value(doc));
}

TEST(StudioDocumentFromText, DamagedOrPartialFilesReadSoundly) {
  const struct {
    std::string_view file;
    std::string_view document;  // compact, as Boost.JSON writes it
  } cases[] = {
      // The list of queries alone.
      {R"([{"name":"a","query":"RETURN 1"}])",
       R"({"queries":[{"name":"a","query":"RETURN 1"}],"styles":{"edges":{},"nodes":{}}})"},
      // Members that are present stay, whatever their type.
      {R"({"styles":{"nodes":{"A":1}}})", R"({"styles":{"nodes":{"A":1}},"queries":[]})"},
      {R"({"queries":{"x":1}})", R"({"queries":{"x":1},"styles":{"edges":{},"nodes":{}}})"},
      {R"({"queries":[],"styles":[],"other":7})", R"({"queries":[],"styles":[],"other":7})"},
      // Other values and broken text: the default.
      {"42", R"({"queries":[],"styles":{"edges":{},"nodes":{}}})"},
      {"\"text\"", R"({"queries":[],"styles":{"edges":{},"nodes":{}}})"},
      {"null", R"({"queries":[],"styles":{"edges":{},"nodes":{}}})"},
      {"true", R"({"queries":[],"styles":{"edges":{},"nodes":{}}})"},
      {"{\"queries\": [", R"({"queries":[],"styles":{"edges":{},"nodes":{}}})"},
      {"", R"({"queries":[],"styles":{"edges":{},"nodes":{}}})"},
      {"[\"\xff\"]", R"({"queries":[],"styles":{"edges":{},"nodes":{}}})"},
  };
  // Comparing the serialized text checks member order too: a member that was missing comes after
  // those the file had, as "queries" follows "styles" in the second case.
  for (const auto& c : cases) EXPECT_EQ(json::serialize(document_from_text(c.file)), c.document) << c.file;

  // A file nested past the bound is damaged, not a deep recursion.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 100000 levels are far past the parser's limit of 256, so parsing stops with an error and the
  // default is returned.
  EXPECT_EQ(document_from_text(deep), default_document());
}

// GoogleTest builds a new fixture for each test, so files and faults do not carry over. `fs` is
// declared before `store`, which keeps a pointer to it, and is therefore destroyed after it.
class StudioStoreTest : public ::testing::Test {
 protected:
  MemoryFileSystem fs;
  StudioStore store{fs};
  std::shared_ptr<DatabaseEntry> entry = entry_at("data/movies.skdb");
  static constexpr std::string_view kFile = "data/movies.studio.json";

  // Returns the stored document with one more query but saves nothing; the caller does that. It
  // relies on "queries" being an array.
  json::object with_query(std::string name) {
    json::object doc = store.load(*entry);
    doc["queries"].as_array().push_back(json::object{{"name", std::move(name)}, {"query", "RETURN 1"}});
    return doc;
  }
};

TEST_F(StudioStoreTest, NoFileReadsAsTheDefaultAndCreatesNone) {
  EXPECT_EQ(store.load(*entry), default_document());
  EXPECT_FALSE(fs.exists(kFile));
}

TEST_F(StudioStoreTest, SaveWritesThePrettyFileAndLoadReadsItBack) {
  ASSERT_TRUE(store.save(*entry, default_document()));
  EXPECT_EQ(text(fs.contents(kFile)), kDefaultFile);
  // The temporary file the save goes through must be gone once it has succeeded.
  EXPECT_FALSE(fs.exists(std::string(kFile) + ".tmp"));

  // An old file holding only the list is rewritten in the object form.
  fs.put(kFile, bytes(R"([{"name":"a","query":"RETURN 1"}])"));
  // Loading turns the bare list into an object in memory; it is the save that changes the file.
  ASSERT_TRUE(store.save(*entry, store.load(*entry)));
  EXPECT_EQ(json::parse(text(fs.contents(kFile))),
            json::parse(R"({"queries":[{"name":"a","query":"RETURN 1"}],"styles":{"edges":{},"nodes":{}}})"));
}

TEST_F(StudioStoreTest, AnEntryWithoutAFileKeepsItsDocumentInMemory) {
  // Two ways to have no studio file: no database path at all, and a path from which none can be
  // derived. Both must fall back to the entry's memory.
  for (const auto& e : {entry_at(std::nullopt), entry_at("data/")}) {
    EXPECT_EQ(store.load(*e), default_document());
    ASSERT_TRUE(store.save(*e, json::array{1, 2}));
    // What was saved is copied: changing the returned document changes
    // nothing held.
    json::object doc = store.load(*e);
    // A bare array was saved, yet it comes back as the "queries" of an object, because the text in
    // memory is read by the same rules as a file.
    EXPECT_EQ(doc["queries"], (json::array{1, 2}));
    doc["queries"] = json::array();
    EXPECT_EQ(store.load(*e)["queries"], (json::array{1, 2}));
  }
  EXPECT_EQ(fs.operation_count(), 0u);
}

// A save that fails leaves a whole document: the old one, or the new one
// when only making its name durable failed.
TEST_F(StudioStoreTest, AFailedSaveLeavesAWholeDocument) {
  ASSERT_TRUE(store.save(*entry, with_query("old")));
  const std::string old_file = text(fs.contents(kFile));
  // Built once, before any fault, so every attempt writes the same bytes and only two file
  // contents are acceptable.
  const json::object next = with_query("new");
  const std::string next_file = pretty_json(next);
  // Moves the fault one operation further into the save each round: n = 0 fails its first
  // operation, n = 1 its second. The loop ends with the first save that succeeds, when the fault
  // is taken to lie past its last operation.
  for (uint64_t n = 0;; ++n) {
    fs.fail_at(fs.operation_count() + n);
    auto saved = store.save(*entry, next);
    // Cleared before the checks, so a fault that was not reached cannot strike a later operation.
    fs.clear_faults();
    if (saved) {
      EXPECT_EQ(store.load(*entry), next);
      break;
    }
    EXPECT_FALSE(saved.error().empty());
    const std::string now = text(fs.contents(kFile));
    EXPECT_TRUE(now == old_file || now == next_file) << "failing operation " << n;
    EXPECT_FALSE(fs.exists(std::string(kFile) + ".tmp"));
    // Ends the test if saves keep failing, which would otherwise loop forever. A save that comes
    // to need more than ten operations needs a higher bound.
    ASSERT_LT(n, 10u);
  }
}

TEST_F(StudioStoreTest, ACrashDuringASaveLeavesTheOldOrTheNewDocument) {
  ASSERT_TRUE(store.save(*entry, with_query("old")));
  const json::object old_doc = store.load(*entry);
  const json::object next = with_query("new");
  std::vector<std::unique_ptr<MemoryFileSystem>> images;
  const MemoryFileSystem::Crash crashes[] = {
      MemoryFileSystem::Crash::Everything, MemoryFileSystem::Crash::SyncedOnly,
      MemoryFileSystem::Crash::DataButNoNames, MemoryFileSystem::Crash::LastWriteOnly,
      MemoryFileSystem::Crash::TornLastWrite};
  // Each call of the hook takes five images, one for each kind of crash, so states in the middle
  // of the save are covered and not only its end.
  fs.on_change([&] {
    for (auto crash : crashes) images.push_back(fs.crash_image(crash));
  });
  ASSERT_TRUE(store.save(*entry, next));
  fs.on_change(nullptr);
  // Without this check a hook that never ran would let the loop below pass with nothing tested.
  ASSERT_FALSE(images.empty());
  for (const auto& image : images) {
    // A new store over the image stands for the restart. The entry can be reused because it
    // supplies only the path; the document is read from the image.
    const json::object doc = StudioStore(*image).load(*entry);
    EXPECT_TRUE(doc == old_doc || doc == next) << json::serialize(doc);
  }
}

// Four threads append 25 queries each, so 100 must remain. Were the lock not held from load to
// save, two threads could load the same list and the later save would erase the other's query.
TEST_F(StudioStoreTest, ConcurrentChangesAreNeverLost) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto saved = store.update(*entry, [&](json::object& doc) {
          // t * kEach + i gives every change its own number, 0 to 99: thread 2 writes 50 to 74.
          doc["queries"].as_array().push_back(json::string(std::to_string(t * kEach + i)));
          return true;
        });
        // Two conditions: the update met no error, and it reports that it saved.
        EXPECT_TRUE(saved && *saved);
      }
    });
  // All threads must be done before the count, or changes still under way would look lost.
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.load(*entry)["queries"].as_array().size(), size_t{kThreads * kEach});

  // A change that declines saves nothing.
  const uint64_t before = fs.operation_count();
  // The callback empties its copy before declining, so a save made by mistake would wipe the list.
  // The unchanged operation count shows that none was made.
  auto declined = store.update(*entry, [](json::object& doc) {
    doc.clear();
    return false;
  });
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
  EXPECT_EQ(fs.operation_count(), before);
}

}  // namespace
}  // namespace server::studio::tests::studio_store_test
