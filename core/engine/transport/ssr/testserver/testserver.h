/*
 * Decodes what a client sends and encodes the replies through a stack of stream layers, which
 * Serve builds from the raw stream upwards: plug-in, stream cipher, protocol. A read on the top
 * layer calls its Fill, which pulls bytes through a Reader from the layer below, checks them and
 * appends the payload to an output buffer. Handshakes and authentication therefore happen lazily,
 * on the first read that reaches a layer. Fill also stores the keys, ids and hashes that later
 * frames depend on, so an auth_chain connection must be read before it is written. Tests change
 * public fields to forge answers, and read others to see what the client sent.
 */
#pragma once
// The server half of ShadowsocksR for tests and benchmarks: each obfuscation plug-in's and
// each protocol's server side, written separately from the client so that the round trips
// check one against the other (the hand-written vectors catch what both could share).
// Header-only; Serve turns an accepted stream into the client's plaintext stream.

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/shadowsocks/shadowstream/stream.h"
#include "core/engine/transport/ssr/obfs/obfs.h"
#include "core/engine/transport/ssr/protocol/internal.h"
#include "core/engine/transport/ssr/tools/tools.h"

namespace engine::transport::ssr::testserver {

using Buf = std::vector<uint8_t>;
namespace tl = ::engine::transport::ssr::tools;

// The defaults add no layer at all: with "dummy", "plain" and "origin" the caller gets the raw
// stream back.
struct Config {
  std::string cipher = "dummy", password = "pw";
  std::string obfs = "plain", obfsParam;
  std::string protocol = "origin", protocolParam;
  // The protocol's user key when protocolParam names one ("id:password").
};

// A reader over a stream with a lookahead buffer.
class Reader {
 public:
  explicit Reader(ConnPtr c) : c_(std::move(c)) {}
  // Waits until at least n bytes are unread in total, not n more. Callers use this to peek at a
  // header and then ask for the whole frame, as in Need(5) followed by Need(5 + L). On an error
  // the bytes read so far stay buffered.
  awaitable<Result<void>> Need(size_t n) {
    while (buf_.size() - off_ < n) {
      uint8_t tmp[16384];
      auto r = co_await c_->Read(tmp);
      if (!r) co_return r.error();
      buf_.insert(buf_.end(), tmp, tmp + *r);
    }
    co_return Ok();
  }
  // Hands back the unread count without touching the stream if there is any, and otherwise reads
  // once.
  awaitable<Result<size_t>> Some() {
    if (buf_.size() > off_) co_return buf_.size() - off_;
    uint8_t tmp[16384];
    auto r = co_await c_->Read(tmp);
    if (!r) co_return r.error();
    buf_.insert(buf_.end(), tmp, tmp + *r);
    co_return *r;
  }
  // The pointer holds only until the next Need, Some, Skip or Take, since the buffer may grow and
  // move or be cleared.
  const uint8_t* Peek() const { return buf_.data() + off_; }
  size_t Avail() const { return buf_.size() - off_; }
  // n must not exceed Avail(). Consumed bytes are dropped only when the buffer runs empty; until
  // then they stay in front of off_.
  void Skip(size_t n) {
    off_ += n;
    if (off_ == buf_.size()) buf_.clear(), off_ = 0;
  }
  // Copies the bytes out, so the result outlives later reads.
  Buf Take(size_t n) {
    Buf b(Peek(), Peek() + n);
    Skip(n);
    return b;
  }
  const ConnPtr& Conn() const { return c_; }

 private:
  ConnPtr c_;
  Buf buf_;
  size_t off_ = 0;
};

// A stream whose reads come from a Reader (what the layer below left) and a decoder.
class Layer : public common::buf::WrapperConn<engine::Conn> {
 public:
  // The same connection goes to the base, which the writes use, and to in_, which the reads use.
  // The base is initialised first, so moving c afterwards is fine.
  explicit Layer(ConnPtr c) : WrapperConn(c), in_(std::move(c)) {}
  // Decoded bytes are handed out before Fill runs again, so an error in a later frame shows only
  // after the good data before it. A payload of 8000 read with a 3000-byte buffer comes out as
  // 3000, 3000 and 2000.
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    while (out_.size() == outOff_) {
      out_.clear();
      outOff_ = 0;
      if (auto r = co_await Fill(); !r) co_return r.error();
    }
    size_t n = std::min(b.size(), out_.size() - outOff_);
    std::memcpy(b.data(), out_.data() + outOff_, n);
    outOff_ += n;
    co_return n;
  }
  // Reads must pass through this layer, since in_ and out_ may hold bytes already taken from the
  // stream below.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 protected:
  // Appends decoded bytes to out_ (at least one, or fails).
  virtual awaitable<Result<void>> Fill() = 0;
  // in_ holds raw bytes not yet decoded, out_ holds decoded ones, and outOff_ marks how much of
  // out_ the caller has had.
  Reader in_;
  Buf out_;
  size_t outOff_ = 0;
};

