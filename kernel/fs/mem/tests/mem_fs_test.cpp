/*
 * Exercises the in-memory file system without the system call layer: a fixture builds a fresh tree
 * for each test, finds directories by path and opens descriptors on their files. The tests cover
 * positions and gaps, files that outlive their names, the separate maps for files and directories,
 * ordering, renaming and the teardown of a very deep tree. A last test, outside the fixture,
 * checks the directory record format through a disk directory object.
 */
#include "kernel/fs/mem/mem_fs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/fs/disk/dir_object.h"
#include "kernel/fs/mem/mem_file_object.h"

namespace kernel::fs::mem::tests::mem_fs_test {
namespace {

// The view borrows the string's bytes, so it must not outlive s; the temporaries passed in below
// last until the end of the full call.
PathView view(const std::string& s) { return PathView{s.data(), s.size()}; }

// A small tree and verbs over it, the way the path calls use it.
class MemFsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs_.init()); }

  MemDir* dir(const std::string& path) { return fs_.find_dir(view(path)); }
  // An open descriptor of an existing file.
  std::unique_ptr<MemFileObject> open(const std::string& parent, const std::string& name,
                                      bool append = false) {
    MemFile* file = dir(parent)->find_file(view(name));
    EXPECT_NE(file, nullptr) << name;
    // The descriptor gives up one reference when destroyed, so it needs its own beside the one
    // held by the directory entry.
    file->retain();
    return std::make_unique<MemFileObject>(file, append);
  }
  std::unique_ptr<MemFileObject> create(const std::string& parent, const std::string& name,
                                        bool append = false) {
    // A name already in use would not fail here: its file is replaced by an empty one.
    EXPECT_EQ(dir(parent)->create_file(view(name)), 0);
    return open(parent, name, append);
  }
  static int64_t write(MemFileObject& f, const std::string& bytes) {
    return f.write(bytes.data(), bytes.size());
  }
  static std::string read(MemFileObject& f, uint64_t n) {
    std::string out(n, '?');
    int64_t got = f.read(out.data(), n);
    // Cut to the count returned, so a short read shows its true length; an error looks like an
    // empty read.
    out.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return out;
  }
  std::vector<std::string> listing(const std::string& path, size_t* dirs) {
    lib::Vector<lib::String> names;
    EXPECT_TRUE(dir(path)->list_names(&names, dirs));
    std::vector<std::string> out;
    for (const lib::String& n : names) out.emplace_back(n.data(), n.size());
    return out;
  }
  int32_t stat(const std::string& path, fd::StatRecord* record) { return fs_.stat(view(path), record); }

  MemFs fs_;
};

// The last path has a missing parent, so stat fails in the walk, before any name is looked up.
TEST_F(MemFsTest, TheRootAndTmpAreDirectoriesFromTheStart) {
  fd::StatRecord r;
  for (const char* path : {"/", "/tmp"}) {
    ASSERT_EQ(stat(path, &r), 0) << path;
    EXPECT_EQ(r.mode, 040755u);
    EXPECT_EQ(r.nlink, 2u);
  }
  EXPECT_EQ(stat("/missing", &r), -fd::kENOENT);
  EXPECT_EQ(stat("/tmp/missing/x", &r), -fd::kENOENT);
}

TEST_F(MemFsTest, AWriteBeyondTheEndLeavesAZeroFilledGap) {
  auto f = create("/tmp", "gap");
  ASSERT_EQ(f->lseek(100, 0), 100);
  ASSERT_EQ(write(*f, "0123456789"), 10);
  fd::StatRecord r;
  ASSERT_EQ(stat("/tmp/gap", &r), 0);
  // 100 skipped bytes plus 10 written; (110 + 511) / 512 gives the single block expected below.
  EXPECT_EQ(r.size, 110);
  EXPECT_EQ(r.mode, 0100644u);
  EXPECT_EQ(r.blocks, 1);
  ASSERT_EQ(f->lseek(0, 0), 0);
  EXPECT_EQ(read(*f, 200), std::string(100, '\0') + "0123456789");
  // At the end: 0, and the position stays.
  EXPECT_EQ(read(*f, 10), "");
  EXPECT_EQ(f->lseek(0, 1), 110);
}

// The appender seeks to 0, yet its write starts at the current size 3, and its position ends at 3
// + 2 = 5.
TEST_F(MemFsTest, AppendWritesAlwaysGoToTheEnd) {
  auto writer = create("/tmp", "log");
  auto appender = open("/tmp", "log", true);
  ASSERT_EQ(write(*writer, "abc"), 3);
  ASSERT_EQ(appender->lseek(0, 0), 0);
  ASSERT_EQ(write(*appender, "de"), 2);
  EXPECT_EQ(appender->lseek(0, 1), 5);
  ASSERT_EQ(writer->lseek(0, 0), 0);
  EXPECT_EQ(read(*writer, 10), "abcde");
}

