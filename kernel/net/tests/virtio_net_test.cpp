/*
 * Checks the parts of the virtio network driver that can run without a device: choosing features,
 * counting queue pairs, judging receive completions and printing the MAC line. These are plain
 * functions over numbers and byte buffers, so the tests share no state and can run in any order.
 * Most of the cases sit on either side of a limit.
 */
#include "kernel/net/virtio_net.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kernel::net::virtio_net::tests::virtio_net_test {
namespace {

TEST(VirtioNet, TakesOnlyItsFeaturesAndCountsQueuePairs) {
  uint64_t offered = ~uint64_t{0};
  EXPECT_EQ(accepted_features(offered), kDriverFeatures);
  EXPECT_EQ(accepted_features(kFeatureVersion1 | (uint64_t{1} << 0) | (uint64_t{1} << 11)), kFeatureVersion1)
      << "no checksum or segmentation offload";

  struct Case {
    const char* what;
    uint64_t accepted;
    std::vector<uint8_t> config;
    uint16_t pairs;
  };
  // Six MAC bytes and two status bytes, so the pair count follows at offset 8 with its low byte
  // first. Alone, these eight bytes are the configuration that is too short.
  std::vector<uint8_t> mac_status = {0x52, 0x54, 0, 1, 2, 3, 1, 0};
  auto with_pairs = [&](uint16_t n) {
    std::vector<uint8_t> c = mac_status;
    c.push_back(static_cast<uint8_t>(n));
    c.push_back(static_cast<uint8_t>(n >> 8));
    return c;
  };
  // The count is held between 1 and 16, and is used only if the MQ feature was accepted. The value
  // 0x0102 is 258 and gives 16; reading just its low byte would give 2.
  std::vector<Case> cases = {
      {"no MQ", kFeatureVersion1, with_pairs(4), 1},
      {"MQ with 4", kFeatureMq, with_pairs(4), 4},
      {"MQ with 32", kFeatureMq, with_pairs(32), 16},
      {"MQ with 0", kFeatureMq, with_pairs(0), 1},
      {"MQ with 0x0102", kFeatureMq, with_pairs(0x0102), 16},
      {"MQ, configuration too short", kFeatureMq, mac_status, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(queue_pairs(c.accepted, c.config.data(), c.config.size()), c.pairs) << c.what;
  }
  // Cores are spread by remainder: core 5 of 4 pairs uses 5 % 4 = 1, and with one pair all cores
  // share pair 0.
  EXPECT_EQ(pair_for_core(5, 4), 1);
  EXPECT_EQ(pair_for_core(3, 1), 0);
}

TEST(VirtioNet, ReceiveCompletionsAreNotTrusted) {
  struct Case {
    uint32_t written;
    bool frame;
    size_t length;
  };
  // The written count includes the 12-byte header. A bare header is an empty frame, and 1514 bytes
  // after it (14 of Ethernet header and 1500 of payload) is the largest accepted.
  for (Case c : {Case{0, false, 0}, Case{11, false, 0}, Case{12, true, 0}, Case{12 + 60, true, 60},
                 Case{12 + 1514, true, 1514}, Case{12 + 1515, false, 0}, Case{1536, false, 0},
                 Case{1537, false, 0}, Case{0xffffffff, false, 0}}) {
    // Starting at 99 makes an output that was never written visible.
    size_t offset = 99, length = 99;
    EXPECT_EQ(frame_in_completion(c.written, &offset, &length), c.frame) << c.written;
    if (c.frame) {
      EXPECT_EQ(offset, kHeaderSize);
      EXPECT_EQ(length, c.length);
    }
  }
}

TEST(VirtioNet, TheMacLineHasTwoLowerCaseDigitsPerByte) {
  char line[64];
  size_t n = write_mac_line(line, MacAddress{{0x52, 0x54, 0x00, 0xab, 0x0c, 0xfe}}, 4);
  EXPECT_EQ(std::string(line, n), "NET: MAC 52:54:00:ab:0c:fe, queue_pairs=4\n");
}

}  // namespace
}  // namespace kernel::net::virtio_net::tests::virtio_net_test