inline Error Fail(std::string_view what) { return NewError("test server: " + std::string(what)); }

// ---- plug-ins ----

class HTTPServer final : public Layer {
 public:
  using Layer::Layer;
  // The response head leaves in the same lower write as the first data. The result counts only the
  // caller's bytes, as a larger number than b.size() would break the Write contract.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (!sent_) {
      sent_ = true;
      std::string h =
          "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\nContent-Type: text/html\r\n"
          "Server: nginx\r\nVary: Accept-Encoding\r\n\r\n";
      Buf out(h.begin(), h.end());
      out.insert(out.end(), b.begin(), b.end());
      auto w = co_await c_->Write(out);
      if (!w) co_return w.error();
      co_return b.size();
    }
    co_return co_await c_->Write(b);
  }
  std::string requestHead;  // the request up to its empty line

 protected:
  awaitable<Result<void>> Fill() override {
    if (!gotHead_) {
      for (;;) {
        std::string_view have(reinterpret_cast<const char*>(in_.Peek()), in_.Avail());
        size_t end = have.find("\r\n\r\n");
        if (end != std::string_view::npos) {
          requestHead = std::string(have.substr(0, end + 4));
          in_.Skip(end + 4);
          break;
        }
        if (auto r = co_await in_.Some(); !r) co_return r.error();
        if (in_.Avail() > 65536) co_return Fail("http head too long");
      }
      gotHead_ = true;
      // The client's first bytes travel percent-encoded at the start of the path. For "GET /%41%42
      // HTTP/1.1" the spaces are at 3 and 11, path is "%41%42", and the loop yields 0x41 and 0x42,
      // stopping at the first group that does not begin with a percent sign.
      size_t sp = requestHead.find(' '), sp2 = requestHead.find(' ', sp + 1);
      std::string path = requestHead.substr(sp + 2, sp2 - sp - 2);
      for (size_t i = 0; i + 2 < path.size() + 0 && path[i] == '%'; i += 3)
        out_.push_back(uint8_t(std::stoi(path.substr(i + 1, 2), nullptr, 16)));
      // If the path carried data, it is delivered now; bytes after the head stay in in_ for the
      // next call.
      if (!out_.empty()) co_return Ok();
    }
    // After the head the stream has no framing, so whatever is buffered passes through as it is.
    if (auto r = co_await in_.Some(); !r) co_return r.error();
    auto t = in_.Take(in_.Avail());
    out_.insert(out_.end(), t.begin(), t.end());
    co_return Ok();
  }

 private:
  bool gotHead_ = false, sent_ = false;
};

class RandomHeadServer final : public Layer {
 public:
  using Layer::Layer;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { co_return co_await c_->Write(b); }
  size_t headLen = 0;

 protected:
  awaitable<Result<void>> Fill() override {
    // The client sends nothing after its head until it is answered, so the head is all that
    // has come once its last four bytes check the rest. (A shorter prefix can check too: when
    // the byte before the checksum equals the low byte of the running CRC, the first three
    // checksum bytes complete an earlier match.)
    while (!headLen) {
      const size_t k = in_.Avail();
      if (k >= 8 && k <= 103 &&
          tl::LE32(in_.Peek() + k - 4) == ~tl::CRC32(std::span<const uint8_t>(in_.Peek(), k - 4)))
        headLen = k;
      if (headLen) break;
      if (in_.Avail() > 103) co_return Fail("random head without checksum");
      if (auto r = co_await in_.Some(); !r) co_return r.error();
    }
    if (!answered_) {
      answered_ = true;
      in_.Skip(headLen);
      // Any answer releases the client's held data.
      uint8_t junk[13];
      tl::SecureRandom(junk);
      if (auto w = co_await c_->Write(junk); !w) co_return w.error();
    }
    // headLen covered everything buffered, so after the skip nothing is left and the first call
    // waits here for the data the answer released.
    if (in_.Avail() == 0) {
      if (auto r = co_await in_.Some(); !r) co_return r.error();
    }
    auto t = in_.Take(in_.Avail());
    out_.insert(out_.end(), t.begin(), t.end());
    co_return Ok();
  }

 private:
  bool answered_ = false;
};

