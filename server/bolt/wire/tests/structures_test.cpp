/*
 * Pins the exact bytes that response structures encode to, and the rules by which take_field and
 * string_list read values out of decoded fields.
 */
#include "server/bolt/wire/structures.h"

#include <gtest/gtest.h>

#include "server/bolt/wire/encode.h"

namespace server::bolt::wire::tests::structures_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encoded(BoltResponse r) {
  Bytes out;
  encode_value(out, response_structure(std::move(r)));
  return out;
}

TEST(Responses, EncodeAsTheirStructures) {
  // The low half of the first byte counts the fields and the second byte is the structure's tag.
  // Ignored has no field, while an empty Success still carries an empty map (0xA0) and an empty
  // Record an empty list (0x90).
  EXPECT_EQ(encoded(BoltResponse::Ignored{}), (Bytes{0xB0, 0x7E}));
  EXPECT_EQ(encoded(BoltResponse::Success{}), (Bytes{0xB1, 0x70, 0xA0}));
  EXPECT_EQ(encoded(BoltResponse::Record{}), (Bytes{0xB1, 0x71, 0x90}));
  EXPECT_EQ(encoded(BoltResponse::Failure{}), (Bytes{0xB1, 0x7F, 0xA0}));
  // Repeated keys are sent as added, in order.
  EXPECT_EQ(encoded(BoltResponse::Success{{{"a", int64_t{1}}, {"a", int64_t{2}}}}),
            (Bytes{0xB1, 0x70, 0xA2, 0x81, 0x61, 0x01, 0x81, 0x61, 0x02}));
  EXPECT_EQ(encoded(BoltResponse::Record{{int64_t{1}, "x"}}), (Bytes{0xB1, 0x71, 0x92, 0x01, 0x81, 0x78}));
  // This tag is a different number from the structure tag on the wire, which is 0x71 for a Record.
  EXPECT_EQ(BoltResponse(BoltResponse::Record{}).tag(), 3);
}

TEST(TakeField, MissingAndNullAreEmptyOtherKindsAreRefused) {
  std::vector<BoltValue> fields{BoltMap{{"k", true}}, BoltValue()};
  auto map = take_field(fields, 0);
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (BoltMap{{"k", true}}));
  // The map is moved out of its slot, which is left null.
  EXPECT_TRUE(fields[0].is_null());
  auto null = take_field(fields, 1);
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());
  EXPECT_TRUE(fields[1].is_null());
  auto missing = take_field(fields, 2);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  std::vector<BoltValue> wrong{BoltValue(), int64_t{5}};
  auto r = take_field(wrong, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ServerError::Protocol>());
  EXPECT_EQ(r.error().message(), "protocol error: expected map at field 1, got Integer(5)");
  // A refused value is taken out as well, so the slot is null after an error too.
  EXPECT_TRUE(wrong[1].is_null());
}

TEST(StringList, KeepsStringsInOrderAndSkipsTheRest) {
  EXPECT_EQ(string_list({"a", int64_t{1}, "b", BoltValue()}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(string_list({int64_t{1}, BoltList{}}).empty());
}

}  // namespace
}  // namespace server::bolt::wire::tests::structures_test
