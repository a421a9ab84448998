#include "support/defmt_encoder.hpp"

#include <gtest/gtest.h>

namespace korl_test {
namespace {

std::vector<uint8_t> hex_bytes(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Reference encodings of the rzCOBS format: the frame decoder is tested against frames this
// encoder makes, so the encoder itself must match the format exactly.
TEST(RzcobsEncode, MatchesReferenceEncodings) {
  struct Case {
    std::string plain;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"00", "7f"},
      {"0000000000000000", "7f7f"},
      {"01", "017e"},
      {"0001", "017d"},
      {"0102", "01027c"},
      {"11223344556600", "11223344556640"},
      {"11223344556677", "1122334455667780"},
      {"1122334455667788", "112233445566778881"},
      {"00000000000000000000000000ff", "7fff3f"},
      {"00000000004400000000000000ff", "445fff3f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rzcobs_encode(hex_bytes(c.plain)), hex_bytes(c.encoded)) << c.plain;
  }
  // 134 non-zero bytes after a full group fill one long run marked 0xFF.
  std::vector<uint8_t> long_run;
  for (int i = 1; i <= 134; ++i) long_run.push_back(static_cast<uint8_t>(i));
  std::vector<uint8_t> encoded = rzcobs_encode(long_run);
  ASSERT_EQ(encoded.size(), 135u);
  EXPECT_EQ(encoded.back(), 0xFF);
}

TEST(DefmtWire, FramesWithMarkersAndNoInnerZero) {
  DefmtPayload p(3);
  p.u8(0).u32(0).str("x");
  std::vector<uint8_t> wire = defmt_wire(p.bytes());
  ASSERT_GE(wire.size(), 3u);
  EXPECT_EQ(wire[0], 0xFF);
  EXPECT_EQ(wire[1], 0x00);
  EXPECT_EQ(wire.back(), 0x00);
  for (size_t i = 2; i + 1 < wire.size(); ++i) EXPECT_NE(wire[i], 0x00) << i;
}

}  // namespace
}  // namespace korl_test
