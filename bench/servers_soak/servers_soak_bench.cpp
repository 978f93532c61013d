// A soak of our Trojan, VMess, VLESS and Shadowsocks servers, run in child processes so their
// memory and descriptors are their own: for 10 minutes (or the seconds of the first argument),
// 200 client loops (or the second argument) of our adapters over Trojan with TLS, Trojan with
// WebSocket over TLS, VMess over WebSocket, VLESS with Vision over REALITY (the Trojan TLS port
// as its destination), Shadowsocks 2022 with 2022-blake3-aes-128-gcm and with
// 2022-blake3-chacha20-poly1305 (a sixth each), each to a loopback echo server: a body of
// random length (1 byte to 4 MiB, spread over the orders of magnitude) goes out while its echo
// comes back, and the echo's SHA-256 must be the body's. A tenth of the connections are reset
// half-way; every hundredth logs in with a wrong password, user id or key and must be closed
// without an answer. A tenth as many datagram loops more send Shadowsocks 2022 datagrams (both
// methods, 8 bytes to 8 KiB, numbered, one at a time, 200 per flow before a new flow) that the
// Shadowsocks child answers with their own bytes, which must come back unchanged; every
// hundredth flow has a wrong key and must get no answer. Every minute each server's RSS and
// open descriptors are sampled. Prints the streams and datagrams checked, soak_mismatches (0
// expected), the descriptors at the start and 20 s after the end, and last soak_rss_growth:
// the largest of the children's RSS at the end over their RSS after the first minute.
//
//   bench_servers_soak [seconds] [loops]
//   bench_servers_soak --serve <tls port> <ws port> <cert> <key>   (the Trojan child)
//   bench_servers_soak --serve-vmess <vmess ws port> <vless reality port> <dest>   (the other)
//   bench_servers_soak --serve-ss <aes port> <chacha port>   (the Shadowsocks child)

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/server_figures.h"
#include "bench/servers_ss/ss_child.h"
#include "bench/servers_trojan/trojan_child.h"
#include "bench/trojan/trojan_fixture.h"
#include "bench/servers_vmess/vmess_child.h"
#include "core/engine/adapter/outbound/option.h"
#include "core/engine/adapter/outbound/shadowsocks.h"
#include "core/engine/adapter/outbound/trojan.h"
#include "core/engine/adapter/outbound/vless.h"
#include "core/engine/adapter/outbound/vmess.h"
#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/component/ca/ca.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

using namespace engine;
using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kPassword = "soak-password";
constexpr const char* kId = "5e0c7a5c-2a1e-4c1b-9d6f-3b2f1a0e9c47";
constexpr const char* kWrongId = "00000000-0000-4000-8000-00000000dead";
constexpr const char* kSsAES = "2022-blake3-aes-128-gcm";
constexpr const char* kSsChacha = "2022-blake3-chacha20-poly1305";
constexpr const char* kSsAESKey = "c29hay1hZXMtMTI4LWtleQ==";  // 16 bytes
constexpr const char* kSsChachaKey = "c29hay1jaGFjaGEyMC1wb2x5MTMwNS1rZXktMzJieXQ=";  // 32 bytes
constexpr const char* kSsWrongAESKey = "d3Jvbmctd3Jvbmctd3Jvbg==";
constexpr const char* kSsWrongChachaKey = "d3Jvbmctd3Jvbmctd3Jvbmctd3Jvbmctd3Jvbmctd3I=";

// The REALITY key pair of the soak (fixed bytes; the public half for the client).
engine::common::crypto::hpke::X25519Key RealityPrivate() {
  engine::common::crypto::hpke::X25519Key k{};
  for (size_t i = 0; i < k.size(); i++) k[i] = uint8_t(0x31 + i);
  return k;
}
constexpr size_t kMaxBody = size_t{4} << 20;

