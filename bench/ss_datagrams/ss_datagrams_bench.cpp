// The Shadowsocks service's datagram path in this process, without sockets: datagrams sealed
// beforehand by the method library's client go through the service (opened and handed to the
// handler with their NAT session) and each is answered through the session (sealed and sent
// to a socket that only counts). For aes-128-gcm, chacha20-ietf-poly1305 and two 2022
// methods: the time per datagram and answer, and the allocations per datagram of this
// program's heap and of OpenSSL's; then, through our server's own handler to a tunnel that
// answers each datagram, the memory an idle NAT session keeps: the heap and the pooled buffers
// still in use per session after 2000 clients sent a datagram each and got the answer
// (ss_idle_session_bytes_*). Then the AEAD datagram sealing and opening with one AEAD keyed
// again per salt against a fresh AEAD per datagram (as it was made before), 1400-byte
// datagrams in alternating rounds (bench/rounds.h); the last line is
// ss_aead_datagram_openssl_allocations, OpenSSL's allocations per AEAD datagram and answer
// through the service (0 expected).

#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/rounds.h"
#include "core/engine/common/buf/buffer.h"
#include "core/engine/common/pool/pool.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/shadowsocks/shadowsocks.h"
#include "core/engine/transport/shadowsocks/core/cipher.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "core/engine/transport/shadowsocks/method/service.h"
#include "core/engine/transport/shadowsocks/shadowaead/aead.h"

