/*
 * Runs the client and server handshakes against scripted connections and in-memory pipes, and
 * checks what they put on the wire with keys and decryption computed here through OpenSSL. A
 * scripted connection replays fixed input and keeps what is written to it, so one side's output
 * can be fed to the other as input. Refusal tests compare the exact error text and ask the
 * returned error for its capture, which has to hand back the client's bytes. Later tests cover
 * session messages, UDP frames, the early handshake carried in a request payload, and the HTTP
 * tunnel front. The handshakes share one key, and a repeated hello is refused across calls, so a
 * hello meant to pass needs a nonce of its own.
 */
#include "core/engine/transport/sudoku/handshake.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/socket/scripted_conn.h"
#include "core/engine/transport/sudoku/early.h"
#include "core/engine/transport/sudoku/layers.h"
#include "core/engine/transport/sudoku/uot.h"

namespace engine::transport::sudoku {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<uint8_t>;

const std::string kKey = "handshake test key";

// Server configurations are made here as well; the two sides then differ in the tables passed in.
// With pure false the server's answer is packed and has to be decoded with PackedConn, while the
// client's direction uses the grid connection.
ProtocolConfig ClientConfig(std::vector<obfs::TablePtr> tables, std::string method, bool pure) {
  ProtocolConfig c;
  c.Tables = std::move(tables);
  c.Key = kKey;
  c.AEADMethod = std::move(method);
  c.PaddingMin = 10;
  c.PaddingMax = 30;
  c.EnablePureDownlink = pure;
  c.ServerAddress = "sudoku.example:8443";
  c.TargetAddress = "example.com:443";
  return c;
}

// The pre-shared base of one direction, from the seed by OpenSSL's HKDF (expand only).
Buf TestPSK(std::string_view seed, std::string_view label) {
  // The seed's SHA-256 takes the place of HKDF's extract step, so these 32 bytes go straight into
  // expand as the key. The label alone separates the two directions: one seed with two labels
  // gives two unrelated bases.
  uint8_t prk[32];
  SHA256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), prk);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  // The parameters hold pointers to prk, mode and the label rather than copies, so all three must
  // stay alive until the derive call returns. The length 0 given for the digest name tells OpenSSL
  // to measure the string itself.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
                         OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, prk, 32),
                         OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(label.data()), label.size()),
                         OSSL_PARAM_construct_end()};
  Buf out(32);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), 32, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// Opens the records of a decoded stream with keys computed here; the plaintexts in order.
std::vector<Buf> OpenRecords(const Buf& stream, const Buf& base, const std::string& method) {
  // A record is a two-byte big-endian length, a 12-byte header, the ciphertext and a 16-byte tag.
  // A 6-byte plaintext thus has length 12 + 6 + 16 = 34 and begins with 0x00 0x22. An incomplete
  // record at the end stops the loop without an error, so callers must check how many records came
  // back.
  std::vector<Buf> out;
  size_t off = 0;
  while (off + 2 <= stream.size()) {
    const size_t len = size_t(stream[off]) << 8 | stream[off + 1];
    if (off + 2 + len > stream.size()) break;
    const uint8_t* f = stream.data() + off + 2;
    const uint32_t epoch = uint32_t(f[0]) << 24 | uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
    // The record key is an HMAC under the direction's base over a fixed label, the method name and
    // the epoch in big-endian order. The epoch is read from the record itself, so a record can be
    // opened without knowing those before it. The result is 32 bytes long, of which AES-128 uses
    // the first 16.
    Buf msg = {'z', 'u', 'p', '-', 's', 'u', 'd', 'o', 'k', 'u', '-', 'r', 'e', 'c'};
    msg.insert(msg.end(), method.begin(), method.end());
    for (int i = 3; i >= 0; --i) msg.push_back(uint8_t(epoch >> (8 * i)));
    uint8_t key[32];
    unsigned kl = 32;
    HMAC(EVP_sha256(), base.data(), int(base.size()), msg.data(), msg.size(), key, &kl);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The 12 header bytes serve as the nonce, which is the default nonce length of both ciphers.
    // Any method other than aes-128-gcm is opened as ChaCha20-Poly1305.
    EVP_DecryptInit_ex(ctx, method == "aes-128-gcm" ? EVP_aes_128_gcm() : EVP_chacha20_poly1305(), nullptr, key, f);
    int n = 0;
    // A null output pointer feeds the header in as associated data. The tag therefore covers it
    // too, and a changed epoch or counter byte makes the final step fail.
    EVP_DecryptUpdate(ctx, nullptr, &n, f, 12);
    Buf plain(len - 12 - 16);
    if (!plain.empty()) EVP_DecryptUpdate(ctx, plain.data(), &n, f + 12, int(plain.size()));
    // The expected tag has to be set before the final call, because that call does the comparison.
    // Until it succeeds the bytes in plain are unverified, which is why they are added to the
    // result after the check.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(f + len - 16));
    const bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + plain.size(), &n) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_TRUE(ok) << "record " << out.size();
    if (!ok) break;
    out.push_back(std::move(plain));
    off += 2 + len;
  }
  return out;
}

// Decodes a spelled stream with our decoder (the tables are shared by both ends).
template <class Reader>
Buf Despell(const Buf& wire, const obfs::TablePtr& t) {
  // The received bytes become the script of a connection, and the chosen reader decodes them as it
  // would from a peer. The grid connection takes one more constructor argument than the other
  // readers, hence the compile-time branch.
  auto in = std::make_shared<ScriptedConn>(wire);
  std::shared_ptr<engine::Conn> r;
  if constexpr (std::is_same_v<Reader, obfs::Conn>) {
    r = std::make_shared<obfs::Conn>(in, t, 0, 0, false);
  } else {
    r = std::make_shared<Reader>(in, t, 0, 0);
  }
  Buf out;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Buf b(4096);
    // Any read error ends the loop, the end of the script as well as a byte that does not decode.
    // A damaged stream therefore shows up as missing output, which the record checks of the
    // callers catch.
    for (;;) {
      auto n = co_await r->Read(b);
      if (!n) co_return;
      out.insert(out.end(), b.begin(), b.begin() + ptrdiff_t(*n));
    }
  }));
  return out;
}

