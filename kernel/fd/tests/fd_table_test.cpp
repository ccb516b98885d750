#include "kernel/fd/fd_table.h"

#include <gtest/gtest.h>

#include <memory>

#include "kernel/fd/event_fd.h"

namespace kernel::fd::tests::fd_table_test {
namespace {

// Counts the objects alive, so that a test sees when one is destroyed.
int alive = 0;
class Probe final : public FileObject {
 public:
  Probe() { ++alive; }
  ~Probe() override { --alive; }
  int64_t read(void*, uint64_t) override { return 0; }
  int64_t write(const void*, uint64_t length) override { return static_cast<int64_t>(length); }
  int64_t read_nonblocking(void*, uint64_t) override { return 0; }
  int64_t write_nonblocking(const void*, uint64_t length) override { return static_cast<int64_t>(length); }
};

class FdTableTest : public ::testing::Test {
 protected:
  void SetUp() override { alive = 0; }
  std::unique_ptr<FdTable> table_ = std::make_unique<FdTable>();
};

TEST_F(FdTableTest, NewDescriptorsTakeTheLowestFreeNumberFromThree) {
  for (int32_t expected = 3; expected <= 10; ++expected) EXPECT_EQ(table_->insert(new Probe), expected);
  EXPECT_TRUE(table_->take(5));
  EXPECT_EQ(table_->insert(new Probe), 5);
  EXPECT_EQ(table_->insert(new Probe), 11);
  // A console slot that was closed is never handed out again.
  EXPECT_EQ(table_->insert_at(1, new Probe, 0), 1);
  EXPECT_TRUE(table_->take(1));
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
    EXPECT_FALSE(table_->take(fd)) << fd;
    EXPECT_FALSE(table_->flags(fd, &flags)) << fd;
    EXPECT_FALSE(table_->update_flags(fd, 0, kO_NONBLOCK)) << fd;
  }
  EXPECT_EQ(table_->insert_at(kDescriptorCount, new Probe, 0), -kEBADF);
  EXPECT_EQ(alive, 0);
}

TEST_F(FdTableTest, TheFlagWordStartsAtZeroAndChangesOnlyInOccupiedSlots) {
  int32_t fd = table_->insert(new Probe);
  uint32_t flags = 1;
  ASSERT_TRUE(table_->flags(fd, &flags));
  EXPECT_EQ(flags, 0u);
  ASSERT_TRUE(table_->update_flags(fd, 0, kO_NONBLOCK));
  ASSERT_TRUE(table_->flags(fd, &flags));
  EXPECT_EQ(flags, kO_NONBLOCK);
  ASSERT_TRUE(table_->update_flags(fd, kO_NONBLOCK, 0));
  ASSERT_TRUE(table_->flags(fd, &flags));
  EXPECT_EQ(flags, 0u);
  // A closed and reused number starts again from 0.
  ASSERT_TRUE(table_->update_flags(fd, 0, kO_NONBLOCK));
  EXPECT_TRUE(table_->take(fd));
  EXPECT_EQ(table_->insert(new Probe), fd);
  ASSERT_TRUE(table_->flags(fd, &flags));
  EXPECT_EQ(flags, 0u);
}

// A call in progress holds its own reference: closing the descriptor
// empties the slot at once, and the object goes with the call's reference.
TEST_F(FdTableTest, AnObjectOutlivesItsDescriptorWhileACallUsesIt) {
  int32_t fd = table_->insert(new Probe);
  ObjectRef in_call = table_->get(fd);
  ObjectRef closed = table_->take(fd);
  EXPECT_FALSE(table_->get(fd));
  closed.reset();
  EXPECT_EQ(alive, 1);
  in_call.reset();
  EXPECT_EQ(alive, 0);
}

TEST_F(FdTableTest, ReplacingASlotDropsTheObjectThatWasThere) {
  EXPECT_EQ(table_->insert_at(7, new Probe, kO_NONBLOCK), 7);
  EXPECT_EQ(table_->insert_at(7, new Probe, 0), 7);
  EXPECT_EQ(alive, 1);
  table_.reset();
  EXPECT_EQ(alive, 0);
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