class TLSTicketServer final : public Layer {
 public:
  TLSTicketServer(ConnPtr c, Buf key) : Layer(std::move(c)), key_(std::move(key)) {}
  // Cuts the data into application data records with a five-byte header and a big-endian length,
  // and sends them in one lower write. 20000 bytes become records of 16384 (40 00) and 3616 (0e
  // 20).
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Buf out;
    for (size_t at = 0; at < b.size();) {
      size_t n = std::min<size_t>(b.size() - at, 16384);
      out.insert(out.end(), {0x17, 0x03, 0x03, uint8_t(n >> 8), uint8_t(n)});
      out.insert(out.end(), b.begin() + at, b.begin() + at + n);
      at += n;
    }
    auto w = co_await c_->Write(out);
    if (!w) co_return w.error();
    co_return b.size();
  }
  // Filled from the client hello's session id. Mac uses it as part of its key, so no MAC can be
  // computed before the hello has been read.
  std::array<uint8_t, 32> clientID{};
  std::string serverName;
  // Forgeries: the answer leaves in pieces of this size; one MAC byte flipped.
  size_t answerPiece = 0;
  bool flipAnswerMAC = false;

 protected:
  // HMAC-SHA1 keyed with the cipher key and the client id, cut to the ten bytes the handshake
  // carries.
  std::array<uint8_t, 10> Mac(std::span<const uint8_t> m) const {
    auto s = tl::HmacSHA1(key_, clientID, m);
    std::array<uint8_t, 10> o;
    std::memcpy(o.data(), s.data(), 10);
    return o;
  }
  awaitable<Result<void>> Fill() override {
    // The states run 0 (client hello), 1 (finishing flight), 8 (data). One call falls through all
    // of them, because Fill has to end with payload or an error.
    if (state_ == 0) {
      if (auto r = co_await in_.Need(5); !r) co_return r.error();
      if (in_.Peek()[0] != 0x16) co_return Fail("no client hello");
      const size_t L = tl::BE16(in_.Peek() + 3);
      if (auto r = co_await in_.Need(5 + L); !r) co_return r.error();
      Buf hello = in_.Take(5 + L);
      // Five bytes of record header, four of handshake header and two of version put the 32-byte
      // random at 11; its last ten bytes, at 33, are the MAC. The session id length is at 43 and
      // the id at 44. The id is copied first because checking the MAC needs it.
      std::memcpy(clientID.data(), hello.data() + 44, 32);
      if (!tl::Equal(Mac(std::span(hello).subspan(11, 22)), std::span(hello).subspan(33, 10)))
        co_return Fail("client hello mac");
      // The server name sits after the renegotiation extension.
      const size_t h = tl::BE16(hello.data() + 122);
      serverName.assign(reinterpret_cast<const char*>(hello.data()) + 124, h);
      // A server hello record. Its body of 0x5b = 91 bytes is a four-byte handshake header plus
      // 0x57 = 87 bytes: version, random, session id, cipher suite, compression and 15 bytes of
      // extensions. Adding a field means changing these lengths too.
      Buf a = {0x16, 0x03, 0x03, 0x00, 0x5b, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03};
      a.resize(a.size() + 32);
      tl::SecureRandom(std::span(a).subspan(11, 22));
      auto m = Mac(std::span(a).subspan(11, 22));
      std::memcpy(a.data() + 33, m.data(), 10);
      a.push_back(0x20);
      // The hello repeats the client's session id, as a resumed TLS session does.
      a.insert(a.end(), clientID.begin(), clientID.end());
      a.insert(a.end(), {0xc0, 0x2f, 0x00, 0x00, 0x0f, 0xff, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00,
                         0x0b, 0x00, 0x02, 0x01, 0x00});
      // A change cipher spec record, then the header of a 32-byte handshake record, which is
      // filled with 22 random bytes and a ten-byte MAC.
      a.insert(a.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
      size_t at = a.size();
      a.resize(at + 22);
      tl::SecureRandom(std::span(a).subspan(at, 22));
      // This MAC covers the whole answer up to here, so it has to be computed last. Flipping the
      // final bit afterwards spoils only this MAC and leaves the one in the server hello valid.
      m = Mac(a);
      a.insert(a.end(), m.begin(), m.end());
      if (flipAnswerMAC) a.back() ^= 1;
      // The whole answer is 139 bytes, so pieces of 7 make 20 writes, the last of 6 bytes.
      size_t piece = answerPiece ? answerPiece : a.size();
      for (size_t off = 0; off < a.size(); off += piece) {
        auto w = co_await c_->Write(std::span(a).subspan(off, std::min(piece, a.size() - off)));
        if (!w) co_return w.error();
      }
      state_ = 1;
    }
    if (state_ == 1) {
      // The client's flight is 43 bytes: six of change cipher spec, a five-byte record header, 22
      // random bytes and a ten-byte MAC over the 33 before it.
      if (auto r = co_await in_.Need(43); !r) co_return r.error();
      Buf f = in_.Take(43);
      if (f[0] != 0x14 || f[6] != 0x16) co_return Fail("finishing flight");
      if (!tl::Equal(Mac(std::span(f).first(33)), std::span(f).subspan(33, 10))) co_return Fail("finished mac");
      state_ = 8;
    }
    // Each call takes one whole record, so records keeps the client's own record boundaries.
    if (auto r = co_await in_.Need(5); !r) co_return r.error();
    if (in_.Peek()[0] != 0x17) co_return Fail("not application data");
    const size_t L = tl::BE16(in_.Peek() + 3);
    if (auto r = co_await in_.Need(5 + L); !r) co_return r.error();
    in_.Skip(5);
    auto t = in_.Take(L);
    out_.insert(out_.end(), t.begin(), t.end());
    records.push_back(L);
    co_return Ok();
  }

 public:
  std::vector<size_t> records;  // payload sizes of the client's records

 private:
  Buf key_;
  int state_ = 0;
};

