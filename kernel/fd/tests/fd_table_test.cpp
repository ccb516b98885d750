#include "kernel/fd/fd_table.h"

#include <gtest/gtest.h>

#include <memory>

#include "kernel/fd/event_fd.h"

namespace kernel::fd::tests::fd_table_test {
namespace {

// Counts the objects alive, so that a test sees when one is destroyed, and
// the closes each one saw.
int alive = 0;
class Probe final : public FileObject {
 public:
  explicit Probe(ObjectKind kind = ObjectKind::Other) : kind_(kind) { ++alive; }
  ~Probe() override { --alive; }
  [[nodiscard]] ObjectKind kind() const override { return kind_; }
  int32_t close() override {
    ++closes;
    return -kEIO;  // so that a test sees whose result a close returns
  }
  int closes = 0;
  int64_t read(void*, uint64_t) override { return 0; }
  int64_t write(const void*, uint64_t length) override { return static_cast<int64_t>(length); }
  int64_t read_nonblocking(void*, uint64_t) override { return 0; }
  int64_t write_nonblocking(const void*, uint64_t length) override { return static_cast<int64_t>(length); }

 private:
  ObjectKind kind_;
};

class FdTableTest : public ::testing::Test {
 protected:
  void SetUp() override { alive = 0; }
  std::unique_ptr<FdTable> table_ = std::make_unique<FdTable>();
};

TEST_F(FdTableTest, NewDescriptorsTakeTheLowestFreeNumberFromThree) {
  for (int32_t expected = 3; expected <= 10; ++expected) EXPECT_EQ(table_->insert(new Probe), expected);
  EXPECT_EQ(table_->close(5), -kEIO);
  EXPECT_EQ(table_->insert(new Probe), 5);
  EXPECT_EQ(table_->insert(new Probe), 11);
  // A console slot that was closed is never handed out again.
  EXPECT_EQ(table_->insert_at(1, new Probe), 1);
  EXPECT_EQ(table_->close(1), -kEIO);
  EXPECT_EQ(table_->insert(new Probe), 12);
}

TEST_F(FdTableTest, AFullTableRefusesAndDestroysTheNewObject) {
  for (int32_t fd = 3; fd < kDescriptorCount; ++fd) ASSERT_EQ(table_->insert(new Probe), fd);
  EXPECT_EQ(alive, kDescriptorCount - 3);
  EXPECT_EQ(table_->insert(new Probe), -kEMFILE);
  EXPECT_EQ(alive, kDescriptorCount - 3);
  EXPECT_EQ(table_->open_count(), static_cast<uint32_t>(kDescriptorCount - 3));
}

TEST_F(FdTableTest, NumbersOutOfRangeAndEmptySlotsFindNothing) {
  uint32_t flags;
  for (int32_t fd : {-1, 3, kDescriptorCount, kDescriptorCount + 1}) {
    EXPECT_FALSE(table_->get(fd)) << fd;
    EXPECT_EQ(table_->close(fd), -kEBADF) << fd;
    EXPECT_FALSE(table_->flags(fd, &flags)) << fd;
    EXPECT_FALSE(table_->update_flags(fd, 0, kO_NONBLOCK)) << fd;
  }
  EXPECT_EQ(table_->insert_at(kDescriptorCount, new Probe), -kEBADF);
  EXPECT_EQ(alive, 0);
}

// The status flags are the open file's, as on Linux: a change through one
// descriptor shows through its duplicates, and a new object starts as
// O_RDWR with none set, whatever number it gets.
TEST_F(FdTableTest, StatusFlagsBelongToTheObjectAndItsDuplicates) {
  auto* object = new Probe;
  int32_t fd = table_->insert(object);
  object->retain();  // as dup does
  int32_t copy = table_->insert(object);
  object->retain();
  ASSERT_EQ(table_->insert_at(9, object), 9);
  uint32_t flags = 0;
  ASSERT_TRUE(table_->flags(fd, &flags));
  EXPECT_EQ(flags, kO_RDWR);
  ASSERT_TRUE(table_->update_flags(copy, 0, kO_NONBLOCK | kO_APPEND));
  for (int32_t d : {fd, copy, 9}) {
    ASSERT_TRUE(table_->flags(d, &flags));
    EXPECT_EQ(flags, kO_RDWR | kO_NONBLOCK | kO_APPEND) << d;
  }
  ASSERT_TRUE(table_->update_flags(9, kO_NONBLOCK, 0));
  ASSERT_TRUE(table_->flags(fd, &flags));
  EXPECT_EQ(flags, kO_RDWR | kO_APPEND);
  EXPECT_EQ(table_->close(fd), 0);
  EXPECT_EQ(table_->insert(new Probe), fd);
  ASSERT_TRUE(table_->flags(fd, &flags));
  EXPECT_EQ(flags, kO_RDWR) << "a new object in a reused number";

  struct Mode {
    uint32_t mode;
    bool readable, writable;
  };
  for (const Mode& m : {Mode{kO_RDONLY, true, false}, Mode{kO_WRONLY, false, true}, Mode{kO_RDWR, true, true},
                        Mode{kO_ACCMODE, false, false}}) {
    Probe p;
    p.set_status_flags(m.mode | kO_APPEND);
    EXPECT_EQ(p.readable(), m.readable) << m.mode;
    EXPECT_EQ(p.writable(), m.writable) << m.mode;
  }
}

// A call in progress holds its own reference: closing the descriptor
// empties the slot at once, and the object goes with the call's reference.
TEST_F(FdTableTest, AnObjectOutlivesItsDescriptorWhileACallUsesIt) {
  int32_t fd = table_->insert(new Probe);
  ObjectRef in_call = table_->get(fd);
  EXPECT_EQ(table_->close(fd), -kEIO);
  EXPECT_FALSE(table_->get(fd));
  EXPECT_EQ(alive, 1);
  in_call.reset();
  EXPECT_EQ(alive, 0);
}

TEST_F(FdTableTest, ReplacingASlotDropsTheObjectThatWasThere) {
  EXPECT_EQ(table_->insert_at(7, new Probe), 7);
  EXPECT_EQ(table_->insert_at(7, new Probe), 7);
  EXPECT_EQ(alive, 1);
  table_.reset();
  EXPECT_EQ(alive, 0);
}

// Descriptors made by dup share one object: only the last close closes it,
// whichever way the descriptors go (close, dup2 over them, the table's end).
TEST_F(FdTableTest, AnObjectIsClosedOnceWhenItsLastDescriptorGoes) {
  auto* object = new Probe;
  object->retain();  // the test's own, to read the count at the end
  int32_t first = table_->insert(object);
  object->retain();  // as dup does: the new slot's reference
  int32_t second = table_->insert_from(kFirstFreeDescriptor, object);
  object->retain();
  ASSERT_EQ(table_->insert_at(9, object), 9);
  EXPECT_EQ(table_->close(first), 0) << "not the last descriptor: nothing closed";
  EXPECT_EQ(object->closes, 0);
  // dup2 of an object onto a slot that already holds it.
  object->retain();
  ASSERT_EQ(table_->insert_at(9, object), 9);
  EXPECT_EQ(object->closes, 0);
  EXPECT_EQ(table_->close(9), 0);
  EXPECT_EQ(object->closes, 0);
  EXPECT_EQ(table_->close(second), -kEIO) << "the last close answers with the object's close";
  EXPECT_EQ(object->closes, 1);
  object->drop();
  EXPECT_EQ(alive, 0);
}

TEST_F(FdTableTest, ReplacingOrDroppingTheLastDescriptorClosesTheObject) {
  struct Case {
    const char* what;
    bool duplicated;  // a second descriptor still names the object
    int closes;
  };
  for (const Case& c :
       {Case{"dup2 over the only descriptor", false, 1}, Case{"dup2 over one of two descriptors", true, 0}}) {
    auto table = std::make_unique<FdTable>();
    auto* replaced = new Probe;
    replaced->retain();  // the test's own, to read the count afterwards
    ASSERT_EQ(table->insert_at(5, replaced), 5);
    if (c.duplicated) {
      replaced->retain();
      ASSERT_EQ(table->insert_at(6, replaced), 6);
    }
    ASSERT_EQ(table->insert_at(5, new Probe), 5);
    EXPECT_EQ(replaced->closes, c.closes) << c.what;
    table.reset();
    EXPECT_EQ(replaced->closes, 1) << c.what << ": the table's end closes what it still holds";
    replaced->drop();
    EXPECT_EQ(alive, 0) << c.what;
  }
  // An object that never reached a slot is destroyed unclosed: its own
  // destructor releases what it holds.
  for (int32_t fd = 3; fd < kDescriptorCount; ++fd) ASSERT_EQ(table_->insert(new Probe), fd);
  auto* refused = new Probe;
  refused->retain();
  EXPECT_EQ(table_->insert(refused), -kEMFILE);
  EXPECT_EQ(refused->closes, 0);
  refused->drop();
}

TEST_F(FdTableTest, CloseAllClosesOnlyTheObjectsOfOneKind) {
  auto* file = new Probe(ObjectKind::DiskFile);
  auto* other = new Probe;
  file->retain();
  other->retain();
  ASSERT_EQ(table_->insert(file), 3);
  file->retain();
  ASSERT_EQ(table_->insert(file), 4);
  ASSERT_EQ(table_->insert(other), 5);
  table_->close_all(ObjectKind::DiskFile);
  EXPECT_EQ(file->closes, 1);
  EXPECT_EQ(other->closes, 0);
  EXPECT_FALSE(table_->get(3));
  EXPECT_FALSE(table_->get(4));
  EXPECT_TRUE(table_->get(5));
  EXPECT_EQ(table_->open_count(), 1u);
  file->drop();
  other->drop();
}

TEST(FileObjectDefaults, EveryOperationHasADefinedResult) {
  EventFdObject counter(0);
  StatRecord record;
  EXPECT_EQ(counter.lseek(0, 0), -kESPIPE);
  EXPECT_EQ(counter.fstat(&record), -kEBADF);
  EXPECT_EQ(counter.getdents(nullptr, 0), -kENOTDIR);
  EXPECT_EQ(counter.close(), 0);
  EXPECT_EQ(counter.shutdown(0), -kEOPNOTSUPP);
  EXPECT_EQ(counter.listen(1), -kEOPNOTSUPP);
  EXPECT_EQ(counter.accept_nonblocking(nullptr, nullptr), -kEOPNOTSUPP);
  OptionResult nodelay = counter.get_nodelay();
  EXPECT_EQ(nodelay.result, -kEOPNOTSUPP);
  EXPECT_FALSE(nodelay.value);
  EXPECT_EQ(counter.fsync(), 0);
  EXPECT_EQ(counter.fallocate(0, 0, 1), -kEINVAL);
  EXPECT_EQ(counter.ftruncate(0), -kEINVAL);
  EXPECT_EQ(counter.set_times(0, 0), -kEINVAL);
}

}  // namespace
}  // namespace kernel::fd::tests::fd_table_test
