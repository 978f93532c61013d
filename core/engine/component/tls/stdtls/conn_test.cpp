/*
 * Runs the component's TLS client and server against each other over loopback TCP, and the client
 * also against a plain OpenSSL server on a thread of its own. Test bodies are coroutines driven by
 * RunFor under a time limit, with certificates from one shared Pki and settings from ServerCfg and
 * ClientCfg. Pair gives back the results of both handshakes; tests that care about record
 * boundaries build the connection by hand and slip a wrapper between TLS and the socket. The
 * bodies check with EXPECT and leave with co_return, because gtest's ASSERT macros use a plain
 * return, which a coroutine may not contain.
 */
#include "core/engine/component/tls/stdtls/conn.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/socket/tcp.h"
#include "tests/interop/dialer/pki.h"

namespace engine::component::tls::stdtls {
namespace {

using namespace std::chrono_literals;
using zup::interop::dialer::LeafSpec;
using zup::interop::dialer::MakeCA;
using zup::interop::dialer::MakeCert;
using zup::interop::dialer::TestCert;

// One root with a server and a client leaf under it. Members are initialised in the order they are
// declared, so `ca` must stay first: both leaves take its address to be signed by it. The server's
// two names appear word for word in an error text that ServerVerificationFailures expects.
struct Pki {
  TestCert ca = MakeCA("Test Root");
  TestCert server = MakeCert(LeafSpec{.common_name = "server", .dns = {"example.test", "127.0.0.1"}}, &ca);
  TestCert client = MakeCert(LeafSpec{.common_name = "client", .dns = {}, .is_ca = false, .client_usage = true}, &ca);
  std::shared_ptr<CertPool> Roots() const {
    auto p = std::make_shared<CertPool>();
    p->AddCert(ca.cert);
    return p;
  }
  // Dereferences the parse result unchecked, so it is meant for the PEM pairs made above.
  KeyPair Pair(const TestCert& c) const { return *X509KeyPair(c.cert_pem, c.key_pem); }
};

// Built on first use and kept for the whole process. Initialising a local static is thread-safe,
// which matters because KeyUpdatingEcho calls this from its own thread, and its memory BIOs point
// straight into the PEM text held here.
const Pki& P() {
  static const Pki* p = new Pki();
  return *p;
}

// Both sides start as errors, so a side that never reached its handshake, such as the server after
// a failed accept, reads as failed.
struct Outcome {
  Result<TLSConnPtr> client = Error();
  Result<TLSConnPtr> server = Error();
};

// Listens on loopback, dials it, and runs both handshakes at once.
awaitable<Outcome> Pair(std::shared_ptr<const Config> client_cfg, std::shared_ptr<const Config> server_cfg,
                        Context ctx = {}) {
  Outcome out;
  // Port 0 lets the kernel choose a free port, which is then read back from the listener; tests
  // running side by side do not collide.
  auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  EXPECT_TRUE(ln.has_value());
  auto port = (*ln)->Addr().Port();
  WaitGroup wg;
  wg.Add();
  // The accepting side has to run beside the dialling side, as neither handshake can finish
  // without the other's messages. The lambda captures nothing and takes its values as parameters:
  // parameters are copied into the coroutine's frame, whereas captures would die with the
  // temporary lambda at the end of this statement.
  Spawn([](TCPListener* l, std::shared_ptr<const Config> cfg, Outcome* out, WaitGroup* wg) -> awaitable<void> {
    auto c = co_await l->Accept();
    if (c) out->server = co_await ServerTLS({}, *c, cfg);
    wg->Done();
  }(ln->get(), server_cfg, &out, &wg));
  auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), port));
  EXPECT_TRUE(raw.has_value());
  out.client = co_await ClientTLS(ctx, *raw, client_cfg);
  // After a failed client handshake the server may still be waiting for bytes. Closing the socket
  // ends that wait, so that wg.Wait() below can return.
  if (!out.client) (void)(*raw)->Close();
  // The spawned coroutine writes to `out` and uses `ln` and `wg` by pointer, so this frame must
  // not end before it has called Done.
  co_await wg.Wait();
  co_return out;
}

// Returns a fresh, mutable Config each time, so a test can change its copy without touching
// another's.
std::shared_ptr<Config> ServerCfg() {
  auto s = std::make_shared<Config>();
  s->certificates.push_back(P().Pair(P().server));
  return s;
}

// Trusts only the test root. The name is both what the server certificate is checked against and
// what the server reports as server_name in HandshakeVersionsAndData.
std::shared_ptr<Config> ClientCfg(std::string name = "example.test") {
  auto c = std::make_shared<Config>();
  c->server_name = std::move(name);
  c->root_cas = P().Roots();
  return c;
}

