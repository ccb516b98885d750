#include "server/lib/admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace server::lib::tests::admission_test {
namespace {

using namespace std::chrono_literals;

TEST(Admission, SealRefusesNewWorkAndDrainWaitsForTheAdmitted) {
  Admission gate;
  std::optional<Admission::Ticket> first = gate.enter();
  std::optional<Admission::Ticket> second = gate.enter();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(gate.out(), 2u);
  gate.seal();
  EXPECT_TRUE(gate.sealed());
  EXPECT_FALSE(gate.enter());
  EXPECT_FALSE(gate.drain(0ms));
  // Sealed is not yet saving: what the admitted work does still counts.
  EXPECT_TRUE(first->in_time());
  std::thread leaver([&] {
    first.reset();
    second.reset();
  });
  EXPECT_TRUE(gate.drain(1h));
  leaver.join();
  EXPECT_EQ(gate.out(), 0u);
}

TEST(Admission, WorkThatEndsAfterTheFinalSaveMarkIsNotInTime) {
  Admission gate;
  std::optional<Admission::Ticket> ticket = gate.enter();
  ASSERT_TRUE(ticket);
  gate.mark_final_save();
  EXPECT_FALSE(ticket->in_time());
  EXPECT_FALSE(gate.enter());
  gate.reopen();
  EXPECT_TRUE(ticket->in_time());
  EXPECT_TRUE(gate.enter());
  EXPECT_EQ(gate.out(), 1u);
}

// Threads enter and leave while the gate is sealed: every ticket is either
// refused or counted, so the drain ends with none out and none comes after.
TEST(Admission, NoTicketSlipsPastASealUnderContention) {
  Admission gate;
  std::atomic<bool> sealed_seen{false};
  std::atomic<uint64_t> after_seal{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20'000; ++i) {
        const bool was_sealed = sealed_seen.load();
        std::optional<Admission::Ticket> ticket = gate.enter();
        if (ticket && was_sealed) after_seal.fetch_add(1);
      }
    });
  std::this_thread::yield();
  gate.seal();
  sealed_seen = true;
  EXPECT_TRUE(gate.drain(1h));
  EXPECT_EQ(gate.out(), 0u);
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(after_seal.load(), 0u);
  EXPECT_EQ(gate.out(), 0u);
}

}  // namespace
}  // namespace server::lib::tests::admission_test
