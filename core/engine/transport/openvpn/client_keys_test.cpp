// The client's key slots on a fake carrier and a fake clock: which key a write uses after a
// renegotiation installed a new one (the old key until the server's first packet under the
// new one, 60 s, the end of the transition window, or the server's next soft reset), which key
// ids a received packet may carry, writers waiting while an overdue renegotiation runs, pings
// and the comp-lzo framing.

#include <gtest/gtest.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/openvpn/client.h"
#include "core/engine/transport/openvpn/fake_io_test.h"

namespace engine::transport::openvpn {
namespace {

using namespace std::chrono_literals;
using testing::FakeIO;

KeyMaterial Keys(uint8_t seed) {
  KeyMaterial k;
  for (size_t i = 0; i < 64; ++i) {
    k.SendHMACKey.push_back(uint8_t(seed + i));
    k.RecvHMACKey.push_back(uint8_t(seed + 0x80 + i));
  }
  for (size_t i = 0; i < 16; ++i) {
    k.SendCipherKey.push_back(uint8_t(seed + 0x40 + i));
    k.RecvCipherKey.push_back(uint8_t(seed + 0xC0 + i));
  }
  return k;
}

// A client on a fake carrier whose clock the test moves, and the server's side of each key.
struct Rig {
  std::shared_ptr<FakeIO> io = std::make_shared<FakeIO>();
  std::shared_ptr<ClientConfig> cfg = std::make_shared<ClientConfig>();
  ClientPtr client;
  SteadyTime now = SteadyClock::now();
  std::map<uint8_t, std::unique_ptr<DataChannel>> server;

  explicit Rig(std::optional<int> window_s = std::nullopt, std::string comp = "") {
    cfg->Proto = "udp";
    cfg->CompLZO = comp;
    if (window_s) {
      cfg->TransitionWindow = std::chrono::seconds(*window_s);
      cfg->TransitionWindowSet = true;
    }
    auto c = Client::New(cfg, io);
    EXPECT_TRUE(c) << c.error().Message();
    client = *c;
    client->setClockForTest([this] { return now; });
  }
  ~Rig() { client->Close(); }

