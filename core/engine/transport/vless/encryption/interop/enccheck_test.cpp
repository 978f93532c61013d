// Our client's hellos read by enccheck, a second implementation of the nfs stage (X25519 key
// chains in all three modes, 1-RTT and 0-RTT), and hellos sealed by enccheck that our server
// must accept or refuse.

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/engine/common/buf/wrapper.h"
#include "core/engine/common/crypto/hpke/hpke.h"
#include "core/engine/common/crypto/mlkem/mlkem.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/transport/vless/encryption/encryption.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"
#include "tests/interop/dialer/pki.h"

namespace engine::transport::vless::encryption {
namespace {

using namespace std::chrono_literals;
namespace idl = zup::interop::dialer;
namespace hpke = common::crypto::hpke;

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Raw 32-byte halves. A client setting carries `pub`, a server setting `priv`.
struct ChainKey {
  Bytes priv, pub;
};
// The private key is the seed byte repeated 32 times and the public key is derived from it, so
// KeyOf(7) gives the same pair on every call.
ChainKey KeyOf(uint8_t seed) {
  ChainKey k;
  k.priv.assign(32, seed);
  auto p = hpke::X25519Public(std::span<const uint8_t, 32>(k.priv.data(), 32));
  k.pub.assign(p.begin(), p.end());
  return k;
}

// KeyOf(1) with "native" and "0rtt" gives "mlkem768x25519plus.native.0rtt.100-60-60." followed by
// the key in unpadded base64url. Both sides must list the chain in the same order. The size checks
// below count on the 60-byte padding that the default `pad` gives.
std::string Setting(std::string_view mode, std::string_view third, const std::vector<ChainKey>& keys, bool pub,
                    std::string_view pad = "100-60-60") {
  std::string s = "mlkem768x25519plus." + std::string(mode) + "." + std::string(third) + "." + std::string(pad);
  for (const auto& k : keys) s += "." + common::encoding::base64::RawURLEncoding.EncodeToString(pub ? k.pub : k.priv);
  return s;
}
std::string HexList(const std::vector<ChainKey>& keys, bool pub) {
  std::string s;
  for (const auto& k : keys) s += (s.empty() ? "" : ",") + Hex(pub ? k.pub : k.priv);
  return s;
}

class CheckTap final : public common::buf::WrapperConn<engine::Conn> {
 public:
  using WrapperConn::WrapperConn;
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    written.insert(written.end(), b.begin(), b.end());
    co_return co_await c_->Write(b);
  }
  Bytes written;
};

// Returns the {client, server} ends of one loopback connection; port 0 lets the system pick a free
// port. An end whose dial or accept failed stays null, so callers test both.
awaitable<std::pair<ConnPtr, ConnPtr>> CheckPair() {
  auto l = ListenTCP(AddrPort(IP::V4(127, 0, 0, 1), 0));
  std::shared_ptr<TCPListener> ln(std::move(*l));
  std::pair<ConnPtr, ConnPtr> out;
  WaitGroup wg;
  wg.Add();
  // The lambda takes parameters instead of captures: captures would live in the temporary closure,
  // which can be gone when the coroutine resumes, while parameters are kept in its own frame.
  Spawn([](std::shared_ptr<TCPListener> ln, ConnPtr* s, WaitGroup* wg) -> awaitable<void> {
    auto c = co_await ln->Accept();
    if (c) *s = *c;
    wg->Done();
  }(ln, &out.second, &wg));
  auto c = co_await DialTCP({}, AddrPort(IP::V4(127, 0, 0, 1), ln->Addr().Port()));
  if (c) out.first = *c;
  // The accept task writes into `out`, which lives in this frame, so it must finish before the
  // return.
  co_await wg.Wait();
  (void)ln->Close();
  co_return out;
}

// Null when the variable is unset, empty or does not name an executable. The tests build a
// std::string from the result, so NEED_CHECKER has to come first.
const char* Checker() {
  const char* path = std::getenv("ZUP_ENC_CHECK");
  return path && *path && access(path, X_OK) == 0 ? path : nullptr;
}
#define NEED_CHECKER() \
  ZUP_NEED_PEER(Checker(), idl::MissingPackage("the Go VLESS encryption checker (ZUP_ENC_CHECK)", "golang-go"))

TEST(EncCheck, CheckerOpensOurHellos) {
  NEED_CHECKER();
  SetAESGCMHardwareForTesting(true);
  const std::vector<std::vector<ChainKey>> chains = {{KeyOf(1)}, {KeyOf(2), KeyOf(3)}, {KeyOf(4), KeyOf(5), KeyOf(6)}};
  for (const char* mode : {"native", "xorpub", "random"}) {
    for (const auto& chain : chains) {
      SCOPED_TRACE(testing::Message() << mode << " chain of " << chain.size());
      auto ci = *NewClient(Setting(mode, "0rtt", chain, true));
      auto si = *NewServer(Setting(mode, "600s", chain, false));
      idl::TempDir dir;
      // The 1-RTT pass must run first: it leaves the client with the ticket that the 0-RTT pass
      // spends, which is why both passes share one client and one server.
      for (bool zero : {false, true}) {
        Bytes sent;
        Ticket ticket{};
        EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
          auto [c, s] = co_await CheckPair();
          if (!c || !s) co_return;
          auto tap = std::make_shared<CheckTap>(c);
          Spawn([](ServerInstancePtr si, ConnPtr s) -> awaitable<void> {
            auto e = co_await si->Handshake({}, s);
            if (e) {
              Bytes b(3);
              (void)co_await ReadFull(**e, b);
            }
            (void)s->Close();
          }(si, s));
          auto e = co_await ci->Handshake({}, tap);
          EXPECT_TRUE(e) << (e ? "" : e.error().Message());
          if (!e) co_return;
          EXPECT_EQ((*e)->PreWrite.empty(), !zero);
          const uint8_t data[3] = {1, 2, 3};
          EXPECT_TRUE(co_await (*e)->Write(data));
          // Copied after the Write so that the capture also holds the first record. On the 0-RTT
          // pass Handshake returns with bytes still waiting in PreWrite.
          sent = tap->written;
          ticket = ci->TicketBytes;
          (void)c->Close();
        }));
        const std::string file = dir.Write(zero ? "zero" : "one", std::string(sent.begin(), sent.end()));
        const std::string out =
            idl::CommandOutput(std::string(Checker()) + " open " + mode + " " + HexList(chain, false) + " " + file);
        // 32 bytes for one key, 96 for two, 160 for three.
        const size_t relays = 64 * chain.size() - 32;
        // 0-RTT: the ticket the client holds, then one 3-byte record; 1-RTT: the key block
        // and the padding block of 60, then one 3-byte record behind it.
        const std::string want = zero ? "0rtt ticket=" + Hex(ticket) + " rest=" + std::to_string(5 + 3 + 16) + "\n"
                                      : "1rtt keys=1216 padding=60\n";
        EXPECT_EQ(out, want);
        // For one key this is 16 + 32 + 18 + 1232 + 60 + 24 = 1382 bytes, and each further key
        // adds 64. 1232 is the 1216 bytes of keys plus a 16-byte tag.
        if (!zero) EXPECT_EQ(sent.size(), 16 + relays + 18 + 1232 + 60 + 5 + 3 + 16);
      }
      (void)si->Close();
    }
  }
  SetAESGCMHardwareForTesting(std::nullopt);
}