// A client's first flight, as the server would receive it (the client gives up at EOF).
Buf ClientFlight(const ProtocolConfig& cfg) {
  // With an empty script the client can write its hello, but its first read meets the end of the
  // stream. The handshake has to fail at that point, and the sink then holds the hello and nothing
  // later.
  auto sink = std::make_shared<ScriptedConn>(Buf{});
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto rc = co_await ClientHandshake(sink, &cfg);
    EXPECT_FALSE(rc);
    if (!rc) {
      EXPECT_EQ(rc.error().Message(), "read server hello failed: EOF");
    }
  }));
  return sink->output;
}

TEST(SudokuHandshake, ClientAndServerHellosOnTheWire) {
  // One table made from the client seed serves both ends, so the same configuration can be copied
  // for the server and the test can decode either direction with it.
  auto t = *obfs::NewTableWithCustom(ClientAEADSeed(kKey), "prefer_entropy", "");
  ProtocolConfig cfg = ClientConfig({t}, "chacha20-poly1305", false);
  const Buf flight = ClientFlight(cfg);
  const std::string text(flight.begin(), flight.end());
  const size_t end = text.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(text.starts_with("POST /") || text.starts_with("GET /"));
  EXPECT_NE(text.find("\r\nHost: sudoku.example:8443\r\n"), std::string::npos);
  // The grid bytes begin after the four bytes of the blank line that ends the HTTP header. From
  // there on each byte must be a hint of the table's layout or a member of its padding pool; a
  // stray byte would mean that something bypassed the spelling.
  const Buf grid(flight.begin() + ptrdiff_t(end + 4), flight.end());
  for (uint8_t b : grid)
    ASSERT_TRUE(t->layout.isHint(b) || std::count(t->PaddingPool.begin(), t->PaddingPool.end(), b)) << int(b);

  const std::string seed = ClientAEADSeed(kKey);
  const Buf c2s = TestPSK(seed, "zup-sudoku-c2s"), s2c = TestPSK(seed, "zup-sudoku-s2c");
  const auto records = OpenRecords(Despell<obfs::Conn>(grid, t), c2s, "chacha20-poly1305");
  ASSERT_EQ(records.size(), 2u) << "the frame header and the payload, one record each";
  // The frame header is the three letters, the message type 1 and the payload length in two
  // big-endian bytes, here 0 and 68. It travels in a record of its own, apart from the payload.
  EXPECT_EQ(records[0], (Buf{'k', 'i', 'p', 1, 0, 68}));
  const Buf& hello = records[1];
  ASSERT_EQ(hello.size(), 68u);
  // The hello is 8 bytes of big-endian time, 8 of user hash, 16 of nonce, 32 of X25519 public key
  // and 4 of features: 8 + 8 + 16 + 32 + 4 = 68. The public key at offsets 32 to 63 is random and
  // is not compared.
  int64_t ts = 0;
  for (int i = 0; i < 8; ++i) ts = ts << 8 | hello[size_t(i)];
  EXPECT_NEAR(double(ts), double(std::time(nullptr)), 5);
  uint8_t digest[32];
  SHA256(reinterpret_cast<const uint8_t*>(kKey.data()), kKey.size(), digest);
  // The user hash is the first 8 bytes of the SHA-256 of the configured key itself, not of the
  // seed derived from it. The server reports the same 8 bytes as 16 hex characters.
  EXPECT_EQ(Buf(hello.begin() + 8, hello.begin() + 16), Buf(digest, digest + 8));
  EXPECT_EQ(Buf(hello.begin() + 64, hello.end()), (Buf{0, 0, 0, 0x17}));
  const Buf nonce(hello.begin() + 16, hello.begin() + 32);

  // The server answers on the packed downlink with a server hello echoing the nonce; the
  // header in front is consumed, and a stream without it is accepted as well.
  ProtocolConfig scfg = cfg;
  // The second round needs a flight of its own, because the server has already accepted the nonce
  // of the first and would call it a replay. That is also why the echoed nonce is compared in the
  // first round alone.
  for (bool with_header : {true, false}) {
    const Buf input = with_header ? flight : ClientFlight([&] {
      ProtocolConfig bare = cfg;
      bare.DisableHTTPMask = true;
      return bare;
    }());
    auto raw = std::make_shared<ScriptedConn>(input);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto r = co_await ServerHandshake(raw, &scfg);
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      if (r) {
        EXPECT_EQ(r->radu.UserHash, crypto::EncodeHex(std::span(digest, 8)));
      }
    }));
    const auto answer = OpenRecords(Despell<obfs::PackedConn>(raw->output, t), s2c, "chacha20-poly1305");
    ASSERT_EQ(answer.size(), 2u);
    // The answer is type 2 with 52 bytes: the client's nonce at 0 to 15, 32 bytes that are not
    // compared here, and the features at 48 to 51.
    EXPECT_EQ(answer[0], (Buf{'k', 'i', 'p', 2, 0, 52}));
    ASSERT_EQ(answer[1].size(), 52u);
    if (with_header) {
      EXPECT_EQ(Buf(answer[1].begin(), answer[1].begin() + 16), nonce);
    }
    EXPECT_EQ(Buf(answer[1].begin() + 48, answer[1].end()), (Buf{0, 0, 0, 0x17}));
  }

  // The same flight again is a replay; the capture holds every byte the client sent.
  auto again = std::make_shared<ScriptedConn>(flight);
  // This is a new connection and a new call, so the refusal shows that the record of used nonces
  // outlives a single handshake. The capture must include the HTTP header, although the server had
  // already consumed it before it could read the hello.
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto r = co_await ServerHandshake(again, &scfg);
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_EQ(r.error().Message(), "replay");
    auto capture = std::dynamic_pointer_cast<BufferedRecorder>(SuspiciousConn(r.error()));
    EXPECT_TRUE(capture);
    if (capture) {
      EXPECT_EQ(capture->GetBufferedAndRecorded(), flight);
    }
  }));
}

struct Shape {
  std::string type;
  bool pure;
  std::string method;
  std::vector<std::string> patterns;
};