// ---- protocols ----

struct ProtoKeys {
  // iv stays empty when Serve runs without a stream cipher.
  Buf key, iv;  // the cipher key; the client's write IV
  Buf userKey;
  std::string salt;
  int overhead = 0;  // auth_chain: from the identity block
};

// Decrypts the single 16-byte block that in points to. The AES key is derived from the base64 text
// of the user key followed by the salt, which Serve sets to the protocol's name, so one user key
// gives different block keys per protocol.
inline Buf DecryptBlock(std::span<const uint8_t> userKey, std::string_view salt, const uint8_t* in) {
  std::string text = common::encoding::base64::StdEncoding.EncodeToString(userKey);
  text.append(salt);
  auto k = shadowsocks::core::Kdf(text, 16);
  Buf out(32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  uint8_t zero[16] = {};
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k.data(), zero);
  // With padding on, OpenSSL would hold back the last block until the final call; with it off, the
  // update yields all 16 bytes.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, out.data(), &len, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16);
  return out;
}

// auth_sha1_v4: the authentication packet, then data frames both ways.
class SHA1V4Server final : public Layer {
 public:
  SHA1V4Server(ConnPtr c, ProtoKeys k) : Layer(std::move(c)), k_(std::move(k)) {}
  // A frame is a big-endian total length, two CRC bytes, a padding field, the data and an
  // Adler-32. That is nine bytes around the data: 100 bytes give L = 109, and the checksum covers
  // the first 105. The padding byte 1 counts only itself.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Buf out;
    for (size_t at = 0; at < b.size();) {
      size_t n = std::min<size_t>(b.size() - at, 8100);
      size_t L = n + 9;
      size_t s = out.size();
      out.insert(out.end(), {uint8_t(L >> 8), uint8_t(L), 0, 0, 1});
      tl::PutLE16(out.data() + s + 2, uint16_t(tl::CRC32(std::span(out).subspan(s, 2))));
      out.insert(out.end(), b.begin() + at, b.begin() + at + n);
      uint32_t ad = tl::Adler32(std::span(out).subspan(s, L - 4));
      out.resize(out.size() + 4);
      tl::PutLE32(out.data() + out.size() - 4, ad);
      // The flip comes after the checksum is computed, so the client sees an intact frame with a
      // wrong sum.
      if (++sent_ == flipFrame) out.back() ^= 1;
      at += n;
    }
    auto w = co_await c_->Write(out);
    if (!w) co_return w.error();
    co_return b.size();
  }
  Buf authBlock;  // time, client id, connection id
  // Forgery: the checksum of this frame (counted from 1) is flipped; 0 for none.
  size_t flipFrame = 0;

 protected:
  // Finds the data behind a padding field at offset at. The field's value includes its own length
  // bytes: with at = 4, a byte of 1 gives 5, while 255 followed by 01 2c gives 4 + 300 = 304.
  static size_t Start(const uint8_t* f, size_t at) {
    return f[at] < 255 ? at + f[at] : at + tl::BE16(f + at + 1);
  }
  awaitable<Result<void>> Fill() override {
    for (;;) {
      if (auto r = co_await in_.Need(2); !r) co_return r.error();
      const size_t L = tl::BE16(in_.Peek());
      if (auto r = co_await in_.Need(L); !r) co_return r.error();
      Buf f = in_.Take(L);
      if (!authed_) {
        // The first packet has a CRC over its length, the protocol name and the cipher key, then
        // padding, the 12-byte auth block, data and ten bytes of HMAC. The HMAC is keyed with the
        // client's IV followed by the cipher key.
        uint32_t crc = tl::CRC32(std::span(f).first(2));
        crc = tl::CRC32(crc, std::span(reinterpret_cast<const uint8_t*>("auth_sha1_v4"), 12));
        crc = tl::CRC32(crc, k_.key);
        if (crc != tl::LE32(f.data() + 2)) co_return Fail("auth crc");
        auto m = tl::HmacSHA1(k_.iv, k_.key, std::span(f).first(L - 10));
        if (!tl::Equal(m.span().first(10), std::span(f).last(10))) co_return Fail("auth mac");
        size_t at = Start(f.data(), 6);
        authBlock.assign(f.begin() + at, f.begin() + at + 12);
        out_.insert(out_.end(), f.begin() + at + 12, f.end() - 10);
        authed_ = true;
      } else {
        if (uint16_t(tl::CRC32(std::span(f).first(2))) != tl::LE16(f.data() + 2)) co_return Fail("crc");
        if (tl::Adler32(std::span(f).first(L - 4)) != tl::LE32(f.data() + L - 4)) co_return Fail("adler");
        size_t at = Start(f.data(), 4);
        frames.push_back(L);
        out_.insert(out_.end(), f.begin() + at, f.end() - 4);
      }
      // A packet may carry no data, so the loop reads on until there is something to deliver.
      if (!out_.empty()) co_return Ok();
    }
  }

 public:
  // Whole frame lengths, header and checksum included, unlike the payload sizes the other protocol
  // servers record.
  std::vector<size_t> frames;

 private:
  ProtoKeys k_;
  bool authed_ = false;
  size_t sent_ = 0;
};