class Sha256 {
 public:
  Sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(c_); }
  Sha256(const Sha256&) = delete;
  void Add(std::span<const uint8_t> b) { EVP_DigestUpdate(c_, b.data(), b.size()); }
  std::array<uint8_t, 32> Done() {
    std::array<uint8_t, 32> d{};
    unsigned len = 0;
    EVP_DigestFinal_ex(c_, d.data(), &len);
    return d;
  }

 private:
  EVP_MD_CTX* c_;
};

struct Totals {
  uint64_t checked = 0, bytes = 0, reset = 0, refusedLogins = 0, mismatches = 0, failures = 0, wrongLoginsAnswered = 0;
  uint64_t datagrams = 0, datagramBytes = 0, lost = 0, late = 0, flows = 0;
};

uint64_t RSSKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

size_t Descriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    n++;
  return n;
}

awaitable<void> Echo(std::shared_ptr<TCPListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    Spawn([](ConnPtr c) -> awaitable<void> {
      std::vector<uint8_t> buf(65536);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        if (!co_await c->Write(std::span(buf).first(*n))) break;
      }
      (void)c->Close();
    }(*c));
  }
}

using AdapterPtr = std::shared_ptr<constant::ProxyAdapter>;

Result<AdapterPtr> MakeAdapter(uint16_t port, bool ws, const std::string& password) {
  std::string yaml = "{name: soak, server: 127.0.0.1, port: " + std::to_string(port) + ", password: \"" + password +
                     "\", sni: localhost" + (ws ? ", network: ws, ws-opts: {path: /soak}" : "") + "}";
  auto v = common::structure::LoadYAML(yaml);
  if (!v) return v.error();
  auto o = adapter::outbound::option::DecodeProxyOption<adapter::outbound::TrojanOption>(*v);
  if (!o) return o.error();
  auto a = adapter::outbound::NewTrojan(*o);
  if (!a) return a.error();
  return AdapterPtr(*a);
}

Result<AdapterPtr> MakeVmessAdapter(uint16_t port, const std::string& id) {
  auto v = common::structure::LoadYAML("{name: soak-vm, type: vmess, server: 127.0.0.1, port: " + std::to_string(port) +
                                       ", uuid: " + id + ", alterId: 0, cipher: auto, network: ws, ws-opts: {path: /vm}}");
  if (!v) return v.error();
  auto o = adapter::outbound::option::DecodeProxyOption<adapter::outbound::VmessOption>(*v);
  if (!o) return o.error();
  auto a = adapter::outbound::NewVmess(*o);
  if (!a) return a.error();
  return AdapterPtr(*a);
}

Result<AdapterPtr> MakeVlessAdapter(uint16_t port, const std::string& id) {
  const std::string pub = common::encoding::base64::RawURLEncoding.EncodeToString(
      engine::common::crypto::hpke::X25519Public(RealityPrivate()));
  auto v = common::structure::LoadYAML("{name: soak-vl, type: vless, server: 127.0.0.1, port: " + std::to_string(port) +
                                       ", uuid: " + id + ", flow: xtls-rprx-vision, tls: true, servername: localhost,"
                                       " client-fingerprint: chrome, reality-opts: {public-key: " + pub +
                                       ", short-id: ab}}");
  if (!v) return v.error();
  auto o = adapter::outbound::option::DecodeProxyOption<adapter::outbound::VlessOption>(*v);
  if (!o) return o.error();
  auto a = adapter::outbound::NewVless(*o);
  if (!a) return a.error();
  return AdapterPtr(*a);
}

Result<AdapterPtr> MakeSsAdapter(uint16_t port, const char* cipher, const char* key) {
  adapter::outbound::ShadowSocksOption o;
  o.Name = std::string("soak-") + cipher;
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Cipher = cipher;
  o.Password = key;
  o.UDP = true;
  auto a = adapter::outbound::NewShadowSocks(o);
  if (!a) return a.error();
  return AdapterPtr(*a);
}