namespace {
std::atomic<long long> heapAllocs{0}, sslAllocs{0};

void* SslMalloc(size_t n, const char*, int) {
  sslAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* SslRealloc(void* p, size_t n, const char*, int) {
  sslAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void SslFree(void* p, const char*, int) { std::free(p); }
}  // namespace

void* operator new(size_t n) {
  heapAllocs.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace engine;
namespace method = engine::transport::shadowsocks::method;
namespace shadowaead = engine::transport::shadowsocks::shadowaead;
using Clock = std::chrono::steady_clock;

constexpr int kDatagrams = 20000;
constexpr size_t kPayload = 1200;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A socket that keeps what is written to it (the client's side) or only counts it (the
// server's side).
class Socket final : public PacketConn {
 public:
  explicit Socket(bool keep) : keep_(keep) {}
  awaitable<Result<Datagram>> ReadFrom(std::span<uint8_t>) override { co_return ErrNetClosing; }
  awaitable<Result<size_t>> WriteTo(std::span<const uint8_t> b, NetAddr) override {
    if (keep_) sent.emplace_back(b.begin(), b.end());
    count++;
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return NetAddr("udp", AddrPort(IP::V4(127, 0, 0, 1), 8388)); }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  std::vector<std::vector<uint8_t>> sent;
  size_t count = 0;

 private:
  bool keep_;
};

// Keeps the session and the payload of the last datagram.
class Handler final : public method::ServiceHandler {
 public:
  awaitable<Result<void>> NewConnection(Context, ConnPtr, method::ServiceMetadata) override {
    co_return NewError("no streams here");
  }
  void NewPacket(Context, method::PacketSessionPtr s, common::buf::Buffer payload, method::ServiceMetadata) override {
    session = std::move(s);
    last = std::move(payload);
    count++;
  }
  method::PacketSessionPtr session;
  common::buf::Buffer last;
  size_t count = 0;
};

struct PathFigures {
  double nsPerDatagram = 0, heapPerDatagram = 0, sslPerDatagram = 0;
  bool ok = false;
};

awaitable<PathFigures> ThroughService(const char* name, const char* password) {
  PathFigures f;
  auto client = method::CreateMethod(name, password, {});
  auto handler = std::make_shared<Handler>();
  method::ServiceOptions opts;
  opts.sweepEvery = Duration::zero();
  auto service = method::NewService(name, password, handler, opts);
  if (!client || !service) co_return f;
  auto clientSocket = std::make_shared<Socket>(true);
  const NetAddr server("udp", AddrPort(IP::V4(127, 0, 0, 1), 8388));
  auto pc = (*client)->DialPacketConn(clientSocket, server);
  if (!pc) co_return f;
  const NetAddr target("udp", AddrPort(IP::V4(192, 0, 2, 7), 53));
  std::vector<uint8_t> payload(kPayload, 0x5a);
  for (int i = 0; i < kDatagrams + 1; i++) (void)co_await (*pc)->WriteTo(payload, target);
  if (clientSocket->sent.size() != size_t(kDatagrams + 1)) co_return f;

  auto serverSocket = std::make_shared<Socket>(false);
  const NetAddr from("udp", AddrPort(IP::V4(198, 51, 100, 4), 40000));
  auto deliver = [&](size_t i) {
    const auto& d = clientSocket->sent[i];
    auto b = common::buf::Buffer::FromPoolForOverwrite(d.size() + 64);
    std::memcpy(b.FreeBytes().data(), d.data(), d.size());
    b.Extend(d.size());
    (*service)->NewPacket(Context(), serverSocket, std::move(b), {"shadowsocks", from, {}});
  };
  // The first datagram makes the session.
  deliver(0);
  if (!handler->session) co_return f;
  handler->last.Release();
  const long long heap0 = heapAllocs.load(), ssl0 = sslAllocs.load();
  const auto t0 = Clock::now();
  size_t answered = 0;
  for (int i = 1; i <= kDatagrams; i++) {
    deliver(size_t(i));
    if (handler->count != size_t(i) + 1 || handler->last.Len() != kPayload) break;
    if (co_await handler->session->WriteTo(handler->last.Bytes(), target)) answered++;
    handler->last.Release();
  }
  const double wall = Seconds(Clock::now() - t0);
  f.heapPerDatagram = double(heapAllocs.load() - heap0) / kDatagrams;
  f.sslPerDatagram = double(sslAllocs.load() - ssl0) / kDatagrams;
  f.nsPerDatagram = wall * 1e9 / kDatagrams;
  f.ok = answered == size_t(kDatagrams) && serverSocket->count == answered;
  (*service)->Close();
  co_return f;
}

// Answers every datagram with its own payload from its destination, then lets go of it.
class EchoTunnel final : public constant::Tunnel {
 public:
  void HandleTCPConn(std::shared_ptr<Conn> conn, constant::MetadataPtr) override { (void)conn->Close(); }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    Spawn([](constant::UDPPacketPtr p, NetAddr from) -> awaitable<void> {
      (void)co_await p->WriteBackTo(p->Data(), std::move(from));
      p->Drop();
    }(std::move(p), NetAddr("udp", AddrPort(m->DstIP, m->DstPort))));
  }
  std::shared_ptr<constant::NatTable> NatTable() override { return nullptr; }
};

// The heap in use, without the pool's idle arrays, and the pooled bytes handed out.
struct Memory {
  double heap = 0, pooled = 0;
};
Memory MemoryNow() {
  auto& pool = dynamic_cast<common::pool::defaultAllocator&>(common::pool::Shared());
  Memory m;
  m.heap = double(mallinfo2().uordblks);
  for (int i = 0; i < common::pool::kClassCount; i++) {
    const double size = double(common::pool::kMinClassSize << i);
    m.heap -= double(pool.Idle(i)) * size;
    m.pooled += double(pool.InUse(i)) * size;
  }
  return m;
}

struct SessionFigures {
  double heap = 0, pooled = 0;
  bool ok = false;
};

// kSessions clients of our server send a datagram each and get the answer; what the idle
// sessions keep afterwards, per session (one session made first, so what is made once is left
// out).
awaitable<SessionFigures> IdleSessions(const char* name, const char* password) {
  constexpr int kSessions = 2000;
  SessionFigures f;
  listener::config::ShadowsocksServer r;
  r.Listen = "127.0.0.1:0";
  r.Cipher = name;
  r.Password = password;
  auto l = listener::shadowsocks::New({}, r, std::make_shared<EchoTunnel>(), {});
  auto client = method::CreateMethod(name, password, {});
  if (!l || !client) co_return f;
  auto service = std::dynamic_pointer_cast<listener::shadowsocks::Listener>(*l)->Service();
  auto clientSocket = std::make_shared<Socket>(true);
  const NetAddr server("udp", AddrPort(IP::V4(127, 0, 0, 1), 8388));
  const NetAddr target("udp", AddrPort(IP::V4(192, 0, 2, 7), 53));
  std::vector<uint8_t> payload(200, 0x5a);
  for (int i = 0; i <= kSessions; i++) {
    auto pc = (*client)->DialPacketConn(clientSocket, server);
    if (!pc || !co_await (*pc)->WriteTo(payload, target)) co_return f;
  }
  auto serverSocket = std::make_shared<Socket>(false);
  auto answered = [&](size_t n) -> awaitable<bool> {
    for (int wait = 0; serverSocket->count < n && wait < 10000; wait++) co_await SleepFor(std::chrono::milliseconds(1));
    co_return serverSocket->count == n;
  };
  auto deliver = [&](int i) {
    const auto& d = clientSocket->sent[size_t(i)];
    auto b = common::buf::Buffer::FromPoolForOverwrite(d.size());
    std::memcpy(b.FreeBytes().data(), d.data(), d.size());
    b.Extend(d.size());
    const NetAddr from("udp", AddrPort(IP::V4(10, 0, uint8_t(i >> 8), uint8_t(i)), uint16_t(20000 + i)));
    service->NewPacket(Context(), serverSocket, std::move(b), {"shadowsocks", from, {}});
  };
  deliver(0);
  if (!co_await answered(1)) co_return f;
  const Memory before = MemoryNow();
  for (int i = 1; i <= kSessions; i++) deliver(i);
  if (!co_await answered(size_t(kSessions) + 1)) co_return f;
  // The answering tasks end after their answer went out.
  co_await SleepFor(std::chrono::milliseconds(10));
  const Memory after = MemoryNow();
  f.heap = (after.heap - before.heap) / kSessions;
  f.pooled = (after.pooled - before.pooled) / kSessions;
  f.ok = service->Sessions() == size_t(kSessions) + 1;
  (void)(*l)->Close();
  co_return f;
}

// One datagram opened and one sealed, aes-128-gcm, each with a fresh AEAD (fresh) or with one
// keyed again per salt.
double AeadDatagrams(bool fresh, int n) {
  std::vector<uint8_t> psk(16, 7);
  auto cipher = *shadowaead::AESGCM(psk);
  shadowaead::PacketAEAD seal(cipher), open(cipher);
  std::vector<uint8_t> buf(16 + 1400 + 16), plain(1400, 0x33);
  const auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    if (fresh) {
      auto p = shadowaead::Pack(buf, plain, *cipher);
      auto u = shadowaead::Unpack(std::span(buf).subspan(16), *p, *cipher);
      if (!u) return 0;
    } else {
      std::memcpy(buf.data() + 16, plain.data(), plain.size());
      auto p = seal.Seal(buf, plain.size());
      auto u = open.Open(*p);
      if (!u) return 0;
    }
  }
  return Seconds(Clock::now() - t0) * 1e9 / n;
}

}  // namespace

int main() {
  // Before OpenSSL allocates anything.
  const bool counted = CRYPTO_set_mem_functions(SslMalloc, SslRealloc, SslFree) == 1;
  if (!counted) std::printf("OpenSSL's allocations cannot be counted\n");
  struct Case {
    const char* name;
    const char* password;
    const char* key;
  };
  const Case cases[] = {
      {"aes-128-gcm", "bench-password", "aes128gcm"},
      {"chacha20-ietf-poly1305", "bench-password", "chacha20poly1305"},
      {"2022-blake3-aes-128-gcm", "AAECAwQFBgcICQoLDA0ODw==", "2022_aes128gcm"},
      {"2022-blake3-chacha20-poly1305", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "2022_chacha20poly1305"},
  };
  double aeadSsl = -1;
  bool complete = true;
  bool ok = RunFor(std::chrono::minutes(10), [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      auto f = co_await ThroughService(c.name, c.password);
      if (!f.ok) {
        std::printf("%s: the datagrams did not all come through\n", c.name);
        complete = false;
        co_return;
      }
      std::printf("%s through the service: %.0f ns per datagram and answer, %.2f heap and %.2f OpenSSL allocations\n",
                  c.name, f.nsPerDatagram, f.heapPerDatagram, f.sslPerDatagram);
      std::printf("ss_datagram_heap_allocations_%s: %.2f\n", c.key, f.heapPerDatagram);
      if (std::string(c.name) == "aes-128-gcm") aeadSsl = f.sslPerDatagram;
    }
    for (const auto& c : cases) {
      auto f = co_await IdleSessions(c.name, c.password);
      if (!f.ok) {
        std::printf("%s: the sessions' datagrams did not all come through\n", c.name);
        complete = false;
        co_return;
      }
      std::printf("%s: an idle NAT session keeps %.0f bytes of heap and %.0f of pooled buffers\n", c.name, f.heap,
                  f.pooled);
      std::printf("ss_idle_session_bytes_%s: %.0f\n", c.key, f.heap + f.pooled);
    }
  });
  if (!ok || !complete) {
    std::printf("benchmark did not complete\n");
    return 1;
  }
  zup::bench::RatioRounds reuse("aead_datagram_fresh_over_rekeyed");
  for (int round = 0; round < zup::bench::RoundCount(); round++) {
    double fresh, rekeyed;
    if (round % 2 == 0) {
      fresh = AeadDatagrams(true, 100000);
      rekeyed = AeadDatagrams(false, 100000);
    } else {
      rekeyed = AeadDatagrams(false, 100000);
      fresh = AeadDatagrams(true, 100000);
    }
    reuse.Add(fresh / rekeyed, "aes-128-gcm, 1400 bytes sealed and opened: fresh AEAD %.0f ns, keyed again %.0f ns",
              fresh, rekeyed);
  }
  reuse.PrintMedian();
  if (counted) std::printf("ss_aead_datagram_openssl_allocations: %.2f\n", aeadSsl);
  return 0;
}