// auth_aes128_md5 / sha1.
class AES128Server final : public Layer {
 public:
  AES128Server(ConnPtr c, ProtoKeys k, tl::HmacFunc h) : Layer(std::move(c)), k_(std::move(k)), h_(h) {}
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Buf out;
    for (size_t at = 0; at < b.size();) {
      size_t n = std::min<size_t>(b.size() - at, 8100);
      // Padding of 200 in the long form, so the client reads the two-byte start.
      const size_t r = sendLong_ && n <= 7900 ? 200 : 0;
      // The padding form alternates per frame, starting with the short one; frames above 7900
      // bytes of data use the short form in any case.
      sendLong_ = !sendLong_;
      // The fixed part is two length bytes, two and four MAC bytes, and a padding field of one or
      // three bytes. With 100 bytes of data the short form gives 109; the long one gives 311, with
      // the data at 4 + 203 = 207.
      size_t L = n + r + (r ? 11 : 9);
      uint8_t id[4];
      // The frame number goes into both MACs but is never sent, so each side must count every
      // frame for the MACs to match.
      tl::PutLE32(id, packID_++);
      size_t s = out.size();
      out.insert(out.end(), {uint8_t(L), uint8_t(L >> 8)});
      auto m = h_(k_.userKey, std::span<const uint8_t>(id, 4), std::span(out).subspan(s, 2), {});
      out.insert(out.end(), m.data(), m.data() + 2);
      if (r) {
        out.insert(out.end(), {0xff, uint8_t((r + 3) & 0xff), uint8_t((r + 3) >> 8)});
        out.resize(out.size() + r, 0x5a);
      } else {
        out.push_back(1);
      }
      out.insert(out.end(), b.begin() + at, b.begin() + at + n);
      m = h_(k_.userKey, std::span<const uint8_t>(id, 4), std::span(out).subspan(s, L - 4), {});
      out.insert(out.end(), m.data(), m.data() + 4);
      if (++sent_ == flipFrame) out.back() ^= 1;
      at += n;
    }
    auto w = co_await c_->Write(out);
    if (!w) co_return w.error();
    co_return b.size();
  }
  Buf identity;  // the decrypted identity block
  Buf userID;
  // Forgery: the MAC of this frame (counted from 1) is flipped; 0 for none.
  size_t flipFrame = 0;

 protected:
  awaitable<Result<void>> Fill() override {
    if (!authed_) {
      // The 31 bytes are one random byte, six of MAC, the user id, the 16-byte encrypted block and
      // four of MAC. They are only peeked at, since the packet's closing MAC covers them as well.
      if (auto r = co_await in_.Need(31); !r) co_return r.error();
      const uint8_t* p = in_.Peek();
      auto m = h_(k_.iv, k_.key, std::span(p, 1), {});
      if (!tl::Equal(m.span().first(6), std::span(p + 1, 6))) co_return Fail("auth head mac");
      m = h_(k_.iv, k_.key, std::span(p + 7, 20), {});
      if (!tl::Equal(m.span().first(4), std::span(p + 27, 4))) co_return Fail("auth identity mac");
      // The id and the block are copied out here because the next Need may move the buffer p
      // points into.
      userID.assign(p + 7, p + 11);
      identity = DecryptBlock(k_.userKey, k_.salt, p + 11);
      // T is the length of the whole packet and r that of its padding. With T = 200 and r = 50,
      // the data runs from 81 to 195, which is 115 bytes.
      const size_t T = tl::LE16(identity.data() + 12), r = tl::LE16(identity.data() + 14);
      if (auto rr = co_await in_.Need(T); !rr) co_return rr.error();
      Buf f = in_.Take(T);
      m = h_(k_.userKey, {}, std::span(f).first(T - 4), {});
      if (!tl::Equal(m.span().first(4), std::span(f).last(4))) co_return Fail("auth packet mac");
      out_.insert(out_.end(), f.begin() + 31 + std::ptrdiff_t(r), f.end() - 4);
      authed_ = true;
      if (!out_.empty()) co_return Ok();
    }
    for (;;) {
      if (auto r = co_await in_.Need(4); !r) co_return r.error();
      uint8_t id[4];
      tl::PutLE32(id, recvID_);
      auto m = h_(k_.userKey, std::span<const uint8_t>(id, 4), std::span(in_.Peek(), 2), {});
      // The length has its own MAC, checked before L is used, so a damaged length fails at once
      // instead of waiting for bytes that never come.
      if (!tl::Equal(m.span().first(2), std::span(in_.Peek() + 2, 2))) co_return Fail("frame head mac");
      const size_t L = tl::LE16(in_.Peek());
      if (auto r = co_await in_.Need(L); !r) co_return r.error();
      Buf f = in_.Take(L);
      m = h_(k_.userKey, std::span<const uint8_t>(id, 4), std::span(f).first(L - 4), {});
      if (!tl::Equal(m.span().first(4), std::span(f).last(4))) co_return Fail("frame mac");
      // The counter moves on only after the whole frame has passed its check.
      recvID_++;
      // The padding field is read as in auth_sha1_v4, except that its two-byte form is
      // little-endian.
      size_t at = f[4] < 255 ? 4 + f[4] : 4 + tl::LE16(f.data() + 5);
      frames.push_back(f.size() - 4 - at);
      out_.insert(out_.end(), f.begin() + std::ptrdiff_t(at), f.end() - 4);
      if (!out_.empty()) co_return Ok();
    }
  }

 public:
  std::vector<size_t> frames;  // payload sizes of the client's data frames

 private:
  ProtoKeys k_;
  tl::HmacFunc h_;
  bool authed_ = false, sendLong_ = false;
  size_t sent_ = 0;
  uint32_t packID_ = 1, recvID_ = 1;
};