struct ClientLoop {
  AdapterPtr good, bad;
  uint16_t echo = 0;
  Clock::time_point until;
  Totals* totals;
  uint64_t seed;
};

awaitable<void> WriteBody(ConnPtr c, size_t len, uint64_t seed, std::shared_ptr<Sha256> hash, size_t stopAt) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> buf(65536);
  size_t sent = 0;
  while (sent < std::min(len, stopAt)) {
    const size_t n = std::min(buf.size(), std::min(len, stopAt) - sent);
    for (size_t i = 0; i < n; i++) buf[i] = uint8_t(rng());
    hash->Add(std::span(buf).first(n));
    if (!co_await c->Write(std::span(buf).first(n))) co_return;
    sent += n;
  }
}

awaitable<void> RunLoop(ClientLoop L) {
  std::mt19937_64 rng(L.seed);
  for (uint64_t i = 1; Clock::now() < L.until; i++) {
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = L.echo;
    if (i % 100 == 0) {
      // A wrong password: the server closes without a byte.
      auto c = co_await L.bad->DialContext({}, m);
      if (!c) {
        L.totals->refusedLogins++;
        continue;
      }
      std::array<uint8_t, 1> probe{'x'};
      (void)co_await (*c)->Write(probe);
      (void)(*c)->SetReadDeadline(SteadyClock::now() + 10s);
      auto r = co_await (*c)->Read(probe);
      if (r) L.totals->wrongLoginsAnswered++;
      else L.totals->refusedLogins++;
      (void)(*c)->Close();
      continue;
    }
    const double exp = std::uniform_real_distribution<double>(0, std::log2(double(kMaxBody)))(rng);
    const size_t len = std::max<size_t>(1, size_t(std::exp2(exp)));
    const bool reset = rng() % 10 == 0;
    auto c = co_await L.good->DialContext({}, m);
    if (!c) {
      L.totals->failures++;
      co_await SleepFor(100ms);
      continue;
    }
    auto sent = std::make_shared<Sha256>();
    const size_t stopAt = reset ? len / 2 : len;
    Spawn(WriteBody(*c, len, rng(), sent, stopAt));
    Sha256 got;
    std::vector<uint8_t> buf(65536);
    size_t received = 0;
    (void)(*c)->SetReadDeadline(SteadyClock::now() + 60s);
    while (received < stopAt) {
      auto n = co_await (*c)->Read(std::span(buf).first(std::min(buf.size(), stopAt - received)));
      if (!n) break;
      got.Add(std::span(buf).first(*n));
      received += *n;
    }
    if (reset) {
      (void)(*c)->Close();  // bytes may still be in flight both ways
      L.totals->reset++;
      continue;
    }
    if (received != len) {
      L.totals->failures++;
    } else if (got.Done() != sent->Done()) {
      L.totals->mismatches++;
    } else {
      L.totals->checked++;
      L.totals->bytes += len;
    }
    (void)(*c)->Close();
  }
}