  void Install(uint8_t key) {
    const KeyMaterial km = Keys(uint8_t(key * 16));
    const KeyMaterial mirror{km.RecvCipherKey, km.RecvHMACKey, km.SendCipherKey, km.SendHMACKey};
    auto d = DataChannel::New(&km, "AES-128-GCM", "SHA256", 7, key);
    auto s = DataChannel::New(&mirror, "AES-128-GCM", "SHA256", 7, key);
    ASSERT_TRUE(d && s);
    server[key] = std::move(*s);
    client->installDataChannelForTest(std::shared_ptr<DataChannel>(std::move(*d)));
  }
  // The control channel in the epoch of a key id, as after the renegotiation that made it.
  void control_epoch(uint8_t key) { client->control()->AdoptKeyID(key); }
  // The server's soft reset arriving now: the window is staged from it.
  void SoftReset() { client->stageRetiringWindowForTest(now + client->transitionWindow()); }
  // A packet of the server's under a key.
  Bytes FromServer(uint8_t key, std::span<const uint8_t> payload) {
    auto p = server.at(key)->Encrypt(payload);
    EXPECT_TRUE(p);
    return Bytes(p->Bytes().begin(), p->Bytes().end());
  }
  // Writes one packet; the key id it went out under (-1 on failure, with the error).
  int Write(std::string* err = nullptr) {
    const size_t before = io->written.size();
    const Bytes payload = {0x45, 0, 0, 20};
    Error e;
    const bool ran = RunFor(5s, [&]() -> awaitable<void> {
      auto w = co_await client->writeDataPacket(Context(), payload, true);
      if (!w) e = w.error();
    });
    EXPECT_TRUE(ran);
    if (e || io->written.size() != before + 1) {
      if (err) *err = e ? e.Message() : "nothing written";
      return -1;
    }
    return io->written.back()[0] & 7;
  }
  std::string Decrypt(Bytes packet) {
    auto r = client->decryptDataPacketForTest(packet);
    return r ? "" : r.error().Message();
  }
};

TEST(OpenVPNClientKeys, NoKeyYet) {
  Rig r;
  std::string err;
  EXPECT_EQ(r.Write(&err), -1);
  EXPECT_EQ(err, "openvpn data channel is not ready");
}

// After a renegotiation: the key a write uses, given what happened since the soft reset.
TEST(OpenVPNClientKeys, SendingKeySwitch) {
  struct Case {
    const char* name;
    std::optional<int> window;  // the client's transition window, seconds
    Duration later;             // clock moved after the install
    bool server_packet;         // a packet of the server's under the new key arrived
    int want;
  };
  const Case cases[] = {
      {"right after the install", std::nullopt, 0s, false, 0},
      {"server used the new key", std::nullopt, 1s, true, 1},
      {"59 s of silence", std::nullopt, 59s, false, 0},
      {"61 s of silence", std::nullopt, 61s, false, 1},
      {"window of 10 s not over", 10, 9s, false, 0},
      {"window of 10 s over", 10, 11s, false, 1},
      {"window of 0", 0, 0s, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.window);
    r.Install(0);
    EXPECT_EQ(r.Write(), 0);
    r.SoftReset();
    r.now += 1ms;
    r.Install(1);
    EXPECT_EQ(r.client->dataKeyIDForTest(), 1);
    EXPECT_EQ(r.client->retiringKeyIDForTest(), 0);
    r.now += c.later;
    if (c.server_packet) {
      EXPECT_EQ(r.Decrypt(r.FromServer(1, Bytes{0x45, 1, 2, 3})), "");
    }
    EXPECT_EQ(r.Write(), c.want);
    // Once switched, sending stays on the new key.
    if (c.want == 1) {
      r.now += 1s;
      EXPECT_EQ(r.Write(), 1);
    }
  }
}

// A renegotiation that finished late: the server's next soft reset comes before any packet of
// its under the newest key. The server has dropped the retiring key by then, so sending moves
// to the newest at once, and after the next install stays one key behind as usual.
TEST(OpenVPNClientKeys, SoftResetMovesSendingOffTheRetiringKey) {
  Rig r;
  r.Install(0);
  r.SoftReset();
  r.now += 1ms;
  r.control_epoch(1);
  r.Install(1);
  EXPECT_EQ(r.Write(), 0);
  r.now += 1s;
  r.client->serverSoftResetForTest(r.now + r.client->transitionWindow());
  EXPECT_EQ(r.Write(), 1);
  EXPECT_EQ(r.client->retiringKeyIDForTest(), 0);
  r.now += 1ms;
  r.control_epoch(2);
  r.Install(2);
  EXPECT_EQ(r.Write(), 1);
  EXPECT_EQ(r.Decrypt(r.FromServer(2, Bytes{0x45, 1, 2, 3})), "");
  EXPECT_EQ(r.Write(), 2);
  // With sending already on the newest key the soft reset changes nothing.
  r.client->serverSoftResetForTest(r.now + r.client->transitionWindow());
  EXPECT_EQ(r.Write(), 2);
}

// Which received packets decrypt, by key id and time.
TEST(OpenVPNClientKeys, ReceivedKeyIDs) {
  struct Case {
    const char* name;
    std::optional<int> window;
    Duration later;
    uint8_t key;
    bool second_rekey;  // key 2 installed after key 1
    const char* want;   // "" for a packet that decrypts
  };
  const Case cases[] = {
      {"current key", std::nullopt, 1s, 1, false, ""},
      {"retiring key inside the window", std::nullopt, 30min, 0, false, ""},
      {"retiring key after the window", std::nullopt, 61min, 0, false, "openvpn data packet from expired retiring epoch"},
      {"retiring key with a window of 0", 0, 1ms, 0, false, "openvpn data packet from expired retiring epoch"},
      {"a key id never installed", std::nullopt, 1s, 5, false, "openvpn data packet with unknown key id"},
      {"the key before the retiring one", std::nullopt, 1s, 0, true, "openvpn data packet with unknown key id"},
      {"the retiring key after a second install", std::nullopt, 1s, 1, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(c.window);
    r.Install(0);
    r.SoftReset();
    r.now += 1ms;
    r.Install(1);
    if (c.second_rekey) {
      r.SoftReset();
      r.now += 1ms;
      r.Install(2);
    }
    const Bytes packet = c.key == 5 ? Bytes{uint8_t(P_DATA_V2 << 3 | 5), 0, 0, 7, 0, 0, 0, 1} : r.FromServer(c.key, Bytes{0x45, 9});
    r.now += c.later;
    EXPECT_EQ(r.Decrypt(packet), c.want);
  }
  Rig r;
  EXPECT_EQ(r.Decrypt(Bytes{}), "empty openvpn data packet");
}

// With a window of 0 the old key ends at the soft reset: until the new key is installed,
// received packets are refused and writers wait; the install lets them go with the new key.
TEST(OpenVPNClientKeys, OverdueRenegotiationHoldsWriters) {
  Rig r(0);
  r.Install(0);
  const Bytes old_packet = r.FromServer(0, Bytes{0x45, 1});
  r.SoftReset();
  r.now += 1ms;
  EXPECT_EQ(r.Decrypt(old_packet), "openvpn data packet after retiring deadline while rekey is in progress");
  bool wrote = false;
  Error err;
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    testing::Go([&]() -> awaitable<void> {
      const Bytes payload = {0x45, 0, 0, 20};
      auto w = co_await r.client->writeDataPacket(Context(), payload, true);
      if (!w) err = w.error();
      wrote = true;
    });
    co_await SleepFor(50ms);
    EXPECT_FALSE(wrote) << "a writer went out under the expired key";
    EXPECT_TRUE(r.io->written.empty());
    r.Install(1);
    for (int i = 0; i < 100 && !wrote; ++i) co_await SleepFor(5ms);
  }));
  ASSERT_TRUE(wrote);
  EXPECT_FALSE(err) << err.Message();
  ASSERT_EQ(r.io->written.size(), 1u);
  EXPECT_EQ(r.io->written[0][0] & 7, 1);