TEST(StdTLS, HandshakeVersionsAndData) {
  struct Case {
    uint16_t max_version;
    std::vector<std::string> client_alpn, server_alpn;
    std::string want_alpn;
  };
  // A max_version of 0 sets no limit and must end in TLS 1.3. In the first row http/1.1 is the
  // only protocol both sides list, so it wins although the client puts h2 first; in the last the
  // client offers none, and the handshake still succeeds with an empty protocol.
  const Case cases[] = {
      {0, {"h2", "http/1.1"}, {"http/1.1"}, "http/1.1"},
      {VersionTLS12, {"h2"}, {"h2", "http/1.1"}, "h2"},
      {VersionTLS13, {}, {"h2"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto cc = ClientCfg();
      cc->max_version = c.max_version;
      cc->next_protos = c.client_alpn;
      auto sc = ServerCfg();
      sc->next_protos = c.server_alpn;
      auto out = co_await Pair(cc, sc);
      EXPECT_TRUE(out.client.has_value()) << (out.client ? "" : out.client.error().Message());
      EXPECT_TRUE(out.server.has_value()) << (out.server ? "" : out.server.error().Message());
      // co_return leaves only this case's coroutine, so the loop goes on with the next row.
      if (!out.client || !out.server) co_return;
      auto cs = (*out.client)->State();
      EXPECT_EQ(cs.version, c.max_version ? c.max_version : VersionTLS13);
      EXPECT_EQ(cs.negotiated_protocol, c.want_alpn);
      EXPECT_EQ(cs.peer_certificates.size(), 1u);
      EXPECT_EQ((*out.server)->State().server_name, "example.test");

      // A payload larger than one record and one write chunk, both ways.
      std::vector<uint8_t> big(300 * 1024);
      // Since 7 is odd, i * 7 runs through all 256 byte values before it repeats, so a lost or
      // doubled byte shifts everything after it out of step. At 16384 bytes to a record at most,
      // 307200 bytes need at least 19 records.
      for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i * 7);
      WaitGroup wg;
      wg.Add();
      // Written from a coroutine of its own, because a write this large may have to wait until the
      // other end reads.
      Spawn([](TLSConnPtr c, std::vector<uint8_t>* data, WaitGroup* wg) -> awaitable<void> {
        auto w = co_await c->Write(*data);
        EXPECT_TRUE(w.has_value());
        wg->Done();
      }(*out.client, &big, &wg));
      std::vector<uint8_t> got(big.size());
      auto r = co_await ReadFull(**out.server, got);
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(got, big);
      // The writer holds pointers to `big` and `wg`, so it has to finish before they go out of
      // scope.
      co_await wg.Wait();

      // close_notify from the server reads as a clean end of stream.
      EXPECT_TRUE((*out.server)->Close().has_value());
      uint8_t b[16];
      auto eof = co_await (*out.client)->Read(b);
      EXPECT_FALSE(eof.has_value());
      if (!eof) {
        EXPECT_TRUE(Is(eof.error(), ErrEOF)) << eof.error().Message();
      }
      (void)(*out.client)->Close();
    })) << c.want_alpn;
  }
}

TEST(StdTLS, ServerVerificationFailures) {
  struct Case {
    std::string name;
    bool own_roots;
    SystemTime now;
    std::string want;
  };
  const auto now = std::chrono::system_clock::now();
  const Case cases[] = {
      {"example.test", false, now, "x509: certificate signed by unknown authority"},
      {"other.test", true, now, "x509: certificate is valid for example.test, 127.0.0.1, not other.test"},
      {"example.test", true, now + std::chrono::hours(24 * 60), "x509: certificate has expired or is not yet valid"},
      {"127.0.0.1", true, now, ""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto cc = ClientCfg(c.name);
      // An empty pool holds no issuer, so the same chain that passes in the other rows has no
      // known authority here.
      if (!c.own_roots) cc->root_cas = std::make_shared<CertPool>();
      SystemTime t = c.now;
      // The clock is replaced through the config, so expiry is tested without waiting or making an
      // expired certificate; `t` is captured by value because the config owns the function.
      cc->time = [t] { return t; };
      auto out = co_await Pair(cc, ServerCfg());
      if (c.want.empty()) {
        EXPECT_TRUE(out.client.has_value()) << (out.client ? "" : out.client.error().Message());
        co_return;
      }
      EXPECT_FALSE(out.client.has_value());
      if (!out.client) {
        EXPECT_NE(out.client.error().Message().find("tls: failed to verify certificate: " + c.want), std::string::npos)
            << out.client.error().Message();
      }
      // The server hears our alert.
      EXPECT_FALSE(out.server.has_value());
      if (!out.server) {
        EXPECT_NE(out.server.error().Message().find("remote error: tls:"), std::string::npos)
          << out.server.error().Message();
      }
    })) << c.name;
  }
}

