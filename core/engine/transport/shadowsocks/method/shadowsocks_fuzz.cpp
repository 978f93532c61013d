// What a Shadowsocks server sends back, read by the client: AEAD and stream ciphers over TCP
// and UDP, and the 2022 methods; plus the 2022 server's reading of a client's stream and
// datagrams. For the AEAD and stream ciphers the input pieces (2-byte length, then bytes)
// are sealed here with the session's cipher as a server would seal them, so the readers see
// chosen plaintext: chunk lengths, addresses, payloads. The first byte picks method and mode.

#include <chrono>
#include <string>

#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/shadowsocks/method/ss2022.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"
#include "core/engine/transport/shadowsocks/shadowstream/stream.h"
#include "tests/fuzz/fuzz_conn.h"

namespace ss = engine::transport::shadowsocks;
using engine::awaitable;
using Bytes = std::vector<uint8_t>;

namespace {

struct MethodCase {
  const char* name;
  const char* password;
};
// The 2022 entries carry Base64 keys because Parse2022 decodes the password and demands the
// method's exact key size. The number and order of the entries decide which method a first byte
// picks, so inserting one changes what saved inputs exercise.
const MethodCase kMethods[] = {
    {"aes-128-gcm", "fuzz-password"},
    {"chacha20-ietf-poly1305", "fuzz-password"},
    {"xchacha20-ietf-poly1305", "fuzz-password"},
    {"aes-256-cfb", "fuzz-password"},
    {"rc4-md5", "fuzz-password"},
    {"chacha20-ietf", "fuzz-password"},
    {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw=="},
    {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"aes-256-gcm-siv", "fuzz-password"},
    {"lea-192-gcm", "fuzz-password"},
    {"rabbit128-poly1305", "fuzz-password"},
    {"aegis-128l", "fuzz-password"},
    {"aegis-256", "fuzz-password"},
    {"ascon128", "fuzz-password"},
    {"ascon128a", "fuzz-password"},
    {"deoxys-ii-256-128", "fuzz-password"},
    {"aez-384", "fuzz-password"},
};

// A clock that stands still gives the timestamp check the same answer for the same input in every
// run.
std::chrono::system_clock::time_point FixedNow() { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); }

// The server's stream: salt, then each piece sealed under the next nonce.
Bytes SealStream(const ss::shadowaead::Cipher& c, const std::vector<Bytes>& pieces) {
  // The constant salt makes equal input give equal sealed bytes. If no AEAD can be made for it,
  // the reader gets the salt alone.
  Bytes out(c.SaltSize(), 0x5a);
  auto aead = c.Encrypter(std::span<const uint8_t>(out.data(), out.size()));
  if (!aead) return out;
  uint8_t nonce[ss::shadowaead::kMaxNonceSize] = {};
  for (const auto& p : pieces) {
    // An offset rather than a pointer, because insert and resize may move the vector's storage.
    // The kTagSize bytes added behind the piece are where Seal puts its tag.
    size_t at = out.size();
    out.insert(out.end(), p.begin(), p.end());
    out.resize(out.size() + ss::shadowaead::kTagSize);
    if (!(*aead)->Seal(nonce, out.data() + at, p.size())) break;
    ss::shadowaead::Increment(nonce, (*aead)->NonceSize());
  }
  return out;
}

Bytes EncryptStream(const ss::shadowstream::Cipher& c, std::span<const uint8_t> plain) {
  // A constant IV, for the same reason as the salt in SealStream. The whole input is one keystream
  // run, so it needs no split into pieces.
  Bytes out(c.IVSize(), 0x5a);
  auto ks = c.Encrypter(std::span<const uint8_t>(out.data(), out.size()));
  size_t at = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  ks->XORKeyStream(out.data() + at, out.data() + at, plain.size());
  return out;
}

awaitable<void> ReadAll(engine::Conn& c) {
  std::vector<uint8_t> buf(4096);
  // The count ends the loop even when reads keep succeeding, for instance with zero bytes each.
  // Otherwise the first error stops it.
  for (int i = 0; i < 256; i++) {
    auto n = co_await c.Read(buf);
    if (!n) break;
  }
}

awaitable<void> ReadAllPackets(engine::PacketConn& pc) {
  std::vector<uint8_t> buf(65535);
  // The first datagram that yields an error ends the loop, so the ones behind it are not read.
  for (int i = 0; i < 64; i++) {
    auto d = co_await pc.ReadFrom(buf);
    if (!d) break;
  }
}

}  // namespace

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  // One byte drives method, mode and chunk together. With 17 methods, 40 gives 40 % 17 = 6
  // (2022-blake3-aes-128-gcm), 40 / 17 = 2 (server side) and a chunk of 1 + 1 * 200 = 201.
  const auto& m = kMethods[data[0] % std::size(kMethods)];
  const int mode = (data[0] / std::size(kMethods)) % 3;  // 0 TCP, 1 UDP, 2 server side (2022)
  const size_t chunk = 1 + (data[0] >> 5) * 200;
  const bool is2022 = std::string_view(m.name).starts_with("2022-");
  auto pieces = engine::fuzzing::SplitPieces(in);

  engine::RunUntilComplete([&]() -> awaitable<void> {
    if (is2022) {
      auto cfg = ss::method::Parse2022(m.name, m.password, FixedNow);
      // Name and password come from the table, not from the input, so a failure here means a
      // broken entry and must stop the run.
      if (!cfg) std::abort();
      if (mode == 0) {
        auto method = ss::method::New2022Method(m.name, m.password, FixedNow);
        auto raw = std::make_shared<engine::fuzzing::InputConn>(in, chunk);
        auto c = co_await (*method)->DialConn(raw, engine::transport::socks5::ParseAddr("example.com:443"));
        if (c) co_await ReadAll(**c);
      } else if (mode == 1) {
        auto method = ss::method::New2022Method(m.name, m.password, FixedNow);
        auto pc = std::make_shared<engine::fuzzing::InputPacketConn>(pieces);
        auto c = (*method)->DialPacketConn(pc, engine::NetAddr("udp", engine::AddrPort(engine::IP::V4(127, 0, 0, 1), 8388)));
        if (c) co_await ReadAllPackets(**c);
      } else {
        auto raw = std::make_shared<engine::fuzzing::InputConn>(in, chunk);
        auto accepted = co_await ss::method::Accept2022(*cfg, raw);
        if (accepted) co_await ReadAll(*accepted->conn);
        // The same input is read a second time as datagrams. Each piece is opened in place, which
        // overwrites it.
        for (auto& p : pieces) (void)ss::method::OpenClientPacket2022(**cfg, p);
      }
      co_return;
    }
    auto picked = ss::core::PickCipher(m.name, {}, m.password);
    if (!picked) std::abort();
    auto aead = std::dynamic_pointer_cast<const ss::core::AeadCipher>(*picked);
    auto stream = std::dynamic_pointer_cast<const ss::core::StreamCipher>(*picked);
    // Modes 0 and 2 both land here, since these ciphers have no separate server case.
    if (mode != 1) {
      Bytes wire = aead ? SealStream(*aead->cipher, pieces) : EncryptStream(*stream->cipher, in);
      auto raw = std::make_shared<engine::fuzzing::InputConn>(wire, chunk);
      auto c = (*picked)->StreamConn(raw);
      co_await ReadAll(*c);
    } else {
      std::vector<Bytes> datagrams;
      for (const auto& p : pieces) {
        // The 64 spare bytes hold the salt or IV in front and the tag behind.
        Bytes d(p.size() + 64);
        engine::Result<std::span<uint8_t>> packed = engine::ErrShortBuffer;
        if (aead) packed = ss::shadowaead::Pack(d, p, *aead->cipher);
        else packed = ss::shadowstream::Pack(d, p, *stream->cipher);
        // Copied out, because packed is a view into d, which ends with this iteration.
        if (packed) datagrams.emplace_back(packed->begin(), packed->end());
      }
      auto pc = (*picked)->PacketConn(std::make_shared<engine::fuzzing::InputPacketConn>(std::move(datagrams)));
      co_await ReadAllPackets(*pc);
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
