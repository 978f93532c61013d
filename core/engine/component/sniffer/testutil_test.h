/*
 * Builds the byte-exact input that the sniffer tests feed in and captures what leaves the sender.
 * ClientHello makes a handshake message, which Records wraps for the TLS path; on the QUIC path
 * Crypto cuts it into frames and SealInitial encrypts those into a datagram. Packet then turns a
 * datagram into the adapter that Send takes, and RecordingSender stands in as the inner sender.
 * SealInitial takes its keys from the package's own expandLabels, so a round trip alone cannot
 * prove the key derivation right; that needs fixed vectors.
 */
#pragma once
// Fixtures shared by this package's tests: hex, a ClientHello builder, fake packets and a
// recording packet sender.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>

#include "core/engine/component/sniffer/quic.h"
#include "core/engine/constant/adapters.h"

namespace engine::component::sniffer::testutil {

using Bytes = std::vector<uint8_t>;

inline Bytes Hex(std::string_view s) {
  Bytes out;
  // Setting bit 0x20 folds upper case to lower, so both cases decode; other characters are not
  // rejected.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // Stopping one short of the end keeps s[i + 1] in range and drops an odd last digit: "7bb" gives
  // the single byte 0x7b. Blanks are skipped only between pairs.
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ' || s[i] == '\n') {
      i++;
      continue;
    }
    out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
    i += 2;
  }
  return out;
}

inline Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put24(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 16));
  Put16(b, v);
}

struct HelloOptions {
  bool sni = true;
  size_t padding = 0;  // bytes of an extension placed before server_name
  uint8_t name_type = 0;
};

