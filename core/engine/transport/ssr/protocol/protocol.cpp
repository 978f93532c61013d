/*
 * Builds the named protocol and runs stream and packet traffic through its encoder and decoder.
 * PickProtocol finds the name in a fixed registry, and the factory there sets up what later
 * connections share: a SharedAuth counter and, for auth_aes128 and auth_chain, the parsed user. On
 * a stream, Conn gathers received bytes in undecoded_, lets Decode move finished payload to
 * decoded_ and serves readers from there, while writes are framed in out_. PacketConn works on one
 * datagram at a time and carries no bytes over to the next.
 */
#include "core/engine/transport/ssr/protocol/protocol.h"

#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <map>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/ssr/protocol/internal.h"

namespace engine::transport::ssr::protocol {

const Error ErrSHA1WrongCRC = NewError("auth_sha1_v4 decode data wrong crc32");
const Error ErrSHA1WrongLength = NewError("auth_sha1_v4 decode data wrong length");
const Error ErrSHA1WrongAdler = NewError("auth_sha1_v4 decode data wrong adler32");
const Error ErrAESWrongMac = NewError("auth_aes128 decode data wrong mac");
const Error ErrAESWrongLength = NewError("auth_aes128 decode data wrong length");
const Error ErrAESWrongChecksum = NewError("auth_aes128 decode data wrong checksum");
const Error ErrChainWrongLength = NewError("auth_chain decode data wrong length");
const Error ErrChainWrongChecksum = NewError("auth_chain decode data wrong checksum");
const Error ErrCrashingBlocked = NewError("ssr crashing blocked");

namespace {

using tools::PutLE32;

struct Entry {
  int overhead;
  std::function<ProtocolPtr(BasePtr)> make;
};

// authAES128 keeps a plain pointer to one of these two, so they need static storage. The salt
// string also serves as the name in initUserData's warning.
const authAES128Function kAES128MD5{"auth_aes128_md5", tools::HmacMD5, tools::MD5Sum};
const authAES128Function kAES128SHA1{"auth_aes128_sha1", tools::HmacSHA1, tools::SHA1Sum};

ProtocolPtr NewChain(BasePtr b, std::string salt, bool withSizes) {
  // A null digest keeps the password raw as the user key. The size lists below come from the
  // server key instead, so different users of one key share the same lists.
  auto user = std::make_shared<const userData>(initUserData(*b, salt, nullptr));
  std::shared_ptr<const dataSizeLists> sizes;
  if (withSizes) sizes = std::make_shared<const dataSizeLists>(initDataSize(b->Key));
  return std::make_shared<authChainA>(b, std::make_shared<SharedAuth>(), std::move(salt), std::move(user),
                                      std::move(sizes));
}

const std::map<std::string, Entry, std::less<>>& Registry() {
  static const std::map<std::string, Entry, std::less<>> r{
      {"origin", {0, [](BasePtr) -> ProtocolPtr { return std::make_shared<origin>(); }}},
      {"auth_sha1_v4",
       {7, [](BasePtr b) -> ProtocolPtr { return std::make_shared<authSHA1V4>(b, std::make_shared<SharedAuth>()); }}},
      {"auth_aes128_md5",
       {9,
        [](BasePtr b) -> ProtocolPtr {
          auto user = std::make_shared<const userData>(initUserData(*b, kAES128MD5.salt, kAES128MD5.hashDigest));
          return std::make_shared<authAES128>(b, std::make_shared<SharedAuth>(), &kAES128MD5, std::move(user));
        }}},
      {"auth_aes128_sha1",
       {9,
        [](BasePtr b) -> ProtocolPtr {
          auto user = std::make_shared<const userData>(initUserData(*b, kAES128SHA1.salt, kAES128SHA1.hashDigest));
          return std::make_shared<authAES128>(b, std::make_shared<SharedAuth>(), &kAES128SHA1, std::move(user));
        }}},
      {"auth_chain_a", {4, [](BasePtr b) { return NewChain(b, "auth_chain_a", false); }}},
      {"auth_chain_b", {4, [](BasePtr b) { return NewChain(b, "auth_chain_b", true); }}},
  };
  return r;
}

}  // namespace

void Bytes::Drop(size_t n) {
  // A drained buffer is reset but keeps its storage. Otherwise the consumed front is cut off only
  // once it is at least 64 KiB and half of the storage, so a move never copies more bytes than it
  // frees: 70000 consumed of 120000 moves 50000, while 70000 of 200000 just stays as an offset.
  off_ += std::min(n, Size());
  if (off_ == v_.size()) {
    Clear();
  } else if (off_ >= 65536 && off_ * 2 >= v_.size()) {
    v_.erase(v_.begin(), v_.begin() + std::ptrdiff_t(off_));
    off_ = 0;
  }
}

size_t Bytes::ReadInto(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), Size());
  if (n) std::memcpy(p.data(), MutableData(), n);
  Drop(n);
  return n;
}