TEST(StdTLS, ClientCertificates) {
  struct Case {
    ClientAuthType auth;
    bool send;
    bool ok;
    std::string server_err;
  };
  // The same missing certificate is refused in the second row and accepted in the third:
  // VerifyClientCertIfGiven checks what is sent but does not ask for more.
  const Case cases[] = {
      {ClientAuthType::RequireAndVerifyClientCert, true, true, ""},
      {ClientAuthType::RequireAndVerifyClientCert, false, false, "tls: client didn't provide a certificate"},
      {ClientAuthType::VerifyClientCertIfGiven, false, true, ""},
      {ClientAuthType::RequestClientCert, true, true, ""},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto cc = ClientCfg();
      if (c.send) {
        auto pair = std::make_shared<const KeyPair>(P().Pair(P().client));
        // With `send` false this hook stays unset and the client has no certificate to give.
        cc->get_client_certificate = [pair](const CertificateRequestInfo&) -> Result<std::shared_ptr<const KeyPair>> {
          return pair;
        };
      }
      auto sc = ServerCfg();
      sc->client_auth = c.auth;
      sc->client_cas = P().Roots();
      auto out = co_await Pair(cc, sc);
      // Only the server's outcome is compared. In TLS 1.3 the client completes its handshake
      // before the server has judged the client's certificate, so a refusal need not show in the
      // client's result.
      EXPECT_EQ(out.server.has_value(), c.ok) << (out.server ? "" : out.server.error().Message());
      if (out.server) {
        auto st = (*out.server)->State();
        // Also covers VerifyClientCertIfGiven without a certificate: the handshake succeeds, yet
        // the state must list no peer.
        EXPECT_EQ(st.peer_certificates.size(), c.send ? 1u : 0u);
        if (c.send && !st.peer_certificates.empty()) {
          EXPECT_EQ(st.peer_certificates[0].SubjectCommonName(), "client");
        }
      } else {
        EXPECT_EQ(out.server.error().Message(), c.server_err);
      }
    }));
  }
}

TEST(StdTLS, HooksAndTimeout) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // A hook's error is the handshake's error, even with the library's checks off.
    auto cc = std::make_shared<Config>();
    cc->insecure_skip_verify = true;
    std::string seen;
    // `seen` is captured by reference and outlives the handshake, since Pair is awaited in this
    // same frame. It shows that the hook ran and was given the peer's certificate although
    // verification is skipped.
    cc->verify_connection = [&seen](const ConnectionState& st) -> Result<void> {
      seen = st.peer_certificates.empty() ? "" : st.peer_certificates[0].SubjectCommonName();
      return NewError("certificate fingerprints do not match");
    };
    auto out = co_await Pair(cc, ServerCfg());
    EXPECT_FALSE(out.client.has_value());
    if (!out.client) {
      EXPECT_EQ(out.client.error().Message(), "certificate fingerprints do not match");
    }
    EXPECT_EQ(seen, "server");

    // A peer that never answers: the context ends the handshake.
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), (*ln)->Addr().Port()));
    auto [ctx, cancel] = WithTimeout({}, 200ms);
    auto r = co_await ClientTLS(ctx, *raw, ClientCfg());
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_TRUE(IsTimeout(r.error())) << r.error().Message();
    }
    cancel();

    // Settings OpenSSL refuses are reported before any byte is sent.
    auto bad = ClientCfg();
    bad->curve_preferences = {"no-such-group"};
    auto raw2 = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), (*ln)->Addr().Port()));
    // Client only sets the connection up and is not awaited, so a bad setting shows in its result
    // and not in a later handshake.
    auto b = Client(*raw2, bad);
    EXPECT_FALSE(b.has_value());
    // A default Config names no server and does not skip verification, which leaves nothing to
    // check the certificate against.
    auto none = Client(*raw2, std::make_shared<Config>());
    EXPECT_FALSE(none.has_value());
    if (!none) {
      EXPECT_EQ(none.error().Message(), "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
    }
  }));
}

// Holds reads back until `gather` bytes have arrived and hands them out in one piece, so a
// test knows how many records one TLS read finds waiting; `corrupt_at` flips that byte of
// the gathered piece.
class GatherConn final : public common::buf::ForwardingConn<Conn, Conn> {
 public:
  using ForwardingConn::ForwardingConn;
  // One-shot: the next Read with a non-empty buffer uses it up and sets it back to 0. Set it after
  // the handshake, because a handshake read held back for bytes the peer is not going to send
  // would stall.
  size_t gather = 0;
  // Offset into the gathered piece; SIZE_MAX is past any piece and so corrupts nothing.
  size_t corrupt_at = SIZE_MAX;

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    const size_t want = std::min(gather, b.size());
    // Not armed, or an empty buffer: the read passes straight through.
    if (want == 0) co_return co_await c_->Read(b);
    gather = 0;
    // Waits for exactly `want` bytes. If the caller's buffer is smaller than `gather`, only that
    // much is gathered, and the rest comes through later reads as it arrives.
    auto r = co_await ReadFull(*c_, b.subspan(0, want));
    if (!r) co_return r.error();
    if (corrupt_at < want) b[corrupt_at] ^= 0x40;
    co_return want;
  }
};

