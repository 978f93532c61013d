// The local DNS server's query path: a query as the listener reads it, answered through the
// handler chain (hosts, fake-IP or mapping, the resolver) by an upstream whose reply is also
// outside input, then packed (and for UDP cut) as the reply. The input is two pieces (2-byte
// length, bytes): the query and the upstream's reply. The first byte picks the mode and UDP
// or TCP.

#include "core/engine/dns/enhancer.h"
#include "core/engine/dns/server.h"
#include "tests/fuzz/fuzz_conn.h"

namespace dns = engine::dns;
namespace msg = engine::dns::msg;
namespace res = engine::component::resolver;
using engine::awaitable;
using engine::Result;

namespace {

class ScriptedUpstream final : public res::Resolver {
 public:
  std::vector<uint8_t> reply;
  void ClearCache() override {}
  awaitable<Result<msg::Msg>> ExchangeContext(engine::Context, msg::Msg m) override {
    auto r = msg::Unpack(reply);
    if (!r) co_return r.error();
    r->id = m.id;
    co_return *r;
  }
  bool Invalid() const override { return true; }
  awaitable<Result<std::vector<engine::IP>>> LookupIP(engine::Context, std::string) override { co_return engine::NewError("unused"); }
  awaitable<Result<std::vector<engine::IP>>> LookupIPv4(engine::Context, std::string) override { co_return engine::NewError("unused"); }
  awaitable<Result<std::vector<engine::IP>>> LookupIPv6(engine::Context, std::string) override { co_return engine::NewError("unused"); }
  void ResetConnection() override {}
  awaitable<Result<std::vector<uint8_t>>> ResolveECH(engine::Context, std::string) override { co_return engine::NewError("unused"); }
};

struct Chains {
  std::shared_ptr<ScriptedUpstream> upstream = std::make_shared<ScriptedUpstream>();
  std::vector<std::shared_ptr<dns::Service>> services;
};

Chains& Setup() {
  static Chains* c = [] {
    auto* out = new Chains;
    res::SetUseSystemHosts(false);
    engine::RunUntilComplete([out]() -> awaitable<void> {
      auto p4 = co_await engine::component::fakeip::New(*engine::Prefix::Parse("198.18.0.1/16"), 1000, false);
      auto p6 = co_await engine::component::fakeip::New(*engine::Prefix::Parse("fc00::/64"), 1000, false);
      const engine::constant::DNSMode modes[] = {engine::constant::DNSMode::Normal, engine::constant::DNSMode::FakeIP,
                                                 engine::constant::DNSMode::Mapping};
      for (auto mode : modes) {
        auto e = dns::NewEnhancer(true, mode, p4 ? *p4 : nullptr, p6 ? *p6 : nullptr, nullptr, 1, true);
        out->services.push_back(dns::NewService(dns::newHandler(out->upstream, e)));
      }
    });
    return out;
  }();
  return *c;
}

}  // namespace

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto& chains = Setup();
  auto pieces = engine::fuzzing::SplitPieces(std::span<const uint8_t>(data + 1, size - 1), 2);
  if (pieces.empty()) return 0;
  auto q = msg::Unpack(pieces[0]);
  if (!q || q->response) return 0;
  chains.upstream->reply = pieces.size() > 1 ? pieces[1] : std::vector<uint8_t>{};
  const auto& service = chains.services[(data[0] >> 1) % chains.services.size()];
  const bool udp = data[0] & 1;
  engine::RunUntilComplete([&]() -> awaitable<void> {
    msg::Msg reply = co_await dns::ServeDNS(service, *q, udp);
    (void)msg::Pack(reply);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
