// The data channel's packets against layouts checked with bare OpenSSL calls, its packet ids
// and replay window, and the comp-lzo unframing with its output bound.

#include <lzo/lzo1x.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <cstring>

#include "core/engine/transport/openvpn/data.h"
#include "core/engine/transport/openvpn/fake_io_test.h"

namespace engine::transport::openvpn {
namespace {

using testing::Hex;

// Fixed, reproducible keys. Each starts at its own byte (0x10, 0x90, 0x40, 0xC0), so code that
// swaps directions, or uses a cipher key where an HMAC key belongs, fails the tests. The HMAC keys
// have 64 bytes because SHA-512, the longest digest used here, needs that many.
KeyMaterial Material(size_t cipher_len) {
  KeyMaterial k;
  for (size_t i = 0; i < 64; ++i) {
    k.SendHMACKey.push_back(uint8_t(0x10 + i));
    k.RecvHMACKey.push_back(uint8_t(0x90 + i));
  }
  for (size_t i = 0; i < cipher_len; ++i) {
    k.SendCipherKey.push_back(uint8_t(0x40 + i));
    k.RecvCipherKey.push_back(uint8_t(0xC0 + i));
  }
  return k;
}
// The server's view: its send keys are our receive keys.
KeyMaterial Mirror(const KeyMaterial& k) { return {k.RecvCipherKey, k.RecvHMACKey, k.SendCipherKey, k.SendHMACKey}; }

TEST(OpenVPNData, Headers) {
  struct Case {
    uint32_t peer;
    uint8_t key;
    const char* want;
  };
  // The first byte is the opcode shifted left by 3, plus the key id: 6 << 3 | 2 = 0x32 for
  // P_DATA_V1, 9 << 3 | 1 = 0x49 for P_DATA_V2. V2 appends the peer id as three big-endian bytes.
  // Peer id 0 is a real id and still gives a V2 header; kNoPeerID selects the one-byte form.
  const Case cases[] = {{kNoPeerID, 2, "32"}, {5, 1, "49000005"}, {0xABCDEF, 7, "4fabcdef"}, {0, 0, "48000000"}};
  const auto km = Material(16);
  for (const auto& c : cases) {
    auto d = DataChannel::New(&km, "AES-128-GCM", "", c.peer, c.key);
    ASSERT_TRUE(d);
    EXPECT_EQ(Bytes((*d)->Header().begin(), (*d)->Header().end()), Hex(c.want)) << c.want;
    auto p = (*d)->Encrypt(Bytes{1});
    ASSERT_TRUE(p);
    // Encrypt must put the same bytes on the wire that Header() reports.
    EXPECT_EQ(Bytes(p->Bytes().begin(), p->Bytes().begin() + (*d)->Header().size()), Hex(c.want));
  }
}

TEST(OpenVPNData, AEADLayout) {
  struct Case {
    const char* cipher;
    const EVP_CIPHER* ref;
    size_t key;
    uint32_t peer;
  };
  // The cases cover both header forms, since the authenticated data differs between them.
  const Case cases[] = {
      {"AES-128-GCM", EVP_aes_128_gcm(), 16, kNoPeerID},
      {"AES-256-GCM", EVP_aes_256_gcm(), 32, 5},
      {"AES-192-GCM", EVP_aes_192_gcm(), 24, 5},
      {"CHACHA20-POLY1305", EVP_chacha20_poly1305(), 32, 0x123456},
  };
  for (const auto& c : cases) {
    const auto km = Material(c.key);
    auto d = DataChannel::New(&km, c.cipher, "", c.peer, 1);
    ASSERT_TRUE(d) << c.cipher;
    const Bytes payload = Hex("4500001c 0000 4000 4011 0000 0a080002 0a080001 abcdef");
    auto pkt = (*d)->Encrypt(payload);
    ASSERT_TRUE(pkt);
    const Bytes wire(pkt->Bytes().begin(), pkt->Bytes().end());
    const size_t h = c.peer == kNoPeerID ? 1 : 4;
    // The tag stands before the ciphertext, not after it. The payload has 23 bytes, so a V2 packet
    // takes 4 + 4 + 16 + 23 = 47 bytes and a V1 packet 44.
    ASSERT_EQ(wire.size(), h + 4 + 16 + payload.size()) << c.cipher;
    EXPECT_EQ(BE32(wire.data() + h), 1u) << "the first packet id is 1";
    // Open it with bare EVP: nonce = packet id, then bytes 0-7 of the send HMAC key; AD = the
    // V2 header and the packet id, or the packet id alone.
    uint8_t nonce[12];
    std::memcpy(nonce, wire.data() + h, 4);
    std::memcpy(nonce + 4, km.SendHMACKey.data(), 8);
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    int n = 0;
    Bytes plain(payload.size());
    EVP_DecryptInit_ex(e, c.ref, nullptr, km.SendCipherKey.data(), nonce);
    // The tag must be set before the final call, which compares it. It starts right after the
    // packet id, at h + 4.
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(wire.data() + h + 4));
    // A null output buffer makes EVP take the input as associated data. With V2 that is bytes 0 to
    // 7, header and packet id; with V1 the opcode byte is skipped and the 4 id bytes remain.
    EVP_DecryptUpdate(e, nullptr, &n, h == 4 ? wire.data() : wire.data() + 1, h == 4 ? 8 : 4);
    EVP_DecryptUpdate(e, plain.data(), &n, wire.data() + h + 20, int(payload.size()));
    // EVP_DecryptUpdate has already written the plaintext without checking it; a return of 1 here
    // is what proves that the key, nonce, associated data and tag agree.
    EXPECT_EQ(EVP_DecryptFinal_ex(e, nullptr, &n), 1) << c.cipher;
    EVP_CIPHER_CTX_free(e);
    EXPECT_EQ(plain, payload) << c.cipher;

    // The server's channel opens it, once.
    const auto mk = Mirror(km);
    auto s = DataChannel::New(&mk, c.cipher, "", c.peer, 1);
    Bytes copy = wire;
    auto out = (*s)->Decrypt(copy);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(Bytes(out->begin(), out->end()), payload);
    // Decrypt worked in place and overwrote the copy, so the replay needs the wire bytes again.
    // They still authenticate; the packet id is what gets them refused.
    copy = wire;
    auto again = (*s)->Decrypt(copy);
    EXPECT_TRUE(!again && again.error().Message() == "openvpn replayed data packet id 1");
    // A flipped bit anywhere (V2 header included) fails before the window is touched.
    for (size_t i = 0; i < wire.size(); ++i) {
      if (i == 0) continue;  // the opcode byte picks the header size
      Bytes f = wire;
      f[i] ^= 0x01;
      EXPECT_FALSE((*s)->Decrypt(f)) << c.cipher << " byte " << i;
    }
  }
}

TEST(OpenVPNData, CBCLayoutAndPadding) {
  struct Case {
    const char* cipher;
    size_t key;
    const char* auth;
    const EVP_MD* md;
    size_t payload;
    size_t pad;
  };
  // The padding is 16 - (4 + payload) % 16, as the packet id is encrypted along with the payload:
  // 11 gives 16 - 15 = 1, 0 gives 12, and 1400 gives 16 - 1404 % 16 = 4. "AES-CBC" names no key
  // size, so the 24-byte key has to select AES-192.
  const Case cases[] = {
      {"AES-256-CBC", 32, "SHA256", EVP_sha256(), 12, 16},  // 4 + 12 = 16: a whole block of padding
      {"AES-128-CBC", 16, "SHA1", EVP_sha1(), 11, 1},
      {"AES-CBC", 24, "SHA512", EVP_sha512(), 0, 12},
      {"AES-192-CBC", 24, "MD5", EVP_md5(), 1400, 4},
  };
  for (const auto& c : cases) {
    const auto km = Material(c.key);
    auto d = DataChannel::New(&km, c.cipher, c.auth, 5, 3);
    ASSERT_TRUE(d) << c.cipher << ": " << d.error().Message();
    Bytes payload(c.payload);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
    auto pkt = (*d)->Encrypt(payload);
    ASSERT_TRUE(pkt);
    const Bytes wire(pkt->Bytes().begin(), pkt->Bytes().end());
    const size_t a = size_t(EVP_MD_get_size(c.md));
    const size_t ct_len = 4 + c.payload + c.pad;
    // The order is V2 header, HMAC, IV, ciphertext. In the first case that is 4 + 32 + 16 + 32 =
    // 84 bytes.
    ASSERT_EQ(wire.size(), 4 + a + 16 + ct_len) << c.cipher;
    // HMAC over IV and ciphertext with the first authSize bytes of the send HMAC key
    Bytes mac(a);
    unsigned n = 0;
    // The MAC input starts behind the header and the MAC itself: 84 - 4 - 32 = 48 bytes in the
    // first case, IV included.
    HMAC(c.md, km.SendHMACKey.data(), int(a), wire.data() + 4 + a, wire.size() - 4 - a, mac.data(), &n);
    EXPECT_EQ(Bytes(wire.begin() + 4, wire.begin() + 4 + long(a)), mac) << c.cipher;
    // AES-CBC of packet id, payload, padding
    const EVP_CIPHER* ref = c.key == 16 ? EVP_aes_128_cbc() : c.key == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
    Bytes plain(ct_len);
    int m = 0;
    EVP_DecryptInit_ex(e, ref, nullptr, km.SendCipherKey.data(), wire.data() + 4 + a);
    // With padding on, EVP would hold back the last block and strip the padding at the final call.
    // Turned off, the padding bytes land in plain and can be checked below.
    EVP_CIPHER_CTX_set_padding(e, 0);
    EVP_DecryptUpdate(e, plain.data(), &m, wire.data() + 4 + a + 16, int(ct_len));
    EVP_CIPHER_CTX_free(e);
    EXPECT_EQ(BE32(plain.data()), 1u);
    EXPECT_EQ(Bytes(plain.begin() + 4, plain.begin() + 4 + long(c.payload)), payload);
    // Every padding byte holds the padding length.
    for (size_t i = 4 + c.payload; i < ct_len; ++i) EXPECT_EQ(plain[i], c.pad) << c.cipher;

    const auto mk = Mirror(km);
    auto s = DataChannel::New(&mk, c.cipher, c.auth, 5, 3);
    Bytes copy = wire;
    auto out = (*s)->Decrypt(copy);
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(Bytes(out->begin(), out->end()), payload);
    Bytes f = wire;
    // Damaging the last ciphertext block would also spoil the padding after decryption. The
    // expected message shows that the HMAC is checked first.
    f.back() ^= 0x80;
    auto bad = (*s)->Decrypt(f);
    EXPECT_TRUE(!bad && bad.error().Message() == "openvpn CBC data packet HMAC authentication failed");
  }
}

// A CBC packet built by hand with a chosen plaintext (to reach the checks behind the HMAC).
Bytes HandCBC(const KeyMaterial& server_km, const Bytes& plaintext) {
  Bytes iv(16, 0x5A), ct(plaintext.size());
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  int m = 0;
  EVP_EncryptInit_ex(e, EVP_aes_128_cbc(), nullptr, server_km.SendCipherKey.data(), iv.data());
  // Nothing is padded and no final call follows, so the plaintext must be a multiple of 16 bytes.
  // It is encrypted exactly as given, which lets a caller supply invalid padding.
  EVP_CIPHER_CTX_set_padding(e, 0);
  if (!ct.empty()) EVP_EncryptUpdate(e, ct.data(), &m, plaintext.data(), int(plaintext.size()));
  EVP_CIPHER_CTX_free(e);
  Bytes body = iv;
  body.insert(body.end(), ct.begin(), ct.end());
  Bytes mac(32);
  unsigned n = 0;
  HMAC(EVP_sha256(), server_km.SendHMACKey.data(), 32, body.data(), body.size(), mac.data(), &n);
  // 0x30 is P_DATA_V1 with key id 0, matching a channel made with kNoPeerID and key id 0.
  Bytes out{0x30};
  out.insert(out.end(), mac.begin(), mac.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(OpenVPNData, DecryptErrors) {
  const auto km = Material(16);
  auto gcm = DataChannel::New(&km, "AES-128-GCM", "", kNoPeerID, 0);
  auto cbc = DataChannel::New(&km, "AES-128-CBC", "SHA256", kNoPeerID, 0);
  ASSERT_TRUE(gcm && cbc);
  // Packets for the client must be made with its receive keys, which are the send keys of the
  // mirrored material.
  const auto server = Mirror(km);
  Bytes pad_zero(16, 0);                       // last byte 0
  Bytes pad_17(16, 17);                        // above the block size
  // The last byte claims 3 bytes of padding, at 13 to 15. Byte 13 is then changed, so checking the
  // last byte alone would not catch it.
  Bytes pad_mixed(16, 3);
  pad_mixed[13] = 2;                           // one padding byte differs
  Bytes only_pad(16, 16);                      // nothing left for the packet id
  struct Case {
    const char* name;
    DataChannel* d;
    Bytes packet;
    const char* err;
  };
  // The length cases sit just below the minimum. AEAD needs at least one ciphertext byte after
  // header, id and tag, so 1 + 20 and 4 + 20 bytes are refused. CBC needs an IV and one block, 32
  // bytes, after header and HMAC; the case has 31. 0x20 is 4 << 3, a control opcode.
  const Case cases[] = {
      {"empty", gcm->get(), {}, "empty openvpn data packet"},
      {"v2 three bytes", gcm->get(), Hex("480000"), "openvpn P_DATA_V2 packet missing peer id"},
      {"control", gcm->get(), Hex("20 a1a2a3a4a5a6a7a8 00 00000000"), "not an openvpn data packet: P_CONTROL_V1"},
      {"opcode 0", gcm->get(), Hex("00 01"), "not an openvpn data packet: P_UNKNOWN"},
      {"aead h+20", gcm->get(), Bytes(21, 0x30), "openvpn data packet too short"},
      {"aead v2 h+20", gcm->get(), Bytes(24, 0x48), "openvpn data packet too short"},
      {"cbc short", cbc->get(), Bytes(1 + 32 + 31, 0x30), "openvpn CBC data packet too short"},
      {"pad zero", cbc->get(), HandCBC(server, pad_zero), "invalid openvpn CBC padding"},
      {"pad 17", cbc->get(), HandCBC(server, pad_17), "invalid openvpn CBC padding"},
      {"pad mixed", cbc->get(), HandCBC(server, pad_mixed), "invalid openvpn CBC padding"},
      {"no packet id", cbc->get(), HandCBC(server, only_pad), "openvpn CBC plaintext missing packet id"},
  };
  for (const auto& c : cases) {
    Bytes p = c.packet;
    auto r = c.d->Decrypt(p);
    if (!c.err) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
  // A ciphertext that is not whole blocks, HMAC intact.
  Bytes ragged = HandCBC(server, Bytes(32, 4));
  // This leaves 31 ciphertext bytes, long enough to pass the length minimum but not a multiple of
  // 16.
  ragged.pop_back();
  Bytes body(ragged.begin() + 33, ragged.end());
  Bytes mac(32);
  unsigned n = 0;
  // The HMAC is computed again over the shortened body, 16 + 31 = 47 bytes; with the old one the
  // packet would fail authentication and never reach the block length check.
  HMAC(EVP_sha256(), server.SendHMACKey.data(), 32, body.data(), body.size(), mac.data(), &n);
  std::copy(mac.begin(), mac.end(), ragged.begin() + 1);
  auto r = (*cbc)->Decrypt(ragged);
  EXPECT_TRUE(!r && r.error().Message() == "invalid openvpn CBC ciphertext length");

  KeyMaterial short_iv = km;
  // The implicit IV takes 8 bytes of the HMAC key, so 7 is one too few. Shortening the receive key
  // alone must be enough for New to fail.
  short_iv.RecvHMACKey.resize(7);
  auto e1 = DataChannel::New(&short_iv, "AES-128-GCM", "", kNoPeerID, 0);
  EXPECT_TRUE(!e1 && e1.error().Message() == "openvpn implicit IV keys are too short");
  KeyMaterial short_mac = km;
  // One byte less than a SHA-256 HMAC key needs, this time in the send direction.
  short_mac.SendHMACKey.resize(31);
  auto e2 = DataChannel::New(&short_mac, "AES-128-CBC", "SHA256", kNoPeerID, 0);
  EXPECT_TRUE(!e2 && e2.error().Message() == "openvpn HMAC keys are too short");
  auto e3 = DataChannel::New(&km, "BF-CBC", "SHA1", kNoPeerID, 0);
  EXPECT_TRUE(!e3 && e3.error().Message() == "create send cipher: unsupported openvpn cipher \"BF-CBC\"");
  auto e4 = DataChannel::New(nullptr, "AES-128-GCM", "", kNoPeerID, 0);
  EXPECT_TRUE(!e4 && e4.error().Message() == "nil openvpn key material");
  // ChaCha20 takes a 32-byte key, so 16 bytes must be refused when the channel is created, not at
  // the first packet.
  const auto k16 = Material(16);
  auto e5 = DataChannel::New(&k16, "CHACHA20-POLY1305", "", kNoPeerID, 0);
  EXPECT_TRUE(!e5 && e5.error().Message().starts_with("create send cipher: "));
}

TEST(OpenVPNData, PacketIDsAndReplayWindow) {
  const auto km = Material(16);
  auto d = DataChannel::New(&km, "AES-128-GCM", "", kNoPeerID, 0);
  ASSERT_TRUE(d);
  (*d)->setSendPacketID(kMaxDataPacketID - 1);
  // The counter is raised before use, so this packet carries kMaxDataPacketID itself, which is
  // still allowed. The next Encrypt has no id left.
  auto last = (*d)->Encrypt(Bytes{1});
  ASSERT_TRUE(last);
  EXPECT_EQ(BE32(last->Bytes().data() + 1), kMaxDataPacketID);
  auto over = (*d)->Encrypt(Bytes{1});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ErrDataRekeyThreshold);
  EXPECT_EQ(over.error().Message(), "openvpn data packet id reached rekey threshold");

  struct Case {
    std::vector<uint32_t> ids;
    std::vector<bool> ok;
  };
  // An id is accepted once if it is less than 64 behind the highest seen: after 100, 37 (63
  // behind) passes and 36 (64 behind) does not. Late packets inside the window pass, as 11 does
  // after 12. The jump from 1 to 2000 is wider than the whole window, and id 1 must stay refused
  // after it.
  const Case cases[] = {
      {{10, 12, 11, 11}, {true, true, true, false}},
      {{100, 36, 37, 37}, {true, false, true, false}},
      {{5, 5}, {true, false}},
      {{1, 70, 7, 6}, {true, true, true, false}},  // 70 - 6 = 64: outside the window
      {{1, 2000, 1}, {true, true, false}},
  };
  for (const auto& c : cases) {
    // The window belongs to the channel, so a fresh one keeps the ids of one case from affecting
    // the next.
    auto w = DataChannel::New(&km, "AES-128-GCM", "", kNoPeerID, 0);
    for (size_t i = 0; i < c.ids.size(); ++i) {
      auto r = (*w)->acceptPacketID(c.ids[i]);
      EXPECT_EQ(bool(r), c.ok[i]) << "step " << i << " id " << c.ids[i];
      if (!r) {
        // An id too old for the window gets the same message as a true duplicate.
        EXPECT_EQ(r.error().Message(), "openvpn replayed data packet id " + std::to_string(c.ids[i]));
      }
    }
  }
  // This channel has sent packets, but sending is no evidence that the server uses the epoch.
  EXPECT_FALSE((*d)->PeerActive());
  (*d)->MarkPeerActive();
  EXPECT_TRUE((*d)->PeerActive());
}

Bytes Compress(const Bytes& in) {
  // Incompressible input grows under LZO; this is the library's worst-case output size. The
  // compressor does not check the buffer's bound, so a smaller one could be overrun.
  Bytes out(in.size() + in.size() / 16 + 64 + 3);
  std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
  lzo_uint n = out.size();
  EXPECT_EQ(lzo_init(), LZO_E_OK);
  EXPECT_EQ(lzo1x_1_compress(in.data(), in.size(), out.data(), &n, wrk.data()), LZO_E_OK);
  out.resize(n);
  // The marker goes in front after compression, as it is not part of the LZO stream.
  out.insert(out.begin(), 0x66);
  return out;
}

TEST(OpenVPNData, LZO) {
  Bytes ip(1400);
  // A pattern repeating every 13 bytes makes the compressor emit back-references, so the
  // decompressor has to copy from its own output.
  for (size_t i = 0; i < ip.size(); ++i) ip[i] = uint8_t(i % 13);
  const Bytes max_packet(kMaxLZOOutput, 0x45);
  const Bytes bomb(kMaxLZOOutput + 1, 0x45);
  Bytes truncated = Compress(ip);
  // Half the stream lacks the end marker, so it must fail and not return the part unpacked so far.
  truncated.resize(truncated.size() / 2);
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    Bytes want;
  };
  // A marker with nothing behind it is a valid empty payload, while a payload without a marker is
  // an error. In the hand-made stream the first byte is the run length plus 17: 0x16 = 22 = 17 +
  // 5. The pair at 65,535 and 65,536 bytes pins the output bound exactly.
  const Case cases[] = {
      {"uncompressed", Hex("fa 45 00"), true, Hex("45 00")},
      {"marker only", Hex("66"), true, {}},
      {"fa only", Hex("fa"), true, {}},
      {"compressed", Compress(ip), true, ip},
      // by hand: a literal run of 5 ("hello"), then the end marker
      {"hand stream", Hex("66 16 68656c6c6f 110000"), true, Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"largest ip packet", Compress(max_packet), true, max_packet},
      {"one byte more", Compress(bomb), false, {}},
      {"truncated", truncated, false, {}},
      {"zero marker", Hex("00 45"), false, {}},
      {"empty", {}, false, {}},
  };
  for (const auto& c : cases) {
    // For compressed input the returned span points into this buffer, so it must outlive the
    // comparison below.
    std::vector<uint8_t> scratch;
    auto r = lzo1xDecompressSafe(c.in, &scratch);
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error(), ErrLZODecompression) << c.name;
      EXPECT_EQ(r.error().Message(), "lzo decompression failed");
      continue;
    }
    EXPECT_EQ(Bytes(r->begin(), r->end()), c.want) << c.name;
  }
}

}  // namespace
}  // namespace engine::transport::openvpn