// auth_chain_a / b: the chains run the other way round from the client's.
class ChainServer final : public Layer {
 public:
  ChainServer(ConnPtr c, ProtoKeys k, bool b) : Layer(std::move(c)), k_(std::move(k)), b_(b) {}
  // The client's first packet must have been read before this runs: Fill sets lastServer_ and
  // creates enc_.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    Buf data(b.begin(), b.end());
    if (first_) {
      // The first frame leads with two bytes the client drops.
      if (!noLead) data.insert(data.begin(), {0xAB, 0xCD});
      first_ = false;
    }
    Buf out;
    // An empty write still sends one frame of length 0; at never advances then, so the break at
    // the end of the loop is what stops it.
    for (size_t at = 0; at < data.size() || (at == 0 && data.empty());) {
      size_t n = std::min<size_t>(data.size() - at, maxFrame);
      uint8_t id[4];
      tl::PutLE32(id, packID_++);
      size_t s = out.size();
      // The length is masked with the last two bytes of the previous frame's hash. A length of
      // 0x0064 under a mask of 0x1234 becomes 0x1250, sent as 50 12.
      const uint16_t len = uint16_t(n ^ tl::LE16(lastServer_ + 14));
      out.insert(out.end(), {uint8_t(len), uint8_t(len >> 8)});
      // Pad seeds the generator from the previous hash, and the next draw places the data inside
      // the padding. The receiver repeats these draws in the same order, so an extra or missing
      // one would make it look for the data in the wrong place.
      int64_t r = Pad(n, lastServer_, gen_);
      size_t pos = (n > 0 && r > 0) ? size_t(gen_.Next() % 0x200000011ull % uint64_t(r)) : 0;
      Buf enc(data.begin() + at, data.begin() + at + n);
      // The RC4 stream runs on from frame to frame and covers only the data, never the padding.
      enc_->XORKeyStream(enc.data(), enc.data(), n);
      out.resize(out.size() + pos, 0x11);
      out.insert(out.end(), enc.begin(), enc.end());
      out.resize(out.size() + size_t(r) - pos, 0x22);
      auto m = tl::HmacMD5(k_.userKey, std::span<const uint8_t>(id, 4), std::span(out).subspan(s), {});
      // All 16 bytes feed the next frame's mask and padding, though only two are sent. They are
      // kept before the flip below, so a forged frame leaves the server's own chain intact.
      std::memcpy(lastServer_, m.data(), 16);
      out.insert(out.end(), m.data(), m.data() + 2);
      if (++sent_ == flipFrame) out.back() ^= 1;
      at += n;
      if (n == 0) break;
    }
    auto w = co_await c_->Write(out);
    if (!w) co_return w.error();
    co_return b.size();
  }
  Buf identity, userID;
  // Forgeries: frames up to this size (auth_chain allows 2800); a first frame without its
  // two leading bytes.
  size_t maxFrame = 2800;
  bool noLead = false;
  // The MAC of this frame (counted from 1) is flipped; 0 for none.
  size_t flipFrame = 0;

 protected:
  // Gives the padding length for n data bytes, shorter for larger frames: n = 1000 draws from 0 to
  // 126. Above 1440 for auth_chain_a, or from 1440 for auth_chain_b, it returns 0 without touching
  // the generator.
  int64_t Pad(size_t n, const uint8_t* hash, tl::XorShift128Plus& g) {
    auto tiers = [&](uint64_t v) -> int64_t {
      if (n > 1300) return int64_t(v % 31);
      if (n > 900) return int64_t(v % 127);
      if (n > 400) return int64_t(v % 521);
      return int64_t(v % 1021);
    };
    if (!b_) {
      if (n > 1440) return 0;
      g.InitFromBinAndLength(std::span(hash, 16), int64_t(n));
      return tiers(g.Next());
    }
    if (n >= 1440) return 0;
    g.InitFromBinAndLength(std::span(hash, 16), int64_t(n));
    // auth_chain_b pads towards a size from its lists. With {300, 600, 900, 1400} and need = 500,
    // pos is 1; a draw of 2 picks 1400 and gives 900, while a draw of 3 runs past the end and
    // moves to the second list. The lists have to ascend, or the result could be negative.
    const int64_t need = int64_t(n) + k_.overhead;
    for (int round = 0; round < 2; ++round) {
      const auto& l = round == 0 ? sizes_.list : sizes_.list2;
      size_t pos = 0;
      while (pos < l.size() && l[pos] < need) ++pos;
      size_t f = pos + size_t(g.Next() % l.size());
      if (f < l.size()) return l[f] - need;
      // A miss in the second list mostly means no padding; only the highest possible draw goes on
      // to the tiers.
      if (round == 1 && f < pos + l.size() - 1) return 0;
    }
    return tiers(g.Next());
  }
  awaitable<Result<void>> Fill() override {
    if (!authed_) {
      if (auto r = co_await in_.Need(36); !r) co_return r.error();
      Buf h = in_.Take(36);
      auto m = tl::HmacMD5(k_.iv, k_.key, std::span(h).first(4), {});
      if (!tl::Equal(m.span().first(8), std::span(h).subspan(4, 8))) co_return Fail("chain head mac");
      // This hash starts the client's chain. It also unmasks the user id and keys RC4 below, so
      // all of that has to happen before the first frame replaces it.
      std::memcpy(lastClient_, m.data(), 16);
      userID.resize(4);
      for (int i = 0; i < 4; ++i) userID[i] = h[12 + i] ^ lastClient_[8 + i];
      m = tl::HmacMD5(k_.userKey, {}, std::span(h).subspan(12, 20), {});
      if (!tl::Equal(m.span().first(4), std::span(h).subspan(32, 4))) co_return Fail("chain identity mac");
      // The second hash starts the server's chain, so the two directions go on separately from
      // here.
      std::memcpy(lastServer_, m.data(), 16);
      identity = DecryptBlock(k_.userKey, k_.salt, h.data() + 16);
      // Pad for auth_chain_b adds this overhead, so it must be set before the first frame is
      // measured.
      k_.overhead = tl::LE16(identity.data() + 12);
      auto rc4 = protocol::chainRC4(k_.userKey, std::span<const uint8_t>(lastClient_, 16));
      // Both directions start from the same RC4 state but need a copy each, since each advances
      // with its own data.
      enc_ = std::make_unique<shadowsocks::shadowstream::RC4>(rc4);
      dec_ = std::make_unique<shadowsocks::shadowstream::RC4>(rc4);
      if (b_) sizes_ = protocol::initDataSize(k_.key);
      authed_ = true;
    }
    for (;;) {
      if (auto r = co_await in_.Need(2); !r) co_return r.error();
      // A frame is the masked length, t = d + r bytes of data and padding, and two MAC bytes,
      // hence t + 4. The padding length is never sent; it is worked out from the previous hash and
      // d.
      const size_t d = tl::LE16(in_.Peek()) ^ tl::LE16(lastClient_ + 14);
      const int64_t r = Pad(d, lastClient_, recvGen_);
      const size_t t = d + size_t(r);
      if (auto rr = co_await in_.Need(t + 4); !rr) co_return rr.error();
      Buf f = in_.Take(t + 4);
      uint8_t id[4];
      tl::PutLE32(id, recvID_++);
      auto m = tl::HmacMD5(k_.userKey, std::span<const uint8_t>(id, 4), std::span(f).first(t + 2), {});
      if (!tl::Equal(m.span().first(2), std::span(f).subspan(t + 2, 2))) co_return Fail("chain frame mac");
      // The old hash was still needed for the length and the padding, so it is replaced only after
      // the MAC check.
      std::memcpy(lastClient_, m.data(), 16);
      size_t q = 2;
      // This draw continues the sequence Pad started, and is skipped when there is no data or no
      // padding, just as in Write.
      if (d && r > 0) q += size_t(recvGen_.Next() % 0x200000011ull % uint64_t(r));
      dec_->XORKeyStream(f.data() + q, f.data() + q, d);
      frames.push_back(d);
      out_.insert(out_.end(), f.begin() + std::ptrdiff_t(q), f.begin() + std::ptrdiff_t(q + d));
      if (!out_.empty()) co_return Ok();
    }
  }

 public:
  std::vector<size_t> frames;  // payload sizes of the client's frames, the first one included

 private:
  ProtoKeys k_;
  bool b_;
  bool authed_ = false, first_ = true;
  size_t sent_ = 0;
  uint8_t lastClient_[16] = {}, lastServer_[16] = {};
  std::unique_ptr<shadowsocks::shadowstream::RC4> enc_, dec_;
  tl::XorShift128Plus gen_, recvGen_;
  protocol::dataSizeLists sizes_;
  uint32_t packID_ = 1, recvID_ = 1;
};

