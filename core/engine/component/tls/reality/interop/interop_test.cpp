// The REALITY client against independent peers: the sealed session id opened by a Python
// decryptor on python3-cryptography, and nginx with HTTP/2 standing in for the camouflage
// site (its access log shows the browser-like request after the failed authentication).

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/reality/reality.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::tls {
namespace {

namespace hpke = common::crypto::hpke;
using namespace std::chrono_literals;
using zup::interop::dialer::FreePort;
using zup::interop::dialer::HaveProgram;
using zup::interop::dialer::LeafSpec;
using zup::interop::dialer::MakeCA;
using zup::interop::dialer::MakeCert;
using zup::interop::dialer::Peer;
using zup::interop::dialer::TempDir;
using zup::interop::dialer::TestCert;

// Two lower-case digits for each byte, high half first: 0x0a becomes "0a". The script takes the
// private key in this form.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// Runs the decryptor; the exit status and what it printed.
std::pair<int, std::string> OpenInPython(const TempDir& dir, std::span<const uint8_t> hello,
                                         const hpke::X25519Key& priv) {
  std::string file = dir.Write("hello.bin", std::string(hello.begin(), hello.end()));
  // The script is found through ZUP_SOURCE_DIR, or relative to the working directory when that is
  // not set.
  const char* src = std::getenv("ZUP_SOURCE_DIR");
  std::string script = std::string(src ? src : ".") + "/core/engine/component/tls/reality/interop/open_session_id.py";
  // Standard error is merged into the output, so the script's failure message comes back to the
  // caller and can be compared.
  std::string cmd = "python3 '" + script + "' '" + file + "' " + Hex(priv) + " 2>&1";
  int st = -1;
  std::string out = zup::interop::dialer::CommandOutput(cmd, &st);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return {st, out};
}

// Accepts one connection, reads the first TLS record (the ClientHello) and hangs up.
awaitable<void> CaptureHello(TCPListener* ln, std::vector<uint8_t>* hello) {
  auto c = co_await ln->Accept();
  if (!c) co_return;
  std::vector<uint8_t> rec;
  uint8_t buf[4096];
  // A TLS record starts with 5 bytes, the last two being the payload length, high byte first: 0x02
  // 0x00 means 512, so reading goes on until 517 bytes are there. The first test keeps the length
  // bytes from being read before they arrive.
  while (rec.size() < 5 || rec.size() < 5 + size_t(rec[3] << 8 | rec[4])) {
    auto n = co_await (*c)->Read(buf);
    if (!n) break;
    rec.insert(rec.end(), buf, buf + *n);
  }
  if (rec.size() >= 5) {
    // Bytes after the first record are cut off, and a record broken off early yields only what
    // arrived. The record header is left out, so hello starts at the handshake message.
    size_t len = std::min(rec.size() - 5, size_t(rec[3] << 8 | rec[4]));
    hello->assign(rec.begin() + 5, rec.begin() + 5 + len);
  }
  (void)(*c)->Close();
}

// Captures the ClientHello that GetRealityConn sends and lets a separate implementation open its
// session id with the private key. The recovered text must hold the expected prefix, the time and
// the short id.
TEST(RealityInterop, SessionIDOpensInPython) {
  ZUP_NEED_PYTHON("cryptography", "python3-cryptography");
  TempDir dir;
  hpke::X25519Key priv;
  RAND_bytes(priv.data(), priv.size());
  // Only the first three bytes of ShortID are set, and the zeros must come back as well: the
  // expected text is "0abcde0000000000".
  RealityConfig base{.PublicKey = hpke::X25519Public(priv), .ShortID = {0x0a, 0xbc, 0xde, 0, 0, 0, 0, 0}};
  struct Case {
    std::string what;
    bool hybrid;
    std::chrono::seconds ntp_offset;
  };
  // The offset of 4000 s is far above the 5 s tolerance used below, so a token stamped with the
  // uncorrected clock would fail.
  const std::vector<Case> cases = {
      {"classic share only", false, 0s},
      {"hybrid share kept, corrected clock", true, 4000s},
  };
  auto [id, found] = GetFingerprint("chrome");
  ASSERT_TRUE(found);
  for (const auto& c : cases) {
    ntp::SetOffset(c.ntp_offset);
    RealityConfig rc = base;
    rc.SupportX25519MLKEM768 = c.hybrid;
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    ASSERT_TRUE(ln.has_value());
    std::vector<uint8_t> hello;
    Result<utls::UConnPtr> got = NewError("not run");
    int64_t sent_at = 0;
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      WaitGroup wg;
      wg.Add();
      // Takes pointers as parameters and captures nothing, so the task does not depend on the
      // lambda object.
      auto capture = [](TCPListener* l, std::vector<uint8_t>* h, WaitGroup* w) -> awaitable<void> {
        co_await CaptureHello(l, h);
        w->Done();
      };
      Spawn(capture(ln->get(), &hello, &wg));
      auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), (*ln)->Addr().Port()));
      EXPECT_TRUE(raw.has_value());
      if (!raw) co_return;
      // Read from the corrected clock just before the hello is made, so it can differ from the
      // time in the token only by the few seconds the check allows.
      sent_at = std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count();
      got = co_await GetRealityConn({}, *raw, "camouflage.test", rc, id);
      // The capture task writes to hello and uses wg, so it has to finish before this scope ends
      // and the bytes are examined.
      co_await wg.Wait();
      (void)(*raw)->Close();
    })) << c.what;
    // The offset is process-wide and is cleared before the assertions below, any of which can
    // leave the test early.
    ntp::SetOffset(0s);
    // The peer never answers the hello, so an error is the expected result; the test is about the
    // captured bytes.
    EXPECT_FALSE(got.has_value()) << c.what << ": the capturing peer hangs up";
    // Stops here on an empty or truncated capture, before the parser and the script work on it.
    ASSERT_GT(hello.size(), 71u) << c.what;

    auto parsed = utls::ParseClientHello(hello);
    ASSERT_TRUE(parsed.has_value()) << c.what;
    EXPECT_EQ(parsed->server_name, "camouflage.test");
    auto has = [&](uint16_t g) {
      return std::find(parsed->key_share_groups.begin(), parsed->key_share_groups.end(), g) !=
             parsed->key_share_groups.end();
    };
    EXPECT_TRUE(has(utls::X25519)) << c.what;
    // The hybrid share must be present exactly when SupportX25519MLKEM768 is set, while the
    // classic share is required in both cases.
    EXPECT_EQ(has(utls::X25519MLKEM768), c.hybrid) << c.what;

    auto [rc_ok, out] = OpenInPython(dir, hello, priv);
    ASSERT_EQ(rc_ok, 0) << c.what << ": " << out;
    // 32 hex digits are 16 bytes: digits 0-7 are the fixed prefix, 8-15 the time in seconds and
    // 16-31 the short id.
    ASSERT_EQ(out.size(), 32u) << out;
    EXPECT_EQ(out.substr(0, 8), "01080200") << c.what;
    int64_t t = std::stoll(out.substr(8, 8), nullptr, 16);
    EXPECT_LE(std::abs(t - sent_at), 5) << c.what << ": the token carries the corrected time";
    EXPECT_EQ(out.substr(16), "0abcde0000000000") << c.what;

    // The whole hello is bound to the token: a changed extension byte breaks it.
    auto bad = hello;
    // One flipped bit leaves all lengths as they are, so the script still gets as far as opening
    // the token and fails there.
    bad.back() ^= 0x01;
    auto [rc_bad, why] = OpenInPython(dir, bad, priv);
    EXPECT_EQ(rc_bad, 1) << c.what << ": " << why;
    EXPECT_EQ(why, "the session id does not open") << c.what;
  }
}

