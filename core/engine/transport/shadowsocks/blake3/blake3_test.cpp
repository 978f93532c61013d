// BLAKE3 against b3sum, the reference command-line tool, as the oracle.

#include "core/engine/transport/shadowsocks/blake3/blake3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>


#include "tests/interop/dialer/peer_rule.h"
namespace engine::transport::shadowsocks::blake3 {
namespace {

std::string HexOf(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// b3sum's first output word for a file, or "" when it cannot run.
std::string B3sum(const std::string& args, const std::string& path) {
  std::string cmd = "b3sum --no-names " + args + " '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char line[4096] = {};
  std::string out = fgets(line, sizeof line, p) ? line : "";
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::vector<uint8_t> Input(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i % 251);  // the pattern of the official vectors
  return b;
}

TEST(Blake3, HashAndDeriveKeyAgainstB3sum) {
  ZUP_NEED_PROGRAMS("b3sum");
  const char* tmp = getenv("TMPDIR");
  std::string path = std::string(tmp ? tmp : "/tmp") + "/blake3_input_" + std::to_string(getpid());
  // Sizes around the block (64) and chunk (1024) edges, and one with many chunks for the SIMD paths.
  for (size_t n : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(65), size_t(1023), size_t(1024),
                   size_t(1025), size_t(8193), size_t(102400)}) {
    SCOPED_TRACE(n);
    auto in = Input(n);
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(in.data()), std::streamsize(in.size()));
    }
    uint8_t h[32];
    Sum(in, h);
    EXPECT_EQ(HexOf(h), B3sum("", path));
    uint8_t xof[131];
    Sum(in, xof);
    EXPECT_EQ(HexOf(xof), B3sum("--length 131", path));
    uint8_t k[32];
    DeriveKey("shadowsocks 2022 session subkey", in, k);
    EXPECT_EQ(HexOf(k), B3sum("--derive-key 'shadowsocks 2022 session subkey'", path));
    if (n >= 2) {
      uint8_t k2[32];
      DeriveKey2("shadowsocks 2022 session subkey", std::span(in).first(n / 2), std::span(in).subspan(n / 2), k2);
      EXPECT_EQ(HexOf(k2), HexOf(k));
    }
  }
  std::remove(path.c_str());
}

// The first official test vector, so a run without b3sum still checks something known.
TEST(Blake3, EmptyInputVector) {
  uint8_t h[32];
  Sum({}, h);
  EXPECT_EQ(HexOf(h), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace engine::transport::shadowsocks::blake3
