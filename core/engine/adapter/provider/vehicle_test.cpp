#include "core/engine/adapter/provider/vehicle.h"

#include <gtest/gtest.h>

#include "core/engine/adapter/provider/nginx_test.h"
#include "core/engine/component/profile/cachefile/cachefile.h"
#include "core/engine/constant/path/path.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::adapter::provider {
namespace {

using namespace std::chrono_literals;
using common::utils::MakeHash;

// The ETag records live in the cache file of the home directory.
class HomeEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    dir = std::make_unique<zup::interop::dialer::TempDir>();
    constant::Path().SetHomeDir(dir->path());
  }
  void TearDown() override { dir.reset(); }
  static inline std::unique_ptr<zup::interop::dialer::TempDir> dir;
};
const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnv);

struct Got {
  Result<VehicleRead> r = NewError("not run");
};

Got ReadOnce(HTTPVehicle& v, HashType old) {
  Got g;
  bool ok = RunFor(20s, [&]() -> awaitable<void> { g.r = co_await v.Read({}, old); });
  EXPECT_TRUE(ok);
  return g;
}

TEST(HTTPVehicle, BodiesLimitsAndStatus) {
  testing::FileServer nginx;
  ZUP_NEED_PEER(nginx.Ok(), nginx.Why());
  SetETag(false);
  nginx.Serve("big", std::string(1000, 'x'));
  nginx.Serve("empty", "");

  HTTPVehicle limited(nginx.Url("big"), "/unused", "", {}, 20s, 100);
  int seen = 0;
  limited.SetInRead([&](const component::http::Response& resp) {
    seen++;
    EXPECT_EQ(resp.StatusCode, 200);
  });
  // A body over the limit fails the fetch instead of handing over its first part as whole.
  auto a = ReadOnce(limited, {});
  ASSERT_FALSE(a.r);
  EXPECT_EQ(a.r.error().Message(), "size limit 100 exceeded");
  EXPECT_EQ(seen, 1);
  nginx.Serve("exact", std::string(100, 'y'));
  HTTPVehicle exact(nginx.Url("exact"), "/unused", "", {}, 20s, 100);
  auto x = ReadOnce(exact, {});
  ASSERT_TRUE(x.r) << x.r.error().Message();
  EXPECT_EQ(x.r->content, std::string(100, 'y'));
  EXPECT_EQ(x.r->hash, MakeHash(std::string(100, 'y')));

  HTTPVehicle empty(nginx.Url("empty"), "/unused", "", {}, 20s, 0);
  auto e = ReadOnce(empty, {});
  ASSERT_TRUE(e.r) << e.r.error().Message();
  ASSERT_TRUE(e.r->content.has_value());
  EXPECT_EQ(*e.r->content, "");
  EXPECT_EQ(e.r->hash, MakeHash(""));

  HTTPVehicle missing(nginx.Url("missing"), "/unused", "", {}, 20s, 0);
  auto m = ReadOnce(missing, {});
  ASSERT_FALSE(m.r);
  EXPECT_EQ(m.r.error().Message(), "404 Not Found");
}

// A provider entry without a size limit still has one: a subscription cannot make the
// engine hold a body of any size. A larger explicit limit is kept.
TEST(HTTPVehicle, NoSizeLimitMeansTheDefaultCeiling) {
  testing::FileServer nginx;
  ZUP_NEED_PEER(nginx.Ok(), nginx.Why());
  SetETag(false);
  const size_t over = static_cast<size_t>(kDefaultSizeLimit) + 1;
  nginx.Serve("huge", std::string(over, 'z'));
  struct Case {
    int64_t size_limit;
    bool ok;
  };
  const Case cases[] = {{0, false}, {-1, false}, {kDefaultSizeLimit + 16, true}};
  for (const auto& c : cases) {
    HTTPVehicle v(nginx.Url("huge"), "/unused", "", {}, 60s, c.size_limit);
    Got g;
    ASSERT_TRUE(RunFor(120s, [&]() -> awaitable<void> { g.r = co_await v.Read({}, {}); })) << c.size_limit;
    ASSERT_EQ(bool(g.r), c.ok) << c.size_limit;
    if (c.ok) {
      EXPECT_EQ(g.r->content->size(), over);
    } else {
      EXPECT_EQ(g.r.error().Message(), "size limit 134217728 exceeded");
    }
  }
}

