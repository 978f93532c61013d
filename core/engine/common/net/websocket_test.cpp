#include "core/engine/common/net/websocket.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <vector>

#include "core/engine/common/net/websocket_mask_width.h"

namespace engine::common::net {
namespace {

TEST(WebSocket, SecAccept) {
  struct Case {
    std::string key, want;
  };
  const Case cases[] = {
      // The example of RFC 6455, section 1.3.
      {"dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="},
  };
  for (const auto& c : cases) EXPECT_EQ(GetWebSocketSecAccept(c.key), c.want) << c.key;
  // Only the first 24 bytes count; a short key is padded with zeros.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==EXTRA"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(GetWebSocketSecAccept("abc"), GetWebSocketSecAccept(std::string("abc\0\0", 5)));
  EXPECT_EQ(GetWebSocketSecAccept("abc").size(), 28u);
}

// Runs `check` at every step width this processor can run (the one chosen at start may
// leave a wider one unused), then goes back to the chosen one.
void AtEveryWidth(const std::function<void()>& check) {
  const int chosen = WebSocketMaskWidth();
  int run = 0;
  for (int bits : {128, 256, 512}) {
    if (!SetWebSocketMaskWidth(bits)) continue;
    SCOPED_TRACE(std::to_string(bits) + "-bit steps");
    ++run;
    check();
  }
  EXPECT_TRUE(SetWebSocketMaskWidth(chosen));
  EXPECT_GE(run, 1);
}

// Byte-at-a-time reference of the mask.
uint32_t SlowMask(uint32_t key, std::span<uint8_t> b) {
  for (size_t i = 0; i < b.size(); i++) b[i] ^= uint8_t(key >> (8 * (i % 4)));
  uint32_t rot = 8 * (b.size() % 4);
  return rot ? (key >> rot) | (key << (32 - rot)) : key;
}

TEST(WebSocket, Mask) {
  AtEveryWidth([] {
    const uint32_t key = 0x11223344;
    // Lengths on both sides of each step width (8, 32, 64 bytes) and round (128, 256 bytes).
    for (size_t len : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 31, 32, 33, 63, 64, 65, 127, 128, 129, 191, 192, 193, 255, 256,
                       257, 300, 319, 320, 321, 511, 512, 513, 1000, 32768, 32781}) {
      std::vector<uint8_t> data(len), want;
      std::iota(data.begin(), data.end(), 0);
      want = data;
      uint32_t k1 = MaskWebSocket(key, data);
      uint32_t k2 = SlowMask(key, want);
      EXPECT_EQ(data, want) << len;
      EXPECT_EQ(k1, k2) << len;
      MaskWebSocket(key, data);
      std::vector<uint8_t> orig(len);
      std::iota(orig.begin(), orig.end(), 0);
      EXPECT_EQ(data, orig) << "masking twice restores, " << len;
    }
    uint8_t seven[7] = {};
    EXPECT_EQ(MaskWebSocket(key, seven), 0x22334411u);
    uint8_t eight[8] = {};
    EXPECT_EQ(MaskWebSocket(key, eight), key);
    // Mask bytes on the wire are the key bytes 0 to 3.
    EXPECT_EQ(seven[0], 0x44);
    EXPECT_EQ(seven[3], 0x11);
    // 5 then 3 bytes with the returned key equals all 8 at once.
    uint8_t split[8] = {1, 2, 3, 4, 5, 6, 7, 8}, whole[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t next = MaskWebSocket(key, std::span(split, 5));
    MaskWebSocket(next, std::span(split + 5, 3));
    MaskWebSocket(key, whole);
    EXPECT_EQ(std::vector<uint8_t>(split, split + 8), std::vector<uint8_t>(whole, whole + 8));
  });
}

// Masking while copying gives what masking in place gives, at any offset of either side
// and over every length the wide and narrow steps split differently; the source is kept.
TEST(WebSocket, MaskCopy) {
  AtEveryWidth([] {
    const uint32_t key = 0xA1B2C3D4;
    for (size_t len : {0, 1, 5, 8, 31, 32, 33, 63, 64, 65, 100, 127, 128, 129, 161, 255, 256, 257, 321, 4099}) {
      for (size_t off : {0, 1, 3, 7, 32, 63}) {
        std::vector<uint8_t> src(len + off), dst(len + off + 2, 0xEE);
        std::iota(src.begin(), src.end(), uint8_t(len));
        const std::vector<uint8_t> orig = src;
        std::vector<uint8_t> want(src.begin() + off, src.end());
        uint32_t kw = SlowMask(key, want);
        uint32_t kc = MaskWebSocketCopy(key, std::span(dst.data() + off, len), std::span(src.data() + off, len));
        EXPECT_EQ(kc, kw) << len << "+" << off;
        EXPECT_EQ(std::vector<uint8_t>(dst.begin() + off, dst.begin() + off + len), want) << len << "+" << off;
        EXPECT_EQ(dst[off + len], 0xEE) << "nothing past the copy, " << len << "+" << off;
        EXPECT_EQ(src, orig) << len << "+" << off;
        std::vector<uint8_t> in_place(src.begin() + off, src.end());
        EXPECT_EQ(MaskWebSocket(key, in_place), kw) << len << "+" << off;
        EXPECT_EQ(in_place, want) << len << "+" << off;
      }
    }
  });
}

// Moving down while masking (a payload closing the gap of a frame head before it) gives the
// reference's bytes at every gap and length the wide and narrow steps split differently,
// writes nothing past the moved bytes, and returns the reference's key.
TEST(WebSocket, MaskMoveDown) {
  AtEveryWidth([] {
    const uint32_t key = 0x5A6B7C8D;
    std::vector<size_t> lens;
    for (size_t len = 0; len <= 70; len++) lens.push_back(len);
    for (size_t len : {127, 128, 129, 255, 256, 257, 1000, 32768}) lens.push_back(len);
    for (size_t gap = 0; gap <= 16; gap++) {
      for (size_t len : lens) {
        std::vector<uint8_t> buf(gap + len + 3);
        std::iota(buf.begin(), buf.end(), uint8_t(gap * 17 + len));
        const std::vector<uint8_t> orig = buf;
        std::vector<uint8_t> want(orig.begin() + gap, orig.begin() + gap + len);
        const uint32_t kw = SlowMask(key, want);
        EXPECT_EQ(MaskWebSocketMove(key, buf.data(), buf.data() + gap, len), kw) << gap << "/" << len;
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), want) << gap << "/" << len;
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + len, buf.end()),
                  std::vector<uint8_t>(orig.begin() + len, orig.end()))
            << "nothing past the moved bytes, " << gap << "/" << len;
      }
    }
  });
}

}  // namespace
}  // namespace engine::common::net