// A connection that notes when it is closed.
class WatchedConn final : public Conn {
 public:
  explicit WatchedConn(ConnPtr c) : c_(std::move(c)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return c_->Write(b); }
  Result<void> Close() override {
    // Only the first close is noted, so a second one cannot shift the measured time. Each call is
    // still passed on.
    if (!closed_at) closed_at = SteadyClock::now();
    return c_->Close();
  }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  // Empty until the first Close; the nginx test polls it to see when the fallback ends.
  std::optional<SteadyTime> closed_at;

 private:
  ConnPtr c_;
};

// A file that does not exist yet reads as an empty string, which the nginx test uses to wait for
// the access log.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Uses nginx as a server that knows nothing of the REALITY key, so authentication cannot succeed.
// With an untrusted root the handshake itself must fail. With a trusted one, the client must send
// one browser-like request and hold the connection for a while before closing it.
TEST(RealityInterop, NginxAsTheCamouflageSite) {
  ZUP_NEED_PROGRAMS("nginx");
  TestCert ca = MakeCA("Camouflage Root");
  TestCert site = MakeCert(LeafSpec{.common_name = "site.test", .dns = {"site.test"}}, &ca);
  TempDir dir;
  std::string d = dir.path();
  // The leaf comes first and its issuer after it, the order nginx needs to match the certificate
  // with the key.
  dir.Write("cert.pem", site.cert_pem + ca.cert_pem);
  dir.Write("key.pem", site.key_pem);
  uint16_t port = FreePort();
  // Logs, pid file and temporary paths all lie in the test's own directory, so nginx can run
  // without special rights. The log format separates request, user agent and cookie with '|',
  // which the checks below rely on.
  std::string conf = "error_log " + d + "/error.log;\npid " + d + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                     "http {\n log_format reality '$request|$http_user_agent|$http_cookie';\n access_log " + d +
                     "/access.log reality;\n client_body_temp_path " + d + "/body;\n proxy_temp_path " + d +
                     "/proxy;\n fastcgi_temp_path " + d + "/fcgi;\n uwsgi_temp_path " + d + "/uwsgi;\n scgi_temp_path " +
                     d + "/scgi;\n server {\n  listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n" +
                     "  ssl_certificate " + d + "/cert.pem;\n  ssl_certificate_key " + d + "/key.pem;\n" +
                     "  ssl_protocols TLSv1.2 TLSv1.3;\n  location / { return 200 \"camouflage\"; }\n }\n}\n";
  dir.Write("nginx.conf", conf);
  std::string why;
  // nginx stays in the foreground as a single process, so the one that Peer starts is also the one
  // that serves.
  auto peer = Peer::Start({"nginx", "-p", d, "-c", d + "/nginx.conf", "-g", "daemon off; master_process off;"},
                          "127.0.0.1", port, d + "/nginx.out", &why);
  ASSERT_TRUE(peer) << why;

  hpke::X25519Key priv;
  // A fresh key that nginx never sees.
  RAND_bytes(priv.data(), priv.size());
  RealityConfig rc{.PublicKey = hpke::X25519Public(priv), .ShortID = {1, 2, 3, 4, 5, 6, 7, 8}};
  auto [id, found] = GetFingerprint("chrome");
  ASSERT_TRUE(found);
  auto trusted = std::make_shared<utls::CertPool>();
  trusted->AddCert(ca.cert);

  struct Case {
    std::string what;
    bool trust_site;
    std::string err;
    bool fallback;
  };
  const std::vector<Case> cases = {
      // An untrusted site fails the handshake itself; no request follows.
      {"site of an unknown root", false, "x509:", false},
      {"trusted site without the proxy's certificate", true, "REALITY authentication failed", true},
  };
  static std::vector<std::string> lines;  // outlives a failed assertion
  log::SetLevel(log::LogLevel::kDebug);
  // The writer cannot capture, so the vector is handed over through the void pointer.
  log::SetConsoleWriter([](void* arg, std::string_view l) { static_cast<std::vector<std::string>*>(arg)->emplace_back(l); },
                        &lines);
  for (const auto& c : cases) {
    lines.clear();
    // An empty pool makes the site's root unknown, while the trusted pool holds just the test CA.
    reality::internal::SetRootsForTest(c.trust_site ? trusted : std::make_shared<utls::CertPool>());
    Result<utls::UConnPtr> got = NewError("not run");
    // Declared outside the coroutine, so the time of closing can still be read after the run.
    std::shared_ptr<WatchedConn> watched;
    std::string log;
    SteadyTime failed_at{};
    // The 25 s limit has to cover the longest wait inside, 16 s counted from failed_at, as well as
    // the dial and the handshake.
    EXPECT_TRUE(RunFor(25s, [&]() -> awaitable<void> {
      auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
      EXPECT_TRUE(raw.has_value());
      if (!raw) co_return;
      watched = std::make_shared<WatchedConn>(*raw);
      got = co_await GetRealityConn({}, watched, "site.test", rc, id);
      failed_at = SteadyClock::now();
      // nginx logs the request once it has answered it.
      for (int i = 0; i < 50 && log.empty(); i++) {
        // At most 50 waits of 100 ms, so 5 s. Without a fallback the log stays empty and the full
        // 5 s pass, which gives an unwanted request time to show up.
        co_await SleepFor(100ms);
        log = ReadFile(d + "/access.log");
      }
      // No fallback task is expected to close the connection in this case, so the test does it.
      if (!c.fallback) {
        (void)watched->Close();
        co_return;
      }
      while (!watched->closed_at && SteadyClock::now() - failed_at < 16s) co_await SleepFor(100ms);
    })) << c.what;
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << c.what << ": " << got.error().Message();
    std::string all;
    for (auto& l : lines) all += l + "\n";
    // rc leaves SupportX25519MLKEM768 unset, hence the "false" at the end of the expected line.
    EXPECT_NE(all.find("REALITY localAddr: 127.0.0.1:" + std::to_string(port) +
                       " is using X25519MLKEM768 for TLS' communication: false"),
              std::string::npos)
        << all;
    if (!c.fallback) {
      // The certificate check fails first, so the client never gets as far as logging an
      // authentication result.
      EXPECT_EQ(all.find("REALITY Authentication:"), std::string::npos) << all;
      EXPECT_EQ(log, "") << c.what;
      continue;
    }
    EXPECT_NE(all.find("REALITY Authentication: false, AEAD: "), std::string::npos) << all;
    // One GET of the site over HTTP/2 with the profile's name and a padding cookie.
    ASSERT_FALSE(log.empty()) << c.what << ": no request reached nginx";
    // One line in the log is one request, so a repeated request would fail here.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    std::string line = log.substr(0, log.find('\n'));
    const std::string head = "GET / HTTP/2.0|Chrome|padding=";
    ASSERT_EQ(line.substr(0, head.size()), head) << line;
    // What follows "padding=" must be zeros only, 30 to 61 of them.
    std::string zeros = line.substr(head.size());
    EXPECT_GE(zeros.size(), 30u) << line;
    EXPECT_LE(zeros.size(), 61u) << line;
    EXPECT_EQ(zeros.find_first_not_of('0'), std::string::npos) << line;
    // The request's task closes the connection 5 to 14 s after the answer.
    ASSERT_TRUE(watched->closed_at.has_value()) << c.what << ": the fallback never closed the connection";
    // closed_at is set inside Close, so the 100 ms polling step above does not add to the measured
    // time. The limits leave a small margin around 5 and 14 s.
    auto held = *watched->closed_at - failed_at;
    EXPECT_GE(held, 4900ms) << c.what;
    EXPECT_LE(held, 14900ms) << c.what;
  }
  // The writer, the log level and the test roots are process-wide, so they are put back for the
  // tests that follow.
  log::SetConsoleWriter(nullptr, nullptr);
  log::SetLevel(log::LogLevel::kInfo);
  reality::internal::SetRootsForTest(nullptr);
}

}  // namespace
}  // namespace engine::component::tls