TEST(HTTPVehicle, ConditionalRequestOnlyForTheLoadedContent) {
  testing::FileServer nginx;
  ZUP_NEED_PEER(nginx.Ok(), nginx.Why());
  nginx.Serve("set", "a.test\n");
  HTTPVehicle v(nginx.Url("set"), HomeEnv::dir->path() + "/set", "", {{"X-Extra", {"1"}}}, 20s, 0);

  // Switch off: no condition even with a valid hash, so a 304 can never come back.
  SetETag(false);
  auto off = ReadOnce(v, MakeHash("a.test\n"));
  ASSERT_TRUE(off.r) << off.r.error().Message();

  SetETag(true);
  auto first = ReadOnce(v, {});  // no hash yet: no condition
  ASSERT_TRUE(first.r) << first.r.error().Message();
  auto record = component::profile::cachefile::Cache()->GetETagWithHash(nginx.Url("set"));
  EXPECT_FALSE(record.ETag.empty());
  EXPECT_EQ(record.Hash, first.r->hash);

  auto again = ReadOnce(v, first.r->hash);
  ASSERT_TRUE(again.r) << again.r.error().Message();
  EXPECT_FALSE(again.r->content.has_value());
  EXPECT_EQ(again.r->hash, first.r->hash);

  // The provider's content differs from the recorded one (its file was edited): no condition.
  auto other = ReadOnce(v, MakeHash("edited"));
  ASSERT_TRUE(other.r) << other.r.error().Message();
  EXPECT_EQ(other.r->content, "a.test\n");
  SetETag(false);

  auto log = nginx.LogOf(4);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].substr(0, 4), "200 ");
  EXPECT_NE(log[0].find("[-]"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("[-]"), std::string::npos) << log[1];
  EXPECT_EQ(log[2].substr(0, 4), "304 ") << log[2];
  EXPECT_EQ(log[2].find("[-]"), std::string::npos) << log[2];
  EXPECT_EQ(log[3].substr(0, 4), "200 ") << log[3];
  EXPECT_NE(log[3].find("[-]"), std::string::npos) << log[3];
}

TEST(HTTPVehicle, ErrorsDoNotCarryTheSubscriptionToken) {
  SetETag(false);
  const uint16_t port = zup::interop::dialer::FreePort();  // nothing listens there
  HTTPVehicle v("http://user:secret@127.0.0.1:" + std::to_string(port) + "/sub?token=t0ken#frag", "/unused", "", {},
                5s, 0);
  auto got = ReadOnce(v, {});
  ASSERT_FALSE(got.r);
  const std::string text = got.r.error().Message();
  EXPECT_NE(text.find("127.0.0.1:" + std::to_string(port) + "/sub"), std::string::npos) << text;
  EXPECT_EQ(text.find("t0ken"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("frag"), std::string::npos) << text;
}

TEST(FileVehicle, ReadsWholeFileAndHashes) {
  zup::interop::dialer::TempDir dir;
  std::string p = dir.Write("f", "abc");
  FileVehicle v(p);
  EXPECT_EQ(v.Type(), VehicleType::File);
  Result<VehicleRead> r = NewError("not run");
  Result<VehicleRead> missing = NewError("not run");
  FileVehicle gone(dir.path() + "/nope");
  bool ok = RunFor(5s, [&]() -> awaitable<void> {
    r = co_await v.Read({}, {});
    missing = co_await gone.Read({}, {});
  });
  EXPECT_TRUE(ok);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "abc");
  EXPECT_EQ(r->hash, MakeHash("abc"));
  EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace engine::adapter::provider