TEST(EncCheck, ServerTakesTheCheckersHellos) {
  NEED_CHECKER();
  const auto ek = common::crypto::mlkem::GenerateKey768().ek;
  idl::TempDir dir;
  const std::string ekFile = dir.Write("ek", std::string(ek.begin(), ek.end()));
  // `extra` goes to the checker as its last argument. `err` is matched as a prefix, so the message
  // may go on with details that vary.
  struct Case {
    std::string name, mode, life, rtt, extra;
    std::vector<ChainKey> chain;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"1rtt native", "native", "0s", "1rtt", "", {KeyOf(7)}, ""},
      {"1rtt xorpub chain", "xorpub", "0s", "1rtt", "", {KeyOf(7), KeyOf(8)}, ""},
      {"1rtt random chain", "random", "0s", "1rtt", "", {KeyOf(7), KeyOf(8), KeyOf(9)}, ""},
      {"broken hash", "native", "0s", "1rtt", "badhash", {KeyOf(7), KeyOf(8)}, "unexpected hash32: ["},
      {"0rtt not allowed", "xorpub", "0s", "0rtt", "", {KeyOf(7)}, "0-RTT is not allowed"},
      {"0rtt unknown ticket", "random", "600s", "0rtt", "", {KeyOf(7), KeyOf(8)}, "expired ticket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto si = *NewServer(Setting(c.mode, c.life, c.chain, false));
    // A 1-RTT hello needs a file with the ML-KEM key to send; a 0-RTT hello needs a ticket, here
    // one that this new server has not issued.
    const std::string arg = c.rtt == "1rtt" ? ekFile : std::string(32, 'a');
    int status = 0;
    const std::string hello = idl::CommandOutput(std::string(Checker()) + " seal " + c.mode + " " +
                                                     HexList(c.chain, true) + " " + c.rtt + " " + arg + " " + c.extra,
                                                 &status);
    ASSERT_EQ(status, 0) << hello;
    // Starts as an error, so a connection pair that could not be made fails the case whichever
    // outcome it expects.
    Result<std::shared_ptr<CommonConn>> got = NewError("not run");
    Bytes answer;
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      auto [cl, s] = co_await CheckPair();
      if (!cl || !s) co_return;
      EXPECT_TRUE(co_await cl->Write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size())));
      got = co_await si->Handshake({}, s);
      (void)s->Close();
      Bytes buf(4096);
      // Runs until the stream ends, which it does because the server's end was closed above; what
      // the server wrote before that still arrives first.
      for (;;) {
        auto n = co_await cl->Read(buf);
        if (!n) break;
        answer.insert(answer.end(), buf.begin(), buf.begin() + long(*n));
      }
      (void)cl->Close();
    }));
    if (c.err.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      // The server's key block, ticket block and its padding of 60.
      EXPECT_EQ(answer.size(), 1136u + 32 + 60);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.err)) << got.error().Message();
      if (c.err == "expired ticket") {
        // An unknown ticket still draws 1279 to 2278 bytes from the server, while the other
        // refusals must send nothing back.
        EXPECT_GE(answer.size(), 1279u);
        EXPECT_LT(answer.size(), 2279u);
      } else {
        EXPECT_TRUE(answer.empty());
      }
    }
    (void)si->Close();
  }
}

}  // namespace
}  // namespace engine::transport::vless::encryption
