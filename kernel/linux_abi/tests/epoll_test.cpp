#include "kernel/linux_abi/epoll.h"

#include <gtest/gtest.h>

#include <memory>

#include "kernel/fd/event_fd.h"

namespace kernel::linux_abi::tests::epoll_test {
namespace {

// An epoll object over a table with event counters in it, and verbs.
class EpollTest : public ::testing::Test {
 protected:
  int32_t counter(uint64_t initial) { return table_->insert(new fd::EventFdObject(initial)); }
  void add(int32_t fd, uint32_t events, uint64_t data, int32_t expected = 0) {
    EpollEvent e{events, data};
    EXPECT_EQ(epoll_->control(table_.get(), kEpollCtlAdd, fd, &e), expected);
  }
  int32_t modify(int32_t fd, uint32_t events, uint64_t data) {
    EpollEvent e{events, data};
    return epoll_->control(table_.get(), kEpollCtlMod, fd, &e);
  }
  void bump(int32_t fd) {
    uint64_t one = 1;
    fd::ObjectRef object = table_->get(fd);
    ASSERT_EQ(object->write(&one, 8), 8);
  }
  void drain(int32_t fd) {
    uint64_t value;
    fd::ObjectRef object = table_->get(fd);
    ASSERT_EQ(object->read(&value, 8), 8);
  }
  // The data of the entries one pass reports.
  std::vector<uint64_t> pass() {
    EpollEvent events[8];
    bool unannounced;
    int32_t n = epoll_->collect(table_.get(), events, 8, &unannounced);
    std::vector<uint64_t> out;
    // A copy: the entry is packed, so a reference to its data would be misaligned.
    for (int32_t i = 0; i < n; ++i) out.push_back(uint64_t{events[i].data});
    return out;
  }

  std::unique_ptr<fd::FdTable> table_ = std::make_unique<fd::FdTable>();
  EpollObject* epoll_ = new EpollObject;
  int32_t epoll_fd_ = table_->insert(epoll_);
};

TEST_F(EpollTest, LevelTriggeredEntriesReportWhileReady) {
  int32_t a = counter(1), b = counter(0);
  add(a, kEpollIn, 10);
  add(b, kEpollIn, 20);
  EXPECT_EQ(pass(), std::vector<uint64_t>{10});
  EXPECT_EQ(pass(), std::vector<uint64_t>{10});
  drain(a);
  bump(b);
  EXPECT_EQ(pass(), std::vector<uint64_t>{20});
  add(a, kEpollIn, 11, -fd::kEEXIST);
}

TEST_F(EpollTest, EdgeTriggeredEntriesReportEachChangeOnceAndAgainAfterARearm) {
  int32_t a = counter(1);
  add(a, kEpollIn | kEpollEt, 7);
  EXPECT_EQ(pass(), std::vector<uint64_t>{7});
  EXPECT_TRUE(pass().empty());
  // Another write is another edge, though the counter was readable already.
  bump(a);
  EXPECT_EQ(pass(), std::vector<uint64_t>{7});
  EXPECT_TRUE(pass().empty());
  // A re-arm without any write reports what is ready now: how one thread
  // wakes another's wait.
  EXPECT_EQ(modify(a, kEpollIn | kEpollEt, 8), 0);
  EXPECT_EQ(pass(), std::vector<uint64_t>{8});
  EXPECT_TRUE(pass().empty());
}

TEST_F(EpollTest, OneShotEntriesReportOnceUntilModified) {
  int32_t a = counter(1);
  add(a, kEpollIn | kEpollOneShot, 3);
  EXPECT_EQ(pass(), std::vector<uint64_t>{3});
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(modify(a, kEpollIn | kEpollOneShot, 4), 0);
  EXPECT_EQ(pass(), std::vector<uint64_t>{4});
}

TEST_F(EpollTest, ClosedDescriptorsLeaveTheListAndBadRequestsAreRefused) {
  int32_t a = counter(1);
  add(a, kEpollIn, 1);
  EpollEvent e{kEpollIn, 0};
  EXPECT_EQ(epoll_->control(table_.get(), kEpollCtlAdd, 999, &e), -fd::kEBADF);
  EXPECT_EQ(epoll_->control(table_.get(), kEpollCtlAdd, epoll_fd_, &e), -fd::kEINVAL);
  EXPECT_EQ(epoll_->control(table_.get(), 9, a, &e), -fd::kEINVAL);
  EXPECT_EQ(table_->close(a), 0);
  EXPECT_TRUE(pass().empty());
  // The number now names another object: no entry carries over.
  int32_t again = counter(1);
  ASSERT_EQ(again, a);
  EXPECT_EQ(modify(again, kEpollIn, 2), -fd::kENOENT);
  EXPECT_EQ(epoll_->control(table_.get(), kEpollCtlDel, again, nullptr), -fd::kENOENT);
  add(again, kEpollOut, 5);
  EXPECT_EQ(pass(), std::vector<uint64_t>{5});
  EXPECT_EQ(epoll_->control(table_.get(), kEpollCtlDel, again, nullptr), 0);
  EXPECT_TRUE(pass().empty());
}

}  // namespace
}  // namespace kernel::linux_abi::tests::epoll_test
