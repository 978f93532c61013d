/*
 * Lets tests run the tunnel's routing and dialling against outbounds they control. Install
 * publishes fake proxies and parsed rules into the process-wide tables, and Meta makes the record
 * of a client connection. A FakeProxy then dials its target over TCP and hands back an OutConn.
 * Counters, host lists and captured first bytes on the fakes tell the test afterwards what the
 * tunnel did. Tables and mode are shared by the whole process, so whatever a test installs stays
 * until it is replaced.
 */
#pragma once
// Fakes shared by the tunnel's tests: outbounds, rule tables and records.

#include <gtest/gtest.h>

#include "core/engine/common/buf/extended.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/rules/common/parse.h"
#include "core/engine/rules/parser.h"
#include "core/engine/tunnel/tunnel.h"

namespace engine::tunnel {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using constant::Metadata;

// An outbound stream over a real connection, with the chain an adapter would give it.
class OutConn : public constant::Conn, public common::buf::EarlyConn {
 public:
  OutConn(std::shared_ptr<engine::Conn> c, std::string name, bool early)
      : c_(std::move(c)), chain_{std::move(name)}, early_(early) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return c_->Read(b); }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    // Models an outbound whose handshake travels with the first write. That write is recorded even
    // when empty, and clearing early_ makes NeedHandshake false from then on. An empty first write
    // stops here with 0, while a non-empty one goes on to the real connection.
    if (early_) {
      first_write = std::vector<uint8_t>(b.begin(), b.end());
      early_ = false;
      // Queued before the inner write, so the test hears of the first write even if that write
      // then fails.
      if (wrote) wrote->TrySend(b.size());
      if (b.empty()) co_return 0;
    }
    co_return co_await c_->Write(b);
  }
  Result<void> Close() override { return c_->Close(); }
  NetAddr LocalAddr() const override { return c_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(SteadyTime t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return c_->SetWriteDeadline(t); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  void AppendToChains(const constant::ProxyAdapter& a) override { chain_.push_back(a.Name()); }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return provider_; }
  std::string RemoteDestination() const override { return c_->RemoteAddr().String(); }
  bool NeedHandshake() const override { return early_; }
  std::optional<std::vector<uint8_t>> first_write;
  std::shared_ptr<Channel<size_t>> wrote;

 private:
  std::shared_ptr<engine::Conn> c_;
  constant::Chain chain_, provider_;
  bool early_;
};

// A fake outbound: dials the echo server, or fails, or (Rematch) rewrites the record.
class FakeProxy : public constant::Proxy {
 public:
  FakeProxy(std::string name, AdapterType type) : name_(std::move(name)), type_(type) {}
  std::string Addr() const override { return ""; }
  Result<void> Close() override { return {}; }
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr m) override {
    // Counted before any failure is produced, so the number includes failed attempts and shows how
    // often the tunnel retried.
    dials++;
    dialed_hosts.push_back(m->Host);
    // Succeeds with a null connection and never touches the network; the outcome is the name left
    // in the shared record.
    if (type_ == AdapterType::Rematch) {
      m->RematchName = rematch_name;
      co_return constant::ConnPtr();
    }
    // A default Error tests false, so the dial goes through unless a test assigns one.
    if (fail) co_return fail;
    // The parse result is used unchecked, so target must hold a valid address and port before the
    // first dial.
    auto c = co_await DialTCP(ctx, *AddrPort::Parse(target));
    if (!c) co_return c.error();
    last = std::make_shared<OutConn>(*c, name_, early);
    // Connections of this proxy share one channel, so the first-write sizes of successive dials
    // queue up in dial order.
    last->wrote = first_writes;
    co_return constant::ConnPtr(last);
  }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context, constant::MetadataPtr m) override {
    listens++;
    dialed_hosts.push_back(m->Host);
    if (fail) co_return fail;
    // Without a listen function the call fails even though udp is true; udp only sets what
    // SupportUDP answers.
    if (!listen) co_return NewError("no udp");
    co_return co_await listen(m);
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  // Null unless a test sets member; both arguments are ignored, so the choice is the same for
  // every record.
  constant::ProxyPtr Unwrap(const Metadata&, bool) override { return member; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string&) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string&) const override { return 0; }
  awaitable<Result<uint16_t>> URLTest(Context, std::string, common::utils::IntRanges<uint16_t>) override {
    co_return uint16_t{0};
  }

  std::string name_;
  AdapterType type_;
  std::string target;
  Error fail;
  bool early = false;
  bool udp = true;
  std::string rematch_name;
  constant::ProxyPtr member;
  std::function<awaitable<Result<constant::PacketConnPtr>>(constant::MetadataPtr)> listen;
  int dials = 0;
  int listens = 0;
  std::vector<std::string> dialed_hosts;
  std::shared_ptr<OutConn> last;
  std::shared_ptr<Channel<size_t>> first_writes = std::make_shared<Channel<size_t>>(4);
};

std::shared_ptr<FakeProxy> P(std::string name, AdapterType t = AdapterType::Direct) {
  return std::make_shared<FakeProxy>(std::move(name), t);
}

// A line that doesn't parse fails the test but doesn't stop it: the line is left out and the rules
// after it move up one place.
std::vector<RulePtr> Rules(std::vector<std::string> lines) {
  std::vector<RulePtr> out;
  for (const auto& l : lines) {
    auto p = rules::common::ParseRulePayload(l, true);
    auto r = rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
    EXPECT_TRUE(r.has_value()) << l;
    if (r) out.push_back(*r);
  }
  return out;
}

// Replaces both tables instead of adding to them. Of two proxies with the same name the later one
// stays. Proxies and rules are published in two steps, so traffic should start only after this
// returns.
void Install(std::vector<std::shared_ptr<FakeProxy>> proxies, std::vector<std::string> rules,
             rules::common::SubRuleTablePtr sub = nullptr) {
  auto table = std::make_shared<ProxyTable>();
  for (auto& p : proxies) (*table)[p->Name()] = p;
  UpdateProxies(table);
  UpdateRules(std::make_shared<std::vector<RulePtr>>(Rules(std::move(rules))), std::move(sub));
}

constant::MetadataPtr Meta(std::string host, constant::NetWork net = constant::NetWork::TCP) {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  m->DstPort = 443;
  m->NetWork = net;
  m->Type = constant::Type::SOCKS5;
  m->SrcIP = IP::MustParse("127.0.0.1");
  m->SrcPort = 40000;
  return m;
}

class TunnelTest : public ::testing::Test {
 protected:
  // The status starts as Suspend, in which IsHandle refuses every connection, hence OnRunning.
  // Process lookup is off so that results don't depend on the machine running the test.
  void SetUp() override {
    SetMode(TunnelMode::Rule);
    SetFindProcessMode(component::process::FindProcessMode::kOff);
    OnRunning();
  }
  // Hooks may capture locals of the test body, so they are dropped before the next test can call
  // them.
  void TearDown() override {
    SetResolveHook(nullptr);
    SetFindProcessHook(nullptr);
  }
};

}  // namespace
}  // namespace engine::tunnel
