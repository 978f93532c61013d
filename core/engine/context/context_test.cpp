#include "core/engine/context/context.h"

#include <gtest/gtest.h>

#include "core/engine/common/net/deadline/pipe.h"

namespace engine::context {
namespace {

TEST(Context, ConnAndDNS) {
  auto [a, b] = common::net::deadline::Pipe();
  auto m = std::make_shared<constant::Metadata>();
  auto c1 = NewConnContext(a, m);
  auto c2 = NewConnContext(c1->Conn(), m);
  EXPECT_NE(c1->ID(), c2->ID());
  EXPECT_EQ(c1->Metadata(), m);
  // An already buffered stream is not wrapped twice.
  EXPECT_EQ(c2->Conn(), c1->Conn());
  EXPECT_EQ(c1->ID().String().size(), 36u);

  auto d = NewDNSContext(Context::Background());
  EXPECT_EQ(d.Type(), "");
  d.SetType("fakeip");
  EXPECT_EQ(d.Type(), "fakeip");
  EXPECT_NE(d.ID(), NewDNSContext(Context::Background()).ID());
  // Drawn once, when first asked for: every later look gives the same ID.
  const auto first = d.ID();
  EXPECT_EQ(d.ID(), first);
  EXPECT_EQ(d.ID().String().size(), 36u);
  a->Close();
  b->Close();
}

}  // namespace
}  // namespace engine::context
