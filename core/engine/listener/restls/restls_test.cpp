/*
 * Checks that a section's values reach the builder's settings unchanged, and that building the
 * layer fails without a handshake and succeeds with one. The handshake and the layer hook are
 * process-wide, so the test sets them up itself and clears them at the end.
 */
#include "core/engine/listener/restls/restls.h"

#include <gtest/gtest.h>

namespace engine::listener::restls {
namespace {

// The builder stands without an engine; the frame's entry refuses an enabled section until a
// handshake is installed.
TEST(RestlsLayer, BuilderAndTheMissingEngine) {
  config::ResTLS s;
  s.Enable = true;
  s.Dest = "front.test:443";
  s.Password = "pw";
  s.RestlsScript = "300?100<1";
  s.MinRecordLen = 100;
  s.RateLimit = 2048;
  s.Proxy = "p";
  auto b = New(nullptr, s);
  ASSERT_TRUE(b);
  const auto& c = *b->Settings();
  EXPECT_EQ(c.ServerName, "front.test:443");
  EXPECT_EQ(c.Password, "pw");
  EXPECT_EQ(c.Script, "300?100<1");
  EXPECT_EQ(c.MinRecordLen, 100);
  EXPECT_EQ(c.RateLimit, 2048u);
  EXPECT_TRUE(c.Dialer);

  Install();
  // Cleared first, so that a handshake left by an earlier test cannot hide the refusal.
  SetServer(nullptr);
  auto layer = frame::BuildRestlsLayer(nullptr, s);
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error().Message(), "res-tls server is not available in this build");
  SetServer([](Context, ConnPtr conn, ServerConfigPtr) -> awaitable<Result<ConnPtr>> { co_return conn; });
  EXPECT_TRUE(frame::BuildRestlsLayer(nullptr, s));
  SetServer(nullptr);
  frame::SetRestlsLayer(nullptr);
}

}  // namespace
}  // namespace engine::listener::restls
