/*
 * Checks when a tunnel gets wrapped for enrolment and which streams the wrapper then keeps for
 * itself. Fake entries stand in for the mirror engine and record the key of each control
 * connection they serve, while a fake inner tunnel receives what is passed on. The entries are
 * global and point into a test's local vector, so each test installs its own and clears them
 * before it returns.
 */
#include "core/engine/listener/tlsmirror/tlsmirror.h"

#include <gtest/gtest.h>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/constant/metadata.h"
#include "core/engine/listener/inbound/fake_tunnel_test.h"
#include "core/engine/log/log.h"

namespace engine::listener::tlsmirror {
namespace {

using namespace std::chrono_literals;
using listener::testing::FakeTunnel;

constexpr std::string_view kGoodKey = "good-key";
constexpr std::string_view kControlHost = "ctl.mirror.invalid";

// A mirror whose key "good-key" decodes and names the control host; the control connection
// of a key "fails" fails.
ServerEntries FakeEntries(std::vector<std::string>* served) {
  ServerEntries e;
  e.DecodePrimaryKey = [](std::string_view key) -> Result<std::vector<uint8_t>> {
    if (key.empty()) return NewError("missing tlsmirror primary key");
    if (key != kGoodKey && key != "fails") return NewError("tlsmirror primary key must be standard base64 and decode to 32 bytes");
    // The first byte marks which key was decoded, 1 for the good key and 2 for "fails", and the
    // host callback below reads it back.
    return std::vector<uint8_t>(32, key == kGoodKey ? 1 : 2);
  };
  e.ServerIdentifierHost = [](std::span<const uint8_t> key) -> Result<std::string> {
    return key[0] == 1 ? std::string(kControlHost) : std::string("other.mirror.invalid");
  };
  e.ServeEnrollmentControlConnection = [served](Context, ConnPtr conn, std::string key) -> awaitable<Result<void>> {
    served->push_back(key);
    // Returns with conn still open, so the test sees the stream end only if HandleTCPConn closes
    // it after the error.
    if (key == "fails") co_return NewError("bad control request");
    (void)conn->Close();
    co_return Ok();
  };
  return e;
}

constant::MetadataPtr Meta(std::string host, uint16_t port, constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  m->DstPort = port;
  m->NetWork = net;
  return m;
}

TEST(TLSMirrorLayer, WrapTunnelOnlyWithAUsableEnrolment) {
  std::vector<std::string> served;
  SetServerEntries(FakeEntries(&served));
  auto inner = std::make_shared<FakeTunnel>();
  struct Case {
    const char* what;
    std::string key;
    bool enrolment;
    bool wrapped;
  };
  const Case cases[] = {
      {"no enrolment", std::string(kGoodKey), false, false},
      {"enrolment with a bad key", "not32", true, false},
      {"enrolment without a key", "", true, false},
      {"enrolment with a good key", std::string(kGoodKey), true, true},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.PrimaryKey = c.key;
    if (c.enrolment) cfg.Enrolment = ConnectionEnrolment{"in", "out"};
    auto t = Build(cfg, inner)->WrapTunnel(inner);
    auto* e = dynamic_cast<enrollmentTunnel*>(t.get());
    EXPECT_EQ(e != nullptr, c.wrapped) << c.what;
    // An unwrapped result must be the very same tunnel object, not just another tunnel that
    // behaves alike.
    if (!c.wrapped) EXPECT_EQ(t, inner) << c.what;
    if (e) EXPECT_EQ(e->ControlHost(), kControlHost);
  }
  // Also drops the pointer to served held by the fake entries. The config below has an enrolment
  // and a good key, so the empty table is the only reason left not to wrap.
  SetServerEntries({});
  Config cfg;
  cfg.PrimaryKey = std::string(kGoodKey);
  cfg.Enrolment = ConnectionEnrolment{};
  EXPECT_EQ(Build(cfg, inner)->WrapTunnel(inner), inner) << "without the mirror nothing is derived";
}

// Only a TCP stream to the control host (any case) on port 80 is enrolment control; a failed
// one is logged and closed; everything else goes through the rules.
TEST(TLSMirrorLayer, EnrolmentControlConnections) {
  std::vector<std::string> served;
  SetServerEntries(FakeEntries(&served));
  auto inner = std::make_shared<FakeTunnel>();
  // Subscribed before any connection is handled, so the warning of the failing case is queued for
  // the count at the end.
  auto logs = *log::Subscribe();
  EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    auto good = std::make_shared<enrollmentTunnel>(inner, std::string(kGoodKey), std::string(kControlHost));
    // Built directly because WrapTunnel would derive "other.mirror.invalid" from this key, and the
    // stream to kControlHost would then pass to the inner tunnel.
    auto fails = std::make_shared<enrollmentTunnel>(inner, "fails", std::string(kControlHost));
    struct Case {
      std::shared_ptr<enrollmentTunnel> tunnel;
      constant::MetadataPtr meta;
      bool control;
    };
    const Case cases[] = {
        {good, Meta("CTL.Mirror.Invalid", 80), true},
        {good, Meta(std::string(kControlHost), 443), false},
        {good, Meta("else.invalid", 80), false},
        {good, Meta(std::string(kControlHost), 80, constant::NetWork::UDP), false},
        {fails, Meta(std::string(kControlHost), 80), true},
    };
    for (const auto& c : cases) {
      const size_t before = served.size();
      auto [mine, theirs] = common::net::deadline::Pipe();
      c.tunnel->HandleTCPConn(theirs, c.meta);
      if (c.control) {
        // The control side ends the stream (served, or closed after its failure).
        uint8_t b[1];
        // A failed read means the other end was closed. Both control paths record the key before
        // that close, so served can be checked right after without further waiting.
        EXPECT_FALSE(co_await mine->Read(b));
        EXPECT_EQ(served.size(), before + 1) << c.meta->Host;
      } else {
        auto seen = co_await listener::testing::NextOf(inner->tcp);
        // Comparing the pointers shows that the metadata reached the inner tunnel as the same
        // object.
        EXPECT_TRUE(seen && seen->metadata == c.meta) << c.meta->Host << ":" << c.meta->DstPort;
        EXPECT_EQ(served.size(), before);
      }
    }
  }));
  int warned = 0;
  while (auto e = logs->TryReceive()) {
    if (e->Payload == "tlsmirror enrollment control connection failed: bad control request") warned++;
  }
  log::UnSubscribe(logs);
  // Of the two control cases only the one with the key "fails" returns an error, so exactly one
  // warning is expected.
  EXPECT_EQ(warned, 1);
  SetServerEntries({});
}

}  // namespace
}  // namespace engine::listener::tlsmirror