// What Serve built, for tests that look inside the layers.
struct Served {
  ConnPtr conn;  // the client's plaintext (its first bytes are the target address)
  // Either pointer is null where the configuration adds no such layer, as with "plain" or
  // "origin".
  std::shared_ptr<Layer> obfs, protocol;
};

// Takes the text between the first and second colon: "1000:user-pass" gives "user-pass". With no
// colon the cipher key is used, as it is for an empty password when no digest is asked for.
inline Buf UserKey(const Config& c, const Buf& key, bool digestMD5, bool digestSHA1) {
  size_t colon = c.protocolParam.find(':');
  if (colon == std::string::npos) return key;
  std::string pw = c.protocolParam.substr(colon + 1);
  pw = pw.substr(0, pw.find(':'));
  Buf raw(pw.begin(), pw.end());
  if (digestMD5) {
    auto s = tl::MD5Sum(raw);
    return Buf(s.data(), s.data() + s.n);
  }
  if (digestSHA1) {
    auto s = tl::SHA1Sum(raw);
    return Buf(s.data(), s.data() + s.n);
  }
  return raw.empty() ? key : raw;
}

// The server half over an accepted stream: plug-in, cipher, protocol.
inline awaitable<Result<Served>> Serve(ConnPtr raw, Config cfg, std::function<void(Layer&)> editObfs = nullptr) {
  Served s;
  Buf key;
  shadowsocks::shadowstream::CipherPtr stream;
  if (cfg.cipher == "none" || cfg.cipher == "dummy") {
    key = shadowsocks::core::Kdf(cfg.password, 16);
  } else {
    auto c = shadowsocks::core::PickCipher(cfg.cipher, {}, cfg.password);
    if (!c) co_return c.error();
    auto* sc = dynamic_cast<const shadowsocks::core::StreamCipher*>(c->get());
    if (!sc) co_return Fail("not a stream cipher");
    key = sc->Key;
    stream = sc->cipher;
  }
  ConnPtr c = raw;
  if (cfg.obfs == "http_simple" || cfg.obfs == "http_post") {
    s.obfs = std::make_shared<HTTPServer>(c);
  } else if (cfg.obfs == "random_head") {
    s.obfs = std::make_shared<RandomHeadServer>(c);
  } else if (cfg.obfs.rfind("tls1.2_ticket", 0) == 0) {
    // The prefix match covers both the ticket_auth and the ticket_fastauth plug-in.
    s.obfs = std::make_shared<TLSTicketServer>(c, key);
  }
  if (s.obfs) {
    // The edit comes before the IV is read, because that read already drives the plug-in's
    // handshake.
    if (editObfs) editObfs(*s.obfs);
    c = s.obfs;
  }
  ProtoKeys k;
  k.key = key;
  if (stream) {
    auto sc = std::make_shared<shadowsocks::shadowstream::Conn>(c, stream);
    // Waits for the client's IV, its first bytes through the cipher. Without a cipher nothing is
    // read here, and the handshake runs on the caller's first read.
    auto iv = co_await sc->ObtainReadIV();
    if (!iv) co_return iv.error();
    k.iv.assign(iv->begin(), iv->end());
    c = sc;
  }
  const auto& p = cfg.protocol;
  if (p == "auth_sha1_v4") {
    s.protocol = std::make_shared<SHA1V4Server>(c, k);
  } else if (p == "auth_aes128_md5" || p == "auth_aes128_sha1") {
    const bool md5 = p == "auth_aes128_md5";
    k.salt = p;
    // The password is hashed with the same digest that the protocol's HMAC uses, while auth_chain
    // takes it unhashed.
    k.userKey = UserKey(cfg, key, md5, !md5);
    s.protocol = std::make_shared<AES128Server>(c, k, md5 ? tl::HmacFunc(tl::HmacMD5) : tl::HmacFunc(tl::HmacSHA1));
  } else if (p == "auth_chain_a" || p == "auth_chain_b") {
    k.salt = p;
    k.userKey = UserKey(cfg, key, false, false);
    s.protocol = std::make_shared<ChainServer>(c, k, p == "auth_chain_b");
  }
  // A protocol name not matched above gets no layer, so "origin" reads straight from the cipher or
  // the plug-in.
  s.conn = s.protocol ? ConnPtr(s.protocol) : c;
  co_return s;
}

}  // namespace engine::transport::ssr::testserver