TEST(StdTLS, ReadGathersReceivedRecords) {
  // Five 1000-byte writes are five TLS 1.3 records of 1022 bytes (type byte and AEAD tag
  // inside, a 5-byte header outside). The client sends nothing after its Finished, so the
  // server's next read of the socket holds exactly these records.
  constexpr size_t kRecord = 1022, kCount = 5, kPlain = 1000;
  struct Case {
    const char* name;
    bool bounded;
    size_t corrupt_at;
    size_t want_first;  // what the first Read hands out
    bool want_error;    // the second Read fails
  };
  // All three rows send the same 5110 bytes. In the last, kRecord + 20 is byte 1042 of the piece,
  // 20 bytes into the second record and past its 5-byte header. The first record therefore opens
  // and yields 1000 bytes, while the second fails authentication.
  const Case cases[] = {
      {"all waiting records in one read", false, SIZE_MAX, kCount * kPlain, false},
      {"record-bounded reads stop after one", true, SIZE_MAX, kPlain, false},
      {"a bad record after a good one: data first, the error next", false, kRecord + 20, kPlain, true},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
      EXPECT_TRUE(ln.has_value());
      if (!ln) co_return;
      auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), (*ln)->Addr().Port()));
      auto accepted = co_await (*ln)->Accept();
      EXPECT_TRUE(raw && accepted);
      if (!raw || !accepted) co_return;
      // Sits between the server's TLS layer and its socket, so it decides how many records one
      // lower read delivers.
      auto gather = std::make_shared<GatherConn>(*accepted);
      auto cc = ClientCfg();
      // The record sizes above hold for TLS 1.3 only, so lower versions are ruled out.
      cc->min_version = VersionTLS13;
      auto server = Server(gather, ServerCfg());
      EXPECT_TRUE(server.has_value());
      if (!server) co_return;
      WaitGroup wg;
      wg.Add();
      Spawn([](TLSConnPtr s, WaitGroup* wg) -> awaitable<void> {
        EXPECT_TRUE((co_await s->Handshake()).has_value());
        wg->Done();
      }(*server, &wg));
      auto client = co_await ClientTLS({}, *raw, cc);
      EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Message());
      co_await wg.Wait();
      if (!client) co_return;
      (*server)->SetRecordBoundedReads(c.bounded);
      // Armed only now that both handshakes are done. The server's next lower read then returns
      // when all five records are there, however TCP splits them up.
      gather->gather = kCount * kRecord;
      gather->corrupt_at = c.corrupt_at;
      std::vector<uint8_t> msg(kPlain);
      for (size_t i = 0; i < kCount; i++) {
        // The start value differs by 31 from record to record, so a swapped record shows up. Byte
        // 2003 of the joined data, for example, is k = 3 of record 2 and holds 2 * 31 + 3 = 65.
        for (size_t k = 0; k < kPlain; k++) msg[k] = uint8_t(i * 31 + k);
        EXPECT_TRUE((co_await (*client)->Write(msg)).has_value());
      }
      std::vector<uint8_t> got(64 * 1024);
      auto first = co_await (*server)->Read(got);
      EXPECT_TRUE(first.has_value()) << (first ? "" : first.error().Message());
      if (!first) co_return;
      EXPECT_EQ(*first, c.want_first);
      for (size_t k = 0; k < *first; k++) {
        if (got[k] != uint8_t((k / kPlain) * 31 + k % kPlain)) {
          ADD_FAILURE() << "byte " << k << " differs";
          break;
        }
      }
      // Four records of 1022 bytes, 4088 in all and headers included, must remain as received
      // bytes, with no plaintext opened ahead.
      if (c.bounded) {
        // The records behind the first one are still undecrypted, for a reader that takes
        // the socket over.
        EXPECT_EQ((*server)->PendingPlaintext(), 0u);
        EXPECT_EQ((*server)->PendingRecords(), (kCount - 1) * kRecord);
      }
      if (c.want_error) {
        auto second = co_await (*server)->Read(got);
        EXPECT_FALSE(second.has_value());
        if (!second) {
          // rfind from position 0 returning 0 means that the message starts with this prefix.
          EXPECT_EQ(second.error().Message().rfind("tls: read: ", 0), 0u) << second.error().Message();
        }
        // The failure lasts: later reads fail too, although three intact records follow the bad
        // one.
        auto again = co_await (*server)->Read(got);
        EXPECT_FALSE(again.has_value());
      }
      (void)(*client)->Close();
      (void)(*server)->Close();
    })) << c.name;
  }
}

// Keeps every write to the lower connection, to read the records off.
class RecordingConn final : public common::buf::ForwardingConn<Conn, Conn> {
 public:
  using ForwardingConn::ForwardingConn;
  std::vector<std::vector<uint8_t>> writes;

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Copied before the bytes are passed down, so once the peer has read them the record of the
    // write is already here to be checked.
    writes.emplace_back(b.begin(), b.end());
    co_return co_await c_->Write(b);
  }
  // The lengths of the records written since the last call.
  std::vector<size_t> TakeRecordLengths() {
    // The writes are joined first, because a record may begin in one write and end in another.
    std::vector<uint8_t> all;
    for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
    writes.clear();
    std::vector<size_t> out;
    // Bytes 3 and 4 of the 5-byte record header hold the body's length, high byte first; 0x03 0xF9
    // gives 1017. The header is not part of the length, hence the step of 5 + n. The result counts
    // the type byte and the tag along with the plaintext.
    for (size_t i = 0; i + 5 <= all.size();) {
      const size_t n = size_t(all[i + 3]) << 8 | all[i + 4];
      out.push_back(n);
      i += 5 + n;
    }
    return out;
  }
};