// With 5 bytes, -2 from the end gives 3 and +1 gives 4. From there -10 would reach -6, INT64_MAX
// overflows, and 3 is no known origin.
TEST_F(MemFsTest, SeeksRelativeToEachOriginAndRefuseNegativePositions) {
  auto f = create("/tmp", "s");
  ASSERT_EQ(write(*f, "hello"), 5);
  EXPECT_EQ(f->lseek(-2, 2), 3);
  EXPECT_EQ(f->lseek(1, 1), 4);
  EXPECT_EQ(f->lseek(-10, 1), -fd::kEINVAL);
  EXPECT_EQ(f->lseek(INT64_MAX, 1), -fd::kEINVAL);
  EXPECT_EQ(f->lseek(0, 3), -fd::kEINVAL);
  EXPECT_EQ(f->lseek(0, 1), 4);  // unchanged by the refusals
}

TEST_F(MemFsTest, TruncationEmptiesTheFileForEveryDescriptor) {
  auto a = create("/tmp", "t");
  auto b = open("/tmp", "t");
  ASSERT_EQ(write(*a, "contents"), 8);
  MemFile* file = dir("/tmp")->find_file(view("t"));
  file->data.clear();  // what open with O_TRUNC does under the file's lock
  // The position of b is 0 and so is the size, which already counts as the end.
  EXPECT_EQ(read(*b, 10), "");
  fd::StatRecord r;
  ASSERT_EQ(a->fstat(&r), 0);
  EXPECT_EQ(r.size, 0);
  // MemFileObject overrides none of these three calls, so the answers come from its base class.
  EXPECT_EQ(a->ftruncate(0), -fd::kEINVAL);
  EXPECT_EQ(a->getdents(nullptr, 0), -fd::kENOTDIR);
  EXPECT_EQ(a->poll(fd::kPOLLIN | fd::kPOLLOUT), 0);
}

// The file has two references, from its entry and from f. Removing the name drops one, and the
// other keeps the bytes readable and writable.
TEST_F(MemFsTest, AnUnlinkedFileLivesOnInItsOpenDescriptor) {
  auto f = create("/tmp", "gone");
  ASSERT_EQ(write(*f, "still here"), 10);
  ASSERT_EQ(dir("/tmp")->remove_file(view("gone")), 0);
  EXPECT_EQ(dir("/tmp")->find_file(view("gone")), nullptr);
  ASSERT_EQ(f->lseek(0, 0), 0);
  EXPECT_EQ(read(*f, 20), "still here");
  ASSERT_EQ(write(*f, "!"), 1);
  // The write through f did not bring the name back.
  EXPECT_EQ(dir("/tmp")->remove_file(view("gone")), -fd::kENOENT);
}

TEST_F(MemFsTest, NamesOfFilesAndDirectories) {
  MemDir* tmp = dir("/tmp");
  ASSERT_EQ(tmp->create_file(view("f")), 0);
  EXPECT_EQ(tmp->make_dir(view("f")), -fd::kEEXIST);
  ASSERT_EQ(tmp->make_dir(view("d")), 0);
  EXPECT_EQ(tmp->make_dir(view("d")), -fd::kEEXIST);
  // A directory is not a file: unlink says so, rmdir takes it when empty.
  EXPECT_EQ(tmp->remove_file(view("d")), -fd::kEISDIR);
  // One file inside is enough to make remove_dir refuse; once it is removed, the same call
  // succeeds.
  ASSERT_EQ(dir("/tmp/d")->create_file(view("inner")), 0);
  EXPECT_EQ(tmp->remove_dir(view("d")), -fd::kENOTEMPTY);
  EXPECT_EQ(tmp->remove_dir(view("f")), -fd::kENOTDIR);
  EXPECT_EQ(tmp->remove_dir(view("none")), -fd::kENOENT);
  ASSERT_EQ(dir("/tmp/d")->remove_file(view("inner")), 0);
  EXPECT_EQ(tmp->remove_dir(view("d")), 0);
  EXPECT_EQ(dir("/tmp/d"), nullptr);
  // "." and ".." are ordinary names.
  EXPECT_EQ(tmp->make_dir(view("..")), 0);
  // Were ".." taken as the parent, this lookup would give the root; make_dir above has added it as
  // a child of tmp.
  EXPECT_NE(dir("/tmp/.."), nullptr);
}

TEST_F(MemFsTest, ListingsNameDirectoriesFirstEachInByteOrder) {
  MemDir* tmp = dir("/tmp");
  for (const char* name : {"b", "A", "a"}) ASSERT_EQ(tmp->create_file(view(name)), 0);
  // The second name starts with byte 0xC3, which must sort after "z" (0x7A); a comparison of
  // signed chars would put it first.
  for (const char* name : {"z", "\xc3\xa9"}) ASSERT_EQ(tmp->make_dir(view(name)), 0);
  size_t dirs = 0;
  EXPECT_EQ(listing("/tmp", &dirs), (std::vector<std::string>{"z", "\xc3\xa9", "A", "a", "b"}));
  EXPECT_EQ(dirs, 2u);
}

