// The control packet codec against byte vectors written from the protocol's layout, the two
// carriers, and the three control cryptors against layouts built with bare OpenSSL calls.

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/openvpn/crypt.h"
#include "core/engine/transport/openvpn/fake_io_test.h"
#include "core/engine/transport/openvpn/packet.h"

namespace engine::transport::openvpn {
namespace {

using testing::Hex;

// The two sessions share no byte value, so a codec that swapped sender and receiver session would
// show up in the hex below.
const SessionID kLocal{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
const SessionID kRemote{1, 2, 3, 4, 5, 6, 7, 8};

TEST(OpenVPNCodec, OpcodeTextsAndFirstByte) {
  EXPECT_EQ(OpcodeString(P_CONTROL_V1), "P_CONTROL_V1");
  EXPECT_EQ(OpcodeString(P_DATA_V2), "P_DATA_V2");
  EXPECT_EQ(OpcodeString(P_CONTROL_WKC_V1), "P_CONTROL_WKC_V1");
  // 0 and 12 sit just outside the named opcodes, which run from 1 to 11.
  EXPECT_EQ(OpcodeString(0), "P_UNKNOWN");
  EXPECT_EQ(OpcodeString(12), "P_UNKNOWN");
  // The first-byte test is exactly "the opcode is a control opcode", for every byte.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(IsControlByte(uint8_t(b)), IsControlOpcode(uint8_t(b >> 3))) << b;
  // The first byte is the opcode shifted left by three, with the key id in the low three bits. 8
  // is opcode 1 with key 0, and 47 is 5 * 8 + 7, opcode 5 with key 7, so these are the two ends of
  // the first control range.
  EXPECT_TRUE(IsControlByte(8));
  EXPECT_TRUE(IsControlByte(47));
  EXPECT_FALSE(IsControlByte(48));   // P_DATA_V1
  EXPECT_FALSE(IsControlByte(72));   // P_DATA_V2
  EXPECT_TRUE(IsControlByte(95));    // P_CONTROL_WKC_V1, key 7
  EXPECT_FALSE(IsControlByte(0x60));  // opcode 12
}

// Each case is encoded without a cryptor and compared with the full hex, then the bytes produced
// are decoded and compared with the starting packet. The hex pins the layout, which a round trip
// alone would not: an encoder and decoder sharing one mistake would still agree.
TEST(OpenVPNCodec, EncodeBodies) {
  struct Case {
    const char* name;
    ControlPacket p;
    const char* want;  // hex of the whole unprotected packet
    const char* err;
  };
  // The initializers follow the field order of ControlPacket: opcode, key id, own session, acks,
  // receiver session, message id, payload. The last two are filled here only to prove that an ack
  // leaves them out.
  ControlPacket ack{P_ACK_V1, 0, kLocal, {1, 2}, kRemote, 99, Bytes{1, 2, 3}};
  // The receiver session is set although there are no acks, so the expected bytes prove that the
  // empty ack list is what suppresses it. The first byte is 4 * 8 + 3 = 0x23.
  ControlPacket ctl{P_CONTROL_V1, 3, kLocal, {}, kRemote, 7, Bytes{0xAB, 0xCD}};
  ControlPacket reset{P_CONTROL_HARD_RESET_CLIENT_V2, 0, kLocal, {}, {}, 0, {}};
  // All four bytes of this message id differ, so a wrong byte order cannot pass.
  ControlPacket piggy{P_CONTROL_V1, 1, kLocal, {5}, kRemote, 0x01020304, Bytes{0xEE}};
  // Nine ids are one more than kMaxAckIDs. The encoder must refuse the packet, not cut the list.
  ControlPacket nine{P_CONTROL_V1, 0, kLocal, {1, 2, 3, 4, 5, 6, 7, 8, 9}, kRemote, 0, {}};
  ControlPacket data{P_DATA_V1, 0, kLocal, {}, {}, 0, {}};
  const Case cases[] = {
      // acks 1 and 2, then the receiver session; no message id, no payload (99 and 010203 are not sent)
      {"ack", ack, "28 a1a2a3a4a5a6a7a8 02 00000001 00000002 0102030405060708", nullptr},
      // no acks: no receiver session
      {"control", ctl, "23 a1a2a3a4a5a6a7a8 00 00000007 abcd", nullptr},
      {"reset", reset, "38 a1a2a3a4a5a6a7a8 00 00000000", nullptr},
      {"piggy", piggy, "21 a1a2a3a4a5a6a7a8 01 00000005 0102030405060708 01020304 ee", nullptr},
      {"nine acks", nine, "", "too many ack ids: 9"},
      {"data opcode", data, "", "opcode P_DATA_V1 is not a control opcode"},
  };
  for (const auto& c : cases) {
    // The packet id 5 and time 6 belong to the protection layer. With a null cryptor they have no
    // place in the expected bytes, and decoding gives a packet id of 0.
    auto r = Encode(c.p, nullptr, 5, 6);
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, Hex(c.want)) << c.name;
    // and back
    auto d = DecodeControlPacket(nullptr, *r);
    ASSERT_TRUE(d) << c.name << ": " << d.error().Message();
    EXPECT_EQ(d->packet.opcode, c.p.opcode);
    EXPECT_EQ(d->packet.key_id, c.p.key_id);
    EXPECT_EQ(d->packet.local_session, kLocal);
    EXPECT_EQ(d->packet.ack_ids, c.p.ack_ids);
    // An ack cannot be compared with its source here: 99 and the three payload bytes never reached
    // the wire, so the decoded fields must keep their empty defaults.
    if (c.p.opcode != P_ACK_V1) {
      EXPECT_EQ(d->packet.message_id, c.p.message_id);
      EXPECT_EQ(d->packet.payload, c.p.payload);
    } else {
      EXPECT_EQ(d->packet.message_id, 0u);
      EXPECT_TRUE(d->packet.payload.empty());
    }
    EXPECT_EQ(d->packet_id, 0u);
  }
}

// Each input breaks at a later point of the layout, which fixes the order of the checks. The "nine
// acks" input announces nine ids but holds none, and still gets the limit error, so the count is
// judged before the remaining length.
TEST(OpenVPNCodec, DecodeErrorsInOrder) {
  struct Case {
    const char* name;
    const char* hex;
    const char* err;
  };
  const Case cases[] = {
      {"nine bytes", "20 a1a2a3a4a5a6a7a8", "control packet too short"},
      {"data v1", "30 a1a2a3a4a5a6a7a8 00", "opcode P_DATA_V1 is not a control opcode"},
      {"data v2", "48 a1a2a3a4a5a6a7a8 00", "opcode P_DATA_V2 is not a control opcode"},
      {"opcode 0", "00 a1a2a3a4a5a6a7a8 00", "opcode P_UNKNOWN is not a control opcode"},
      {"nine acks", "20 a1a2a3a4a5a6a7a8 09", "control ack array exceeds 8 entries"},
      {"acks cut", "20 a1a2a3a4a5a6a7a8 02 00000001 000000", "control ack array truncated"},
      {"session cut", "20 a1a2a3a4a5a6a7a8 01 00000001 01020304050607", "control ack remote session truncated"},
      {"msgid cut", "20 a1a2a3a4a5a6a7a8 00 000000", "control message id truncated"},
      {"ack trailing", "28 a1a2a3a4a5a6a7a8 01 00000001 0102030405060708 ff", "ack packet has trailing payload"},
      {"ack no session", "28 a1a2a3a4a5a6a7a8 01 00000001", "control ack remote session truncated"},
  };
  for (const auto& c : cases) {
    auto r = DecodeControlPacket(nullptr, Hex(c.hex));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
  // This calls the body decoder directly, because without a cryptor a packet with no body is
  // already refused as a nine-byte packet. The same text comes back through DecodeControlPacket in
  // the tls-crypt test, where an empty body can pass authentication.
  auto empty = DecodeControlPlain(P_CONTROL_V1, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "control payload too short");
  // An ack without acks is a valid (if useless) body; its receiver session is zero.
  auto bare = DecodeControlPlain(P_ACK_V1, Hex("00"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(IsZero(bare->remote));
}

TEST(OpenVPNCodec, DecodedPayloadIsACopy) {
  Bytes wire = Hex("20 a1a2a3a4a5a6a7a8 00 00000001 414243");
  auto d = DecodeControlPacket(nullptr, wire);
  ASSERT_TRUE(d);
  // Changing the wire after decoding would turn the final 'C' into 0 if the payload still pointed
  // into it.
  wire.back() = 0;
  EXPECT_EQ(d->packet.payload, (Bytes{'A', 'B', 'C'}));
}

// ---- carriers ----

TEST(OpenVPNCarrier, Stream) {
  // Checks inside these coroutines use EXPECT, since a failing ASSERT expands to a plain return,
  // which a coroutine does not allow. Anything that must stop early does so with co_return.
  RunUntilComplete([]() -> awaitable<void> {
    // two packets back to back, then a zero length
    auto in = std::make_shared<ScriptedConn>(Hex("0003 414243 0001 ff 0000"));
    auto io = NewStreamPacketIO(in);
    auto a = co_await io->ReadPacket();
    EXPECT_TRUE(a && a->Len() == 3 && a->Bytes()[2] == 'C');
    auto b = co_await io->ReadPacket();
    EXPECT_TRUE(b && b->Len() == 1 && b->Bytes()[0] == 0xFF);
    // A zero length is an error, not an empty packet. The datagram carrier differs: there an empty
    // datagram is a valid read.
    auto z = co_await io->ReadPacket();
    EXPECT_TRUE(!z && z.error().Message() == "empty openvpn TCP packet");

    // an end of stream inside a packet is the connection's error, as it is
    auto cut = NewStreamPacketIO(std::make_shared<ScriptedConn>(Hex("0005 4142")));
    // The prefix promises five bytes and only two follow, so the end arrives in the middle of a
    // packet.
    auto c = co_await cut->ReadPacket();
    EXPECT_TRUE(!c && Is(c.error(), ErrEOF));

    auto out = std::make_shared<ScriptedConn>(Bytes{});
    auto w = NewStreamPacketIO(out);
    // 65536 is one more than the 16-bit length can express; 65535, tried next, is written as FF
    // FF.
    Bytes big(65536, 7);
    auto tl = co_await w->WritePacket(big);
    EXPECT_TRUE(!tl && tl.error().Message() == "openvpn TCP packet too large: 65536");
    big.resize(65535);
    EXPECT_TRUE(co_await w->WritePacket(big));
    // one write call: length and packet together
    EXPECT_EQ(out->writes.size(), 1u);
    EXPECT_EQ(out->writes[0].size(), 65537u);
    EXPECT_EQ(out->writes[0][0], 0xFF);
    EXPECT_EQ(out->writes[0][1], 0xFF);
    EXPECT_EQ(out->writes[0][2], 7);
  });
}

// A datagram connection whose writes fail with a chosen error.
class FailingConn final : public Conn {
 public:
  explicit FailingConn(Error e) : err_(std::move(e)) {}
  // Yields one datagram of 1400 bytes, then end of file. The caller's buffer must hold at least
  // 1400 bytes, since the fill does not look at its size.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (reads_left_-- <= 0) co_return ErrEOF;
    std::fill(b.begin(), b.begin() + 1400, 0x30);
    co_return size_t(1400);
  }
  // Ignores the bytes and fails with the chosen error each time, so the result seen by the test
  // depends only on how the carrier classifies that error.
  awaitable<Result<size_t>> Write(std::span<const uint8_t>) override { co_return err_; }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }

 private:
  Error err_;
  int reads_left_ = 1;
};

TEST(OpenVPNCarrier, DatagramSendFailures) {
  const Error refused = SysError("write", std::make_error_code(std::errc::connection_refused));
  const Error unreachable = SysError("write", std::make_error_code(std::errc::network_unreachable));
  const Error badf = SysError("write", std::make_error_code(std::errc::bad_file_descriptor));
  struct Case {
    const char* name;
    Error err;
    bool recoverable;
    // The expected outcome: a failure counts as a dropped datagram only if the carrier is
    // recoverable and the error is not terminal. "refused" appears with both settings to show the
    // flag at work; the last four cases show terminal errors passing through despite the flag,
    // even when wrapped.
    bool dropped;
  };
  const Case cases[] = {
      {"refused, recoverable", refused, true, true},
      {"unreachable, recoverable", unreachable, true, true},
      {"refused, plain socket", refused, false, false},
      {"closed", ErrNetClosing, true, false},
      {"closed file", badf, true, false},
      {"deadline", ErrDeadlineExceeded, true, false},
      {"wrapped deadline", Wrap(ErrDeadlineExceeded, "write udp"), true, false},
  };
  for (const auto& c : cases) {
    RunUntilComplete([&]() -> awaitable<void> {
      auto io = NewDatagramPacketIO(std::make_shared<FailingConn>(c.err), c.recoverable);
      auto r = co_await io->WritePacket(testing::B(1, 2, 3));
      EXPECT_FALSE(r) << c.name;
      // Leaves before r.error() is touched, because a successful result holds no error to inspect.
      if (r) co_return;
      EXPECT_EQ(Is(r.error(), ErrPacketDropped), c.dropped) << c.name;
      EXPECT_TRUE(Is(r.error(), c.err)) << c.name;  // unwraps to its cause
      if (c.dropped) {
        EXPECT_EQ(r.error().Message(), "openvpn packet dropped: " + c.err.Message()) << c.name;
        EXPECT_EQ(DroppedCause(r.error()), c.err) << c.name;
      } else {
        // An error that is not a drop must come back equal to the original, with no added wrapper
        // or text.
        EXPECT_EQ(r.error(), c.err) << c.name;
      }
      // Reads on the same carrier must still work after the failed write, including in the cases
      // where the write error was terminal.
      auto p = co_await io->ReadPacket();
      EXPECT_TRUE(p && p->Len() == 1400) << c.name;
    });
  }
}

// Over the system's own UDP socket reads come in batches: every datagram waiting, of any size
// up to 65,535 bytes (an empty one too), comes out once, whole and in order; a closed carrier
// ends the reads.
TEST(OpenVPNCarrier, DatagramReadsOverTheSystemSocket) {
  RunUntilComplete([&]() -> awaitable<void> {
    // Port 0 lets the system choose a free port, so the test cannot collide with another process;
    // LocalAddr then supplies the real address to send to.
    auto server = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto client = ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(server && client);
    if (!server || !client) co_return;
    for (auto* u : {&*server, &*client}) {
      // All 21 datagrams are sent before the first read, and UDP silently discards what does not
      // fit the receive buffer. They total at most 19 * 3000 + 65507 = 122,507 payload bytes, so 1
      // MiB is requested to leave ample room.
      const int big = 1 << 20;
      ::setsockopt((*u)->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    auto io = NewDatagramPacketIO(common::net::NewBindPacketConn(*client, (*server)->LocalAddr()), true);
    std::vector<Bytes> sent;
    for (size_t i = 0; i < 21; ++i) {
      // Sizes vary between 1 and 3000: i = 0 gives 1, i = 1 gives 998, i = 4 gives 3988 % 3000 + 1
      // = 989. Neighbours of unequal size expose a batch reader that reuses the wrong length.
      size_t n = (i * 997) % 3000 + 1;
      if (i == 3) n = 0;
      if (i == 9) n = 65507;  // the largest UDP payload over IPv4
      Bytes b(n);
      // The start value moves with i and the bytes count up with k, so a datagram that is swapped
      // or shifted does not match.
      for (size_t k = 0; k < n; ++k) b[k] = uint8_t(i * 31 + k);
      auto w = co_await (*server)->WriteTo(b, (*client)->LocalAddr());
      EXPECT_TRUE(w) << i;
      sent.push_back(std::move(b));
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      auto p = co_await io->ReadPacket();
      EXPECT_TRUE(p) << i;
      if (!p) co_return;
      EXPECT_EQ(p->Len(), sent[i].size()) << i;
      // The form with both end iterators compares lengths too, so a short or long packet fails
      // without reading past either buffer.
      EXPECT_TRUE(std::equal(p->Bytes().begin(), p->Bytes().end(), sent[i].begin(), sent[i].end())) << i;
    }
    // Writes go to the bound server address.
    EXPECT_TRUE(co_await io->WritePacket(testing::B(7, 8, 9)));
    std::vector<uint8_t> got(16);
    auto d = co_await (*server)->ReadFrom(got);
    EXPECT_TRUE(d && d->n == 3 && got[0] == 7 && got[2] == 9);
    (void)io->Close();
    auto after = co_await io->ReadPacket();
    EXPECT_FALSE(after);
  });
}

// ---- control cryptors ----

Bytes TestKey() {
  // Multiplying by the odd number 7 makes all 256 key bytes distinct, so a slice taken at a wrong
  // offset gives another key and another tag. For example, offset 64 starts with 195 and offset
  // 192 with 67.
  Bytes k(kStaticKeySize);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 3);
  return k;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes RefHMAC(const EVP_MD* md, std::span<const uint8_t> key, const Bytes& msg) {
  // Sized from the digest, since HMAC writes the full tag into this buffer: 20 bytes for SHA-1, 32
  // for SHA-256, 64 for SHA-512.
  Bytes out(EVP_MD_get_size(md));
  unsigned n = 0;
  HMAC(md, key.data(), int(key.size()), msg.data(), msg.size(), out.data(), &n);
  return out;
}

TEST(OpenVPNCrypt, TLSAuthKeySlicesAndLayout) {
  const Bytes key = TestKey();
  const Bytes header = Hex("38 a1a2a3a4a5a6a7a8");
  const Bytes body = Hex("00 00000000");
  const Bytes idtime = Hex("00000001 5f5e1000");
  struct Case {
    const char* dir;
    // The spellings vary on purpose: letter case, a hyphen and surrounding spaces are all
    // accepted, and an empty name selects SHA-256.
    const char* auth;
    const EVP_MD* md;
    // Where each HMAC key starts in the 256-byte static key. With no direction both sides use
    // offset 64; directions "0" and "1" mirror each other, so one side's send key is the other's
    // receive key.
    size_t send_at, recv_at;
  };
  const Case cases[] = {
      {"", "sha1", EVP_sha1(), 64, 64},
      {"0", "SHA1", EVP_sha1(), 64, 192},
      {"1", "SHA-1", EVP_sha1(), 192, 64},
      {"1", " sha512 ", EVP_sha512(), 192, 64},
      {"", "", EVP_sha256(), 64, 64},
  };
  for (const auto& c : cases) {
    auto a = NewTLSAuth(key, c.dir, c.auth);
    ASSERT_TRUE(a) << c.dir << c.auth;
    const size_t tag = size_t(EVP_MD_get_size(c.md));
    EXPECT_EQ((*a)->TagSize(), tag);
    // The key slice is as long as the digest. SHA-512 at offset 192 takes 64 bytes and ends
    // exactly at the end of the key.
    const std::span<const uint8_t> send_key(key.data() + c.send_at, tag), recv_key(key.data() + c.recv_at, tag);
    auto w = (*a)->Wrap(header, 1, 0x5f5e1000, body);
    ASSERT_TRUE(w);
    // header, HMAC(id, time, header, body), id, time, body
    const Bytes want = Concat({header, RefHMAC(c.md, send_key, Concat({idtime, header, body})), idtime, body});
    EXPECT_EQ(*w, want) << c.dir << c.auth;
    // A packet from the other side is signed with our receive key.
    const Bytes peer = Concat({header, RefHMAC(c.md, recv_key, Concat({idtime, header, body})), idtime, body});
    auto u = (*a)->Unwrap(peer);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->header, header);
    EXPECT_EQ(u->body, body);
    EXPECT_EQ(u->packet_id, 1u);
    EXPECT_EQ(u->packet_time, 0x5f5e1000u);
    // Every single bit flip fails the check.
    for (size_t i = 0; i < peer.size() * 8; i += 3) {
      // A fresh copy for each round keeps the damage to one bit. The loop moves three bits at a
      // time, so each byte, whether header, tag, id, time or body, is hit at least twice.
      Bytes f = peer;
      f[i / 8] ^= uint8_t(1 << (i % 8));
      auto bad = (*a)->Unwrap(f);
      ASSERT_FALSE(bad) << i;
      EXPECT_EQ(bad.error().Message(), "tls-auth authentication failed");
    }
    // exactly tagSize + 17 bytes is too short; one more is checked
    Bytes short_packet(tag + 17, 0x20);
    // 17 is the nine-byte header plus four bytes each of id and time, so this length leaves no
    // room for a body. The byte added below gets past the length check and fails on the tag
    // instead.
    auto s = (*a)->Unwrap(short_packet);
    EXPECT_TRUE(!s && s.error().Message() == "tls-auth packet too short");
    short_packet.push_back(0);
    s = (*a)->Unwrap(short_packet);
    EXPECT_TRUE(!s && s.error().Message() == "tls-auth authentication failed");
  }
}

TEST(OpenVPNCrypt, ConstructorErrors) {
  const Bytes key = TestKey();
  struct Case {
    const char* name;
    Error err;
    const char* want;
  };
  // Turns the differing result types of the constructors into one Error. An unexpected success
  // becomes an empty Error, which the ASSERT in the loop then reports.
  auto err = [](auto r) { return r ? Error() : r.error(); };
  const Case cases[] = {
      {"auth short key", err(NewTLSAuth(std::span(key).first(255), "", "")),
       "invalid tls-auth static key length 255, expected 256"},
      {"auth dir 2", err(NewTLSAuth(key, "2", "")), "invalid tls-auth key-direction \"2\", expected '0', '1', or ''"},
      {"auth digest", err(NewTLSAuth(key, "", "whirlpool")), "tls-auth: unsupported openvpn auth \"WHIRLPOOL\""},
      {"crypt short key", err(NewTLSCrypt(std::span(key).first(10), true)),
       "invalid tls-crypt static key length 10, expected 256"},
      {"v2 short key", err(NewTLSCryptV2(std::span(key).first(200), Bytes{1})),
       "invalid tls-crypt-v2 key material length 200, expected 256"},
      {"v2 no wkc", err(NewTLSCryptV2(key, {})), "missing wrapped tls-crypt-v2 client key"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_EQ(c.err.Message(), c.want) << c.name;
  }
  // The data channel lookup is stricter than NewTLSAuth, which accepts "sha1" in the test above.
  for (const char* d : {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"}) EXPECT_TRUE(newDataChannelAuth(d)) << d;
  EXPECT_FALSE(newDataChannelAuth("sha1"));  // exact names only
}

Bytes RefCTR(std::span<const uint8_t> key, std::span<const uint8_t> iv, const Bytes& in) {
  Bytes out(in.size());
  // Counter mode acts as a stream cipher: output is as long as input and there is no padding, so
  // no final call is needed.
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(c, out.data(), &n, in.data(), int(in.size()));
  EVP_CIPHER_CTX_free(c);
  return out;
}

TEST(OpenVPNCrypt, TLSCryptLayoutAndBoundaries) {
  const Bytes key = TestKey();
  auto c = NewTLSCrypt(key, true);
  ASSERT_TRUE(c);
  const Bytes header = Hex("20 a1a2a3a4a5a6a7a8");
  const Bytes body = Hex("00 00000003 1603010200");
  // These 17 bytes, header, packet id and time, travel unencrypted but are covered by the tag.
  const Bytes prefix = Concat({header, Hex("00000002 00000abc")});
  auto w = (*c)->Wrap(header, 2, 0xabc, body);
  ASSERT_TRUE(w);
  // The client sends with the second half: cipher key at 128, HMAC key at 192.
  const Bytes tag = RefHMAC(EVP_sha256(), std::span(key).subspan(192, 32), Concat({prefix, body}));
  const Bytes want = Concat({prefix, tag, RefCTR(std::span(key).subspan(128, 32), std::span(tag).first(16), body)});
  EXPECT_EQ(*w, want);

  // The server's packets (its send half is our receive half) unwrap; the server's own
  // cryptor is the other role.
  auto server = NewTLSCrypt(key, false);
  ASSERT_TRUE(server);
  auto back = (*server)->Unwrap(*w);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->body, body);
  auto from_server = (*server)->Wrap(header, 9, 10, body);
  auto u = (*c)->Unwrap(*from_server);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->header, header);
  EXPECT_EQ(u->packet_id, 9u);
  EXPECT_EQ(u->packet_time, 10u);
  EXPECT_EQ(u->body, body);
  // Our own packets do not pass as the server's.
  EXPECT_FALSE((*c)->Unwrap(*w));

  // Flips each bit in turn: 17 prefix bytes, 32 tag bytes and 10 body bytes make 59 * 8 = 472
  // packets. Damage in any region must give the same error.
  for (size_t i = 0; i < from_server->size() * 8; ++i) {
    Bytes f = *from_server;
    f[i / 8] ^= uint8_t(1 << (i % 8));
    auto bad = (*c)->Unwrap(f);
    ASSERT_FALSE(bad) << i;
    EXPECT_EQ(bad.error().Message(), "tls-crypt authentication failed") << i;
  }
  // One byte less than prefix and tag together, 17 + 32 = 49.
  Bytes b48(48, 0x20);
  auto s = (*c)->Unwrap(b48);
  EXPECT_TRUE(!s && s.error().Message() == "tls-crypt packet too short");
  // 49 bytes (prefix and tag, an empty body) is the shortest the cryptor accepts; the codec
  // then finds no body.
  auto empty = (*server)->Wrap(header, 1, 1, {});
  ASSERT_EQ(empty->size(), 49u);
  auto u49 = (*c)->Unwrap(*empty);
  EXPECT_TRUE(u49 && u49->body.empty());
  auto d49 = DecodeControlPacket(c->get(), *empty);
  EXPECT_TRUE(!d49 && d49.error().Message() == "control payload too short");
}

std::string PEM(const std::string& type, const Bytes& body) {
  // Base64 needs four characters for every started group of three bytes, plus one for the
  // terminating NUL that EVP_EncodeBlock writes. For 262 bytes that is 4 * 88 + 1 = 353; the
  // returned 352 leaves out the NUL, and the resize cuts it off.
  std::string b64(4 * ((body.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), body.data(), int(body.size()));
  b64.resize(size_t(n));
  std::string out = "-----BEGIN " + type + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + type + "-----\n";
}

TEST(OpenVPNCrypt, TLSCryptV2ClientKeyFile) {
  // The file body is the 256-byte client key followed directly by the wrapped key, with no length
  // between them. Everything after byte 256 is the wrapped key, which is why a body of exactly 256
  // bytes is refused.
  const Bytes kc = TestKey();
  const Bytes wkc = Hex("deadbeef0102");
  const std::string type = "OpenVPN tls-crypt-v2 client key";
  struct Case {
    const char* name;
    std::string file;
    const char* err;
  };
  const Case cases[] = {
      {"good", "# comment\n" + PEM(type, Concat({kc, wkc})), nullptr},
      {"exactly 256", PEM(type, kc), "tls-crypt-v2 client PEM missing wrapped key"},
      {"other type", PEM("OpenVPN tls-crypt-v2 server key", Concat({kc, wkc})), "invalid tls-crypt-v2 client PEM"},
      {"no block", "nothing here", "invalid tls-crypt-v2 client PEM"},
  };
  for (const auto& c : cases) {
    auto r = DecodeTLSCryptV2ClientKey(std::span(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size()));
    if (c.err) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->kc, kc);
    EXPECT_EQ(r->wkc, wkc);
    auto v2 = NewTLSCryptV2(r->kc, r->wkc);
    ASSERT_TRUE(v2);
    EXPECT_EQ(Bytes((*v2)->WrappedClientKey().begin(), (*v2)->WrappedClientKey().end()), wkc);
    // the same wrapping as tls-crypt with the client key
    auto plain = NewTLSCrypt(kc, true);
    // 0x50 is opcode 10 with key 0, P_CONTROL_HARD_RESET_CLIENT_V3.
    const Bytes header = Hex("50 a1a2a3a4a5a6a7a8");
    // Comparing two separate wraps works because nothing in them is random: the counter block
    // comes from the tag. Equality also shows that Wrap does not append the wrapped client key
    // itself.
    EXPECT_EQ(*(*v2)->Wrap(header, 1, 2, Bytes{0}), *(*plain)->Wrap(header, 1, 2, Bytes{0}));
  }
}

TEST(OpenVPNCodec, ProtectedRoundTrip) {
  const Bytes key = TestKey();
  auto client = NewTLSCrypt(key, true);
  auto server = NewTLSCrypt(key, false);
  ControlPacket p{P_CONTROL_V1, 2, kLocal, {4, 3}, kRemote, 12, Bytes{9, 8, 7}};
  // The server role encodes and the client role decodes, as each role sends with one half of the
  // key and receives with the other. Using one cryptor for both directions would fail
  // authentication.
  auto wire = Encode(p, server->get(), 77, 88);
  ASSERT_TRUE(wire);
  // 4 * 8 + 2: P_CONTROL_V1 with key id 2.
  EXPECT_EQ((*wire)[0], 0x22);  // the header stays in the clear
  auto d = DecodeControlPacket(client->get(), *wire);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->packet_id, 77u);
  EXPECT_EQ(d->packet_time, 88u);
  // The ids were given as 4, 3 and must come back in that order, not sorted.
  EXPECT_EQ(d->packet.ack_ids, (std::vector<uint32_t>{4, 3}));
  EXPECT_EQ(d->packet.ack_remote_session, kRemote);
  EXPECT_EQ(d->packet.payload, p.payload);
}

}  // namespace
}  // namespace engine::transport::openvpn
