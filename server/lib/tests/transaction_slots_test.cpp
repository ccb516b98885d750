#include "server/lib/transaction_slots.h"

#include <gtest/gtest.h>

#include <vector>

namespace server::lib::tests::transaction_slots_test {
namespace {

using Ticket = TransactionSlots::Ticket;

// One user takes half of the 64 slots, all users together three quarters;
// nobody signed in counts in the total only; a ticket's place comes back
// when it goes, moved or not.
TEST(TransactionSlotsTest, OneUserHalfAllUsersThreeQuarters) {
  static_assert(TransactionSlots::kPerUser == 32 && TransactionSlots::kTotal == 48);
  TransactionSlots slots;
  const std::optional<std::string> ann = "ann", bob = "bob";
  std::vector<Ticket> held;
  for (size_t i = 0; i < TransactionSlots::kPerUser; ++i) held.push_back(slots.take(ann).value());
  EXPECT_EQ(slots.take(ann).error(), TransactionSlots::Refusal::UserTaken);
  EXPECT_EQ(slots.taken_by("ann"), 32u);
  for (size_t i = 0; i < 10; ++i) held.push_back(slots.take(bob).value());
  for (size_t i = 0; i < 6; ++i) held.push_back(slots.take(std::nullopt).value());
  EXPECT_EQ(slots.taken(), 48u);
  EXPECT_EQ(slots.take(bob).error(), TransactionSlots::Refusal::AllTaken);
  EXPECT_EQ(slots.take(std::nullopt).error(), TransactionSlots::Refusal::AllTaken);
  EXPECT_EQ(slots.taken_by("bob"), 10u) << "a refusal takes nothing";

  held.erase(held.begin());  // one of ann's
  EXPECT_EQ(slots.taken(), 47u);
  EXPECT_EQ(slots.taken_by("ann"), 31u);
  std::optional<Ticket> moved(slots.take(bob).value());
  Ticket kept = std::move(*moved);
  moved.reset();
  EXPECT_EQ(slots.taken_by("bob"), 11u) << "the place moved with the ticket";
  EXPECT_EQ(slots.take(ann).error(), TransactionSlots::Refusal::AllTaken);
  held.clear();
  EXPECT_EQ(slots.taken(), 1u);
  EXPECT_EQ(slots.taken_by("ann"), 0u);
  // Assigning over a ticket gives its place back.
  kept = slots.take(ann).value();
  EXPECT_EQ(slots.taken_by("bob"), 0u);
  EXPECT_EQ(slots.taken(), 1u);
}

TEST(TransactionSlotsTest, TheRefusalNamesTheDatabaseAndTheUser) {
  EXPECT_EQ(transaction_slots_refusal(TransactionSlots::Refusal::UserTaken, "db", "ann"),
            "user 'ann' has 32 transactions or paused results open on database 'db', the most one user may; "
            "try again later");
  EXPECT_EQ(transaction_slots_refusal(TransactionSlots::Refusal::AllTaken, "db", "ann"),
            "database 'db' has 48 transactions or paused results open, the most it allows at once; try again "
            "later");
}

}  // namespace
}  // namespace server::lib::tests::transaction_slots_test