TEST(StdTLS, WritePartsSealsTheRecordsOfTheJoinedBytes) {
  // Each layout is written joined with Write and in parts with WriteParts: the same records
  // leave, and the server reads the same bytes; parts of up to 64 KiB and one record more
  // (a 64 KiB payload with its frame headers) leave in one write.
  const std::vector<std::vector<size_t>> layouts = {
      {7, 32768}, {7, 65535, 7, 1}, {1, 1, 1}, {16384}, {20000, 20000, 30000}, {0, 5, 0}, {100000}, {16383, 1, 16385},
  };
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(ln.has_value());
    if (!ln) co_return;
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), (*ln)->Addr().Port()));
    auto accepted = co_await (*ln)->Accept();
    EXPECT_TRUE(raw && accepted);
    if (!raw || !accepted) co_return;
    auto rec = std::make_shared<RecordingConn>(*raw);
    auto cc = ClientCfg();
    cc->min_version = VersionTLS13;
    auto server = Server(*accepted, ServerCfg());
    EXPECT_TRUE(server.has_value());
    if (!server) co_return;
    WaitGroup wg;
    wg.Add();
    Spawn([](TLSConnPtr s, WaitGroup* wg) -> awaitable<void> {
      EXPECT_TRUE((co_await s->Handshake()).has_value());
      wg->Done();
    }(*server, &wg));
    auto client = co_await ClientTLS({}, rec, cc);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Message());
    co_await wg.Wait();
    if (!client) co_return;
    // Runs on through all parts and layouts, wrapping at 256, so the bytes count straight up
    // across a seam between parts.
    uint8_t seed = 0;
    for (const auto& layout : layouts) {
      std::vector<std::vector<uint8_t>> bufs;
      std::vector<uint8_t> joined;
      for (size_t n : layout) {
        std::vector<uint8_t> b(n);
        for (auto& x : b) x = seed++;
        joined.insert(joined.end(), b.begin(), b.end());
        bufs.push_back(std::move(b));
      }
      // The spans point into `bufs`, which must not change from here on.
      std::vector<std::span<const uint8_t>> parts(bufs.begin(), bufs.end());
      std::vector<size_t> records[2];
      // Way 0 uses Write and way 1 WriteParts on the same bytes. Each pass starts by throwing away
      // what was recorded before it, which on the first pass includes the client's handshake
      // messages.
      for (int way = 0; way < 2; ++way) {
        (void)rec->TakeRecordLengths();
        Spawn([](TLSConnPtr c, const std::vector<uint8_t>* joined, std::vector<std::span<const uint8_t>>* parts,
                 int way) -> awaitable<void> {
          // Not a conditional expression with an await in each branch, which GCC 12 compiles wrong.
          Result<size_t> w = size_t{0};
          if (way == 0) {
            w = co_await c->Write(*joined);
          } else {
            w = co_await c->WriteParts(*parts);
          }
          EXPECT_TRUE(w && *w == joined->size());
        }(*client, &joined, &parts, way));
        std::vector<uint8_t> got(joined.size());
        auto r = co_await ReadFull(**server, got);
        EXPECT_TRUE(r.has_value());
        EXPECT_TRUE(got == joined) << "way " << way;
        // 80 KiB lies above 64 KiB plus one 16 KiB record's worth. The number of writes has to be
        // checked before TakeRecordLengths, which clears them.
        if (way == 1 && joined.size() <= 80 * 1024) {
          EXPECT_LE(rec->writes.size(), 1u);
        }
        records[way] = rec->TakeRecordLengths();
      }
      EXPECT_EQ(records[0], records[1]) << "layout of " << layout.size() << " parts, first " << layout[0];
    }
    (void)(*client)->Close();
    (void)(*server)->Close();
  }));
}