Result<ProtocolPtr> PickProtocol(std::string_view name, Base& base) {
  const auto& r = Registry();
  auto it = r.find(name);
  if (it == r.end()) return Errorf("protocol %s not supported", name);
  // The overhead is added before the copy, so the protocol's own Base holds the full total. An
  // unknown name has returned by now and leaves base as it was.
  base.Overhead += it->second.overhead;
  return it->second.make(std::make_shared<const Base>(base));
}

authData SharedAuth::next() {
  std::lock_guard l(mu_);
  // A zero id means no identity has been drawn yet. The fresh id has 24 bits and is incremented
  // before use, so a draw of 0 goes out as 1. The value 0xFF000000 itself still counts on to
  // 0xFF000001, and the call after that draws a new client id.
  if (d_.connectionID > 0xFF000000u || d_.connectionID == 0) {
    tools::SecureRandom(d_.clientID);
    d_.connectionID = uint32_t((tools::Random().Uint64() >> 32) & 0xFFFFFF);
  }
  d_.connectionID++;
  return d_;
}

size_t getDataLength(std::span<const uint8_t> data) {
  size_t head = 30;
  if (data.size() >= 2) {
    // Only the low three bits select the SOCKS address type. Type, address and port make 1 + 4 + 2
    // = 7 bytes for IPv4, 1 + 16 + 2 = 19 for IPv6, and 4 plus the name length for a domain.
    switch (data[0] & 7) {
      case 1: head = 7; break;
      case 3: head = 4 + size_t(data[1]); break;
      case 4: head = 19; break;
      default: head = 30;
    }
  }
  head += tools::Intn(32);
  return std::min(head, data.size());
}

void putAuthData(Bytes& out, const authData& d) {
  uint8_t* p = out.Grow(12);
  PutLE32(p, uint32_t(tools::Random().UnixNow()));
  std::memcpy(p + 4, d.clientID, 4);
  PutLE32(p + 8, d.connectionID);
}

Result<void> putEncryptedData(Bytes& out, const authData& d, std::span<const uint8_t> userKey, std::string_view salt,
                              uint32_t first, uint32_t second) {
  uint8_t block[16];
  PutLE32(block, uint32_t(tools::Random().UnixNow()));
  std::memcpy(block + 4, d.clientID, 4);
  PutLE32(block + 8, d.connectionID);
  tools::PutLE16(block + 12, uint16_t(first));
  tools::PutLE16(block + 14, uint16_t(second));
  std::string text = common::encoding::base64::StdEncoding.EncodeToString(userKey);
  text.append(salt);
  auto key = shadowsocks::core::Kdf(text, 16);
  // CBC with a zero IV over one block is that block enciphered alone.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The chain stops at the first failure, so out grows by 16 only when the cipher is ready. The
  // single whole block comes out of the update call, and no final call follows.
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), std::array<uint8_t, 16>{}.data()) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out.Grow(16), &len, block, 16) == 1 &&
            len == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    Error e = NewError("crypto/aes: cipher unavailable");
    log::Warnln("New cipher error: %s", e.Message());
    return e;
  }
  return Ok();
}

void packRandData(Bytes& out, size_t r, bool bigEndian) {
  // The length written counts the length field itself: 127 gives a first byte of 128, and 128
  // gives 0xFF followed by 131. The long form holds 16 bits, so r must not exceed 65532.
  if (r <= 127) {
    uint8_t* p = out.Grow(1 + r);
    p[0] = uint8_t(r + 1);
    tools::SecureRandom({p + 1, r});
    return;
  }
  uint8_t* p = out.Grow(3 + r);
  p[0] = 0xFF;
  if (bigEndian) {
    tools::PutBE16(p + 1, uint16_t(r + 3));
  } else {
    tools::PutLE16(p + 1, uint16_t(r + 3));
  }
  tools::SecureRandom({p + 3, r});
}

// The caller must have checked that byte 4 is there, and bytes 5 and 6 when it is 0xFF. The result
// is not compared with the frame size, so that is also left to the caller.
size_t payloadStart(std::span<const uint8_t> f, bool bigEndian) {
  if (f[4] < 255) return 4 + size_t(f[4]);
  return 4 + size_t(bigEndian ? tools::BE16(f.data() + 5) : tools::LE16(f.data() + 5));
}

Result<void> origin::Decode(Bytes& decoded, Bytes& undecoded) {
  decoded.Append(undecoded.Data());
  undecoded.Clear();
  return Ok();
}

