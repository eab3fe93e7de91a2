// Fences, continuous updates and CopyRect on the wire.
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/rfb.h"

using namespace veralume;
using namespace veralume::rfb;

TEST(RfbFence, PackersAndReader) {
  EXPECT_EQ(hex_upper(pack_fence(MSG_SERVER_FENCE, FENCE_REQUEST | FENCE_BLOCK_BEFORE, Bytes{0x01}), ' '),
            "F8 00 00 00 80 00 00 01 01 01");
  EXPECT_EQ(hex_upper(pack_fence(MSG_CLIENT_FENCE, 0, Bytes{}), ' '), "F8 00 00 00 00 00 00 00 00");
  EXPECT_NO_THROW(pack_fence(MSG_SERVER_FENCE, 0, Bytes(64, 7)));
  EXPECT_THROW(pack_fence(MSG_SERVER_FENCE, 0, Bytes(65, 7)), std::invalid_argument);
  EXPECT_EQ(hex_upper(pack_end_of_continuous_updates(), ' '), "96");

  const ContinuousUpdates on{true, 1, 2, 1280, 720};
  const Bytes wire = pack_enable_continuous_updates(on);
  EXPECT_EQ(hex_upper(wire, ' '), "96 01 00 01 00 02 05 00 02 D0");
  EXPECT_EQ(unpack_enable_continuous_updates(ByteView(wire).subspan(1)), on);
  EXPECT_THROW(unpack_enable_continuous_updates(ByteView(wire)), std::invalid_argument);
}

TEST(RfbFence, CopyRect) {
  Bytes out;
  append_copy_rect(out, 0, 10, 640, 300, 0, 26);
  EXPECT_EQ(hex_upper(out, ' '), "00 00 00 0A 02 80 01 2C 00 00 00 01 00 00 00 1A");
  EXPECT_THROW(append_copy_rect(out, 0, 0, 1, 1, -1, 0), std::invalid_argument);
}