TEST(StdTLS, WriteRecordsEndsARecordWithEachPart) {
  // Each part is sealed as records of its own (a TLS 1.3 record is its plaintext and 17
  // bytes), the server reads the joined bytes, and up to 80 KiB leave in one write.
  struct Case {
    std::vector<size_t> parts;
    std::vector<size_t> records;  // plaintext lengths
  };
  // A part longer than 16384 bytes is cut there and its remainder ends in a short record: 100000
  // is six times 16384, or 98304, and 1696 more. A short part is not filled up from the next, so
  // {7, 32768} starts with a record of 7. Empty parts produce no record: {0, 5, 0} gives just one
  // of 5.
  const Case cases[] = {
      {{7, 32768}, {7, 16384, 16384}},
      {{7239, 32768}, {7239, 16384, 16384}},
      {{16384, 1}, {16384, 1}},
      {{1, 1, 1}, {1, 1, 1}},
      {{0, 5, 0}, {5}},
      {{65536, 7}, {16384, 16384, 16384, 16384, 7}},
      {{100000}, {16384, 16384, 16384, 16384, 16384, 16384, 1696}},
  };
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto ln = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    EXPECT_TRUE(ln.has_value());
    if (!ln) co_return;
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), (*ln)->Addr().Port()));
    auto accepted = co_await (*ln)->Accept();
    EXPECT_TRUE(raw && accepted);
    if (!raw || !accepted) co_return;
    auto rec = std::make_shared<RecordingConn>(*raw);
    auto cc = ClientCfg();
    cc->min_version = VersionTLS13;
    auto server = Server(*accepted, ServerCfg());
    EXPECT_TRUE(server.has_value());
    if (!server) co_return;
    WaitGroup wg;
    wg.Add();
    Spawn([](TLSConnPtr s, WaitGroup* wg) -> awaitable<void> {
      EXPECT_TRUE((co_await s->Handshake()).has_value());
      wg->Done();
    }(*server, &wg));
    auto client = co_await ClientTLS({}, rec, cc);
    EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Message());
    co_await wg.Wait();
    if (!client) co_return;
    uint8_t seed = 0;
    for (const auto& c : cases) {
      std::vector<std::vector<uint8_t>> bufs;
      std::vector<uint8_t> joined;
      for (size_t n : c.parts) {
        std::vector<uint8_t> b(n);
        for (auto& x : b) x = seed++;
        joined.insert(joined.end(), b.begin(), b.end());
        bufs.push_back(std::move(b));
      }
      std::vector<std::span<const uint8_t>> parts(bufs.begin(), bufs.end());
      (void)rec->TakeRecordLengths();
      Spawn([](TLSConnPtr c, const std::vector<uint8_t>* joined,
               std::vector<std::span<const uint8_t>>* parts) -> awaitable<void> {
        auto w = co_await c->WriteRecords(*parts);
        EXPECT_TRUE(w && *w == joined->size());
      }(*client, &joined, &parts));
      std::vector<uint8_t> got(joined.size());
      auto r = co_await ReadFull(**server, got);
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(got == joined) << "first part " << c.parts[0];
      if (joined.size() <= 80 * 1024) {
        // Read before TakeRecordLengths below empties the list.
        EXPECT_EQ(rec->writes.size(), 1u) << "first part " << c.parts[0];
      }
      std::vector<size_t> want;
      // 17 is the inner type byte plus the 16-byte AEAD tag, so 5 bytes of plaintext show as 22.
      for (size_t n : c.records) want.push_back(n + 17);
      EXPECT_EQ(rec->TakeRecordLengths(), want) << "first part " << c.parts[0];
    }
    (void)(*client)->Close();
    (void)(*server)->Close();
  }));
}

TEST(StdTLS, ConcurrentWritesTakeTurns) {
  // Two writes at once, each larger than the socket takes while nobody reads, so the first
  // waits for the socket in the middle: the other waits for it, and the server reads one
  // write whole, then the other, whichever of Write, WriteParts and WriteRecords each is.
  constexpr size_t kEach = size_t{6} << 20;
  enum Way { kWrite, kParts, kRecords };
  // Pairs each method with a different one at least once, and Write with itself, since all three
  // have to take turns with one another.
  const std::pair<Way, Way> cases[] = {{kWrite, kWrite}, {kParts, kWrite}, {kRecords, kParts}, {kWrite, kRecords}};
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto pair = co_await Pair(ClientCfg(), ServerCfg());
    EXPECT_TRUE(pair.client && pair.server);
    if (!pair.client || !pair.server) co_return;
    for (const auto& [first, second] : cases) {
      WaitGroup wg;
      // Captures nothing, so its coroutines depend only on their own parameters. The payload lives
      // in the coroutine's frame and stays valid while the write is suspended.
      auto writer = [](TLSConnPtr c, Way way, uint8_t fill, WaitGroup* wg) -> awaitable<void> {
        const std::vector<uint8_t> b(kEach, fill);
        // Two parts, the first not a whole number of records.
        const std::span<const uint8_t> parts[2] = {std::span(b).first(7), std::span(b).subspan(7)};
        Result<size_t> w = size_t{0};
        if (way == kWrite) {
          w = co_await c->Write(b);
        } else if (way == kParts) {
          w = co_await c->WriteParts(parts);
        } else {
          w = co_await c->WriteRecords(parts);
        }
        EXPECT_TRUE(w && *w == kEach) << (w ? "" : w.error().Message());
        wg->Done();
      };
      // Both are counted before either is spawned, so the count cannot fall to zero between the
      // two.
      wg.Add(2);
      Spawn(writer(*pair.client, first, 'a', &wg));
      Spawn(writer(*pair.client, second, 'b', &wg));
      // Reading starts only after both writers are spawned, which lets the socket fill up while
      // the first write is under way.
      std::vector<uint8_t> got(2 * kEach);
      auto r = co_await ReadFull(**pair.server, got);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
      co_await wg.Wait();
      if (!r) co_return;
      // Either may have gone first; neither went out among the other's bytes.
      const uint8_t lead = got[0], next = lead == 'a' ? 'b' : 'a';
      EXPECT_EQ(std::count(got.begin(), got.begin() + kEach, lead), ptrdiff_t(kEach)) << first << " " << second;
      EXPECT_EQ(std::count(got.begin() + kEach, got.end(), next), ptrdiff_t(kEach)) << first << " " << second;
    }
    (void)(*pair.client)->Close();
    (void)(*pair.server)->Close();
  }));
}