// "source" sorts before "target", so the entry at index 1 receives the moved file and the one at
// index 0 is then erased. The replaced file loses only the directory's reference.
TEST_F(MemFsTest, RenameKeepsEachKindInItsOwnMap) {
  MemDir* tmp = dir("/tmp");
  auto old_target = create("/tmp", "target");
  ASSERT_EQ(write(*old_target, "old"), 3);
  auto moved = create("/tmp", "source");
  ASSERT_EQ(write(*moved, "new"), 3);
  ASSERT_EQ(tmp->rename_entry(view("source"), view("target")), 0);
  EXPECT_EQ(tmp->find_file(view("source")), nullptr);
  auto reopened = open("/tmp", "target");
  EXPECT_EQ(read(*reopened, 10), "new");
  // The replaced file lives on in its descriptor.
  ASSERT_EQ(old_target->lseek(0, 0), 0);
  EXPECT_EQ(read(*old_target, 10), "old");

  ASSERT_EQ(tmp->make_dir(view("d1")), 0);
  ASSERT_EQ(dir("/tmp/d1")->create_file(view("x")), 0);
  ASSERT_EQ(tmp->make_dir(view("d2")), 0);
  // The empty d2 is destroyed and its entry takes over d1 with its contents, which is why x is
  // then found under d2.
  ASSERT_EQ(tmp->rename_entry(view("d1"), view("d2")), 0);
  EXPECT_EQ(dir("/tmp/d1"), nullptr);
  EXPECT_TRUE(dir("/tmp/d2")->has_file(view("x")));
  EXPECT_EQ(tmp->rename_entry(view("none"), view("x")), -fd::kENOENT);
  // Renaming to the same name must succeed and keep the file, as the listing below confirms.
  EXPECT_EQ(tmp->rename_entry(view("target"), view("target")), 0);
  size_t dirs;
  EXPECT_EQ(listing("/tmp", &dirs), (std::vector<std::string>{"d2", "target"}));
}

// A destructor that called itself per level would need 100000 nested stack frames. Here each level
// has one sub-directory, so the pending stack never holds more than one entry.
TEST_F(MemFsTest, ADeepTreeIsDestroyedWithoutRecursion) {
  MemDir* at = dir("/tmp");
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(at->make_dir(view("d")), 0);
    at = at->find_dir(view("d"));
  }
  ASSERT_EQ(at->create_file(view("leaf")), 0);
  // From here on, at points into the destroyed tree and must not be used.
  ASSERT_TRUE(fs_.init());  // replaces the whole tree
  EXPECT_EQ(dir("/tmp/d"), nullptr);
}

TEST(DirectoryListing, RecordsAreNumberedFromOneAndTheWholeListingComesEveryTime) {
  lib::Vector<lib::String> names;
  for (const char* n : {"sub", "file"}) {
    lib::String s;
    ASSERT_TRUE(s.assign(n, std::char_traits<char>::length(n)));
    ASSERT_TRUE(names.push_back(std::move(s)));
  }
  // The 1 says how many of the leading names are directories: "sub" is one, "file" is not.
  disk::DiskDirObject listing(std::move(names), 1);
  // Filled with 0xEE so that a zero found later must have been written by getdents.
  std::vector<uint8_t> buffer(2 * fd::kDirRecordSize, 0xEE);
  // Room for 559 bytes is one short of two 280-byte records, and the call fails instead of
  // returning just the first.
  EXPECT_EQ(listing.getdents(buffer.data(), buffer.size() - 1), -fd::kEINVAL);
  // The second pass expects the same 560 bytes again, not an end of listing.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(listing.getdents(buffer.data(), buffer.size()), 560);
    const uint8_t* second = buffer.data() + fd::kDirRecordSize;
    EXPECT_EQ(second[0], 2);                     // d_ino
    EXPECT_EQ(second[8] | second[9] << 8, 560);  // d_off
    // The record length, low byte first like the offset above; the name starts at byte 19.
    EXPECT_EQ(second[16] | second[17] << 8, 280);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(second + 19)), "file");
    EXPECT_EQ(second[274], 0);
  }
  EXPECT_TRUE(listing.entry(0).directory);
  EXPECT_FALSE(listing.entry(1).directory);
  // An index past the last name yields a null name.
  EXPECT_EQ(listing.entry(2).name, nullptr);
  fd::StatRecord r;
  ASSERT_EQ(listing.fstat(&r), 0);
  EXPECT_EQ(r.mode, 040755u);
  EXPECT_EQ(listing.read(buffer.data(), 1), -fd::kEBADF);
}

}  // namespace
}  // namespace kernel::fs::mem::tests::mem_fs_test