// Client and server over an in-memory pipe: the handshake, the session message, data both ways.
void RunSession(const Shape& s) {
  const std::string seed = ClientAEADSeed(kKey);
  // The two ends build their tables from different seeds, one derived for the client and one for
  // the server, out of the same key. The session works only if both seeds lead to tables that
  // agree.
  auto client_tables = *NewTablesWithCustomPatterns(seed, s.type, "", s.patterns);
  auto server_tables = *NewServerTablesWithCustomPatterns(ServerAEADSeed(kKey), s.type, "", s.patterns);
  ProtocolConfig ccfg = ClientConfig(client_tables, s.method, s.pure);
  ProtocolConfig scfg = ClientConfig(server_tables, s.method, s.pure);
  auto [a, b] = common::net::deadline::Pipe();
  ConnPtr client_end = a, server_end = b;
  const std::string what = s.type + (s.pure ? " pure " : " packed ") + s.method + " tables " + std::to_string(s.patterns.size());
  auto served = std::make_shared<bool>(false);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // The server runs as its own task because the client waits for an answer in the middle of its
    // handshake; run one after the other they would block. The values are passed as parameters and
    // not captured, since the closure is a temporary that is gone before the coroutine finishes,
    // while parameters live in the coroutine's frame.
    Spawn([](ConnPtr raw, ProtocolConfig cfg, std::shared_ptr<bool> served, std::string what) -> awaitable<void> {
      auto hs = co_await ServerHandshake(raw, &cfg);
      EXPECT_TRUE(hs) << what << ": " << (hs ? "" : hs.error().Message());
      if (!hs) co_return;
      auto session = co_await ReadServerSession(hs->conn, &hs->radu);
      EXPECT_TRUE(session) << what;
      if (!session) co_return;
      EXPECT_EQ(session->Type, SessionType::SessionTypeTCP);
      EXPECT_EQ(session->Target, "example.com:443");
      Buf buf(4);
      EXPECT_TRUE(co_await ReadFull(*session->Conn, buf));
      EXPECT_EQ(std::string(buf.begin(), buf.end()), "ping") << what;
      *served = true;
      // 100000 bytes exceed the 65535 that a two-byte record length can state, so this write has
      // to be split into several records and put together again by the reader.
      const Buf big(100000, 0x5C);
      EXPECT_TRUE(co_await session->Conn->Write(big));
    }(server_end, scfg, served, what));
    auto rc = co_await ClientHandshake(client_end, &ccfg);
    EXPECT_TRUE(rc) << what << ": " << (rc ? "" : rc.error().Message());
    if (!rc) co_return;
    EXPECT_TRUE(co_await WriteOpenTCP(rc->get(), "example.com:443"));
    const Buf ping = {'p', 'i', 'n', 'g'};
    EXPECT_TRUE(co_await (*rc)->Write(ping));
    Buf back(100000);
    EXPECT_TRUE(co_await ReadFull(**rc, back)) << what;
    EXPECT_EQ(back, Buf(100000, 0x5C)) << what;
  })) << what;
  // A task that stops early or never runs cannot report the checks it did not reach. This flag,
  // set once the ping has arrived, proves that the server got that far.
  EXPECT_TRUE(*served) << what;
  (void)client_end->Close();
  // Let the server's task see the close and end.
  RunFor(5s, []() -> awaitable<void> { co_await SleepFor(std::chrono::milliseconds(1)); });
}

TEST(SudokuHandshake, SessionsOverAPipe) {
  // The four table types and two downlink kinds give 8 pairs, and each runs three record methods
  // with no patterns plus one method with these three patterns: 8 x 4 = 32 sessions. The patterns
  // make the server find the client's table among several.
  const std::vector<std::string> three = {"xxppvvvv", "vvvvppxx", "xpxpvvvv"};
  for (std::string type : {"prefer_entropy", "prefer_ascii", "up_ascii_down_entropy", "up_entropy_down_ascii"}) {
    for (bool pure : {false, true}) {
      for (std::string method : {"chacha20-poly1305", "aes-128-gcm", "none"}) {
        RunSession({type, pure, method, {}});
      }
      RunSession({type, pure, "chacha20-poly1305", three});
    }
  }
}

// Writes a client hello of our choosing through the client layers.
awaitable<Result<void>> SendHello(ConnPtr raw, ProtocolConfig cfg, obfs::TablePtr table, int64_t ts,
                                  std::array<uint8_t, 16> nonce, std::optional<uint32_t> hint) {
  // The layers are built from the raw connection upwards: the spelling first, then the records on
  // top, so that the bytes spelled are already encrypted. The client writes with the c2s base and
  // reads with the s2c base.
  ConnPtr obfuscated = buildClientObfsConn(raw, cfg, table);
  const auto psk = derivePSKDirectionalBases(ClientAEADSeed(cfg.Key));
  auto rc = crypto::RecordConn::New(obfuscated, cfg.AEADMethod, psk.c2s, psk.s2c);
  KIPClientHello h;
  h.Timestamp = ts;
  h.Nonce = nonce;
  h.UserHash = kipUserHashFromKey(cfg.Key);
  // The private half of this key pair is dropped, so this client could never reach session keys.
  // That is enough here, as the tests look at how the server judges the hello.
  h.ClientPub = GenerateX25519()->pub;
  h.Features = 0x17;
  // The flag decides whether a hint is sent at all; the 0 below merely fills the field when there
  // is none. Without the flag a real hint of 0 could not be told from a missing one.
  h.HasTableHint = hint.has_value();
  h.TableHint = hint.value_or(0);
  co_return co_await WriteKIPMessage(rc->get(), KIPTypeClientHello, h.EncodePayload());
}

// The refusal cases share one user, so each takes a new nonce; otherwise a replay could hide the
// refusal that is being tested.
std::array<uint8_t, 16> FreshNonce() {
  std::array<uint8_t, 16> n;
  RAND_bytes(n.data(), 16);
  return n;
}