TEST(StdTLS, ReadBufferedGivesWhatArrivedWithoutWaiting) {
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto cc = ClientCfg();
    cc->min_version = VersionTLS13;
    auto out = co_await Pair(cc, ServerCfg());
    EXPECT_TRUE(out.client && out.server);
    if (!out.client || !out.server) co_return;
    auto& c = *out.client;
    auto& s = *out.server;
    std::vector<uint8_t> got(8192);
    // Nothing has been sent yet: the answer is 0 at once, neither an error nor a wait.
    EXPECT_EQ(s->ReadBuffered(got), 0u);
    std::vector<uint8_t> sent;
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t> msg(1000, uint8_t('a' + i));
      sent.insert(sent.end(), msg.begin(), msg.end());
      EXPECT_TRUE((co_await c->Write(msg)).has_value());
    }
    size_t n = 0;
    // The three messages may arrive together or apart, so the loop counts bytes, not rounds. Each
    // successful WaitBuffered must leave at least one byte for ReadBuffered; a 0 here would
    // otherwise make the loop spin.
    while (n < sent.size()) {
      EXPECT_TRUE((co_await s->WaitBuffered()).has_value());
      const size_t k = s->ReadBuffered(std::span(got).subspan(n));
      EXPECT_GT(k, 0u);
      if (k == 0) co_return;
      n += k;
    }
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), got.begin()));
    EXPECT_EQ(s->ReadBuffered(got), 0u);
    // A record opened and handed out a byte at a time: the rest of its plaintext is at hand
    // though no received bytes wait any more, for ReadBuffered and WaitBuffered alike.
    EXPECT_TRUE((co_await c->Write(std::vector<uint8_t>(3000, 'z'))).has_value());
    EXPECT_TRUE((co_await s->WaitBuffered()).has_value());
    size_t bytes = 0;
    for (;;) {
      uint8_t one = 0;
      const size_t k = s->ReadBuffered(std::span(&one, 1));
      if (k == 0) break;
      EXPECT_EQ(one, 'z');
      // True after 999, 1999 and 2999 bytes. At 2999 one byte of plaintext is left and no more is
      // on its way, so a WaitBuffered that looked only at the socket would hang. It is not called
      // at 3000, where there would be nothing to wait for.
      if (++bytes % 1000 == 999) EXPECT_TRUE((co_await s->WaitBuffered()).has_value());
    }
    EXPECT_EQ(bytes, 3000u);
    // The end of the stream: WaitBuffered and Read give it, ReadBuffered gives nothing.
    EXPECT_TRUE(c->Close().has_value());
    // The end of the stream has to stay visible: after WaitBuffered has reported it, Read below
    // must report it again.
    auto end = co_await s->WaitBuffered();
    EXPECT_TRUE(!end && Is(end.error(), ErrEOF)) << (end ? "ok" : end.error().Message());
    EXPECT_EQ(s->ReadBuffered(got), 0u);
    auto r = co_await s->Read(got);
    EXPECT_TRUE(!r && Is(r.error(), ErrEOF));
    (void)s->Close();
  }));
}

// A plain OpenSSL server on a blocking socket in a thread of its own: it echoes what it reads
// and asks for a key update every few reads. Our client writes and reads at once, so its
// answers are sealed by reads while writes are under way; the server counts the KeyUpdate
// messages it receives and fails on any record it cannot open.
class KeyUpdatingEcho {
 public:
  // `total` is the number of bytes to echo before the server stops writing. The socket is bound to
  // port 0 and already listening when the constructor returns, so a client may connect to Port()
  // before the thread reaches accept. The thread starts last, in the body, when fd_, port_ and the
  // members declared after thread_ are all initialised.
  explicit KeyUpdatingEcho(size_t total) : total_(total) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before fd_ is closed, so accept never works on a closed or reused
  // descriptor.
  ~KeyUpdatingEcho() {
    Join();
    ::close(fd_);
  }
  // A client that never came (its test failed first) ends the accept.
  void Join() {
    ::shutdown(fd_, SHUT_RDWR);
    // The check lets the destructor call Join again after a test has done so. The shutdown above
    // acts on the listening socket only; a connection already accepted ends when the client closes
    // it.
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return port_; }
  // requested_ and failed_ are plain fields written by the server thread, so read them after Join.
  int Requested() const { return requested_; }
  int Received() const { return received_.load(); }
  bool Failed() const { return failed_; }

