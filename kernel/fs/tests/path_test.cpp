/*
 * Table-driven tests of the three path functions: each case holds an input and the expected text,
 * and the input is streamed into the failure message to tell cases apart. The two helpers turn
 * views and vectors into std::string, so that comparisons go by content and not by pointer.
 */
#include "kernel/fs/path.h"

#include <gtest/gtest.h>

#include <string>

namespace kernel::fs::tests::path_test {
namespace {

std::string text(PathView p) { return std::string(p.data, p.size); }

std::string normalized(const std::string& path, const std::string& cwd = "/") {
  lib::Vector<char> out;
  EXPECT_TRUE(normalize_path(path.data(), path.size(), &out, PathView{cwd.data(), cwd.size()}));
  // Reads one element past size on purpose: normalize_path pushes the NUL and then shrinks, so it
  // must still be in the storage.
  EXPECT_EQ(out.data()[out.size()], '\0');
  return std::string(out.data(), out.size());
}

TEST(Path, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},          {"/", "/"},        {"///", "/"},      {"tmp", "/tmp"},     {"tmp/", "/tmp"},
      {"/tmp//", "/tmp"}, {"a/./b", "/a/b"}, {"/a/../b", "/b"}, {"//x", "/x"},       {"..", "/"},
      {"/../..", "/"},    {"a/b/..", "/a"},  {"./a/.", "/a"},   {"a/../../b", "/b"}, {"/a/b/../../..", "/"},
  };
  // "a/../../b" shows the root rule: "/a" is cut to nothing, the second ".." finds nothing to cut,
  // and "b" gives "/b".
  for (const Case& c : cases) EXPECT_EQ(normalized(c.in), c.out) << c.in;
  // A relative path continues from the working directory.
  EXPECT_EQ(normalized("x", "/data/d"), "/data/d/x");
  EXPECT_EQ(normalized("../y", "/data/d"), "/data/y");
  EXPECT_EQ(normalized("..", "/data"), "/");
  EXPECT_EQ(normalized("/abs", "/data/d"), "/abs");
  // An empty path is not absolute, so the result is the working directory itself.
  EXPECT_EQ(normalized("", "/data/d"), "/data/d");
}

TEST(Path, SplitAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* parent;
    const char* name;
  } cases[] = {
      {"/tmp", "/", "tmp"}, {"/tmp/a", "/tmp", "a"}, {"/a/b/c", "/a/b", "c"},
      {"/", "/", ""},       {"name", "/", "name"},
  };
  // "name" has no slash and gets the parent "/"; "/" alone gives an empty name.
  for (const Case& c : cases) {
    PathView parent, name;
    split_parent(PathView{c.path, std::char_traits<char>::length(c.path)}, &parent, &name);
    EXPECT_EQ(text(parent), c.parent) << c.path;
    EXPECT_EQ(text(name), c.name) << c.path;
  }
}

TEST(Path, OnlyDataAndBelowGoToTheDisk) {
  struct Case {
    const char* path;
    bool disk;
    const char* rest;
  } cases[] = {
      {"/data", true, "/"},    {"/data/x", true, "x"}, {"/data/x/y", true, "x/y"}, {"/dataset", false, ""},
      {"/datax/y", false, ""}, {"/dat", false, ""},    {"/tmp/data", false, ""},   {"/", false, ""},
  };
  for (const Case& c : cases) {
    PathView rest{"", 0};
    EXPECT_EQ(on_disk(PathView{c.path, std::char_traits<char>::length(c.path)}, &rest), c.disk) << c.path;
    // on_disk leaves rest unwritten when it returns false, so rest is compared only for disk
    // paths.
    if (c.disk) {
      EXPECT_EQ(text(rest), c.rest) << c.path;
    }
  }
}

}  // namespace
}  // namespace kernel::fs::tests::path_test
