/*
 * Pins down the token format and the rules for accepting a token. HandToken builds the expected
 * text straight from OpenSSL calls, so the first test compares two separate constructions rather
 * than the code with itself. The later tests vary the request, the clock, single bytes and the
 * skew around tokens issued at kIssued, and finish with the case of no checker. Time is passed in
 * throughout, so no test waits for a real window to run out.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace engine::transport::sudoku::httpmask {
namespace {

using namespace std::chrono_literals;

// A fixed whole second, so a fraction added to it shows the rounding and the results do not depend
// on the machine's clock.
const TunnelAuthClock::time_point kIssued = TunnelAuthClock::time_point(std::chrono::seconds(1767225600));

// The token written out by hand: the key is SHA-256 of the label and the key text, the tag an
// HMAC over mode, 0, method, 0, path, 0 and the big-endian time, the text unpadded URL-safe
// Base64 of the time and the tag's first 16 bytes.
std::string HandToken(std::string_view keyText, std::string_view mode, std::string_view method,
                      std::string_view path, uint64_t t) {
  // The label is spelled out instead of taken from kTunnelAuthLabel, so a change to the constant,
  // which would split old and new peers, fails here.
  std::string keyInput = std::string("zup-sudoku-tunnel-auth-1") + std::string(keyText);
  uint8_t key[32];
  SHA256(reinterpret_cast<const uint8_t*>(keyInput.data()), keyInput.size(), key);
  uint8_t be[8];
  for (int i = 0; i < 8; ++i) be[i] = uint8_t(t >> (56 - 8 * i));
  // The zeros are added as characters; as string literals they would count as empty and add
  // nothing.
  std::string msg = std::string(mode) + '\0' + std::string(method) + '\0' + std::string(path) + '\0';
  msg.append(reinterpret_cast<const char*>(be), 8);
  uint8_t mac[32];
  unsigned len = 0;
  HMAC(EVP_sha256(), key, 32, reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), mac, &len);
  uint8_t raw[24];
  std::copy_n(be, 8, raw);
  std::copy_n(mac, 16, raw + 8);
  unsigned char text[40] = {};
  // 24 bytes give exactly 32 characters and a closing NUL, which fit in the 40 bytes. Since 24
  // divides by 3 there is no padding.
  EVP_EncodeBlock(text, raw, 24);
  std::string out(reinterpret_cast<char*>(text));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// Unpadded URL-safe Base64 of n bytes.
std::string Encoded(size_t n) {
  // This fill encodes to letters only, so the swap to the URL-safe alphabet that HandToken makes
  // is not needed here.
  std::vector<unsigned char> raw(n, 0x5a);
  // Four characters for each started group of three bytes, and one for the NUL: 23 bytes need 8
  // groups, so 33.
  std::vector<unsigned char> text(4 * ((n + 2) / 3) + 1);
  EVP_EncodeBlock(text.data(), raw.data(), int(n));
  std::string out(reinterpret_cast<char*>(text.data()));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

TEST(TunnelAuth, TheTokenIsTheHandMadeOne) {
  auto auth = newTunnelAuth("  seed text \n");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->skew(), 60s);
  // Blanks, a lower-case method and 999 ms past the second must all vanish, giving the token of
  // the tidy request at the whole second.
  const std::string tok = auth->token("ws", " get ", " /ws ", kIssued + 999ms);
  EXPECT_EQ(tok.size(), 32u);
  EXPECT_EQ(tok, HandToken("seed text", "ws", "GET", "/ws", 1767225600));
  EXPECT_EQ(auth->token("ws", "", "/ws", kIssued), tok);  // no method is GET
  EXPECT_EQ(tok.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(TunnelAuth, Verification) {
  auto auth = newTunnelAuth("seed text");
  ASSERT_TRUE(auth);
  const std::string tok = auth->token("ws", "GET", "/ws", kIssued);
  struct Case {
    std::string what, value, mode, method, path;
    Duration after;
    bool ok;
  };
  // The rows before the malformed values each alter one aspect of the request or the clock. 60.9 s
  // passes because the check rounds the time down to 60, while 61 s is refused. The values of 23
  // and 25 bytes are 31 and 34 characters long, so they fail on length before any decoding.
  const Case cases[] = {
      {"same second", tok, "ws", "GET", "/ws", 0s, true},
      {"60 s later", tok, "ws", "GET", "/ws", 60s, true},
      {"60.9 s later", tok, "ws", "GET", "/ws", 60900ms, true},
      {"61 s later", tok, "ws", "GET", "/ws", 61s, false},
      {"60 s early", tok, "ws", "GET", "/ws", -60s, true},
      {"61 s early", tok, "ws", "GET", "/ws", -61s, false},
      {"bearer in lower case", "bearer " + tok, "ws", "GET", "/ws", 0s, true},
      {"Bearer and blanks", "  BEARER   " + tok + " ", "ws", "GET", "/ws", 0s, true},
      {"method in lower case", tok, "ws", "get", "/ws", 0s, true},
      {"path with blanks", tok, "ws", "GET", " /ws\t", 0s, true},
      {"other path", tok, "ws", "GET", "/ws2", 0s, false},
      {"other mode", tok, "stream", "GET", "/ws", 0s, false},
      {"mode case matters", tok, "WS", "GET", "/ws", 0s, false},
      {"other method", tok, "ws", "POST", "/ws", 0s, false},
      {"empty", "", "ws", "GET", "/ws", 0s, false},
      {"Bearer alone", "Bearer ", "ws", "GET", "/ws", 0s, false},
      {"Bearer and blanks alone", "Bearer    ", "ws", "GET", "/ws", 0s, false},
      {"33 characters", tok + "A", "ws", "GET", "/ws", 0s, false},
      {"23 bytes", Encoded(23), "ws", "GET", "/ws", 0s, false},
      {"25 bytes", Encoded(25), "ws", "GET", "/ws", 0s, false},
      {"padded", tok + "==", "ws", "GET", "/ws", 0s, false},
      {"other key", newTunnelAuth("other")->token("ws", "GET", "/ws", kIssued), "ws", "GET", "/ws", 0s, false},
  };
  // The offset moves the checker's clock; the token keeps its issue time.
  for (const auto& c : cases) {
    EXPECT_EQ(auth->verifyValue(c.value, c.mode, c.method, c.path, kIssued + c.after), c.ok) << c.what;
  }
  // A token stays good for its whole window, however often it is shown.
  EXPECT_TRUE(auth->verifyValue(tok, "ws", "GET", "/ws", kIssued + 1s));
  EXPECT_TRUE(auth->verifyValue(tok, "ws", "GET", "/ws", kIssued + 2s));
}

// Flips one bit in each of the 24 bytes in turn. A flip in byte 7 moves the time by one second,
// well inside the window, so only the tag can refuse it; a flip in byte 6 moves it by 256 s,
// outside the window.
TEST(TunnelAuth, EveryTagByteCounts) {
  auto auth = newTunnelAuth("seed text");
  ASSERT_TRUE(auth);
  const auto tag = auth->sign("ws", "GET", "/ws", 1767225600);
  for (size_t i = 0; i < 24; ++i) {
    uint8_t raw[24];
    for (int k = 0; k < 8; ++k) raw[k] = uint8_t(uint64_t(1767225600) >> (56 - 8 * k));
    std::copy(tag.begin(), tag.end(), raw + 8);
    raw[i] ^= 0x01;
    unsigned char text[40] = {};
    EVP_EncodeBlock(text, raw, 24);
    std::string v(reinterpret_cast<char*>(text));
    for (char& c : v) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_FALSE(auth->verifyValue(v, "ws", "GET", "/ws", kIssued)) << "byte " << i;
  }
}

TEST(TunnelAuth, SkewAndKeylessServers) {
  // The half second is dropped when the window is checked, so the last good second is 10 and not
  // 11.
  auto tight = newTunnelAuth("k", 10500ms);
  ASSERT_TRUE(tight);
  const std::string tok = tight->token("ws", "GET", "/", kIssued);
  EXPECT_TRUE(tight->verifyValue(tok, "ws", "GET", "/", kIssued + 10s));
  EXPECT_FALSE(tight->verifyValue(tok, "ws", "GET", "/", kIssued + 11s));
  EXPECT_EQ(newTunnelAuth("k", -5s)->skew(), 60s);
  EXPECT_EQ(newTunnelAuth("k", 0s)->skew(), 60s);

  EXPECT_EQ(newTunnelAuth(" \t\n"), nullptr);
  EXPECT_EQ(tunnelToken(nullptr, "ws", "GET", "/ws", kIssued), "");
  EXPECT_TRUE(verifyTunnelValue(nullptr, "", "ws", "GET", "/ws", kIssued));
  EXPECT_TRUE(verifyTunnelValue(nullptr, "garbage", "ws", "GET", "/ws", kIssued));
  // With a checker the free functions must give the same answers as its methods, and an empty
  // value no longer passes.
  EXPECT_EQ(tunnelToken(tight.get(), "ws", "GET", "/", kIssued), tok);
  EXPECT_FALSE(verifyTunnelValue(tight.get(), "", "ws", "GET", "/", kIssued));
}

}  // namespace
}  // namespace engine::transport::sudoku::httpmask