// Datagrams through one 2022 server: each carries its number in its first 8 bytes, so a late
// answer to one given up on is told from a changed one.
awaitable<void> RunDatagramLoop(ClientLoop L) {
  std::mt19937_64 rng(L.seed);
  const NetAddr echo("udp", AddrPort(IP::V4(127, 0, 0, 1), L.echo));
  std::vector<uint8_t> out(8192), in(65536);
  uint64_t number = 0;
  for (uint64_t flow = 1; Clock::now() < L.until; flow++) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = IP::V4(127, 0, 0, 1);
    m->DstPort = L.echo;
    const bool wrong = flow % 100 == 0;
    auto pc = co_await (wrong ? L.bad : L.good)->ListenPacketContext({}, m);
    if (!pc) {
      L.totals->failures++;
      co_await SleepFor(100ms);
      continue;
    }
    if (wrong) {
      // A wrong key: the datagram is dropped, nothing comes back.
      (void)co_await (*pc)->WriteTo(std::span(out).first(64), echo);
      (void)(*pc)->SetReadDeadline(SteadyClock::now() + 3s);
      auto r = co_await (*pc)->ReadFrom(in);
      if (r) L.totals->wrongLoginsAnswered++;
      else L.totals->refusedLogins++;
      (void)(*pc)->Close();
      continue;
    }
    L.totals->flows++;
    for (int k = 0; k < 200 && Clock::now() < L.until; k++) {
      const double exp = std::uniform_real_distribution<double>(3, 13)(rng);
      const size_t len = std::max<size_t>(8, size_t(std::exp2(exp)));
      ++number;
      for (size_t i = 0; i < 8; i++) out[i] = uint8_t(number >> (8 * i));
      for (size_t i = 8; i < len; i++) out[i] = uint8_t(rng());
      if (!co_await (*pc)->WriteTo(std::span(out).first(len), echo)) {
        L.totals->failures++;
        break;
      }
      (void)(*pc)->SetReadDeadline(SteadyClock::now() + 5s);
      for (;;) {
        auto r = co_await (*pc)->ReadFrom(in);
        if (!r) {
          L.totals->lost++;
          break;
        }
        uint64_t got = 0;
        for (size_t i = 0; i < 8 && i < r->n; i++) got |= uint64_t(in[i]) << (8 * i);
        if (r->n >= 8 && got < number) {
          L.totals->late++;
          continue;
        }
        if (r->n != len || got != number || std::memcmp(in.data(), out.data(), len) != 0) {
          L.totals->mismatches++;
        } else {
          L.totals->datagrams++;
          L.totals->datagramBytes += len;
        }
        break;
      }
    }
    (void)(*pc)->Close();
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--serve-vmess") {
    zup::bench::VmessChildPorts p;
    p.vmessWs = uint16_t(std::stoi(argv[2]));
    p.vlessReality = uint16_t(std::stoi(argv[3]));
    p.realityDest = argv[4];
    p.realityKey = common::encoding::base64::RawURLEncoding.EncodeToString(RealityPrivate());
    p.realityShortID = "ab";
    return zup::bench::ServeVmessVless(p, "", "", kId);
  }
  if (argc == 4 && std::string(argv[1]) == "--serve-ss") {
    return zup::bench::ServeShadowsocks({{uint16_t(std::stoi(argv[2])), kSsAES, kSsAESKey, true},
                                         {uint16_t(std::stoi(argv[3])), kSsChacha, kSsChachaKey, true}});
  }
  if (argc == 6 && std::string(argv[1]) == "--serve") {
    return zup::bench::ServeTrojan({{uint16_t(std::stoi(argv[2])), ""}, {uint16_t(std::stoi(argv[3])), "/soak"}},
                                   argv[4], argv[5], kPassword);
  }
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const int loops = argc > 2 ? std::atoi(argv[2]) : 200;
  zup::bench::TrojanPKI pki("Trojan Soak Root", "soak");
  idl::TempDir& dir = pki.dir;
  const idl::TestCert& root = pki.root;
  const std::string &cert = pki.cert, &key = pki.key;
  if (!component::ca::AddCertificate(root.cert_pem)) return 1;

  const std::string self = zup::bench::SelfPath();
  if (self.empty()) return 1;
  const uint16_t tls = idl::FreePort(), ws = idl::FreePort();
  std::string why;
  auto server = idl::Peer::Start({self, "--serve", std::to_string(tls), std::to_string(ws), cert, key}, "127.0.0.1", ws,
                                 dir.path() + "/server.log", &why);
  if (!server) {
    std::printf("our server: %s\n", why.c_str());
    return 1;
  }
  const pid_t pid = server->pid();
  const uint16_t vmWs = idl::FreePort(), vlReality = idl::FreePort();
  auto other = idl::Peer::Start({self, "--serve-vmess", std::to_string(vmWs), std::to_string(vlReality),
                                 "127.0.0.1:" + std::to_string(tls)},
                                "127.0.0.1", vlReality, dir.path() + "/server-vmess.log", &why);
  if (!other) {
    std::printf("our vmess and vless servers: %s\n", why.c_str());
    return 1;
  }
  const pid_t pid2 = other->pid();
  const uint16_t ssAES = idl::FreePort(), ssChacha = idl::FreePort();
  auto ss = idl::Peer::Start({self, "--serve-ss", std::to_string(ssAES), std::to_string(ssChacha)}, "127.0.0.1",
                             ssChacha, dir.path() + "/server-ss.log", &why);
  if (!ss) {
    std::printf("our shadowsocks server: %s\n", why.c_str());
    return 1;
  }
  const pid_t pid3 = ss->pid();
  auto tlsGood = MakeAdapter(tls, false, kPassword), tlsBad = MakeAdapter(tls, false, "wrong");
  auto wsGood = MakeAdapter(ws, true, kPassword), wsBad = MakeAdapter(ws, true, "wrong");
  auto vmGood = MakeVmessAdapter(vmWs, kId), vmBad = MakeVmessAdapter(vmWs, kWrongId);
  auto vlGood = MakeVlessAdapter(vlReality, kId), vlBad = MakeVlessAdapter(vlReality, kWrongId);
  auto ssAGood = MakeSsAdapter(ssAES, kSsAES, kSsAESKey), ssABad = MakeSsAdapter(ssAES, kSsAES, kSsWrongAESKey);
  auto ssCGood = MakeSsAdapter(ssChacha, kSsChacha, kSsChachaKey),
       ssCBad = MakeSsAdapter(ssChacha, kSsChacha, kSsWrongChachaKey);
  for (const auto* a : {&tlsGood, &tlsBad, &wsGood, &wsBad, &vmGood, &vmBad, &vlGood, &vlBad, &ssAGood, &ssABad,
                        &ssCGood, &ssCBad}) {
    if (!*a) {
      std::printf("adapter: %s\n", a->error().Message().c_str());
      return 1;
    }
  }
  const AdapterPtr good[] = {*tlsGood, *wsGood, *vmGood, *vlGood, *ssAGood, *ssCGood};
  const AdapterPtr bad[] = {*tlsBad, *wsBad, *vmBad, *vlBad, *ssABad, *ssCBad};
  constexpr int kKinds = 6;

  Totals totals;
  size_t fdStart = 0, fdEnd = 0, fdStart2 = 0, fdEnd2 = 0, fdStart3 = 0, fdEnd3 = 0;
  uint64_t rssMinute1 = 0, rssEnd = 0, rssMinute1b = 0, rssEndb = 0, rssMinute1c = 0, rssEndc = 0;
  bool ok = RunFor(std::chrono::seconds(seconds + 180), [&]() -> awaitable<void> {
    auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    if (!l) co_return;
    std::shared_ptr<TCPListener> echo = std::move(*l);
    const uint16_t echoPort = echo->Addr().Port();
    Spawn(Echo(echo));
    fdStart = Descriptors(pid);
    fdStart2 = Descriptors(pid2);
    fdStart3 = Descriptors(pid3);
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    WaitGroup wg;
    for (int i = 0; i < loops; i++) {
      ClientLoop L{good[i % kKinds], bad[i % kKinds], echoPort, until, &totals, uint64_t(i) * 7919 + 1};
      wg.Add(1);
      Spawn([](ClientLoop L, WaitGroup* wg) -> awaitable<void> {
        co_await RunLoop(std::move(L));
        wg->Done();
      }(std::move(L), &wg));
    }
    for (int i = 0; i < std::max(2, loops / 10); i++) {
      const int kind = 4 + i % 2;  // the two Shadowsocks 2022 servers
      ClientLoop L{good[kind], bad[kind], echoPort, until, &totals, uint64_t(i) * 104729 + 3};
      wg.Add(1);
      Spawn([](ClientLoop L, WaitGroup* wg) -> awaitable<void> {
        co_await RunDatagramLoop(std::move(L));
        wg->Done();
      }(std::move(L), &wg));
    }
    int minute = 0;
    while (Clock::now() < until) {
      co_await SleepFor(std::min<Clock::duration>(60s, until - Clock::now()));
      minute++;
      const uint64_t rss = RSSKiB(pid), rss2 = RSSKiB(pid2), rss3 = RSSKiB(pid3);
      if (minute == 1) {
        rssMinute1 = rss;
        rssMinute1b = rss2;
        rssMinute1c = rss3;
      }
      std::printf("minute %d: trojan server RSS %.1f MiB, %zu descriptors; vmess and vless server RSS %.1f MiB, %zu "
                  "descriptors; shadowsocks server RSS %.1f MiB, %zu descriptors; %llu streams and %llu datagrams "
                  "checked\n",
                  minute, double(rss) / 1024, Descriptors(pid), double(rss2) / 1024, Descriptors(pid2),
                  double(rss3) / 1024, Descriptors(pid3), (unsigned long long)totals.checked,
                  (unsigned long long)totals.datagrams);
      std::fflush(stdout);
    }
    co_await wg.Wait();
    co_await SleepFor(20s);
    rssEnd = RSSKiB(pid);
    fdEnd = Descriptors(pid);
    rssEndb = RSSKiB(pid2);
    fdEnd2 = Descriptors(pid2);
    rssEndc = RSSKiB(pid3);
    fdEnd3 = Descriptors(pid3);
    (void)echo->Close();
  });
  if (!ok) {
    std::printf("soak did not end in time\n");
    return 1;
  }
  if (rssMinute1 == 0) rssMinute1 = rssEnd;
  if (rssMinute1b == 0) rssMinute1b = rssEndb;
  if (rssMinute1c == 0) rssMinute1c = rssEndc;
  std::printf("streams checked: %llu (%.1f GiB), reset mid-stream: %llu, wrong logins refused: %llu, answered: %llu, "
              "failed: %llu\n",
              (unsigned long long)totals.checked, double(totals.bytes) / double(1ull << 30),
              (unsigned long long)totals.reset, (unsigned long long)totals.refusedLogins,
              (unsigned long long)totals.wrongLoginsAnswered, (unsigned long long)totals.failures);
  std::printf("trojan server descriptors: %zu at the start, %zu after the end\n", fdStart, fdEnd);
  std::printf("trojan server RSS: %.1f MiB after minute 1, %.1f MiB at the end\n", double(rssMinute1) / 1024,
              double(rssEnd) / 1024);
  std::printf("vmess and vless server descriptors: %zu at the start, %zu after the end\n", fdStart2, fdEnd2);
  std::printf("vmess and vless server RSS: %.1f MiB after minute 1, %.1f MiB at the end\n", double(rssMinute1b) / 1024,
              double(rssEndb) / 1024);
  std::printf("datagrams checked: %llu (%.1f MiB) in %llu flows, lost: %llu, answered late: %llu\n",
              (unsigned long long)totals.datagrams, double(totals.datagramBytes) / double(1 << 20),
              (unsigned long long)totals.flows, (unsigned long long)totals.lost, (unsigned long long)totals.late);
  std::printf("shadowsocks server descriptors: %zu at the start, %zu after the end\n", fdStart3, fdEnd3);
  std::printf("shadowsocks server RSS: %.1f MiB after minute 1, %.1f MiB at the end\n", double(rssMinute1c) / 1024,
              double(rssEndc) / 1024);
  std::printf("soak_mismatches: %llu\n", (unsigned long long)totals.mismatches);
  std::printf("soak_rss_growth: %.3f\n",
              std::max({double(rssEnd) / double(rssMinute1), double(rssEndb) / double(rssMinute1b),
                        double(rssEndc) / double(rssMinute1c)}));
  return 0;
}
