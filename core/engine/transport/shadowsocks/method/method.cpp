/*
 * Builds the client side of a method: it wraps a server stream so that a destination header goes
 * out first, and a packet connection so that each datagram carries its target. CreateMethod checks
 * the name, hands 2022 names to New2022Method and gives the rest to ClassicMethod, which pairs a
 * stream cipher with a packet codec. Streams send the header at once or leave it to HeaderConn for
 * the first write. PacketClient lays out address and payload in one pooled buffer, which the codec
 * seals in place.
 */
#include "core/engine/transport/shadowsocks/method/method.h"

#include <algorithm>
#include <cstring>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/shadowsocks/method/addr.h"
#include "core/engine/transport/shadowsocks/method/ss2022.h"
#include "core/engine/transport/shadowsocks/shadowaead/conn.h"

namespace engine::transport::shadowsocks::method {

namespace {

constexpr std::string_view kNames[] = {
    "none",
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "rabbit128-poly1305", "aes-128-ccm", "aes-192-ccm",
    "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256", "aez-384",
    "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "ascon128", "ascon128a",
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305", "2022-blake3-aes-128-ccm", "2022-blake3-aes-256-ccm",
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5",
    "chacha20-ietf", "xchacha20", "chacha20",
};
static_assert(std::size(kNames) == 39);

bool In(std::span<const std::string_view> list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// A client stream that puts the request header in front of the first payload. Reads pass
// through, and once the header is out so do writes, so copies may skip this layer.
class HeaderConn final : public common::buf::ForwardingConn<engine::Conn, engine::Conn>, public common::buf::EarlyConn {
 public:
  HeaderConn(ConnPtr inner, socks5::Addr header) : ForwardingConn(std::move(inner)), header_(std::move(header)) {}

  // Returns the count of payload bytes alone, without the header. An empty b still sends the
  // header.
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (header_.empty()) co_return co_await c_->Write(b);
    // Header and the start of the payload in one AEAD chunk (at most 0x3FFF bytes).
    size_t first = std::min(b.size(), shadowaead::kPayloadSizeMask - header_.size());
    auto buf = common::pool::Get(int64_t(header_.size() + first));
    std::memcpy(buf.data(), header_.data(), header_.size());
    if (first) std::memcpy(buf.data() + header_.size(), b.data(), first);
    auto w = co_await c_->Write(std::span<const uint8_t>(buf.data(), header_.size() + first));
    (void)common::pool::Put(std::move(buf));
    if (!w) co_return w.error();
    // Emptying header_ marks the header as sent for later writes, NeedHandshake and
    // WriterReplaceable. It happens only once the write has succeeded.
    socks5::Addr().swap(header_);
    // Payload that did not fit beside the header: with a 15-byte header, 20000 bytes split into
    // 16368 (0x3FFF less 15) and 3632.
    if (first < b.size()) {
      auto rest = co_await c_->Write(b.subspan(first));
      if (!rest) co_return rest.error();
    }
    co_return b.size();
  }
  bool NeedHandshake() const override { return !header_.empty(); }
  // Bypassing this layer before the header is out would lose the destination.
  bool WriterReplaceable() const override { return header_.empty(); }

 private:
  socks5::Addr header_;
};

// How one datagram is sealed and opened: room in front of the plaintext and behind it.
struct PacketCodec {
  virtual ~PacketCodec() = default;
  virtual size_t Front() const = 0;
  virtual size_t Rear() const = 0;
  // Seals buf[Front(), Front() + n) in place; returns the packet (from buf[0]).
  virtual Result<std::span<uint8_t>> Seal(std::span<uint8_t> buf, size_t n) const = 0;
  // Opens pkt in place; returns the plaintext inside it.
  virtual Result<std::span<uint8_t>> Open(std::span<uint8_t> pkt) const = 0;
  // The codec one packet connection uses (its own where the codec keeps keyed state).
  virtual std::shared_ptr<const PacketCodec> ForFlow(std::shared_ptr<const PacketCodec> self) const { return self; }
};

struct NoneCodec final : PacketCodec {
  size_t Front() const override { return 0; }
  size_t Rear() const override { return 0; }
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> buf, size_t n) const override { return buf.first(n); }
  Result<std::span<uint8_t>> Open(std::span<uint8_t> pkt) const override { return pkt; }
};

// Each flow keys one AEAD per direction again for every datagram's salt.
struct AeadCodec final : PacketCodec {
  explicit AeadCodec(shadowaead::CipherPtr c) : c(c), seal(c), open(c) {}
  size_t Front() const override { return c->SaltSize(); }
  size_t Rear() const override { return shadowaead::kTagSize; }
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> buf, size_t n) const override { return seal.Seal(buf, n); }
  Result<std::span<uint8_t>> Open(std::span<uint8_t> pkt) const override { return open.Open(pkt); }
  // Seal and Open change the two AEADs although they are const, so a flow gets a codec of its own
  // here rather than the one the method holds.
  std::shared_ptr<const PacketCodec> ForFlow(std::shared_ptr<const PacketCodec>) const override {
    return std::make_shared<AeadCodec>(c);
  }
  shadowaead::CipherPtr c;
  mutable shadowaead::PacketAEAD seal, open;
};

struct StreamCodec final : PacketCodec {
  explicit StreamCodec(shadowstream::CipherPtr c) : c(std::move(c)) {}
  size_t Front() const override { return c->IVSize(); }
  size_t Rear() const override { return 0; }
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> buf, size_t n) const override {
    return shadowstream::Pack(buf, std::span<const uint8_t>(buf.data() + Front(), n), *c);
  }
  Result<std::span<uint8_t>> Open(std::span<uint8_t> pkt) const override {
    return shadowstream::UnpackInplace(pkt, *c);
  }
  shadowstream::CipherPtr c;
};