TEST(SudokuHandshake, ServerRefusals) {
  const std::string seed = ClientAEADSeed(kKey);
  auto one = *NewTablesWithCustomPatterns(seed, "prefer_entropy", "", {});
  auto several = *NewTablesWithCustomPatterns(seed, "prefer_entropy", "", {"xxppvvvv", "vvvvppxx"});
  const int64_t now = std::time(nullptr);
  struct Case {
    std::string name;
    std::vector<obfs::TablePtr> tables;
    // A negative skew needs no margin: a hello written 61 seconds old only grows older while the
    // case runs.
    int64_t skew;  // the hello's clock against ours when it is written
    std::optional<uint32_t> hint;
    std::string want;
  };
  // A hello from a clock that runs ahead is refused only while the server's clock stays
  // behind it by more than the skew, so its lead leaves room for a slow test.
  const Case cases[] = {
      {"skew one table", one, 90, std::nullopt, "time skew/replay"},
      {"skew several", several, 90, several[1]->Hint(), "handshake table selection failed"},
      {"old hello", one, -61, std::nullopt, "time skew/replay"},
      {"unknown hint", several, 0, 12345u, "resolve table hint failed: unknown table hint: 12345"},
      {"hint of another uplink", several, 0, several[0]->Hint(),
       "resolve table hint failed: table hint " + std::to_string(several[0]->Hint()) + " mismatches probed uplink table"},
  };
  // The same 90 second lead is reported in two ways. With one table the hello is decoded and then
  // refused for its time, while with several the clock check takes part in the choice of table, so
  // no candidate is accepted and the selection itself fails.
  for (const Case& c : cases) {
    ProtocolConfig cfg = ClientConfig(c.tables, "aes-128-gcm", false);
    // The mask is off for both ends, so the input starts directly with grid bytes and no header
    // has to be parsed before the table is chosen.
    cfg.DisableHTTPMask = true;
    auto sink = std::make_shared<ScriptedConn>(Buf{});
    // The client used the last table; the hint may name another.
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      const int64_t ts = std::time(nullptr) + c.skew;
      EXPECT_TRUE(co_await SendHello(sink, cfg, c.tables.back(), ts, FreshNonce(), c.hint));
    }));
    auto raw = std::make_shared<ScriptedConn>(sink->output);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto r = co_await ServerHandshake(raw, &cfg);
      EXPECT_FALSE(r) << c.name;
      if (r) co_return;
      EXPECT_EQ(r.error().Message(), c.want) << c.name;
      auto capture = std::dynamic_pointer_cast<BufferedRecorder>(SuspiciousConn(r.error()));
      EXPECT_TRUE(capture) << c.name;
      if (capture) {
        EXPECT_EQ(capture->GetBufferedAndRecorded(), sink->output) << c.name;
      }
    }));
  }
  // The same nonce twice from one client is a replay.
  ProtocolConfig cfg = ClientConfig(one, "chacha20-poly1305", true);
  // Both rounds repeat the user, the time and the nonce, but SendHello makes a new key pair each
  // time, so the hellos differ. The second refusal therefore rests on the nonce and not on a
  // comparison of whole messages.
  const auto nonce = FreshNonce();
  for (std::string want : {"", "replay"}) {
    auto sink = std::make_shared<ScriptedConn>(Buf{});
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> { EXPECT_TRUE(co_await SendHello(sink, cfg, one[0], now, nonce, {})); }));
    auto raw = std::make_shared<ScriptedConn>(sink->output);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto r = co_await ServerHandshake(raw, &cfg);
      EXPECT_EQ(r ? "" : r.error().Message(), want);
    }));
  }
  // Bytes no table decodes, arriving in one piece: the grid connection stops reading at the
  // first miss, and the capture still hands back all of them, the unread tail included.
  {
    Buf noise(300);
    // The factor 37 is odd, so the sequence 11, 48, 85 and so on runs through all 256 byte values
    // before it repeats at index 256. The 300 bytes thus include values outside any one table's
    // alphabet.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = uint8_t(i * 37 + 11);
    auto raw = std::make_shared<ScriptedConn>(noise);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto r = co_await ServerHandshake(raw, &cfg);
      EXPECT_FALSE(r);
      if (r) co_return;
      auto capture = std::dynamic_pointer_cast<BufferedRecorder>(SuspiciousConn(r.error()));
      EXPECT_TRUE(capture);
      if (capture) {
        EXPECT_EQ(capture->GetBufferedAndRecorded(), noise);
      }
    }));
  }
  // A configuration that does not validate is refused before anything is read.
  ProtocolConfig bad = cfg;
  bad.AEADMethod = "rc4";
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto r = co_await ServerHandshake(std::make_shared<ScriptedConn>(Buf{}), &bad);
    EXPECT_TRUE(!r && r.error().Message().starts_with("invalid config: invalid aead-method: rc4"));
    // Nothing was read from the client at this point, so the error carries no connection to hand
    // back. Callers must be ready for a null result from SuspiciousConn.
    EXPECT_FALSE(SuspiciousConn(r.error()));
    auto c = co_await ClientHandshake(std::make_shared<ScriptedConn>(Buf{}), nullptr);
    EXPECT_EQ(c.error().Message(), "config is required");
  }));
}

TEST(SudokuHandshake, SilentClientTimesOut) {
  const std::string seed = ClientAEADSeed(kKey);
  struct Case {
    std::vector<std::string> patterns;
    std::string want;
  };
  // Without patterns the server reads the hello directly, and with two it reads through the probe.
  // Both paths must obey the same timeout, and the message prefix shows which of them was waiting.
  for (const Case& c : {Case{{}, "handshake read failed: "}, Case{{"xxppvvvv", "vvvvppxx"}, "handshake probe read failed: "}}) {
    ProtocolConfig cfg = ClientConfig(*NewTablesWithCustomPatterns(seed, "prefer_entropy", "", c.patterns), "aes-128-gcm", false);
    cfg.HandshakeTimeoutSeconds = 1;
    auto [a, b] = common::net::deadline::Pipe();
    // The other end stays open and silent. Were it closed, the server would see the end of the
    // stream at once instead of waiting for its deadline.
    ConnPtr server_end = b;
    const auto start = SteadyClock::now();
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      auto r = co_await ServerHandshake(server_end, &cfg);
      EXPECT_FALSE(r);
      if (r) co_return;
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
      EXPECT_TRUE(r.error().Message().ends_with("i/o timeout")) << r.error().Message();
      EXPECT_TRUE(IsTimeout(r.error()));
      auto capture = std::dynamic_pointer_cast<BufferedRecorder>(SuspiciousConn(r.error()));
      EXPECT_TRUE(capture && capture->GetBufferedAndRecorded().empty());
    }));
    // The limit is one second; 900 ms leaves room for timer granularity while still showing that
    // the server did wait. The upper bound is the ten seconds given to RunFor.
    EXPECT_GE(SteadyClock::now() - start, 900ms);
    (void)a->Close();
  }
}

