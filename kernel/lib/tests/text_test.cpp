/*
 * Host tests that send templates and numbers to a string sink or a fixed buffer and compare the
 * exact text that comes out.
 */
#include "kernel/lib/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kernel/tests/string_sink.h"

namespace kernel::lib::tests::text_test {
namespace {

template <typename... Args>
std::string formatted(const char* templ, Args... args) {
  testing::StringSink out;
  format(out.sink(), templ, args...);
  return out.text;
}

TEST(Text, TemplatesAndNumbers) {
  EXPECT_EQ(formatted("plain"), "plain");
  EXPECT_EQ(formatted("{} MHz via {}", uint64_t{2400}, "PIT channel 2"), "2400 MHz via PIT channel 2");
  // INT64_MIN has no positive int64_t counterpart, so this fails if the magnitude is not taken in
  // unsigned arithmetic.
  EXPECT_EQ(formatted("{} {} {}", 0, -5, INT64_MIN), "0 -5 -9223372036854775808");
  EXPECT_EQ(formatted("{}", UINT64_MAX), "18446744073709551615");
  EXPECT_EQ(formatted("0x{} 0x{}", Hex{0}, Hex{0xC0000000}), "0x0 0xc0000000");
  EXPECT_EQ(formatted("{}-{}-{}", uint64_t{2026}, Pad2{3}, Pad2{12}), "2026-03-12");
  EXPECT_EQ(
      formatted("{}:{}.{} 0x{} 0x{}", HexPad{0, 2}, HexPad{0x1f, 2}, 7, HexPad{0x1af4, 4}, HexPad{0x41, 4}),
      "00:1f.7 0x1af4 0x0041");
  EXPECT_EQ(formatted("{}", HexPad{0x12345, 2}), "12345");
  EXPECT_EQ(formatted("{} and {}", 1), "1 and {}");  // more places than values
  EXPECT_EQ(formatted("AVX={}", true), "AVX=true");

  testing::StringSink raw;
  raw.sink().hex16(0xABC);
  raw.sink().dec(0);
  // Both calls add to one string: 0xabc padded to 16 digits, then the 0 from dec.
  EXPECT_EQ(raw.text, "0x0000000000000abc0");
}

TEST(Text, FixedBufferKeepsWhatFits) {
  // The text has 13 characters; the first eight, "12345 is", fill the buffer exactly and the rest
  // is dropped.
  FixedBuffer<8> b;
  format(b.sink(), "{} is long", uint64_t{12345});
  EXPECT_EQ(std::string(b.data(), b.size()), "12345 is");
  EXPECT_TRUE(b.full());
}

}  // namespace
}  // namespace kernel::lib::tests::text_test