// Datagrams to one server: [target address][payload], sealed by the method's codec.
class PacketClient final : public common::buf::WrapperPacketConn<> {
 public:
  PacketClient(PacketConnPtr pc, NetAddr server, std::shared_ptr<const PacketCodec> codec)
      : WrapperPacketConn(std::move(pc)), server_(std::move(server)), codec_(std::move(codec)) {}

  // Builds [front room][address][payload][rear room] in one buffer. The returned count is the
  // payload's size, not that of the sealed packet.
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr addr) override {
    size_t front = codec_->Front();
    // kMaxAddrLen stands for the address before its real length is known, so a payload close to
    // the limit can be refused even where a short address would fit.
    if (front + kMaxAddrLen + b.size() + codec_->Rear() > kPacketBuf) co_return ErrShortBuffer;
    auto buf = common::pool::Get(int64_t(kPacketBuf));
    // Starts as success and is overwritten by the step that fails, so the buffer goes back to the
    // pool on one path.
    Result<size_t> out = b.size();
    auto n = socks5::PutAddr(buf.data() + front, addr);
    if (!n) {
      out = n.error();
    } else {
      // With 16 bytes of front room and a 7-byte IPv4 address the payload starts at offset 23, and
      // the codec seals 7 bytes more than the payload.
      if (!b.empty()) std::memcpy(buf.data() + front + *n, b.data(), b.size());
      auto pkt = codec_->Seal(buf.full().first(kPacketBuf), *n + b.size());
      if (!pkt) {
        out = pkt.error();
      } else if (auto w = co_await pc_->WriteTo(*pkt, server_); !w) {
        out = w.error();
      }
    }
    (void)common::pool::Put(std::move(buf));
    co_return out;
  }

  // Receives the sealed packet straight into the caller's buffer, so b needs room for the salt or
  // IV, the address and the tag besides the payload.
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t> b) override {
    auto d = co_await pc_->ReadFrom(b);
    if (!d) co_return d.error();
    auto pt = codec_->Open(b.first(d->n));
    if (!pt) co_return pt.error();
    auto a = ReadSocksAddr(*pt);
    if (!a) co_return a.error();
    size_t n = pt->size() - a->len;
    // The plaintext lies further back in the same buffer, so the ranges may overlap, which memcpy
    // does not allow.
    std::memmove(b.data(), pt->data() + a->len, n);
    // The source reported is the address inside the packet, not the one in d->addr.
    co_return Datagram{n, std::move(a->addr)};
  }

  // Every byte is enciphered: a copy must never go around this layer.
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  NetAddr server_;
  std::shared_ptr<const PacketCodec> codec_;
};

// "none", the AEAD and the stream methods: the engine's cipher table does the framing.
class ClassicMethod final : public Method {
 public:
  ClassicMethod(std::string name, core::CipherPtr cipher, std::shared_ptr<const PacketCodec> codec)
      : name_(std::move(name)), cipher_(std::move(cipher)), codec_(std::move(codec)) {}
  const std::string& Name() const override { return name_; }
  awaitable<Result<ConnPtr>> DialConn(ConnPtr c, socks5::Addr destination) const override {
    ConnPtr s = cipher_->StreamConn(std::move(c));
    // Goes through the cipher's stream, so the destination is framed by the method like the data
    // after it.
    auto w = co_await s->Write(destination);
    if (!w) co_return w.error();
    co_return s;
  }
  // Sends nothing and so cannot report a failure: an error in sending the header comes out of the
  // first write.
  ConnPtr DialEarlyConn(ConnPtr c, socks5::Addr destination) const override {
    return std::make_shared<HeaderConn>(cipher_->StreamConn(std::move(c)), std::move(destination));
  }
  Result<PacketConnPtr> DialPacketConn(PacketConnPtr pc, NetAddr server) const override {
    // codec_ is passed as its own argument so that the default ForFlow can return it as a shared
    // pointer.
    return std::make_shared<PacketClient>(std::move(pc), std::move(server), codec_->ForFlow(codec_));
  }

 private:
  std::string name_;
  core::CipherPtr cipher_;
  std::shared_ptr<const PacketCodec> codec_;
};

}  // namespace

std::span<const std::string_view> MethodNames() { return kNames; }

Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password, TimeFunc now) {
  if (!In(kNames, name)) return NewError("unknown method: " + std::string(name));
  if (name.starts_with("2022-")) return New2022Method(name, password, std::move(now));
  // Comes before the password check: this method needs none, and one that is given goes unused.
  if (name == "none") {
    return MethodPtr(std::make_shared<ClassicMethod>(std::string(name), std::make_shared<core::dummy>(),
                                                     std::make_shared<NoneCodec>()));
  }
  if (password.empty()) return NewError("missing password");
  auto c = core::PickCipher(name, {}, password);
  if (!c) return c.error();
  std::shared_ptr<const PacketCodec> codec;
  // The cipher's dynamic type picks the codec. The codec takes its own copy of the inner cipher
  // pointer before c is moved into the method.
  if (auto* a = dynamic_cast<const core::AeadCipher*>(c->get())) {
    codec = std::make_shared<AeadCodec>(a->cipher);
  } else if (auto* s = dynamic_cast<const core::StreamCipher*>(c->get())) {
    codec = std::make_shared<StreamCodec>(s->cipher);
  } else {
    return NewError("unsupported method: " + std::string(name));
  }
  return MethodPtr(std::make_shared<ClassicMethod>(std::string(name), std::move(*c), std::move(codec)));
}

}  // namespace engine::transport::shadowsocks::method