TEST(SudokuProbe, Limits) {
  const std::string seed = ClientAEADSeed(kKey);
  // Padding bytes of the entropy layout leave every table short of a hello.
  auto three = *NewTablesWithCustomPatterns(seed, "prefer_entropy", "", {"", "", ""});
  three[1] = *obfs::NewTableWithCustom("other key", "prefer_entropy", "");
  three[2] = *obfs::NewTableWithCustom("third key", "prefer_entropy", "");
  ProtocolConfig cfg = ClientConfig(three, "chacha20-poly1305", false);
  // 70000 bytes exceed the probe's limit of 65536 by 4464. The capture below must hold exactly
  // 65536 bytes, which shows that the probe stops at the limit and leaves the rest unread.
  const Buf padding(70000, 0x80);
  auto raw = std::make_shared<ScriptedConn>(padding);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto r = co_await ServerHandshake(raw, &cfg);
    EXPECT_FALSE(r);
    if (r) co_return;
    EXPECT_EQ(r.error().Message(), "handshake probe exceeded 65536 bytes");
    auto capture = std::dynamic_pointer_cast<BufferedRecorder>(SuspiciousConn(r.error()));
    EXPECT_TRUE(capture);
    if (capture) {
      EXPECT_EQ(capture->GetBufferedAndRecorded(), Buf(65536, 0x80));
    }
  }));

  // 255 candidates, 64 KiB that decide none of them: each byte is decoded once per table.
  size_t decoded = 0;
  SetProbeDecodeCounter([&](size_t n) { decoded += n; });
  // 255 is the largest number of candidates the server takes, as the 256 below are refused.
  // Repeating one table is enough, because the count measures work per candidate and not per
  // distinct table.
  std::vector<obfs::TablePtr> many(255, three[0]);
  ProtocolConfig wide = ClientConfig(many, "chacha20-poly1305", false);
  auto in = std::make_shared<ScriptedConn>(padding);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto r = co_await ServerHandshake(in, &wide);
    EXPECT_EQ(r ? "" : r.error().Message(), "handshake probe exceeded 65536 bytes");
  }));
  // The counter is global and its lambda refers to a local variable, so it must be removed before
  // this test returns.
  SetProbeDecodeCounter(nullptr);
  // 255 x 65536 = 16711680 is the cost of one pass per candidate. Decoding the gathered bytes
  // again from the start after each read would give a far larger number.
  EXPECT_EQ(decoded, 255u * 65536u);
  std::vector<obfs::TablePtr> too_many(256, three[0]);
  ProtocolConfig over = ClientConfig(too_many, "chacha20-poly1305", false);
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto r = co_await ServerHandshake(std::make_shared<ScriptedConn>(padding), &over);
    EXPECT_EQ(r ? "" : r.error().Message(), "too many table candidates: 256");
  }));
}

TEST(SudokuProbe, HeaderCapAndGarbage) {
  auto t = *obfs::NewTableWithCustom(ClientAEADSeed(kKey), "prefer_entropy", "");
  ProtocolConfig cfg = ClientConfig({t}, "chacha20-poly1305", false);
  // The header never reaches its blank line. It starts with 23 bytes and grows by 1009 per line,
  // so it ends at 23 + 40 x 1009 = 40383 bytes, beyond the 32768 used as the bound below.
  std::string huge = "POST /upload HTTP/1.1\r\n";
  while (huge.size() < 40000) huge += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  struct Case {
    std::string input, want;
    size_t capture;
  };
  for (const Case& c : {Case{huge, "invalid http header: http header too large", huge.size()},
                        Case{"PATCHWORK quilt\r\n\r\nrest", "invalid http header: invalid method or garbage: PATCHWORK quilt", 23}}) {
    auto raw = std::make_shared<ScriptedConn>(Buf(c.input.begin(), c.input.end()));
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto r = co_await ServerHandshake(raw, &cfg);
      EXPECT_EQ(r ? "" : r.error().Message(), c.want);
      if (r) co_return;
      auto capture = std::dynamic_pointer_cast<BufferedRecorder>(SuspiciousConn(r.error()));
      EXPECT_TRUE(capture);
      // What was consumed and what the reader still holds: the client's bytes so far.
      if (capture) {
        const Buf got = capture->GetBufferedAndRecorded();
        EXPECT_EQ(std::string(got.begin(), got.end()), c.input.substr(0, got.size()));
        // For the second case this is min(23, 32768) = 23, the whole input, so the text after the
        // bad header must be handed back too. For the oversized header it is 32768, as the server
        // may stop before it has taken in everything.
        EXPECT_GE(got.size(), std::min<size_t>(c.capture, 32768));
      }
    }));
  }
}

TEST(SudokuHandshake, ResolveTableHint) {
  auto ascii = *NewTablesWithCustomPatterns("s", "up_ascii_down_entropy", "", {"xxppvvvv", "vvvvppxx"});
  auto entropy = *NewTablesWithCustomPatterns("s", "prefer_entropy", "", {"xxppvvvv", "vvvvppxx"});
  KIPClientHello h;
  EXPECT_EQ(*ResolveClientHelloTable(entropy[0], entropy, h), entropy[0]);
  h.HasTableHint = true;
  h.TableHint = entropy[0]->Hint();
  // A hint that names the probed table is settled without a search, so an empty candidate list
  // does no harm here. The ASCII case below, whose hint names another table, does need the list
  // and fails without it.
  EXPECT_EQ(*ResolveClientHelloTable(entropy[0], {}, h), entropy[0]);
  h.TableHint = ascii[1]->Hint();
  EXPECT_EQ(*ResolveClientHelloTable(ascii[0], ascii, h), ascii[1]) << "ASCII uplinks are told apart by the hint";
  EXPECT_EQ(ResolveClientHelloTable(ascii[0], {}, h).error().Message(), "no table candidates");
  h.TableHint = entropy[1]->Hint();
  // With an entropy uplink the probe has already decoded the hello under one layout, so a hint for
  // a table with another uplink contradicts it and is refused rather than followed.
  EXPECT_EQ(ResolveClientHelloTable(entropy[0], entropy, h).error().Message(),
            "table hint " + std::to_string(entropy[1]->Hint()) + " mismatches probed uplink table");
  h.TableHint = 0xFFFFFFFF;
  EXPECT_EQ(ResolveClientHelloTable(entropy[0], entropy, h).error().Message(), "unknown table hint: 4294967295");
  // The hint is still the unknown one from above, so this message also shows that the missing
  // table is checked before the hint.
  EXPECT_EQ(ResolveClientHelloTable(nullptr, entropy, h).error().Message(), "nil selected table");
}