  // A writer that waits while the client closes gets the closed-connection error.
  Rig c(0);
  c.Install(0);
  c.SoftReset();
  c.now += 1ms;
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    testing::Go([&]() -> awaitable<void> {
      co_await SleepFor(30ms);
      c.client->Close();
    });
    const Bytes payload = {0x45};
    auto w = co_await c.client->writeDataPacket(Context(), payload, true);
    EXPECT_FALSE(w);
    if (!w) {
      EXPECT_TRUE(Is(w.error(), ErrNetClosing)) << w.error().Message();
    }
  }));
}

// Pings update the receive time and are not returned; with comp-lzo "yes" IP packets go out
// behind 0xFA, pings without it, and a received 0xFA is taken off.
TEST(OpenVPNClientKeys, PingsAndFraming) {
  Rig r(std::nullopt, "yes");
  r.Install(0);
  const Bytes ip = {0x45, 0, 0, 4};
  Bytes framed = {0xFA};
  framed.insert(framed.end(), ip.begin(), ip.end());
  r.io->Push(r.FromServer(0, std::span<const uint8_t>(kPingPayload, sizeof kPingPayload)));
  r.io->Push(r.FromServer(0, framed));
  const int64_t before = r.client->lastReceiveNano();
  ASSERT_TRUE(RunFor(5s, [&]() -> awaitable<void> {
    auto p = co_await r.client->ReadIPPacket(Context());
    EXPECT_TRUE(p);
    if (p) {
      EXPECT_EQ(Bytes(p->Bytes().begin(), p->Bytes().end()), ip);
    }
    EXPECT_GT(r.client->lastReceiveNano(), before);
    EXPECT_TRUE(co_await r.client->writeDataPacket(Context(), ip, true));
    EXPECT_TRUE(co_await r.client->writeDataPacket(Context(), std::span<const uint8_t>(kPingPayload, 16), false));
  }));
  ASSERT_EQ(r.io->written.size(), 2u);
  auto open = [&](const Bytes& w) {
    Bytes copy = w;
    auto d = r.server.at(0)->Decrypt(copy);
    EXPECT_TRUE(d);
    return d ? Bytes(d->begin(), d->end()) : Bytes{};
  };
  EXPECT_EQ(open(r.io->written[0]), framed);
  EXPECT_EQ(open(r.io->written[1]), Bytes(kPingPayload, kPingPayload + 16));
}

}  // namespace
}  // namespace engine::transport::openvpn
