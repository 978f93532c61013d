// Version 4 commands against byte strings written by hand from the wire layout, and the token
// hash against the BLAKE3 command-line tool.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/engine/transport/tuic/v4/protocol.h"

namespace engine::transport::tuic::v4 {
namespace {

// Reads hex text in which spaces may group the fields. Characters other than 0-9 and a-f are
// skipped, capitals included, and a last digit without a partner is dropped.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  // The high digit waiting for its partner, or -1 for none. For "35", hi becomes 3 and the next
  // digit gives 3 << 4 | 5 = 53.
  int hi = -1;
  for (char c : h) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(uint8_t(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

TEST(TuicV4Commands, EncodeTable) {
  Authenticate auth;
  // Every byte differs, so a shifted, swapped or missing one shows in the comparison.
  for (int i = 0; i < 32; i++) auth.TKN[i] = uint8_t(i);
  // On the wire 01 0a000001 0035: type, four address bytes, and port 53 as 0x0035.
  const auto v4addr = types::NewAddressAddrPort(AddrPort(IP::V4(10, 0, 0, 1), 53));
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> write;
    std::string want;
    // Counted apart from want, so a slip in the hex text is caught as well. The packet case is 2 +
    // 4 + 2 + 7 + 2 = 17.
    size_t size;
  };
  const Case cases[] = {
      {"authenticate", [&](auto& o) { WriteAuthenticate(o, auth); },
       "04 00 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 34},
      {"connect", [](auto& o) { WriteConnect(o, types::NewAddressAddrPort(AddrPort(IP::V4(1, 2, 3, 4), 80))); },
       "04 01 01 01020304 0050", 9},
      {"packet", [&](auto& o) {
         const uint8_t d[] = {'h', 'i'};
         WritePacket(o, 0x01020304, v4addr, d);
       }, "04 02 01020304 0002 01 0a000001 0035 6869", 17},
      {"dissociate", [](auto& o) { WriteDissociate(o, 0x01020304); }, "04 03 01020304", 6},
      {"heartbeat", [](auto& o) { WriteHeartbeat(o); }, "04 04", 2},
      {"response ok", [](auto& o) { WriteResponse(o, kResponseSucceeded); }, "04 ff 00", 3},
      {"response failed", [](auto& o) { WriteResponse(o, kResponseFailed); }, "04 ff ff", 3},
  };
  for (const auto& c : cases) {
    // A fresh buffer for each case, since the writers append.
    std::vector<uint8_t> got;
    c.write(got);
    EXPECT_EQ(got, Hex(c.want)) << c.what;
    EXPECT_EQ(got.size(), c.size) << c.what;
  }
  std::vector<uint8_t> a;
  v4addr.WriteTo(a);
  EXPECT_EQ(a.size(), 7u);  // an IPv4 address on the wire
}

TEST(TuicV4Commands, DecodeTable) {
  {
    // The same bytes the packet case of EncodeTable expects, so the two tests together pin both
    // directions to one layout.
    auto b = Hex("04 02 01020304 0002 01 0a000001 0035 6869");
    Reader r(b);
    auto p = ReadPacket(r);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->ASSOC_ID, 0x01020304u);
    EXPECT_EQ(p->LEN, 2);
    EXPECT_EQ(p->ADDR.String(), "10.0.0.1:53");
    EXPECT_EQ(std::string(p->DATA.begin(), p->DATA.end()), "hi");
  }
  {
    auto b = Hex("04 03 01020304");
    Reader r(b);
    // Dissociate has no reader that takes its own head, so the test goes the server's way: head
    // first, then the rest.
    auto h = ReadCommandHead(r);
    auto d = ReadDissociateWithHead(*h, r);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ASSOC_ID, 0x01020304u);
  }
  struct RespCase {
    std::string bytes;
    bool ok;
  };
  // 0x01 stands for the values between the two defined ones: only 0xff counts as a refusal.
  const RespCase resps[] = {{"04 ff 00", true}, {"04 ff 01", true}, {"04 ff ff", false}};
  for (const auto& c : resps) {
    auto b = Hex(c.bytes);
    Reader r(b);
    auto resp = ReadResponse(r);
    ASSERT_TRUE(resp) << c.bytes;
    EXPECT_EQ(resp->IsSucceed(), c.ok) << c.bytes;
  }
  struct ErrCase {
    std::string bytes;
    std::function<Error(Reader&)> read;
    std::string want;
  };
  // Reduces a Result to its Error. An unexpected success becomes an empty Error, which the
  // ASSERT_TRUE below rejects.
  auto response = [](Reader& r) { auto x = ReadResponse(r); return x ? Error() : x.error(); };
  auto packet = [](Reader& r) { auto x = ReadPacket(r); return x ? Error() : x.error(); };
  // The first four have a wrong type and, but for one, no bytes after the head, which shows that
  // the type is checked before the body is read. The last has the right type but lacks its REP
  // byte.
  const ErrCase errs[] = {
      {"04 01", response, "error command type: Connect"},
      {"04 04", packet, "error command type: Heartbeat"},
      {"04 ff 00", packet, "error command type: Response"},
      {"04 09", packet, "error command type: UnknowCommand: 0x9"},
      {"04 ff", response, "unexpected EOF"},
  };
  for (const auto& c : errs) {
    auto b = Hex(c.bytes);
    Reader r(b);
    auto e = c.read(r);
    ASSERT_TRUE(e) << c.bytes;
    EXPECT_EQ(e.Message(), c.want) << c.bytes;
  }
}

// Two lowercase digits per byte with the leading zero kept (10 gives "0a"), the form in which
// b3sum prints a digest.
std::string HexText(std::span<const uint8_t> b) {
  std::string s;
  for (auto x : b) s += Sprintf("%02x", x);
  return s;
}

// b3sum of the text, through a file of the test's own.
std::string B3sum(const std::string& text) {
  // mkstemp replaces the X's in place, so path must be a writable array, and it holds the real
  // name afterwards.
  char path[] = "/tmp/tuic-tkn-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  fwrite(text.data(), 1, text.size(), f);
  // Flushes the text to disk; it has to come before popen, or b3sum could hash an incomplete file.
  fclose(f);
  std::string out;
  // --no-names leaves just the digest on the line. If popen fails, the result stays empty and the
  // caller's comparison fails.
  if (FILE* p = popen((std::string("b3sum --no-names ") + path).c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(pclose(p), 0) << "b3sum must be installed (scripts/install-deps)";
  }
  // Comes after pclose, which waits for b3sum to end, so the file is there for as long as the tool
  // needs it.
  unlink(path);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(TuicV4Token, BLAKE3OfTheText) {
  // The published BLAKE3 hash of no input.
  EXPECT_EQ(HexText(GenTKN("")), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // A short word, a text with multi-byte characters, and 2000 bytes. BLAKE3 works in chunks of
  // 1024 bytes, so the last needs two chunks (1024 + 976) and exercises the joining of chunk
  // hashes.
  const std::string tokens[] = {"token", "a longer token with spaces and ünïcode", std::string(2000, 'x')};
  // The message shows at most 40 bytes of the token, to keep the 2000-byte case readable.
  for (const auto& t : tokens) EXPECT_EQ(HexText(GenTKN(t)), B3sum(t)) << t.substr(0, 40);
}

}  // namespace
}  // namespace engine::transport::tuic::v4