// The length field has two big-endian bytes, so the payload may be at most 65535 bytes long. The
// 17-byte target used below gives the header ending in 0 and 17.
Buf Frame(uint8_t type, const Buf& payload) {
  Buf f = {'k', 'i', 'p', type, uint8_t(payload.size() >> 8), uint8_t(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(SudokuHandshake, ServerSessionMessages) {
  // The address is type 3 for a name, its length 11, the name and the port 0x01BB = 443. The two
  // 0xEE bytes lie beyond the address and must be ignored, as the expected target shows.
  const Buf target = {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xBB, 0xEE, 0xEE};
  struct Case {
    Buf wire;
    std::string want;
  };
  // One skip frame has a payload and the other has none. The reader must step over the payload by
  // its length, or the bytes 1 and 2 would be taken for the start of the next frame.
  Buf skipped = Frame(KIPTypeSkip, {1, 2});
  Buf tail = Frame(KIPTypeSkip, {});
  skipped.insert(skipped.end(), tail.begin(), tail.end());
  Buf open = Frame(KIPTypeOpenTCP, target);
  skipped.insert(skipped.end(), open.begin(), open.end());
  for (const Case& c : {Case{skipped, "tcp example.com:443"}, Case{Frame(KIPTypeStartUoT, {}), "uot"},
                        Case{Frame(KIPTypeStartMux, {}), "mux"}, Case{Frame(19, {}), "unknown kip message: 19"},
                        Case{Frame(KIPTypeOpenTCP, {9, 1}), "decode target address failed: unknown address type: 9"},
                        Case{{}, "EOF"}}) {
    // The frames are given in plain form, since reading the session message needs just a
    // connection and not the record layer.
    auto in = std::make_shared<ScriptedConn>(c.wire);
    HandshakeRadu radu{"0011223344556677"};
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto s = co_await ReadServerSession(in, &radu);
      std::string got;
      if (!s) {
        got = s.error().Message();
      } else {
        EXPECT_EQ(s->UserHash, "0011223344556677");
        got = s->Type == SessionType::SessionTypeTCP ? "tcp " + s->Target
              : s->Type == SessionType::SessionTypeUoT ? "uot"
                                                        : "mux";
      }
      EXPECT_EQ(got, c.want);
    }));
  }
}

TEST(SudokuUoT, Frames) {
  struct Case {
    std::string addr;
    size_t n;
    // The header is two bytes of address length and two of payload length, both big-endian. The
    // address adds a type byte and a two-byte port: 1 + 4 + 2 = 7 for IPv4 and 1 + 16 + 2 = 19 for
    // IPv6, while a name also has a length byte, 1 + 1 + 3 + 2 = 7 for a.b.
    Buf head;  // header and address; empty: refused
    std::string error;
  };
  const Case cases[] = {
      {"1.2.3.4:53", 3, {0, 7, 0, 3, 1, 1, 2, 3, 4, 0, 53}, ""},
      {"[::1]:53", 0, {0, 19, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53}, ""},
      {"a.b:1", 65535, {0, 7, 0xFF, 0xFF, 3, 3, 'a', '.', 'b', 0, 1}, ""},
      {"a.b:1", 65536, {}, "payload too large: 65536"},
      {"nope", 1, {}, "encode address: address nope: missing port in address"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<ScriptedConn>(Buf{});
    const Buf payload(c.n, 0x42);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      auto r = co_await WriteDatagram(sink.get(), c.addr, payload);
      EXPECT_EQ(r ? "" : r.error().Message(), c.error) << c.addr;
    }));
    // A refused datagram must leave the stream untouched. Half a frame would shift all later ones,
    // because the reader finds them by the lengths alone.
    if (c.head.empty()) {
      EXPECT_TRUE(sink->output.empty());
      continue;
    }
    ASSERT_EQ(sink->writes.size(), c.n ? 3u : 3u);
    Buf want = c.head;
    want.insert(want.end(), payload.begin(), payload.end());
    EXPECT_EQ(sink->output, want) << c.addr;
  }
  // Reading: a name is dropped by ReadFrom, kept by ReadDatagram; a long datagram into a
  // short buffer is lost with the short-buffer error; trailing address bytes are ignored.
  Buf wire;
  auto add = [&](Buf f) { wire.insert(wire.end(), f.begin(), f.end()); };
  add({0, 7, 0, 2, 3, 3, 'a', '.', 'b', 0, 1, 'n', 'm'});
  // The address length is 10 though an IPv4 address takes 7, which leaves three bytes to ignore.
  // The payload of 200 bytes is twice the size of the 100-byte buffer used below.
  add({0, 10, 0, 200, 1, 9, 9, 9, 9, 0, 9, 0xAA, 0xAA, 0xAA});
  wire.insert(wire.end(), 200, 0x77);
  add({0, 10, 0, 2, 1, 8, 8, 8, 8, 0, 8, 0xAA, 0xAA, 0xAA, 'o', 'k'});
  add({0, 0, 0, 0});
  auto pc = std::make_shared<UoTPacketConn>(std::make_shared<ScriptedConn>(wire));
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    Buf b(100);
    // This one call passes over the named datagram and then meets the long one, so its error
    // belongs to the second frame on the wire.
    auto first = co_await pc->ReadFrom(b);
    EXPECT_TRUE(!first && Is(first.error(), ErrShortBuffer));
    // The read succeeds only if all 200 bytes of the lost datagram were consumed before the error
    // was returned. The packet connection therefore stays usable after a short buffer.
    auto second = co_await pc->ReadFrom(b);
    EXPECT_TRUE(second);
    if (second) {
      EXPECT_EQ(second->n, 2u);
      EXPECT_EQ(second->addr.String(), "8.8.8.8:8");
      EXPECT_EQ(std::string(b.begin(), b.begin() + 2), "ok");
    }
    auto bad = co_await pc->ReadFrom(b);
    EXPECT_EQ(bad ? std::string() : bad.error().Message(), "invalid address length: 0");
    const Buf one = {1};
    auto w = co_await pc->WriteTo(one, NetAddr());
    EXPECT_EQ(w ? std::string() : w.error().Message(), "address is nil");
  }));
  auto in = std::make_shared<ScriptedConn>(wire);
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto d = co_await ReadDatagram(in.get());
    EXPECT_TRUE(d && d->address == "a.b:1" && d->payload == (Buf{'n', 'm'}));
  }));
}

}  // namespace
}  // namespace engine::transport::sudoku