userData initUserData(const Base& base, std::string_view name, tools::DigestFunc digest) {
  userData u;
  std::string_view param = base.Param;
  size_t colon = param.find(':');
  if (colon != std::string_view::npos) {
    std::string_view id = param.substr(0, colon), rest = param.substr(colon + 1);
    std::string_view pw = rest.substr(0, rest.find(':'));
    uint64_t v = 0;
    // Ten digits at most keep v far from overflowing 64 bits, so the later comparison with the
    // 32-bit limit is exact: 4294967295 passes and 4294967296 does not.
    bool ok = !id.empty() && id.size() <= 10;
    for (char c : id) {
      if (c < '0' || c > '9') ok = false;
      v = v * 10 + uint64_t(c - '0');
    }
    if (!ok || v > 0xFFFFFFFFull) {
      log::Warnln("Wrong protocol-param for %s, only digits are expected before ':'", name);
    } else {
      PutLE32(u.userID, uint32_t(v));
      auto bytes = std::span(reinterpret_cast<const uint8_t*>(pw.data()), pw.size());
      if (digest) {
        auto s = digest(bytes);
        u.userKey.assign(s.data(), s.data() + s.n);
      } else {
        u.userKey.assign(bytes.begin(), bytes.end());
      }
    }
  }
  // Reached without a usable parameter, but also with an empty raw password: "1000:" with no
  // digest lands here, and its id 1000 is replaced by a random one. With a digest the same text
  // keeps its id, since the hash of nothing is not empty.
  if (u.userKey.empty()) {
    u.userKey = base.Key;
    tools::SecureRandom(u.userID);
  }
  return u;
}

// ---- the stream and packet wrappers ----

awaitable<Result<size_t>> Conn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  for (;;) {
    // Decoded bytes are served before the stored error is looked at, so payload from frames ahead
    // of a bad one is not lost.
    if (!decoded_.Empty()) co_return decoded_.ReadInto(b);
    if (err_) co_return err_;
    auto chunk = common::pool::GetForOverwrite(32768);
    auto n = co_await c_->Read(std::span<uint8_t>(chunk.data(), 32768));
    if (!n) {
      (void)common::pool::Put(std::move(chunk));
      co_return n.error();
    }
    undecoded_.Append(std::span<const uint8_t>(chunk.data(), *n));
    (void)common::pool::Put(std::move(chunk));
    if (auto r = p_->Decode(decoded_, undecoded_); !r) {
      // Verified bytes before the bad frame still reach the reader; nothing after it does.
      err_ = r.error();
      undecoded_.Clear();
    }
  }
}

awaitable<Result<size_t>> Conn::Write(std::span<const uint8_t> b) {
  out_.Clear();
  if (auto r = p_->Encode(out_, b); !r) co_return r.error();
  // Encode may produce nothing, as for an empty write after the first, and then the connection
  // below is not touched. The result counts the caller's bytes, not the framed ones.
  if (!out_.Empty()) {
    auto w = co_await c_->Write(out_.Data());
    if (!w) co_return w.error();
  }
  co_return b.size();
}

PacketConn::PacketConn(PacketConnPtr pc, ProtocolPtr p)
    : WrapperPacketConn(pc), enhanced_(common::net::packet::NewEnhancePacketConn(pc)), p_(std::move(p)) {}

awaitable<Result<Datagram>> PacketConn::ReadFrom(std::span<uint8_t> b) {
  auto d = co_await pc_->ReadFrom(b);
  if (!d) co_return d.error();
  auto payload = p_->DecodePacket(b.first(std::min(d->n, b.size())));
  if (!payload) co_return payload.error();
  // The payload may start further into b than the caller expects, and source and target can
  // overlap, hence memmove.
  if (!payload->empty() && payload->data() != b.data()) std::memmove(b.data(), payload->data(), payload->size());
  co_return Datagram{payload->size(), std::move(d->addr)};
}

awaitable<Result<common::net::packet::Packet>> PacketConn::WaitReadFrom() {
  auto p = co_await enhanced_->WaitReadFrom();
  if (!p) co_return p.error();
  auto all = p->data.Bytes();
  auto payload = p_->DecodePacket(all);
  if (!payload) {
    p->data.Release();
    co_return payload.error();
  }
  // The offset is taken from the pointers before the packet is changed, so DecodePacket must
  // return a view into this packet even for an empty payload.
  p->data.Advance(size_t(payload->data() - all.data()));
  p->data.Truncate(payload->size());
  co_return std::move(*p);
}

awaitable<Result<size_t>> PacketConn::WriteTo(std::span<const uint8_t> b, NetAddr addr) {
  // Encoding and the copy finish before the first suspension, so senders never share out_.
  out_.Clear();
  if (auto r = p_->EncodePacket(out_, b); !r) co_return r.error();
  auto wire = common::pool::GetForOverwrite(int64_t(std::max<size_t>(out_.Size(), 1)));
  if (!out_.Empty()) std::memcpy(wire.data(), out_.Data().data(), out_.Size());
  // The size is saved before the await, because another sender may refill out_ while this one is
  // suspended.
  const size_t n = out_.Size();
  auto w = co_await pc_->WriteTo(std::span<const uint8_t>(wire.data(), n), std::move(addr));
  (void)common::pool::Put(std::move(wire));
  if (!w) co_return w.error();
  co_return b.size();
}

}  // namespace engine::transport::ssr::protocol
