// Files and directories of a mounted disk: resolution, symbolic links,
// directory growth, the copy-on-write read and write path, checksums, two
// descriptors on one file, truncation, relocation, the namespace calls and
// crash cuts through fsync and close.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kernel/fd/event_fd.h"
#include "kernel/fd/fd_table.h"
#include "kernel/fs/disk/disk_file.h"
#include "kernel/fs/disk/namespace_ops.h"
#include "kernel/fs/disk/tests/disk_test_support.h"

namespace kernel::fs::disk::tests::files_test {
namespace {

Name name(const std::string& s) { return {s.data(), s.size()}; }

// Equal contents, or where they part (without printing megabytes).
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size() << ", first difference at " << at;
}

// A file object that drops its reference at the end of the scope.
struct File {
  DiskFileObject* object = nullptr;
  File() = default;
  explicit File(DiskFileObject* o) : object(o) {}
  File(File&& other) noexcept : object(other.object) { other.object = nullptr; }
  File& operator=(File&& other) noexcept {
    std::swap(object, other.object);
    return *this;
  }
  ~File() {
    if (object != nullptr) {
      (void)object->close();
      object->drop();
    }
  }
  DiskFileObject* operator->() const { return object; }
  explicit operator bool() const { return object != nullptr; }
};

std::string pattern(size_t n, char seed) {
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

class DiskFiles : public ::testing::Test {
 protected:
  static constexpr uint64_t kBlocks = 4096;

  void SetUp() override { mount(std::make_unique<FakeBlockDevice>(kBlocks), true); }
  void TearDown() override { fs_.volume = nullptr; }

  void mount(std::unique_ptr<FakeBlockDevice> device, bool format) {
    device_ = std::move(device);
    volume_.reset(format ? Volume::format(device_.get(), 5) : Volume::attach(device_.get(), 5));
    ASSERT_NE(volume_, nullptr);
    volume_->set_clock([] { return uint64_t{1000}; });
    fs_.volume = volume_.get();
  }
  // What a crash at this moment leaves, mounted (the open files are gone).
  void crash_and_remount(Keep keep = Keep::None) {
    fs_.volume = nullptr;
    auto image = device_->crash(keep);
    volume_.reset();
    mount(std::make_unique<FakeBlockDevice>(kBlocks, std::move(image)), false);
  }
  Volume& v() { return *volume_; }

  int32_t open(const std::string& path, uint32_t flags, File* out) {
    Opened opened;
    int32_t s;
    {
      DiskFsGuard guard(fs_, DiskFsLocation::Open);
      s = open_path(v(), name(path), flags, &opened);
    }
    if (s == 0 && !opened.directory)
      *out = File(new DiskFileObject(fs_, opened.inode, (flags & fd::kO_APPEND) != 0));
    return s;
  }
  File open(const std::string& path, uint32_t flags = 0) {
    File f;
    EXPECT_EQ(open(path, flags, &f), 0) << path;
    return f;
  }
  File create(const std::string& path) { return open(path, fd::kO_CREAT); }
  static void write(File& f, const std::string& bytes) {
    ASSERT_EQ(f->write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
  }
  // count blocks written to a, each fsynced with a block of b after it, so
  // that no two of them touch (an extent each); what a holds now.
  static std::string interleave(File& a, File& b, int count, char seed) {
    std::string written;
    for (int i = 0; i < count; ++i) {
      std::string block = pattern(4096, static_cast<char>(seed + i));
      write(a, block);
      EXPECT_EQ(a->fsync(), 0);
      write(b, pattern(4096, 'b'));
      EXPECT_EQ(b->fsync(), 0);
      written += block;
    }
    return written;
  }
  static std::string read_all(File& f) {
    EXPECT_EQ(f->lseek(0, 0), 0);
    std::string out;
    char buf[5000];
    for (;;) {
      int64_t n = f->read(buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  std::string contents(const std::string& path) {
    File f = open(path);
    return f ? read_all(f) : "<missing>";
  }
  int32_t stat(const std::string& path, fd::StatRecord* st = nullptr) {
    fd::StatRecord local;
    return stat_path(v(), name(path), true, st != nullptr ? st : &local);
  }
  std::vector<std::string> list(const std::string& path) {
    Opened opened;
    EXPECT_EQ(open_path(v(), name(path), fd::kO_DIRECTORY, &opened), 0) << path;
    std::vector<std::string> names;
    for (const Listed& e : opened.listing) names.emplace_back(e.name.data(), e.name.size());
    return names;
  }
  // Free blocks once every release has committed.
  uint64_t free_blocks() {
    EXPECT_EQ(v().sync(), 0);
    return v().blocks().free_blocks();
  }
  uint32_t resolve_inode(const std::string& path) {
    Resolved r;
    EXPECT_TRUE(resolve_path(v(), name(path), true, &r)) << path;
    return r.inode;
  }
  Inode inode_of(const std::string& path) {
    Resolved r;
    EXPECT_TRUE(resolve_path(v(), name(path), true, &r)) << path;
    return r.record;
  }

  std::unique_ptr<FakeBlockDevice> device_;
  std::unique_ptr<Volume> volume_;
  DiskFs fs_;
  CapturedLines quiet_;
};

TEST_F(DiskFiles, PathsResolveAsTheirComponentsSay) {
  ASSERT_EQ(make_directory(v(), name("a")), 0);
  ASSERT_EQ(make_directory(v(), name("a/b")), 0);
  create("a/b/f");
  create("top");
  struct Case {
    const char* path;
    int32_t result;
  };
  for (const Case& c : {Case{"", 0}, Case{"/", 0}, Case{"///", 0}, Case{"a//b", 0}, Case{"a/b/", 0},
                        Case{"/a/b/f", 0}, Case{"top/x", -2}, Case{"a/./b", -2}, Case{"a/b/..", -2},
                        Case{"missing", -2}, Case{"a/missing/f", -2}}) {
    EXPECT_EQ(stat(c.path), c.result) << c.path;
  }
  fd::StatRecord st;
  ASSERT_EQ(stat("", &st), 0);
  EXPECT_EQ(st.ino, 1u);
  EXPECT_EQ(st.mode, 0x41EDu);
  Resolved parent;
  Name last;
  ASSERT_TRUE(resolve_parent(v(), name("a/b/"), &parent, &last));
  EXPECT_EQ(last.size, 0u);
  EXPECT_EQ(parent.inode, inode_of("a/b").mode != 0 ? parent.inode : 0u);

  // Names: 55 bytes is the limit.
  std::string longest(55, 'n'), too_long(56, 'n');
  File f;
  EXPECT_EQ(open(longest, fd::kO_CREAT, &f), 0);
  EXPECT_EQ(open(too_long, fd::kO_CREAT, &f), -36);
  EXPECT_EQ(make_directory(v(), name(too_long)), -36);
  EXPECT_EQ(make_directory(v(), name("a")), -17);
  EXPECT_EQ(open("top", fd::kO_CREAT | fd::kO_EXCL, &f), -17);
  EXPECT_EQ(open("fresh", fd::kO_CREAT | fd::kO_EXCL, &f), 0);
}

TEST_F(DiskFiles, SymbolicLinksResolveFromTheirDirectoryOrTheRoot) {
  ASSERT_EQ(make_directory(v(), name("d")), 0);
  File f = create("d/target");
  write(f, "linked");
  ASSERT_EQ(f->fsync(), 0);
  ASSERT_EQ(make_symlink(v(), name("target"), name("d/relative")), 0);
  ASSERT_EQ(make_symlink(v(), name("/d/target"), name("absolute")), 0);
  ASSERT_EQ(make_symlink(v(), name("d"), name("dirlink")), 0);
  EXPECT_TRUE(same_bytes(contents("d/relative"), "linked"));
  EXPECT_TRUE(same_bytes(contents("absolute"), "linked"));
  EXPECT_TRUE(same_bytes(contents("dirlink/target"), "linked"));
  lib::String target;
  ASSERT_EQ(read_symlink(v(), name("absolute"), &target), 0);
  EXPECT_EQ(std::string(target.data(), target.size()), "/d/target");
  EXPECT_EQ(read_symlink(v(), name("d/target"), &target), -22);
  // A chain of 40 expansions resolves, 41 do not.
  for (int i = 1; i <= 41; ++i) {
    std::string to = i == 1 ? "d/target" : "l" + std::to_string(i - 1);
    ASSERT_EQ(make_symlink(v(), name(to), name("l" + std::to_string(i))), 0);
  }
  EXPECT_TRUE(same_bytes(contents("l40"), "linked"));
  EXPECT_EQ(stat("l41"), -2);
  // A loop ends as not found.
  ASSERT_EQ(make_symlink(v(), name("loop2"), name("loop1")), 0);
  ASSERT_EQ(make_symlink(v(), name("loop1"), name("loop2")), 0);
  EXPECT_EQ(stat("loop1"), -2);
}

TEST_F(DiskFiles, DirectoriesGrowByABlockAndReuseFreedSlots) {
  ASSERT_EQ(make_directory(v(), name("d")), 0);
  EXPECT_EQ(inode_of("d").size, 0u);
  for (int i = 0; i < 64; ++i) create("d/f" + std::to_string(i));
  EXPECT_EQ(inode_of("d").size, 4096u);
  create("d/f64");
  Inode d = inode_of("d");
  EXPECT_EQ(d.size, 8192u);
  EXPECT_EQ(d.block_count, 2u);
  EXPECT_EQ(d.extent_count, 1u) << "the second block follows the first";
  ASSERT_EQ(unlink_path(v(), name("d/f3")), 0);
  create("d/again");
  EXPECT_EQ(inode_of("d").size, 8192u);
  std::vector<std::string> names = list("d");
  ASSERT_EQ(names.size(), 65u);
  EXPECT_EQ(names[3], "again") << "the freed slot, in on-disk order";
  // Everything survives a remount.
  crash_and_remount();
  EXPECT_EQ(list("d").size(), 65u);
  EXPECT_EQ(stat("d/f64"), 0);
}

// A write goes to new blocks that every open of the file reads at once,
// as on Linux; the inode on the disk changes only when one of them syncs.
TEST_F(DiskFiles, WritesAreCopyOnWriteUntilSynced) {
  File a = create("f");
  write(a, pattern(10000, 'a'));
  ASSERT_EQ(a->fsync(), 0);
  uint64_t before = inode_of("f").extents[0].physical;
  File b = open("f");
  // An overwrite in the middle of block 1 keeps the rest of it.
  ASSERT_EQ(a->lseek(5000, 0), 5000);
  write(a, "XYZ");
  std::string expected = pattern(10000, 'a');
  expected.replace(5000, 3, "XYZ");
  EXPECT_TRUE(same_bytes(read_all(a), expected));
  EXPECT_TRUE(same_bytes(read_all(b), expected)) << "another descriptor reads it before any sync";
  fd::StatRecord st;
  EXPECT_EQ(stat("f", &st), 0);
  EXPECT_EQ(inode_of("f").extents[0].physical, before) << "the inode is unchanged before sync";
  ASSERT_EQ(a->fsync(), 0);
  EXPECT_TRUE(same_bytes(read_all(b), expected));
  // Writing the same block twice before a sync takes one new block.
  uint64_t free_before = free_blocks();
  ASSERT_EQ(a->lseek(0, 0), 0);
  write(a, "1");
  ASSERT_EQ(a->lseek(1, 0), 1);
  write(a, "2");
  EXPECT_EQ(v().blocks().free_blocks(), free_before - 1);
  // Zero bytes change nothing; appends go to the end whatever the position.
  EXPECT_EQ(a->write("", 0), 0);
  File c = open("f", fd::kO_APPEND);
  ASSERT_EQ(c->lseek(0, 0), 0);
  write(c, "tail");
  ASSERT_EQ(c->fstat(&st), 0);
  EXPECT_EQ(st.size, 10004);
  EXPECT_EQ(c->lseek(0, 1), 10004);
  ASSERT_EQ(c->fsync(), 0);
  ASSERT_EQ(a->fsync(), 0);
  expected.replace(0, 2, "12");
  EXPECT_TRUE(same_bytes(contents("f"), expected + "tail"));
}

TEST_F(DiskFiles, HolesReadAsZerosAndDamagedBlocksAsErrors) {
  File f = create("sparse");
  ASSERT_EQ(f->lseek(3 * 4096 + 10, 0), 3 * 4096 + 10);
  write(f, "end");
  ASSERT_EQ(f->fsync(), 0);
  std::string all = contents("sparse");
  ASSERT_EQ(all.size(), 3u * 4096 + 13);
  EXPECT_EQ(all.substr(0, 3 * 4096 + 10), std::string(3 * 4096 + 10, '\0'));
  EXPECT_EQ(all.substr(3 * 4096 + 10), "end");
  ASSERT_EQ(f->ftruncate(5 * 4096), 0);
  EXPECT_EQ(contents("sparse").size(), 5u * 4096);

  File g = create("damaged");
  write(g, pattern(8192, 'q'));
  ASSERT_EQ(g->close(), 0);
  Inode inode = inode_of("damaged");
  uint64_t second = map_block(inode, 1);
  // The data cache holds it; a remount reads it from the disk.
  crash_and_remount();
  device_->poke(second, 17, 0xFF);
  File h = open("damaged");
  char buf[10000];
  EXPECT_EQ(h->read(buf, sizeof buf), 4096) << "the bytes before the damaged block";
  EXPECT_EQ(h->read(buf, sizeof buf), -5);
}

TEST_F(DiskFiles, TwoDescriptorsOnOneBlockFreeEachBlockOnce) {
  File seed = create("shared");
  write(seed, pattern(4096 * 3, 's'));
  ASSERT_EQ(seed->close(), 0);
  uint64_t baseline = free_blocks();
  File a = open("shared"), b = open("shared");
  write(a, "AAAA");
  write(b, "BB");
  EXPECT_EQ(v().blocks().free_blocks(), baseline - 1) << "one new block for both writes";
  ASSERT_EQ(a->fsync(), 0);
  ASSERT_EQ(b->fsync(), 0);
  EXPECT_EQ(free_blocks(), baseline) << "three blocks in use, as before";
  std::string expected = pattern(4096 * 3, 's');
  expected.replace(0, 4, "BBAA");
  EXPECT_TRUE(same_bytes(contents("shared"), expected));
  // A truncation by another open gives back what b wrote and has not
  // published, and the blocks the file mapped: nothing is freed twice when
  // b syncs after another file took them.
  write(b, "bb");
  File t;
  ASSERT_EQ(open("shared", fd::kO_TRUNC, &t), 0);
  EXPECT_EQ(free_blocks(), baseline + 3) << "three blocks back, and b's write";
  File c = create("other");
  write(c, pattern(4096 * 3, 'o'));  // takes the freed blocks
  ASSERT_EQ(c->fsync(), 0);
  ASSERT_EQ(b->fsync(), 0);
  EXPECT_TRUE(same_bytes(contents("other"), pattern(4096 * 3, 'o')));
  EXPECT_TRUE(same_bytes(contents("shared"), "")) << "the truncation stays";
  EXPECT_EQ(free_blocks(), baseline);
}

// The opens of one file share its data and size, as on Linux: what one
// writes, the others read and extend; appends through two of them follow
// each other; a later open's O_TRUNC is not undone by an earlier open's
// close; and what they wrote is on the disk once the last one closes.
TEST_F(DiskFiles, OpensOfOneFileShareItsDataAndSize) {
  { File root_block = create("first"); }
  uint64_t baseline = free_blocks();
  File a, b;
  ASSERT_EQ(open("f", fd::kO_CREAT | fd::kO_TRUNC, &a), 0);
  ASSERT_EQ(open("f", 0, &b), 0);
  write(a, "hello");
  fd::StatRecord st;
  ASSERT_EQ(b->fstat(&st), 0);
  EXPECT_EQ(st.size, 5) << "the size a's write reached";
  ASSERT_EQ(stat("f", &st), 0);
  EXPECT_EQ(st.size, 5) << "through the path too";
  EXPECT_EQ(b->lseek(0, 2), 5);
  ASSERT_EQ(b->write_at("WORLD", 5, 5), 5);
  EXPECT_TRUE(same_bytes(read_all(a), "helloWORLD"));
  ASSERT_EQ(a->close(), 0);
  ASSERT_EQ(b->close(), 0);
  EXPECT_TRUE(same_bytes(contents("f"), "helloWORLD"));
  EXPECT_EQ(free_blocks(), baseline - 1);

  File x = open("log", fd::kO_CREAT | fd::kO_APPEND), y = open("log", fd::kO_APPEND);
  for (const char* piece : {"1", "2", "3", "4"}) write(piece[0] % 2 == 1 ? x : y, piece);
  ASSERT_EQ(x->close(), 0);
  EXPECT_TRUE(same_bytes(read_all(y), "1234"));
  ASSERT_EQ(y->close(), 0);

  // Disjoint writes to one block, each from its own open, both kept
  // whichever closes last.
  File p = open("f"), q = open("f");
  ASSERT_EQ(p->write_at("AB", 2, 100), 2);
  ASSERT_EQ(q->write_at("CD", 2, 200), 2);
  ASSERT_EQ(q->close(), 0);
  ASSERT_EQ(p->close(), 0);
  std::string both = "helloWORLD" + std::string(90, '\0') + "AB" + std::string(98, '\0') + "CD";
  EXPECT_TRUE(same_bytes(contents("f"), both));

  File u = open("f"), t;
  write(u, "undone?");
  ASSERT_EQ(open("f", fd::kO_TRUNC, &t), 0);
  ASSERT_EQ(u->close(), 0);
  EXPECT_TRUE(same_bytes(contents("f"), "")) << "u's close brings nothing back";
  ASSERT_EQ(t->close(), 0);
  crash_and_remount();
  EXPECT_TRUE(same_bytes(contents("f"), ""));
  EXPECT_TRUE(same_bytes(contents("log"), "1234"));
  EXPECT_EQ(free_blocks(), baseline - 1) << "log's block; nothing left behind";
}

TEST_F(DiskFiles, TruncationShortensGrowsAndClearsTheTail) {
  File f = create("t");
  write(f, pattern(3 * 4096, 't'));
  ASSERT_EQ(f->fsync(), 0);
  uint64_t baseline = free_blocks();
  ASSERT_EQ(f->ftruncate(4096 + 100), 0);
  EXPECT_EQ(inode_of("t").block_count, 2u);
  EXPECT_EQ(free_blocks(), baseline + 1);
  ASSERT_EQ(f->ftruncate(3 * 4096), 0);
  std::string expected = pattern(4096 + 100, 't') + std::string(2 * 4096 - 100, '\0');
  EXPECT_TRUE(same_bytes(contents("t"), expected))
      << "bytes past a shortened end read as zeros when it grows";
  ASSERT_EQ(f->ftruncate(0), 0);
  EXPECT_EQ(inode_of("t").extent_count, 0u);
  EXPECT_TRUE(same_bytes(contents("t"), ""));
  EXPECT_EQ(free_blocks(), baseline + 3);
}

// A cut inside a block that only the opens wrote: the copy with the bytes
// past the end cleared replaces their write, their writes past the end go,
// and every block they took comes back.
TEST_F(DiskFiles, TruncationInsideABlockTheOpensWroteKeepsTheirBytesBeforeTheEnd) {
  File f = create("t");
  write(f, pattern(3 * 4096, 't'));
  ASSERT_EQ(f->fsync(), 0);
  uint64_t baseline = free_blocks();
  std::string patch = pattern(200, 'p');
  ASSERT_EQ(f->write_at(patch.data(), patch.size(), 4096 + 50), 200);
  ASSERT_EQ(f->write_at("past", 4, 2 * 4096 + 9), 4);
  ASSERT_EQ(f->write_at("later", 5, 5 * 4096), 5);
  ASSERT_EQ(f->ftruncate(4096 + 100), 0);
  ASSERT_EQ(f->ftruncate(3 * 4096), 0);
  std::string expected = pattern(3 * 4096, 't').substr(0, 4096 + 50) + patch.substr(0, 50);
  expected += std::string(3 * 4096 - expected.size(), '\0');
  EXPECT_TRUE(same_bytes(contents("t"), expected));
  { File mark = create("mark"); }  // a commit: what the cut released is free
  EXPECT_EQ(free_blocks(), baseline + 1);
  crash_and_remount();
  EXPECT_TRUE(same_bytes(contents("t"), expected));
}

// A cut inside a block copies that block with the bytes past the end
// cleared and merges the copy before anything is released. Where the merge
// fails, the call says so and nothing changed: size, bytes, blocks, the
// opens' unpublished writes. It answered 0 with the blocks past the end
// released and the old bytes left in the block, which a later growth read
// back in place of zeros. Here the copy makes a seventh extent, so the
// merge moves the file into one run: it fails when a block to move cannot
// be read, and when no run is free.
TEST_F(DiskFiles, ACutWhoseMergeFailsChangesNothing) {
  enum class Fault { UnreadableBlock, NoFreeRun };
  for (Fault fault : {Fault::UnreadableBlock, Fault::NoFreeRun}) {
    SCOPED_TRACE(fault == Fault::UnreadableBlock ? "a block that cannot be read" : "no free run");
    mount(std::make_unique<FakeBlockDevice>(kBlocks), true);
    // Five extents of one block, then one of three.
    std::string data;
    {
      File a = create("a"), b = create("b");
      data = interleave(a, b, 5, 'a');
      write(a, pattern(3 * 4096, 'z'));
      data += pattern(3 * 4096, 'z');
    }
    const Inode before = inode_of("a");
    ASSERT_EQ(before.extent_count, 6u);
    ASSERT_EQ(map_block(before, 6), map_block(before, 5) + 1);
    const uint64_t cut = 6 * 4096 + 100;
    File filler;
    if (fault == Fault::UnreadableBlock) {
      crash_and_remount(Keep::All);  // nothing of the file in the data cache
      device_->fail_read(map_block(before, 0));
    } else {
      filler = create("filler");
      write(filler, pattern(4096 * (free_blocks() - 4), 'f'));
      ASSERT_EQ(filler->fsync(), 0);
    }
    File a = open("a");
    ASSERT_EQ(a->write_at("late", 4, 9 * 4096), 4) << "a write of the opens past the new end";
    std::string seen = data + std::string(9 * 4096 - data.size(), '\0') + "late";
    { File mark = create("mark"); }
    uint64_t free_now = free_blocks();

    EXPECT_EQ(a->ftruncate(cut), fault == Fault::UnreadableBlock ? -fd::kEIO : -fd::kENOSPC);
    fd::StatRecord st;
    ASSERT_EQ(a->fstat(&st), 0);
    EXPECT_EQ(st.size, static_cast<int64_t>(seen.size()));
    std::string rest(seen.size() - 4096, '?');  // block 0 may be the unreadable one
    ASSERT_EQ(a->read_at(rest.data(), rest.size(), 4096), static_cast<int64_t>(rest.size()));
    EXPECT_TRUE(same_bytes(rest, seen.substr(4096)));
    Inode after = inode_of("a");
    EXPECT_EQ(after.size, data.size());
    for (uint32_t l = 0; l < 8; ++l) EXPECT_EQ(map_block(after, l), map_block(before, l)) << l;
    { File mark = create("mark2"); }  // a commit, with the bitmap
    EXPECT_EQ(free_blocks(), free_now) << "nothing released, nothing kept";

    // Once the fault is gone the same cut succeeds and a growth reads zeros.
    a = File();
    filler = File();
    crash_and_remount();
    if (fault == Fault::NoFreeRun) {
      ASSERT_EQ(unlink_path(v(), name("filler")), 0);
    }
    EXPECT_TRUE(same_bytes(contents("a"), data)) << "the disk kept the file whole";
    a = open("a");
    ASSERT_EQ(a->ftruncate(cut), 0);
    ASSERT_EQ(a->ftruncate(8 * 4096), 0);
    std::string cut_and_grown = data.substr(0, cut) + std::string(8 * 4096 - cut, '\0');
    EXPECT_TRUE(same_bytes(contents("a"), cut_and_grown));
    EXPECT_EQ(inode_of("a").extent_count, 1u) << "moved into one run";
  }
}

TEST_F(DiskFiles, SevenExtentsRelocateIntoOneRunOrKeepTheirBlocks) {
  // Interleave two files so that every block of the first is apart.
  File a = create("a"), b = create("b");
  std::string expected = interleave(a, b, 7, 'a');
  EXPECT_EQ(inode_of("a").extent_count, 1u) << "relocated into one run";
  EXPECT_TRUE(same_bytes(contents("a"), expected));
  crash_and_remount();
  EXPECT_TRUE(same_bytes(contents("a"), expected)) << "the relocated data reached the disk before the inode";

  // Without a free run of the file's length the sync fails and nothing is
  // lost.
  File c = create("c"), d = create("d");
  std::string c_expected = interleave(c, d, 6, 'c');
  // Fill the disk but for scattered single blocks.
  File filler = create("filler");
  uint64_t left = free_blocks();
  write(filler, pattern(4096 * (left - 4), 'f'));
  ASSERT_EQ(filler->fsync(), 0);
  uint64_t free_now = free_blocks();
  write(c, pattern(4096, 'X'));
  EXPECT_EQ(c->fsync(), -28);
  EXPECT_TRUE(same_bytes(contents("c"), c_expected + pattern(4096, 'X'))) << "the write stays with the opens";
  EXPECT_EQ(free_blocks(), free_now - 1) << "only the written block is taken";
  EXPECT_EQ(inode_of("c").extent_count, 6u);
  crash_and_remount();
  EXPECT_TRUE(same_bytes(contents("c"), c_expected)) << "the file keeps every block it maps";
}

TEST_F(DiskFiles, NamespaceCallsAnswerAsLinuxDoes) {
  ASSERT_EQ(make_directory(v(), name("d")), 0);
  ASSERT_EQ(make_directory(v(), name("d/sub")), 0);
  ASSERT_EQ(make_directory(v(), name("full")), 0);
  create("full/x");
  File f = create("file");
  write(f, "one");
  ASSERT_EQ(f->close(), 0);
  struct Case {
    const char* from;
    const char* to;
    int32_t result;
  };
  for (const Case& c : {Case{"file", "file", 0}, Case{"d", "d/sub/inner", -22}, Case{"d", "d", 0},
                        Case{"d", "full", -39}, Case{"file", "d", -21}, Case{"d", "file", -20},
                        Case{"missing", "x", -2}, Case{"file", "nowhere/x", -2}}) {
    EXPECT_EQ(rename_path(v(), name(c.from), name(c.to)), c.result) << c.from << " -> " << c.to;
  }
  EXPECT_TRUE(same_bytes(contents("file"), "one"));
  EXPECT_EQ(list("d"), std::vector<std::string>{"sub"});
  EXPECT_EQ(unlink_path(v(), name("d")), -21);
  EXPECT_EQ(remove_directory(v(), name("full")), -39);
  EXPECT_EQ(remove_directory(v(), name("file")), -20);
  EXPECT_EQ(remove_directory(v(), name("d/sub")), 0);
  EXPECT_EQ(stat("d/sub"), -2);

  // A file renamed over one that a descriptor still reads.
  File g = create("new");
  write(g, "two");
  ASSERT_EQ(g->close(), 0);
  File reader = open("file");
  uint64_t baseline = free_blocks();
  ASSERT_EQ(rename_path(v(), name("new"), name("file")), 0);
  EXPECT_TRUE(same_bytes(read_all(reader), "one"));
  EXPECT_TRUE(same_bytes(contents("file"), "two"));
  EXPECT_EQ(free_blocks(), baseline);
  ASSERT_EQ(reader->close(), 0);
  EXPECT_EQ(free_blocks(), baseline + 1) << "the last close releases the replaced file";
  EXPECT_EQ(stat("new"), -2);
}

// Through every open of it: the first close publishes what they wrote, the
// last releases the inode with every block, published or not.
TEST_F(DiskFiles, AnUnlinkedOpenFileLivesUntilItsLastClose) {
  File f = create("gone");
  write(f, pattern(9000, 'g'));
  ASSERT_EQ(f->fsync(), 0);
  File g = open("gone");
  uint64_t baseline = free_blocks();
  ASSERT_EQ(unlink_path(v(), name("gone")), 0);
  EXPECT_EQ(stat("gone"), -2);
  EXPECT_TRUE(same_bytes(read_all(f), pattern(9000, 'g')));
  write(f, "more");
  EXPECT_EQ(free_blocks(), baseline - 1);
  ASSERT_EQ(f->close(), 0);
  EXPECT_EQ(free_blocks(), baseline) << "f's new block took the place of its last";
  EXPECT_TRUE(same_bytes(read_all(g), pattern(9000, 'g') + "more"));
  ASSERT_EQ(g->write_at("x", 1, 20000), 1);
  EXPECT_EQ(free_blocks(), baseline - 1);
  ASSERT_EQ(g->close(), 0);
  EXPECT_EQ(free_blocks(), baseline + 3);
}

// Descriptors that share one file object (dup, dup2) close it once, at the
// last of them: what the other wrote after the first close is published,
// and no block or opener is left behind. dup2 over a descriptor closes the
// file it named; an object that never reached a descriptor (a full table)
// gives its opener back when it goes.
TEST_F(DiskFiles, DescriptorsSharingOneFileCloseItAtTheLastOfThem) {
  { File root_block = create("first"); }  // the root directory takes its block
  uint64_t baseline = free_blocks();
  uint64_t inodes = v().inodes().free_inodes();
  auto table = std::make_unique<fd::FdTable>();
  auto install = [&](const std::string& path) {
    File f = create(path);
    DiskFileObject* object = f.object;
    f.object = nullptr;
    return table->insert(object);
  };
  auto dup = [&](int32_t fd, int32_t target) {
    fd::ObjectRef o = table->get(fd);
    return target < 0 ? table->insert(o.leak()) : table->insert_at(target, o.leak());
  };
  auto put = [&](int32_t fd, const std::string& bytes) {
    EXPECT_EQ(table->get(fd)->write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
  };

  int32_t a = install("shared");
  uint32_t shared = resolve_inode("shared");
  int32_t b = dup(a, -1);
  ASSERT_GE(b, 3);
  put(a, "first ");
  ASSERT_EQ(table->close(a), 0);
  put(b, "second");
  EXPECT_EQ(v().open_count(shared), 1u) << "still open through the duplicate";
  ASSERT_EQ(table->close(b), 0);
  EXPECT_EQ(contents("shared"), "first second");
  EXPECT_EQ(v().open_count(shared), 0u);

  // dup2 onto a descriptor of another file closes that file as close would.
  int32_t c = install("replaced");
  uint32_t replaced = resolve_inode("replaced");
  put(c, "kept");
  int32_t d = install("other");
  ASSERT_EQ(dup(d, c), c);
  EXPECT_EQ(contents("replaced"), "kept");
  EXPECT_EQ(v().open_count(replaced), 0u);
  ASSERT_EQ(table->close(c), 0);
  ASSERT_EQ(table->close(d), 0);
  EXPECT_EQ(v().open_count(resolve_inode("other")), 0u);

  // A full table refuses the object after open counted its opener.
  for (int32_t fd; (fd = table->insert(new fd::EventFdObject(0))) >= 0;) {
  }
  File refused = create("refused");
  uint32_t n = refused->inode();
  EXPECT_EQ(table->insert(refused.object), -fd::kEMFILE);
  refused.object = nullptr;
  EXPECT_EQ(v().open_count(n), 0u);
  table.reset();

  for (const char* path : {"shared", "replaced", "other", "refused"})
    ASSERT_EQ(unlink_path(v(), name(path)), 0);
  EXPECT_EQ(v().inodes().free_inodes(), inodes) << "no inode is held by an opener that is gone";
  EXPECT_EQ(free_blocks(), baseline);
}

// A file unlinked while open whose last close never comes (the machine
// stops) is released by the next mount, with its blocks.
TEST_F(DiskFiles, AFileUnlinkedWhileOpenIsReleasedByTheNextMountAfterACut) {
  { File root_block = create("first"); }
  for (Keep keep : {Keep::None, Keep::All, Keep::Odd}) {
    uint64_t blocks = free_blocks();
    uint64_t inodes = v().inodes().free_inodes();
    uint32_t n = 0;
    {
      File f = create("held");
      n = f->inode();
      write(f, pattern(3 * 4096 + 5, 'h'));
      ASSERT_EQ(f->fsync(), 0);
      ASSERT_EQ(unlink_path(v(), name("held")), 0);
      EXPECT_EQ(v().inodes().free_inodes(), inodes - 1) << "its descriptor holds it";
      (void)quiet_.take();
      crash_and_remount(keep);
      EXPECT_FALSE(v().inodes().in_use(n));
      EXPECT_EQ(v().inodes().free_inodes(), inodes);
      EXPECT_EQ(free_blocks(), blocks);
      std::vector<std::string> lines = quiet_.take();
      EXPECT_NE(std::find(lines.begin(), lines.end(), "DorvaniFS: released 1 inodes unlinked while open"),
                lines.end());
    }
    // The release was committed: a mount after the next cut finds nothing.
    crash_and_remount(keep);
    EXPECT_EQ(v().inodes().free_inodes(), inodes);
    EXPECT_EQ(free_blocks(), blocks);
    std::vector<std::string> lines = quiet_.take();
    EXPECT_EQ(lines.back(), "DorvaniFS: mounted, " + std::to_string(blocks) + " free blocks, " +
                                std::to_string(inodes) + " free inodes");
  }
}

// Blocks that descriptors wrote and have not published are free after a
// cut, whatever committed meanwhile (another file's fsync, the unlink of a
// file still open and being written): no inode on the disk maps them.
TEST_F(DiskFiles, BlocksWrittenButNotPublishedAreFreeAfterACut) {
  for (Keep keep : {Keep::None, Keep::All}) {
    { File root_block = create("first-" + std::to_string(static_cast<int>(keep))); }
    uint64_t baseline = free_blocks();
    uint64_t inodes = v().inodes().free_inodes();
    // Their descriptors use a DiskFs of their own, so that nothing they
    // still hold reaches the volume mounted after the cut.
    DiskFs before;
    before.volume = &v();
    auto open_on = [&](const std::string& path) {
      Opened o;
      EXPECT_EQ(open_path(v(), name(path), fd::kO_CREAT, &o), 0) << path;
      return new DiskFileObject(before, o.inode, false);
    };
    auto put = [](DiskFileObject* f, const std::string& bytes) {
      EXPECT_EQ(f->write(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
    };
    DiskFileObject* kept = open_on("kept");
    put(kept, pattern(2 * 4096, 'k'));
    ASSERT_EQ(kept->fsync(), 0);
    put(kept, pattern(3 * 4096, 'K'));  // logical blocks 2 to 4, not published
    DiskFileObject* held = open_on("held");
    put(held, pattern(4096, 'h'));
    ASSERT_EQ(held->fsync(), 0);
    put(held, pattern(2 * 4096, 'H'));
    ASSERT_EQ(unlink_path(v(), name("held")), 0);
    DiskFileObject* other = open_on("other");
    put(other, "x");
    ASSERT_EQ(other->fsync(), 0);
    before.volume = nullptr;
    crash_and_remount(keep);
    for (DiskFileObject* f : {kept, held, other}) {
      EXPECT_EQ(f->close(), 0);
      f->drop();
    }
    EXPECT_EQ(free_blocks(), baseline - 3) << "kept's two published blocks and other's one";
    EXPECT_EQ(v().inodes().free_inodes(), inodes - 2);
    EXPECT_TRUE(same_bytes(contents("kept"), pattern(2 * 4096, 'k')));
    ASSERT_EQ(unlink_path(v(), name("kept")), 0);
    ASSERT_EQ(unlink_path(v(), name("other")), 0);
    EXPECT_EQ(free_blocks(), baseline);
  }
}

// fallocate publishes first, then adds zeroed blocks at the end as one run
// (extending the last extent when the run follows it) and raises the size;
// what is there already changes nothing, not even the time.
TEST_F(DiskFiles, FallocateAddsZeroedBlocksAtTheEndAndRaisesTheSize) {
  { File root_block = create("first"); }
  uint64_t baseline = free_blocks();
  File f = create("pre");
  write(f, "abc");
  ASSERT_EQ(f->fsync(), 0);
  write(f, "ABC");  // published by the fallocate's first step
  {
    // Blocks right after the file that held data before.
    File junk = create("junk");
    write(junk, pattern(2 * 4096, 'j'));
  }
  ASSERT_EQ(unlink_path(v(), name("junk")), 0);
  ASSERT_EQ(f->fallocate(0, 0, 2 * 4096 + 1), 0);
  Inode inode = inode_of("pre");
  EXPECT_EQ(inode.size, 2u * 4096 + 1);
  EXPECT_EQ(inode.block_count, 3u);
  EXPECT_EQ(inode.extent_count, 1u) << "the run follows the written block";
  EXPECT_EQ(free_blocks(), baseline - 3);
  EXPECT_TRUE(same_bytes(contents("pre"), "abcABC" + std::string(2 * 4096 - 5, '\0')));

  v().set_clock([] { return uint64_t{5000}; });
  ASSERT_EQ(f->fallocate(0, 100, 4096), 0) << "inside the blocks and the size";
  EXPECT_EQ(inode_of("pre").time, 1000u);
  EXPECT_EQ(inode_of("pre").size, 2u * 4096 + 1);
  ASSERT_EQ(f->fallocate(0, 3 * 4096 - 10, 10), 0) << "inside the last block, past the size";
  EXPECT_EQ(inode_of("pre").size, 3u * 4096);
  EXPECT_EQ(inode_of("pre").time, 5000u);
  EXPECT_EQ(free_blocks(), baseline - 3);
  crash_and_remount();
  EXPECT_EQ(inode_of("pre").size, 3u * 4096) << "committed";
  EXPECT_EQ(free_blocks(), baseline - 3);

  // Six extents whose next block another file holds: no seventh.
  File c = create("c"), d = create("d");
  for (int i = 0; i < 6; ++i) {
    write(c, pattern(4096, 'c'));
    ASSERT_EQ(c->fsync(), 0);
    write(d, pattern(4096, 'd'));
    ASSERT_EQ(d->fsync(), 0);
  }
  ASSERT_EQ(inode_of("c").extent_count, 6u);
  uint64_t free_now = free_blocks();
  EXPECT_EQ(c->fallocate(0, 0, 7 * 4096), -28);
  EXPECT_EQ(free_blocks(), free_now) << "the new run is given back";
  EXPECT_EQ(inode_of("c").block_count, 6u);
  EXPECT_EQ(f->fallocate(0, 0, 0), -22);
}

// A device error in the middle of a size change gives back what the change
// took and releases nothing the file still maps, whatever commits next:
// fallocate's run when its zeros cannot be written (it leaked, and the next
// commit made that for good), and the blocks past a shortened end when the
// block holding the new end cannot be read (they went to the next file
// while this one still mapped them).
TEST_F(DiskFiles, ASizeChangeThatMeetsADeviceErrorKeepsEveryBlockAccounted) {
  { File root_block = create("first"); }
  File f = create("pre");
  write(f, "abc");
  ASSERT_EQ(f->fsync(), 0);
  uint64_t baseline = free_blocks();
  device_->fail_writes(true);
  EXPECT_EQ(f->fallocate(0, 0, 8 * 4096), -fd::kEIO);
  device_->fail_writes(false);
  { File later = create("later"); }  // a commit, with the bitmap
  EXPECT_EQ(free_blocks(), baseline);
  EXPECT_EQ(inode_of("pre").block_count, 1u);
  EXPECT_EQ(inode_of("pre").size, 3u);
  crash_and_remount();
  EXPECT_EQ(free_blocks(), baseline);

  File t = create("t");
  write(t, pattern(3 * 4096, 't'));
  ASSERT_EQ(t->close(), 0);
  Inode before = inode_of("t");
  crash_and_remount();  // out of the data cache
  device_->poke(map_block(before, 1), 9, 0xEE);
  uint64_t free_now = free_blocks();
  {
    File again = open("t");
    EXPECT_EQ(again->ftruncate(4096 + 100), -fd::kEIO);
  }
  File other = create("other");
  write(other, pattern(3 * 4096, 'o'));
  ASSERT_EQ(other->fsync(), 0);
  EXPECT_EQ(free_blocks(), free_now - 3);
  Inode after = inode_of("t"), taken = inode_of("other");
  EXPECT_EQ(after.size, 3u * 4096);
  EXPECT_EQ(after.block_count, 3u);
  for (uint32_t l = 0; l < 3; ++l) {
    EXPECT_EQ(map_block(after, l), map_block(before, l)) << l;
    for (uint32_t k = 0; k < 3; ++k) EXPECT_NE(map_block(taken, k), map_block(after, l)) << k << " " << l;
  }
}

// set_permissions keeps the type bits and takes the low twelve; set_times
// stores seconds and whole milliseconds; both commit, so a cut right after
// keeps them. A free inode answers EBADF, no mounted disk EIO.
TEST_F(DiskFiles, PermissionsAndTimesChangeTheInodeAndCommit) {
  File f = create("m");
  v().set_clock([] { return uint64_t{7000}; });
  ASSERT_EQ(f->set_permissions(0xF000 | 0640), 0);
  EXPECT_EQ(inode_of("m").mode, kModeRegular | 0640);
  EXPECT_EQ(inode_of("m").time, 7000u) << "a mode change stamps the time";
  crash_and_remount();
  EXPECT_EQ(inode_of("m").mode, kModeRegular | 0640);

  struct Case {
    int64_t seconds;
    uint32_t nanoseconds;
    uint64_t time_ms;
  };
  for (const Case& c : {Case{1234567890, 999'999'999, 1234567890999}, Case{0, 1'000'000, 1},
                        Case{1, 999'999, 1000}, Case{-5, 0, 0}}) {
    File g = open("m");
    ASSERT_EQ(g->set_times(c.seconds, c.nanoseconds), 0);
    crash_and_remount();
    Inode inode = inode_of("m");
    EXPECT_EQ(inode.time, c.time_ms) << c.seconds << " s " << c.nanoseconds << " ns";
    EXPECT_EQ(inode.mode, kModeRegular | 0640) << "the mode stays";
    fd::StatRecord st;
    ASSERT_EQ(stat("m", &st), 0);
    EXPECT_EQ(st.mtime_sec, static_cast<int64_t>(c.time_ms / 1000));
    EXPECT_EQ(st.mtime_nsec, static_cast<int64_t>(c.time_ms % 1000) * 1'000'000);
  }

  // An object on a free inode, and one with no disk mounted.
  DiskFs unmounted;
  for (auto [fs, expected] : {std::pair<DiskFs*, int32_t>{&fs_, -fd::kEBADF}, {&unmounted, -fd::kEIO}}) {
    auto* o = new DiskFileObject(*fs, 900, false);
    EXPECT_EQ(o->set_permissions(0600), expected);
    EXPECT_EQ(o->set_times(1, 0), expected);
    EXPECT_EQ(o->fallocate(0, 0, 4096), expected);
    EXPECT_EQ(o->close(), 0);
    o->drop();
  }
  EXPECT_FALSE(v().inodes().in_use(900));
}

// A directory that grows while files take the blocks after it: more files
// with data than six one-block extents hold (384), listed and removed.
TEST_F(DiskFiles, ManyFilesWithDataAreCreatedListedAndRemoved) {
  constexpr int kFiles = 450;
  ASSERT_EQ(make_directory(v(), name("many")), 0);
  uint64_t baseline = free_blocks();
  for (int i = 0; i < kFiles; ++i) {
    File f;
    ASSERT_EQ(open("many/file-" + std::to_string(i), fd::kO_CREAT, &f), 0) << i;
    write(f, std::to_string(i));
  }
  std::vector<std::string> names = list("many");
  ASSERT_EQ(names.size(), static_cast<size_t>(kFiles));
  EXPECT_LE(inode_of("many").extent_count, 6u);
  EXPECT_EQ(contents("many/file-449"), "449");
  crash_and_remount();
  EXPECT_EQ(list("many").size(), static_cast<size_t>(kFiles));
  for (int i = 0; i < kFiles; ++i)
    ASSERT_EQ(unlink_path(v(), name("many/file-" + std::to_string(i))), 0) << i;
  EXPECT_TRUE(list("many").empty());
  EXPECT_GE(free_blocks() + 64, baseline) << "the files' blocks are back; the directory keeps its own";
}

// Threads on their own files, on one shared descriptor and appending
// through opens of their own to one file: one lock order (the file's, then
// DISK_FS) and every byte where it was written.
TEST_F(DiskFiles, ThreadsWritingAtOnceKeepEveryByte) {
  constexpr int kThreads = 4, kBlocksEach = 12, kRecord = 6000;
  File shared = create("shared");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      File own = create("own-" + std::to_string(t));
      File appender = open("appended", fd::kO_CREAT | fd::kO_APPEND);
      for (int i = 0; i < kBlocksEach; ++i) {
        std::string block = pattern(4096, static_cast<char>('A' + t));
        EXPECT_EQ(own->write(block.data(), block.size()), 4096);
        std::string record(kRecord, static_cast<char>('A' + t));
        EXPECT_EQ(appender->write(record.data(), record.size()), kRecord);
        EXPECT_EQ(
            shared->write_at(block.data(), block.size(), (static_cast<uint64_t>(i) * kThreads + t) * 4096),
            4096);
        if (i % 4 == 3) {
          EXPECT_EQ(own->fsync(), 0);
        }
      }
      EXPECT_EQ(own->close(), 0);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Appends through separate opens of one file follow each other whole.
  std::string appended = contents("appended");
  ASSERT_EQ(appended.size(), static_cast<size_t>(kThreads * kBlocksEach * kRecord));
  std::map<char, int> records;
  for (size_t at = 0; at < appended.size(); at += kRecord) {
    EXPECT_EQ(appended.substr(at, kRecord), std::string(kRecord, appended[at])) << "record at " << at;
    ++records[appended[at]];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(records[static_cast<char>('A' + t)], kBlocksEach) << t;
  ASSERT_EQ(shared->fsync(), 0);
  std::string all = contents("shared");
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kBlocksEach * 4096));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_TRUE(same_bytes(contents("own-" + std::to_string(t)), [&] {
      std::string expected;
      for (int i = 0; i < kBlocksEach; ++i) expected += pattern(4096, static_cast<char>('A' + t));
      return expected;
    }()));
    for (int i = 0; i < kBlocksEach; ++i) {
      size_t at = (static_cast<size_t>(i) * kThreads + t) * 4096;
      EXPECT_TRUE(same_bytes(all.substr(at, 4096), pattern(4096, static_cast<char>('A' + t))))
          << t << " " << i;
    }
  }
}

// Where the file lock's waiters sleep: a count of the sleeps, for the test
// to wait on, over the word's own wait.
struct CountedSleeps {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline int count = 0;
  static void wait(std::atomic<uint32_t>* word, uint32_t expected) {
    {
      std::lock_guard hold(mutex);
      ++count;
    }
    changed.notify_all();
    word->wait(expected);
  }
  static void wake(std::atomic<uint32_t>* word) { word->notify_one(); }
};

// A call on one open of a file waits for the whole of another's call,
// through its disk writes: a second descriptor's fstat, lseek or read
// beside a long write sleeps until the write is done (it spun all through
// it, burning its processor), once, and then sees all of it.
TEST_F(DiskFiles, ASecondDescriptorSleepsBesideALongWrite) {
  fs_.lock.set_hooks({nullptr, nullptr, CountedSleeps::wait, CountedSleeps::wake});
  constexpr int64_t kLength = 2 << 20;
  const std::string data = pattern(kLength, 'w');
  File writer = create("big"), other = open("big");
  // The writer's tenth disk write of a round waits for the gate.
  std::mutex gate;
  std::condition_variable turned;
  int writes = 0;
  bool held = false, open_gate = false;
  device_->before_write([&] {
    std::unique_lock hold(gate);
    if (++writes != 10) return;
    held = true;
    turned.notify_all();
    turned.wait(hold, [&] { return open_gate; });
  });
  struct Case {
    const char* call;
    std::function<int64_t(File& f, int64_t end)> run;
  };
  const Case cases[] = {
      {"fstat",
       [](File& f, int64_t) -> int64_t {
         fd::StatRecord st;
         return f->fstat(&st) == 0 ? st.size : -1;
       }},
      {"lseek to the end", [](File& f, int64_t) { return f->lseek(0, 2); }},
      {"read of the last byte",
       [&](File& f, int64_t end) -> int64_t {
         char c = 0;
         return f->read_at(&c, 1, end - 1) == 1 && c == data.back() ? end : -1;
       }},
  };
  int64_t end = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    {
      std::lock_guard hold(gate);
      writes = 0;
      held = open_gate = false;
    }
    end += kLength;
    std::thread writing([&] { EXPECT_EQ(writer->write(data.data(), data.size()), kLength); });
    {
      std::unique_lock hold(gate);
      turned.wait(hold, [&] { return held; });
    }
    int sleeps_before;
    {
      std::lock_guard hold(CountedSleeps::mutex);
      sleeps_before = CountedSleeps::count;
    }
    std::atomic<int64_t> result{-2};
    std::thread calling([&] { result = c.run(other, end); });
    bool slept;
    {
      // Bounded only so that a waiter that never sleeps fails the test
      // instead of hanging it.
      std::unique_lock hold(CountedSleeps::mutex);
      slept = CountedSleeps::changed.wait_for(hold, std::chrono::minutes(1),
                                              [&] { return CountedSleeps::count > sleeps_before; });
    }
    EXPECT_TRUE(slept) << "the waiter sleeps while the write holds the file";
    EXPECT_EQ(result.load(), -2) << "and has not returned";
    {
      std::lock_guard hold(gate);
      open_gate = true;
    }
    turned.notify_all();
    writing.join();
    calling.join();
    if (!slept) break;
    EXPECT_EQ(result.load(), end) << "it waited for the whole write";
    std::lock_guard hold(CountedSleeps::mutex);
    EXPECT_EQ(CountedSleeps::count - sleeps_before, 1) << "one sleep, ended by the write's end";
  }
  device_->before_write(nullptr);
  fs_.lock.set_hooks({});
}

// The server's save: a new file written whole, fsynced, renamed over the
// old one, the directory fsynced; a disk about twice the file's size holds
// it through many saves without fragmenting into failure.
TEST_F(DiskFiles, RepeatedSavesOfAFileHalfTheDiskKeepFitting) {
  const uint64_t file_blocks = (v().blocks().free_blocks() - 8) / 2;
  const std::string chunk = pattern(64 * 1024, 's');
  for (int save = 0; save < 6; ++save) {
    File f;
    ASSERT_EQ(open("db.skdb.tmp", fd::kO_CREAT | fd::kO_TRUNC, &f), 0) << save;
    uint64_t left = file_blocks * 4096;
    while (left > 0) {
      uint64_t n = left < chunk.size() ? left : chunk.size();
      ASSERT_EQ(f->write(chunk.data(), n), static_cast<int64_t>(n)) << "save " << save;
      left -= n;
    }
    ASSERT_EQ(f->fsync(), 0) << "save " << save;
    ASSERT_EQ(f->close(), 0);
    ASSERT_EQ(rename_path(v(), name("db.skdb.tmp"), name("db.skdb")), 0);
    Inode inode = inode_of("db.skdb");
    EXPECT_EQ(inode.block_count, file_blocks);
    EXPECT_LE(inode.extent_count, 2u) << "save " << save;
  }
  fd::StatRecord st;
  ASSERT_EQ(stat("db.skdb", &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.size), file_blocks * 4096);
}

// Crash cuts through fsync and close: what an fsync or close returned reads
// back whole after any cut that follows it; what was in flight reads as
// before or after, never a mix.
TEST(DiskFilesCrash, AFileSyncedBeforeTheCutReadsBackWhole) {
  CapturedLines quiet;
  const uint64_t blocks = 2048;
  const std::string first = pattern(3 * 4096 + 7, 'a'), second = pattern(2 * 4096 + 300, 'z');
  // The script: create and fsync, then rewrite part of it and close.
  auto script = [&](FakeBlockDevice& device, int* done) {
    std::unique_ptr<Volume> v(Volume::attach(&device, 5));
    if (v == nullptr) return;
    DiskFs fs;
    fs.volume = v.get();
    Opened o;
    if (open_path(*v, name("f"), fd::kO_CREAT, &o) != 0) return;
    auto* f = new DiskFileObject(fs, o.inode, false);
    bool ok = f->write(first.data(), first.size()) == static_cast<int64_t>(first.size()) && f->fsync() == 0;
    if (ok) *done = 1;
    ok = ok && f->lseek(4000, 0) == 4000 &&
         f->write(second.data(), second.size()) == static_cast<int64_t>(second.size());
    ok = ok && f->close() == 0;
    if (ok) *done = 2;
    f->drop();
  };
  std::map<uint64_t, Bytes> image;
  {
    FakeBlockDevice device(blocks);
    std::unique_ptr<Volume> v(Volume::format(&device, 5));
    image = device.current();
  }
  FakeBlockDevice clean(blocks, image);
  int clean_done = 0;
  script(clean, &clean_done);
  ASSERT_EQ(clean_done, 2);
  std::string after_close = first;
  after_close.replace(4000, second.size(), second);
  for (uint64_t k = 0; k < clean.writes(); ++k) {
    for (uint64_t tear : {uint64_t{0}, uint64_t{1}}) {
      FakeBlockDevice device(blocks, image);
      device.cut_at_write(k, tear);
      int done = 0;
      script(device, &done);
      for (Keep keep : {Keep::None, Keep::All, Keep::Odd}) {
        FakeBlockDevice after(blocks, device.crash(keep));
        std::unique_ptr<Volume> v(Volume::attach(&after, 5));
        ASSERT_NE(v, nullptr);
        DiskFs fs;
        fs.volume = v.get();
        Opened o;
        int32_t found = open_path(*v, name("f"), 0, &o);
        std::string got = "<missing>";
        if (found == 0) {
          auto* f = new DiskFileObject(fs, o.inode, false);
          std::string buf(after_close.size() + 10, '\0');
          int64_t n = f->read(buf.data(), buf.size());
          got = n < 0 ? "<error " + std::to_string(n) + ">" : buf.substr(0, static_cast<size_t>(n));
          (void)f->close();
          f->drop();
        }
        std::string what = "cut at write " + std::to_string(k) + " tear " + std::to_string(tear) + " keep " +
                           std::to_string(static_cast<int>(keep)) + ", done " + std::to_string(done);
        if (done == 0) {
          EXPECT_TRUE(got == "<missing>" || got.empty() || got == first) << what << ": " << got.size();
        }
        if (done == 1) {
          EXPECT_TRUE(got == first || got == after_close) << what << same_bytes(got, first).message();
        }
        if (done == 2) {
          EXPECT_TRUE(same_bytes(got, after_close)) << what;
        }
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST(DirCache, KeepsTheSixteenThatEnteredLastWithTheLastEntryOfEachName) {
  auto entries_of = [](std::vector<std::pair<std::string, uint32_t>> named) {
    lib::Vector<DirEntry> out;
    for (auto& [n, inode] : named) EXPECT_TRUE(out.push_back(DirEntry::make(inode, kTypeFile, name(n))));
    return out;
  };
  DirCache cache;
  for (uint32_t dir = 1; dir <= DirCache::kDirectories; ++dir)
    ASSERT_TRUE(cache.enter(dir, entries_of({{"b", dir}, {"a", 100 + dir}, {"b", 200 + dir}})));
  DirEntry e;
  bool cached = false;
  ASSERT_TRUE(cache.find(1, name("b"), &e, &cached));
  EXPECT_EQ(e.inode, 201u) << "a later entry of a name replaces an earlier one";
  EXPECT_FALSE(cache.find(1, name("c"), &e, &cached));
  EXPECT_TRUE(cached);

  // Lookups do not reorder: the first to enter is the first to leave.
  ASSERT_TRUE(cache.enter(17, entries_of({})));
  EXPECT_FALSE(cache.holds(1));
  EXPECT_FALSE(cache.find(1, name("a"), &e, &cached));
  EXPECT_FALSE(cached);
  for (uint32_t dir = 2; dir <= 17; ++dir) EXPECT_TRUE(cache.holds(dir)) << dir;

  cache.added(2, DirEntry::make(9, kTypeDirectory, name("ab")));
  cache.removed(2, name("a"));
  ASSERT_TRUE(cache.find(2, name("ab"), &e, &cached));
  EXPECT_EQ(e.inode, 9u);
  EXPECT_FALSE(cache.find(2, name("a"), &e, &cached));
  cache.forget(2);
  EXPECT_FALSE(cache.holds(2));
  ASSERT_TRUE(cache.enter(18, entries_of({})));
  EXPECT_TRUE(cache.holds(3)) << "a forgotten place is taken before the oldest leaves";
}

// Namespace calls at random over more directories than the cache holds
// (removed directories' numbers coming back as new ones), against a model
// of the tree: every lookup answers as the blocks do, and a remount that
// reads them afresh agrees.
TEST_F(DiskFiles, LookupsThroughTheDirectoryCacheAnswerAsTheBlocksDo) {
  std::mt19937 random(20261214);
  std::vector<std::string> dirs;      // in the model, beside the root
  std::map<std::string, bool> model;  // path -> is a directory
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto parent_of = [&]() -> std::string {
    return dirs.empty() || pick(4) == 0 ? "" : dirs[pick(dirs.size())] + "/";
  };
  auto children = [&](const std::string& dir) {
    size_t count = 0;
    for (auto& [path, _] : model)
      count += path.size() > dir.size() && path.compare(0, dir.size() + 1, dir + "/") == 0;
    return count;
  };
  auto forget_dir = [&](const std::string& dir) { std::erase(dirs, dir); };
  for (int step = 0; step < 1500; ++step) {
    std::string path = parent_of() + "n" + std::to_string(pick(40));
    bool exists = model.contains(path);
    switch (pick(5)) {
      case 0: {
        if (dirs.size() >= 40) break;
        ASSERT_EQ(make_directory(v(), name(path)), exists ? -17 : 0) << path;
        if (!exists) {
          model[path] = true;
          dirs.push_back(path);
        }
        break;
      }
      case 1: {
        File f;
        int32_t s = open(path, fd::kO_CREAT, &f);
        if (exists && model[path]) break;  // opening a directory: not this test's concern
        ASSERT_EQ(s, 0) << path;
        model[path] = false;
        break;
      }
      case 2: {
        if (!exists) {
          EXPECT_EQ(unlink_path(v(), name(path)), -2) << path;
        } else if (model[path]) {
          bool empty = children(path) == 0;
          ASSERT_EQ(remove_directory(v(), name(path)), empty ? 0 : -39) << path;
          if (empty) {
            model.erase(path);
            forget_dir(path);
          }
        } else {
          ASSERT_EQ(unlink_path(v(), name(path)), 0) << path;
          model.erase(path);
        }
        break;
      }
      default: {  // rename of a file into another directory, over one or not
        if (!exists || model[path]) break;
        std::string to = parent_of() + "n" + std::to_string(pick(40));
        if (to == path || (model.contains(to) && model[to])) break;
        ASSERT_EQ(rename_path(v(), name(path), name(to)), 0) << path << " -> " << to;
        model.erase(path);
        model[to] = false;
        break;
      }
    }
    if (step % 50 == 49 || step == 1499) {
      std::vector<std::string> probes;
      for (auto& [p, _] : model) probes.push_back(p);
      for (size_t k = 0; k < 60; ++k) probes.push_back(parent_of() + "n" + std::to_string(pick(40)));
      for (const std::string& p : probes) {
        fd::StatRecord st;
        ASSERT_EQ(stat(p, &st), model.contains(p) ? 0 : -2) << p << " at step " << step;
      }
    }
  }
  ASSERT_EQ(v().sync(), 0);
  crash_and_remount();
  for (size_t k = 0; k < 200; ++k) {
    std::string p = parent_of() + "n" + std::to_string(pick(40));
    EXPECT_EQ(stat(p), model.contains(p) ? 0 : -2) << p << " after a remount";
  }
}

}  // namespace
}  // namespace kernel::fs::disk::tests::files_test