 private:
  // Accepts one client, echoes until total_ bytes have gone back, then reads on until the client
  // ends the stream. Failures are kept in failed_ for the test to check on its own thread.
  void Serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      failed_ = true;
      return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    // KeyUpdate messages exist only in TLS 1.3.
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    BIO* cb = BIO_new_mem_buf(P().server.cert_pem.data(), int(P().server.cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(P().server.key_pem.data(), int(P().server.key_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    // OpenSSL takes a plain function pointer here, so the lambda cannot capture and gets the
    // counter through `arg`. It counts incoming handshake messages whose first byte is 24, the
    // type of KeyUpdate.
    SSL_CTX_set_msg_callback(ctx, [](int write_p, int, int type, const void* buf, size_t len, SSL*, void* arg) {
      if (!write_p && type == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const uint8_t*>(buf)[0] == 24) {
        static_cast<std::atomic<int>*>(arg)->fetch_add(1);
      }
    });
    SSL_CTX_set_msg_callback_arg(ctx, &received_);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) != 1) {
      failed_ = true;
    } else {
      std::vector<uint8_t> b(16384);
      size_t echoed = 0;
      // Counting starts at 1, so the first key update is asked for on the eighth read.
      for (int reads = 1; echoed < total_; ++reads) {
        size_t n = 0;
        if (SSL_read_ex(ssl, b.data(), b.size(), &n) != 1) {
          failed_ = true;
          break;
        }
        // This only queues the request; it leaves with the SSL_write_ex that follows. A refused
        // call is not counted, which keeps requested_ a true upper bound for the answers.
        if (reads % 8 == 0 && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1) ++requested_;
        size_t w = 0;
        if (SSL_write_ex(ssl, b.data(), n, &w) != 1 || w != n) {
          failed_ = true;
          break;
        }
        echoed += n;
      }
      // Whatever still comes (the client's close_notify) is read before the socket closes.
      size_t n = 0;
      // Closing a TCP socket with unread data can reset the connection and cost the client the
      // last echoed bytes.
      while (SSL_read_ex(ssl, b.data(), b.size(), &n) == 1) {
      }
    }
    // The read that ended the loop may leave entries in this thread's OpenSSL error queue.
    ERR_clear_error();
    // The context holds its own references to the certificate and key, so these calls release only
    // the ones made here. SSL_set_fd does not hand over the descriptor, so it is closed separately
    // at the end.
    SSL_free(ssl);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    SSL_CTX_free(ctx);
    ::close(c);
  }

  size_t total_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  int requested_ = 0;
  std::atomic<int> received_{0};
  bool failed_ = false;
};

TEST(StdTLS, KeyUpdatesAnsweredWhileWriting) {
  constexpr size_t kTotal = size_t{8} << 20;
  KeyUpdatingEcho server(kTotal);
  EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> {
    auto raw = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), server.Port()));
    EXPECT_TRUE(raw.has_value());
    if (!raw) co_return;
    auto c = co_await ClientTLS({}, *raw, ClientCfg());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (!c) co_return;
    WaitGroup wg;
    wg.Add();
    // Writes of every size class: a short record, whole records, and more than one flush.
    Spawn([](TLSConnPtr c, WaitGroup* wg) -> awaitable<void> {
      // One round comes to 286489 bytes; the last write is cut to what is left of kTotal.
      const size_t sizes[] = {100, 16384, 70000, 5, 200000};
      std::vector<uint8_t> b;
      for (size_t sent = 0, i = 0; sent < kTotal; ++i) {
        const size_t n = std::min(sizes[i % 5], kTotal - sent);
        b.resize(n);
        // Each byte follows from its position in the whole stream, so the reader can check the
        // echo without a copy: position 10 holds 10 * 7 + 3 = 73.
        for (size_t k = 0; k < n; ++k) b[k] = uint8_t((sent + k) * 7 + 3);
        auto w = co_await c->Write(b);
        EXPECT_TRUE(w && *w == n) << (w ? "" : w.error().Message());
        // Leaves the loop and not the coroutine, so that Done is still called.
        if (!w) break;
        sent += n;
      }
      wg->Done();
    }(*c, &wg));
    std::vector<uint8_t> got(65536);
    size_t read = 0;
    bool same = true;
    // Reads while the writer is still sending. The server uses a blocking socket and stops reading
    // while its echo cannot leave, so finishing all the writes first could lock both ends.
    while (read < kTotal) {
      auto r = co_await (*c)->Read(got);
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
      if (!r) break;
      // Gathered into one flag, so a mismatch gives a single failure and not one for each of 8
      // million bytes.
      for (size_t k = 0; k < *r; ++k) same = same && got[k] == uint8_t((read + k) * 7 + 3);
      read += *r;
    }
    co_await wg.Wait();
    EXPECT_EQ(read, kTotal);
    EXPECT_TRUE(same);
    (void)(*c)->Close();
  }));
  // The client's Close above ends the server's last read loop; Join then makes its plain counters
  // readable here.
  server.Join();
  EXPECT_FALSE(server.Failed());
  // One read returns at most 16384 bytes, so 8 MiB take at least 512 reads and, at one in eight,
  // 64 requests.
  EXPECT_GT(server.Requested(), 10);
  // Each request is answered by the next write; requests that meet before it share one.
  EXPECT_GT(server.Received(), 0);
  EXPECT_LE(server.Received(), server.Requested());
}

}  // namespace
}  // namespace engine::component::tls::stdtls