// A ClientHello handshake message (type, length, body) asking for `name`.
inline Bytes ClientHello(std::string_view name, HelloOptions o = {}) {
  // The 32-byte random and the 32-byte session id are fixed counting patterns, so equal arguments
  // give equal messages.
  Bytes body = {3, 3};
  for (int i = 0; i < 32; i++) body.push_back(static_cast<uint8_t>(i));
  body.push_back(32);
  for (int i = 0; i < 32; i++) body.push_back(static_cast<uint8_t>(0xa0 + i));
  Put16(body, 4);
  Put16(body, 0x1301);
  Put16(body, 0x1302);
  body.push_back(1);
  body.push_back(0);
  // Extensions are collected apart from the body because their total length has to be written
  // before them.
  Bytes ext;
  Put16(ext, 0x002b);  // supported_versions
  Put16(ext, 3);
  ext.push_back(2);
  Put16(ext, 0x0304);
  // Padding ahead of server_name pushes the name towards the end of the message, so a test can cut
  // the hello before the name. The length field has two bytes, so padding must stay below 65536.
  if (o.padding > 0) {
    Put16(ext, 0x0015);
    Put16(ext, o.padding);
    ext.insert(ext.end(), o.padding, 0);
  }
  if (o.sni) {
    Put16(ext, 0);
    // Three nested lengths: for the 11 bytes of "example.com" the extension is 16, the list inside
    // it 14 and the name 11.
    Put16(ext, name.size() + 5);
    Put16(ext, name.size() + 3);
    ext.push_back(o.name_type);
    Put16(ext, name.size());
    ext.insert(ext.end(), name.begin(), name.end());
  }
  Put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  Bytes msg = {1};
  Put24(msg, body.size());
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

// The handshake bytes in TLS records of at most `max` payload bytes each.
inline Bytes Records(const Bytes& hs, size_t max = 16384, uint8_t type = 22) {
  Bytes out;
  // An empty message yields no record at all, and max must not be zero or the offset would never
  // advance.
  for (size_t off = 0; off < hs.size(); off += max) {
    size_t n = std::min(max, hs.size() - off);
    out.push_back(type);
    Put16(out, 0x0301);
    Put16(out, n);
    out.insert(out.end(), hs.begin() + off, hs.begin() + off + n);
  }
  return out;
}

inline const quicStructure& Version(uint32_t v) {
  for (const auto& s : QUICVersions()) {
    if (s.ver == v) return s;
  }
  // A version that is not in the table ends the test run, since there is no structure to return a
  // reference to.
  std::abort();
}

// Writes the 1-, 2- or 4-byte QUIC form, with the length in the top two bits: 1200 (0x04b0)
// becomes 44 b0. There is no 8-byte form, so v must stay below 2^30 or it would spill into those
// bits.
inline void PutVarint(Bytes& b, uint64_t v) {
  if (v < 64) {
    b.push_back(static_cast<uint8_t>(v));
  } else if (v < 16384) {
    Put16(b, 0x4000 | v);
  } else {
    b.push_back(static_cast<uint8_t>(0x80 | v >> 24));
    Put24(b, v & 0xffffff);
  }
}

// The offset is written as given and not checked against the data, so tests can place a piece out
// of order or far past any real hello.
inline Bytes Crypto(uint64_t offset, std::span<const uint8_t> data) {
  Bytes f = {0x06};
  PutVarint(f, offset);
  PutVarint(f, data.size());
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

struct InitialSpec {
  const quicStructure* s;
  Bytes dcid;
  uint32_t pn = 0;
  Bytes frames;
  // This is a minimum: frames that are already longer are kept whole.
  size_t payload_len = 0;  // padded with zeros (PADDING frames) up to this
  Bytes scid = {};
  Bytes* unprotected_header = nullptr;
};

// A client Initial protected the way a QUIC client does it: AES-128-GCM over the payload, then
// AES header protection over the first byte and the 4-byte packet number.
inline Bytes SealInitial(const InitialSpec& in) {
  Bytes payload = in.frames;
  if (payload.size() < in.payload_len) payload.resize(in.payload_len, 0);
  // Long header with the version's own type bits; the low 3 announces a 4-byte packet number. Type
  // 0 gives 0xc3, type 1 gives 0xd3.
  Bytes h = {static_cast<uint8_t>(0xc0 | in.s->typeInitial << 4 | 3)};
  h.push_back(static_cast<uint8_t>(in.s->ver >> 24));
  Put24(h, in.s->ver & 0xffffff);
  h.push_back(static_cast<uint8_t>(in.dcid.size()));
  h.insert(h.end(), in.dcid.begin(), in.dcid.end());
  h.push_back(static_cast<uint8_t>(in.scid.size()));
  h.insert(h.end(), in.scid.begin(), in.scid.end());
  h.push_back(0);  // token length
  // The length covers packet number, payload and 16-byte tag: a payload of 1162 gives 1182,
  // written 44 9e.
  PutVarint(h, 4 + payload.size() + 16);
  const size_t pn_offset = h.size();
  Put16(h, in.pn >> 16);
  Put16(h, in.pn & 0xffff);
  // Copied before the mask is applied, since h is also the associated data.
  if (in.unprotected_header) *in.unprotected_header = h;

  quicLabels l = expandLabels(in.dcid, *in.s);
  auto nonce = l.iv;
  // The packet number, as 64 big-endian bits, is XORed into the last 8 of the 12 IV bytes; number
  // 2 changes only nonce[11].
  for (int i = 0; i < 8; i++) nonce[4 + i] ^= static_cast<uint8_t>(uint64_t(in.pn) >> (56 - 8 * i));
  Bytes out = h;
  out.resize(h.size() + payload.size() + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, l.key.data(), nonce.data());
  // A null output makes this call take the header as associated data, so it must come before the
  // payload and use the unprotected bytes.
  EVP_EncryptUpdate(c, nullptr, &len, h.data(), static_cast<int>(h.size()));
  EVP_EncryptUpdate(c, out.data() + h.size(), &len, payload.data(), static_cast<int>(payload.size()));
  EVP_EncryptFinal_ex(c, out.data() + h.size() + len, &len);
  // The tag exists only after EncryptFinal, and fills the last 16 bytes reserved in out.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + h.size() + payload.size());
  EVP_CIPHER_CTX_free(c);

  uint8_t mask[16];
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, l.hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  // The sample is ciphertext, so this step has to follow the encryption. It starts right behind
  // the 4-byte packet number, and the tag guarantees 16 bytes even for an empty payload.
  EVP_EncryptUpdate(c, mask, &len, out.data() + pn_offset + 4, 16);
  EVP_CIPHER_CTX_free(c);
  // In a long header only the low four bits are masked; form and type bits stay readable.
  out[0] ^= mask[0] & 0x0f;
  for (int i = 0; i < 4; i++) out[pn_offset + i] ^= mask[1 + i];
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Owns its bytes, so the span from Data() holds as long as the packet lives. Replies are discarded
// but reported as fully written.
class FakePacket final : public constant::UDPPacket {
 public:
  explicit FakePacket(Bytes data) : data_(std::move(data)) {}
  std::span<const uint8_t> Data() const override { return data_; }
  void Drop() override {}
  NetAddr LocalAddr() const override { return NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), 5353)); }
  awaitable<Result<size_t>> WriteBackTo(std::span<const uint8_t> b, NetAddr) override { co_return b.size(); }

 private:
  Bytes data_;
};

inline constant::PacketAdapterPtr Packet(Bytes data, constant::MetadataPtr m) {
  return constant::NewPacketAdapter(std::make_shared<FakePacket>(std::move(data)), std::move(m));
}

// Records what reaches the session's real sender.
class RecordingSender final : public constant::PacketSender {
 public:
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override { mappings++; }
  void Close() override { closed = true; }
  awaitable<Result<void>> DoSniff(constant::MetadataPtr) override {
    sniffs++;
    co_return Ok();
  }
  awaitable<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  IP RestoreReadFrom(const IP& ip) const override { return ip; }
  awaitable<void> Send(constant::PacketAdapterPtr packet) override {
    auto d = packet->Data();
    // The bytes are copied because the span belongs to the packet, which may be gone when the test
    // compares.
    sent.emplace_back(d.begin(), d.end());
    co_return;
  }

  std::vector<Bytes> sent;
  int sniffs = 0;
  int mappings = 0;
  bool closed = false;
};

}  // namespace engine::component::sniffer::testutil
