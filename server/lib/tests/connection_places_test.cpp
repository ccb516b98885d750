#include "server/lib/connection_places.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace server::lib::tests::connection_places_test {
namespace {

// A connection as the table sees it, counting the times it was told to end.
struct Held {
  std::shared_ptr<PlaceTicket> ticket;
  int ends = 0;

  void idle() {
    ticket->idle([this] { ++ends; });
  }
};

std::unique_ptr<Held> admitted(const std::shared_ptr<ConnectionPlaces>& places, const std::string& address) {
  auto ticket = places->admit(address);
  EXPECT_TRUE(ticket) << address;
  if (!ticket) return nullptr;
  return std::make_unique<Held>(Held{.ticket = std::move(*ticket)});
}

// Why `address` finds no place, or none when it found one (given back at
// once).
std::optional<PlaceRefusal> refusal(ConnectionPlaces& places, const std::string& address) {
  auto ticket = places.admit(address);
  if (ticket) return std::nullopt;
  return ticket.error();
}

// At the address's cap the oldest idle connection of that address yields,
// never one of another address nor a busy one; with none idle the client
// is refused for its address.
TEST(ConnectionPlaces, AtTheAddressCapTheOldestIdleOfThatAddressYields) {
  const auto places = std::make_shared<ConnectionPlaces>(10, 3);
  auto other = admitted(places, "b");
  other->idle();
  auto busy = admitted(places, "a");
  auto second = admitted(places, "a");
  auto third = admitted(places, "a");
  third->idle();
  second->idle();  // idle after the third: the third is the older
  third->idle();   // still idle since before the second: still the older
  auto newcomer = admitted(places, "a");
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(third->ticket->evicted());
  EXPECT_EQ(third->ends, 1);
  EXPECT_FALSE(second->ticket->evicted());
  EXPECT_FALSE(busy->ticket->evicted());
  EXPECT_FALSE(other->ticket->evicted());
  EXPECT_EQ(places->served(), 4u);

  auto next = admitted(places, "a");
  EXPECT_TRUE(second->ticket->evicted());
  EXPECT_EQ(refusal(*places, "a"), PlaceRefusal::Address);
  EXPECT_EQ(other->ends, 0);
  // Places given away are not given back twice when their holders end.
  third.reset();
  second.reset();
  EXPECT_EQ(places->served(), 4u);
  busy.reset();
  EXPECT_EQ(places->served(), 3u);
  EXPECT_EQ(refusal(*places, "a"), std::nullopt);
}

// At the total cap the oldest idle connection of any address yields.
TEST(ConnectionPlaces, AtTheTotalCapTheOldestIdleOfAnyAddressYields) {
  const auto places = std::make_shared<ConnectionPlaces>(3, 3);
  auto a = admitted(places, "a");
  auto b = admitted(places, "b");
  auto c = admitted(places, "c");
  EXPECT_EQ(refusal(*places, "d"), PlaceRefusal::Total);
  c->idle();
  b->idle();
  auto d = admitted(places, "d");
  EXPECT_TRUE(c->ticket->evicted());
  EXPECT_FALSE(b->ticket->evicted());
  EXPECT_EQ(places->served(), 3u);
}

// busy() takes the place out of reach for good until the next idle(),
// which puts it behind every connection idle before it; an evicted
// connection stays evicted whatever it says next.
TEST(ConnectionPlaces, BusyKeepsThePlaceAndIdleAgainQueuesItLast) {
  const auto places = std::make_shared<ConnectionPlaces>(2, 2);
  auto first = admitted(places, "a");
  auto second = admitted(places, "a");
  first->idle();
  second->idle();
  first->ticket->busy();
  EXPECT_FALSE(first->ticket->evicted());
  first->idle();  // now younger than the second
  auto third = admitted(places, "a");
  EXPECT_TRUE(second->ticket->evicted());
  EXPECT_FALSE(first->ticket->evicted());
  first->ticket->busy();
  third->ticket->busy();
  EXPECT_EQ(refusal(*places, "a"), PlaceRefusal::Address);

  second->idle();
  second->ticket->busy();
  EXPECT_TRUE(second->ticket->evicted());
  EXPECT_EQ(second->ends, 1);
}

// A held connection (a sign-in being checked) is passed over while it is
// held and keeps its place in line: released, it is the oldest again.
// Holding an evicted one fails.
TEST(ConnectionPlaces, AHeldConnectionIsPassedOverAndKeepsItsPlaceInLine) {
  const auto places = std::make_shared<ConnectionPlaces>(3, 3);
  auto checked = admitted(places, "a");
  auto other = admitted(places, "b");
  auto busy = admitted(places, "c");
  checked->idle();
  other->idle();
  ASSERT_TRUE(checked->ticket->hold());
  auto newcomer = admitted(places, "d");
  EXPECT_FALSE(checked->ticket->evicted());
  EXPECT_TRUE(other->ticket->evicted());
  EXPECT_FALSE(other->ticket->hold());
  newcomer->idle();
  checked->ticket->release();
  auto last = admitted(places, "e");
  EXPECT_TRUE(checked->ticket->evicted());
  EXPECT_FALSE(newcomer->ticket->evicted());
}

// One address holds at most kHeldPerAddress places: its further sign-ins
// may be given away as before, so its checks cannot keep every place; one
// held place that goes lets another be held.
TEST(ConnectionPlaces, OneAddressHoldsAFewPlacesAtMost) {
  constexpr size_t kHeld = ConnectionPlaces::kHeldPerAddress;
  // Room for more held places in all than one address may hold; another
  // address's busy connections fill the rest.
  const auto places = std::make_shared<ConnectionPlaces>(2 * kHeld + 2, kHeld + 2);
  std::vector<std::unique_ptr<Held>> busy;
  for (size_t i = 0; i < kHeld; ++i) busy.push_back(admitted(places, "z"));
  std::vector<std::unique_ptr<Held>> checked;
  for (size_t i = 0; i < kHeld + 2; ++i) {
    checked.push_back(admitted(places, "a"));
    checked.back()->idle();
    ASSERT_TRUE(checked.back()->ticket->hold());
  }
  auto newcomer = admitted(places, "b");
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(checked[kHeld]->ends, 1);
  EXPECT_EQ(checked[kHeld + 1]->ends, 0);
  for (size_t i = 0; i < kHeld; ++i) EXPECT_EQ(checked[i]->ends, 0) << i;
  // The first gives its place back: the next one held is held.
  checked.front().reset();
  checked[kHeld + 1]->ticket->release();
  ASSERT_TRUE(checked[kHeld + 1]->ticket->hold());
  auto another = admitted(places, "c");
  EXPECT_EQ(refusal(*places, "d"), PlaceRefusal::Total);
  EXPECT_EQ(checked[kHeld + 1]->ends, 0);
}

// Many addresses together hold half of all places at most: with every
// place in a sign-in being checked (32 addresses of 8 of 256), newcomers
// still get places, those of the connections not held, oldest first; the
// held ones keep theirs.
TEST(ConnectionPlaces, HeldPlacesLeaveRoomForNewcomers) {
  constexpr size_t kTotal = 256;
  constexpr size_t kHeld = ConnectionPlaces::kHeldPerAddress;
  const auto places = std::make_shared<ConnectionPlaces>(kTotal, kTotal / 2);
  std::vector<std::unique_ptr<Held>> checked;
  for (size_t address = 0; address < kTotal / kHeld; ++address)
    for (size_t i = 0; i < kHeld; ++i) {
      checked.push_back(admitted(places, fmt::format("10.0.0.{}", address)));
      checked.back()->idle();
      ASSERT_TRUE(checked.back()->ticket->hold());
    }
  std::vector<std::unique_ptr<Held>> newcomers;
  for (size_t n = 0; n < kTotal / 2; ++n) {
    newcomers.push_back(admitted(places, "192.0.2.1"));
    ASSERT_TRUE(newcomers.back()) << n;
    EXPECT_EQ(checked[kTotal / 2 + n]->ends, 1) << n;
  }
  for (size_t i = 0; i < kTotal / 2; ++i) EXPECT_EQ(checked[i]->ends, 0) << i;
  // Every place busy or held now: the next newcomer waits for one.
  EXPECT_EQ(refusal(*places, "192.0.2.2"), PlaceRefusal::Total);
  // A held one let go may be given away, and one more may be held.
  checked[0]->ticket->release();
  auto next = admitted(places, "192.0.2.2");
  ASSERT_TRUE(next);
  EXPECT_EQ(checked[0]->ends, 1);
  next->idle();
  EXPECT_TRUE(next->ticket->hold());
  EXPECT_EQ(refusal(*places, "192.0.2.3"), PlaceRefusal::Total);
}

}  // namespace
}  // namespace server::lib::tests::connection_places_test