namespace engine::transport::sudoku {
namespace {

// The padding range 10 to 30 matches ClientConfig, so the early and the direct handshake are
// tested with the same settings.
EarlyCodecConfig Codec(std::string_view seed, bool pure) {
  return EarlyCodecConfig{std::string(seed), "chacha20-poly1305", pure, 10, 30};
}

// A failure is recorded here and turned into a null pointer, so callers test the pointer before
// they go on.
awaitable<std::shared_ptr<EarlyClientState>> EarlyClient(const EarlyCodecConfig& c, obfs::TablePtr t, uint32_t hint = 0,
                                                         bool send = false) {
  auto st = co_await NewEarlyClientState(c, std::move(t), hint, send, kipUserHashFromKey(kKey), KIPFeatureAll);
  EXPECT_TRUE(st) << (st ? "" : st.error().Message());
  co_return st ? *st : nullptr;
}

TEST(SudokuEarly, RequestPayloadIsOneHelloInGridRecords) {
  auto t = *obfs::NewTableWithCustom(ClientAEADSeed(kKey), "prefer_entropy", "");
  Buf payload;
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto st = co_await EarlyClient(Codec(ClientAEADSeed(kKey), true), t, 7, true);
    if (st) payload = st->RequestPayload;
  }));
  for (uint8_t b : payload)
    ASSERT_TRUE(t->layout.isHint(b) || std::count(t->PaddingPool.begin(), t->PaddingPool.end(), b)) << int(b);
  const std::string seed = ClientAEADSeed(kKey);
  const auto records = OpenRecords(Despell<obfs::Conn>(payload, t), TestPSK(seed, "zup-sudoku-c2s"), "chacha20-poly1305");
  ASSERT_EQ(records.size(), 2u) << "the frame header and the hello, nothing else";
  // The hint adds four bytes to the hello, 68 + 4 = 72, and follows the features, which keep their
  // place at offsets 64 to 67.
  EXPECT_EQ(records[0], (Buf{'k', 'i', 'p', 1, 0, 72}));
  ASSERT_EQ(records[1].size(), 72u) << "a hello with its table hint";
  EXPECT_EQ(Buf(records[1].begin() + 64, records[1].begin() + 68), (Buf{0, 0, 0, 0x17}));
}

TEST(SudokuEarly, RoundTripAndRefusals) {
  const std::string cseed = ClientAEADSeed(kKey), sseed = ServerAEADSeed(kKey);
  auto tables = *NewTablesWithCustomPatterns(cseed, "prefer_entropy", "", {"xxppvvvv", "vvvvppxx", "xpxpvvvv"});
  auto stables = *NewServerTablesWithCustomPatterns(sseed, "prefer_entropy", "", {"xxppvvvv", "vvvvppxx", "xpxpvvvv"});
  ASSERT_GE(stables.size(), 3u);
  for (const bool pure : {true, false}) {
    EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
      // The replay guard belongs to one round and is shared by the server calls in it through the
      // reference captured below. It must therefore outlive the allow function.
      handshakeReplayProtector guard;
      ReplayCheck allow = [&guard](std::string_view u, ReplayClock::time_point now, const std::array<uint8_t, 16>& n) {
        return guard.allow(u, now, n);
      };
      // The client's table is the last of the server's list: every earlier one fails first.
      auto client = co_await EarlyClient(Codec(cseed, pure), tables.back());
      if (!client) co_return;
      EXPECT_EQ(client->WrapConn(nullptr).error().Message(), "early handshake not completed");
      auto st = co_await ProcessEarlyClientPayload(Codec(sseed, pure), allow, stables, client->RequestPayload);
      EXPECT_TRUE(st) << (st ? "" : st.error().Message());
      if (!st) co_return;
      EXPECT_EQ(st->table, stables.back());
      EXPECT_EQ(st->UserHash, crypto::EncodeHex(kipUserHashFromKey(kKey)));
      auto again = co_await ProcessEarlyClientPayload(Codec(sseed, pure), allow, stables, client->RequestPayload);
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().Message(), "replay detected");
      }

      // An answer to another client's hello does not fit this one.
      auto other = co_await EarlyClient(Codec(cseed, pure), tables.back());
      auto otherSt = co_await ProcessEarlyClientPayload(Codec(sseed, pure), allow, stables, other->RequestPayload);
      EXPECT_TRUE(otherSt);
      if (!otherSt) co_return;
      auto mismatch = co_await client->ProcessResponse(otherSt->ResponsePayload);
      EXPECT_FALSE(mismatch);
      if (!mismatch) {
        EXPECT_EQ(mismatch.error().Message(), "early handshake nonce mismatch");
      }
      EXPECT_FALSE(client->Ready());

      // The mismatch above did not use up the client state: the right answer still completes it.
      // WrapConn works from here on, having refused before.
      auto ok = co_await client->ProcessResponse(st->ResponsePayload);
      EXPECT_TRUE(ok) << (ok ? "" : ok.error().Message());
      EXPECT_TRUE(client->Ready());
      // Both ends now speak session keys over a stream, from its first byte.
      auto [a, b] = common::net::deadline::Pipe();
      auto cc = client->WrapConn(a);
      auto sc = st->WrapConn(b);
      EXPECT_TRUE(cc && sc);
      if (!cc || !sc) co_return;
      // The writer runs as its own task so that the read below can take the bytes from the pipe at
      // the same time. The connection is passed by value, which keeps it alive in the task's
      // frame.
      Spawn([](ConnPtr c) -> awaitable<void> {
        const Buf msg = {'p', 'i', 'n', 'g'};
        (void)co_await c->Write(msg);
      }(*cc));
      Buf got(4);
      EXPECT_TRUE(co_await ReadFull(**sc, got));
      EXPECT_EQ(got, (Buf{'p', 'i', 'n', 'g'}));
      Spawn([](ConnPtr c) -> awaitable<void> {
        const Buf msg = {'p', 'o', 'n', 'g'};
        (void)co_await c->Write(msg);
      }(*sc));
      EXPECT_TRUE(co_await ReadFull(**cc, got));
      EXPECT_EQ(got, (Buf{'p', 'o', 'n', 'g'}));
      (void)a->Close();
      (void)b->Close();

      // A payload that decodes under no table gives the first table's error.
      const Buf junk(200, 0x41);
      auto none = co_await ProcessEarlyClientPayload(Codec(sseed, pure), allow, stables, junk);
      // The expected error is obtained by running the same junk against the first table alone, so
      // the test does not depend on the wording of a decode error.
      const std::vector<obfs::TablePtr> firstOnly = {stables.front()};
      auto first = co_await ProcessEarlyClientPayload(Codec(sseed, pure), allow, firstOnly, junk);
      EXPECT_FALSE(none);
      EXPECT_FALSE(first);
      if (!none && !first) {
        EXPECT_EQ(none.error().Message(), first.error().Message());
      }
      const Buf nothing;
      auto empty = co_await ProcessEarlyClientPayload(Codec(sseed, pure), allow, stables, nothing);
      EXPECT_EQ(empty.error().Message(), "empty early payload");
      const std::vector<obfs::TablePtr> noList;
      auto noTables = co_await ProcessEarlyClientPayload(Codec(sseed, pure), allow, noList, junk);
      EXPECT_EQ(noTables.error().Message(), "no tables configured");
    }));
  }
}

