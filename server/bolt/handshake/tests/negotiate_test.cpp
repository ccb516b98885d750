/*
 * Checks the handshake's pure functions without a socket: a table of proposals runs through the
 * version choice and the reply encoding, and two byte patterns through the wrong-magic message.
 */
#include "server/bolt/handshake/negotiate.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace server::bolt::handshake::tests::negotiate_test {
namespace {

using Proposal = std::array<uint8_t, 4>;  // as sent: reserved, range, minor, major

// Lays the proposals out as the 16 bytes a client sends. Fewer than four are padded with all-zero
// ones, which offer nothing, so a case lists only what matters to it; a fifth would be dropped by
// the resize.
std::optional<BoltVersion> choose(std::vector<Proposal> proposals) {
  proposals.resize(4, Proposal{0, 0, 0, 0});
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 4; ++i)
    for (size_t j = 0; j < 4; ++j) bytes[i * 4 + j] = proposals[i][j];
  return choose_version(bytes);
}

TEST(Handshake, VersionChoice) {
  struct Case {
    std::vector<Proposal> proposals;
    std::optional<BoltVersion> chosen;
  };
  const std::optional<BoltVersion> none;
  const std::vector<Case> cases = {
      {{{0, 0, 8, 5}}, BoltVersion{5, 8}},
      {{{0, 7, 8, 5}}, BoltVersion{5, 8}},
      {{{0, 3, 10, 5}}, BoltVersion{5, 8}},  // 5.10 down to 5.7: 5.8 is the first supported
      {{{0, 1, 10, 5}}, none},               // 5.10 and 5.9 only
      {{{0, 0, 0, 5}}, none},                // 5.0
      {{{0, 5, 2, 5}}, BoltVersion{5, 2}},   // the range runs below 0: 5.2, 5.1 and then nothing
      {{{0, 255, 0, 5}}, none},
      {{{0, 0, 1, 5}}, BoltVersion{5, 1}},
      {{{0, 0, 0, 6}}, BoltVersion{6, 0}},
      {{{0, 2, 2, 6}}, BoltVersion{6, 0}},
      {{{0, 0, 1, 6}}, none},  // 6.1
      {{{0, 0, 1, 6}, {0, 0, 4, 5}}, BoltVersion{5, 4}},
      {{{0, 0, 0, 6}, {0, 0, 4, 5}}, BoltVersion{6, 0}},
      {{{0, 0, 4, 5}, {0, 0, 0, 6}}, BoltVersion{5, 4}},  // the first acceptable proposal wins
      {{{0xFF, 0, 4, 5}}, BoltVersion{5, 4}},             // the reserved byte is ignored
      {{{0, 0, 0, 4}, {0, 0, 4, 3}, {0, 0, 0, 0}, {0, 0, 1, 5}}, BoltVersion{5, 1}},
      {{}, none},
  };
  for (const Case& c : cases) {
    const auto chosen = choose(c.proposals);
    // A mismatch prints the proposals, since the loop gives no other hint of which case failed,
    // and the remaining cases still run.
    EXPECT_EQ(chosen, c.chosen) << ::testing::PrintToString(c.proposals);
    // Built from the expected version, not the returned one, so a wrong choice fails here too: 5.8
    // must give 0, 0, 8, 5.
    const Proposal reply = c.chosen ? Proposal{0, 0, c.chosen->minor, c.chosen->major} : Proposal{0, 0, 0, 0};
    EXPECT_EQ(version_reply(chosen), reply);
  }
}

TEST(Handshake, TheWrongMagicIsNamedInHexadecimal) {
  const std::array<uint8_t, 4> get{'G', 'E', 'T', ' '};
  EXPECT_EQ(invalid_magic_message(get),
            "invalid magic preamble: [47, 45, 54, 20], expected [60, 60, B0, 17]");
  // Bytes below 0x10 must keep their leading zero, and hex letters come out in upper case.
  const std::array<uint8_t, 4> low{0x00, 0x0a, 0xff, 0x60};
  EXPECT_EQ(invalid_magic_message(low),
            "invalid magic preamble: [00, 0A, FF, 60], expected [60, 60, B0, 17]");
}

}  // namespace
}  // namespace server::bolt::handshake::tests::negotiate_test