TEST(SudokuEarly, TunnelFrontOutcomes) {
  auto t = *obfs::NewTableWithCustom(ServerAEADSeed(kKey), "prefer_entropy", "");
  ProtocolConfig cfg = ClientConfig({t}, "chacha20-poly1305", true);
  for (const std::string mode : {"legacy", "stream"}) {
    for (const bool disabled : {false, true}) {
      cfg.HTTPMaskMode = mode;
      cfg.DisableHTTPMask = disabled;
      HTTPMaskTunnelServer front = newHTTPMaskTunnelServer(&cfg, false);
      // The front has a tunnel server only when the mode is a tunnel mode and the mask is enabled.
      // In the other three combinations the pointer is empty, so callers must test it.
      EXPECT_EQ(bool(front.tunnelServer()), mode == "stream" && !disabled) << mode << disabled;
    }
  }
  cfg.DisableHTTPMask = false;
  // The spaces and the capital letter check that the mode is trimmed and compared without regard
  // to case.
  cfg.HTTPMaskMode = " Poll ";
  for (const int timeout : {0, 5, 30}) {
    cfg.HandshakeTimeoutSeconds = timeout;
    HTTPMaskTunnelServer front = newHTTPMaskTunnelServer(&cfg, false);
    EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
      const std::string req = "GET /session HTTP/1.1\r\nHost: a\r\nX-Sudoku-Tunnel: poll\r\n\r\n";
      auto c = std::make_shared<ScriptedConn>(Buf(req.begin(), req.end()));
      auto w = co_await front.WrapConn(c);
      EXPECT_FALSE(w.handled);
      EXPECT_TRUE(w.conn && w.cfg);
      if (!w.cfg) co_return;
      // The tunnel has already dealt with the HTTP layer, so the configuration returned for the
      // inner handshake turns the mask off; otherwise the server would look for a second header.
      // The front's own cfg keeps its setting, as the plain connection below shows.
      EXPECT_TRUE(w.cfg->DisableHTTPMask);
      // In tunnel mode the handshake timeout is raised to at least 15 seconds: 0 and 5 become 15,
      // while 30 stays as it is.
      EXPECT_EQ(w.cfg->HandshakeTimeoutSeconds, timeout < 15 ? 15 : timeout);
      (void)w.conn->Close();
      // Plain traffic is handed on with the settings as they are.
      auto raw = std::make_shared<ScriptedConn>(Buf{0x16, 0x03, 0x01, 0x00, 0x10});
      auto p = co_await front.WrapConn(raw);
      EXPECT_FALSE(p.handled);
      EXPECT_TRUE(p.cfg && !p.cfg->DisableHTTPMask);
      auto none = co_await front.WrapConn(nullptr);
      // A null connection counts as handled, with the error set, so the caller has nothing left to
      // process and must look at err.
      EXPECT_TRUE(none.handled);
      EXPECT_EQ(none.err.Message(), "nil conn");
    }));
  }
  EXPECT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    cfg.HTTPMaskMode = "Legacy";
    // The mode and the disabled mask are refused with errors of their own rather than a dial
    // error. The message quotes the mode as it was configured, with its capital letter.
    auto d = co_await DialHTTPMaskTunnel({}, "127.0.0.1:1", cfg, nullptr, nullptr);
    EXPECT_EQ(d.error().Message(), "http-mask-mode=\"Legacy\" does not use http tunnel");
    cfg.HTTPMaskMode = "poll";
    cfg.DisableHTTPMask = true;
    auto off = co_await DialHTTPMaskTunnel({}, "127.0.0.1:1", cfg, nullptr, nullptr);
    EXPECT_EQ(off.error().Message(), "http mask is disabled");
  }));
}

}  // namespace
}  // namespace engine::transport::sudoku
