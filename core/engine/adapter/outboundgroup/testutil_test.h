#pragma once
// Fakes for the group tests: members whose alive flags and delays the test sets, providers
// with a list and a version the test moves, a health check that can be held open, and a
// stream that owes its handshake to the first write.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/adapter/outboundgroup/groups.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/common/buf/extended.h"
#include "core/engine/common/runtime/loop.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/constant/types.h"
#include "core/engine/log/log.h"

namespace engine::adapter::outboundgroup::testing {

// A proxied stream for dial results; Write answers with the configured error.
class FakeConn final : public constant::Conn, public common::buf::EarlyConn {
 public:
  explicit FakeConn(std::string first, bool early = false, Error writeErr = {})
      : early_(early), writeErr_(std::move(writeErr)) {
    chain_.push_back(std::move(first));
    pdChain_.push_back("");
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t>) override { co_return ErrEOF; }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    early_ = false;
    if (writeErr_) co_return writeErr_;
    co_return b.size();
  }
  Result<void> Close() override { return Ok(); }
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(SteadyTime) override { return Ok(); }
  Result<void> SetWriteDeadline(SteadyTime) override { return Ok(); }
  void AppendToChains(const constant::ProxyAdapter& a) override {
    chain_.push_back(a.Name());
    pdChain_.push_back(a.ProxyInfo().ProviderName);
  }
  const constant::Chain& Chains() const override { return chain_; }
  const constant::Chain& ProviderChains() const override { return pdChain_; }
  std::string RemoteDestination() const override { return {}; }
  bool NeedHandshake() const override { return early_; }

 private:
  bool early_;
  Error writeErr_;
  constant::Chain chain_, pdChain_;
};

// A member: the test sets its alive flags and last delays per URL and its dial result.
class FakeProxy final : public constant::Proxy {
 public:
  FakeProxy(std::string name, AdapterType type = AdapterType::Shadowsocks) : name_(std::move(name)), type_(type) {}

  std::string Addr() const override { return {}; }
  Result<void> Close() override { return Ok(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context, MetadataPtr) override {
    dials++;
    if (dialErr) co_return dialErr;
    co_return constant::ConnPtr(std::make_shared<FakeConn>(name_, early, writeErr));
  }
  bool IsL3Protocol(const Metadata&) const override { return l3; }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context, MetadataPtr) override {
    co_return ErrUnsupported;
  }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }
  std::string Name() const override { return name_; }
  constant::ProxyInfo ProxyInfo() const override { return {}; }
  bool SupportUDP() const override { return udp; }
  bool SupportUOT() const override { return false; }
  AdapterType Type() const override { return type_; }
  ProxyPtr Unwrap(const Metadata&, bool) override { return nullptr; }
  constant::ProxyAdapterPtr Adapter() const override { return nullptr; }
  bool AliveForTestUrl(const std::string& url) const override {
    auto it = alive.find(url);
    return it == alive.end() ? defaultAlive : it->second;
  }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  uint16_t LastDelayForTestUrl(const std::string& url) const override {
    auto it = delay.find(url);
    if (it == delay.end() || !AliveForTestUrl(url)) return 0xffff;
    return it->second;
  }
  // Counts and, while `hold` is set, waits on the gate: the test sees how many run at once.
  awaitable<Result<uint16_t>> URLTest(Context ctx, std::string url, common::utils::IntRanges<uint16_t>) override {
    tests++;
    const bool* ends = ctx.Value(component::dialer::kEndsWithContextKey);
    endsMarks.push_back(ends && *ends);
    const bool* paced = ctx.Value(component::dialer::kWritesAfterAnswersKey);
    afterAnswersMarks.push_back(paced && *paced);
    testedUrls.push_back(url);
    if (gate) {
      (*running)++;
      if (*running > *maxRunning) *maxRunning = *running;
      co_await gate->Wait();
      (*running)--;
    }
    if (testErr) co_return testErr;
    co_return testDelay;
  }

  void Set(const std::string& url, bool a, uint16_t d) {
    alive[url] = a;
    delay[url] = d;
  }

  std::map<std::string, bool> alive;
  std::map<std::string, uint16_t> delay;
  std::vector<bool> endsMarks;  // per test: whether its context carried the dialer's ends mark
  std::vector<bool> afterAnswersMarks;  // per test: the same for its mark of writes after answers
  bool defaultAlive = true;
  bool udp = true;
  bool l3 = false;
  bool early = false;
  Error dialErr;
  Error writeErr;
  Error testErr;
  uint16_t testDelay = 10;
  int dials = 0;
  int tests = 0;
  std::vector<std::string> testedUrls;
  std::shared_ptr<WaitQueue> gate;
  std::shared_ptr<int> running = std::make_shared<int>(0);
  std::shared_ptr<int> maxRunning = std::make_shared<int>(0);

 private:
  std::string name_;
  AdapterType type_;
};
using FakeProxyPtr = std::shared_ptr<FakeProxy>;

inline FakeProxyPtr MakeProxy(std::string name, AdapterType type = AdapterType::Shadowsocks) {
  return std::make_shared<FakeProxy>(std::move(name), type);
}

class FakeProvider final : public provider::ProxyProvider {
 public:
  FakeProvider(std::string name, std::vector<ProxyPtr> proxies,
               provider::VehicleType vt = provider::VehicleType::HTTP)
      : name_(std::move(name)), proxies_(std::move(proxies)), vt_(vt) {}

  awaitable<Result<void>> Initial() override { co_return Ok(); }
  std::string Name() const override { return name_; }
  provider::ProviderType Type() const override { return provider::ProviderType::Proxy; }
  awaitable<Result<void>> Update() override { co_return Ok(); }
  provider::VehicleType VehicleType() const override { return vt_; }
  int Count() const override { return static_cast<int>(proxies_.size()); }
  // While `gate` is set the check waits on it, so a test holds it open.
  awaitable<void> HealthCheck() override {
    checks++;
    if (gate) co_await gate->Wait();
    checksDone++;
  }
  std::string HealthCheckURL() const override { return url; }
  std::vector<ProxyPtr> Proxies() const override {
    proxiesCalls++;
    return proxies_;
  }
  void RegisterHealthCheckTask(std::string u, common::utils::IntRanges<uint16_t> expected, std::string filter,
                               unsigned interval) override {
    registered.push_back({u, expected.String(), filter, interval});
  }
  void Touch() override { touches++; }
  uint32_t Version() const override { return version; }
  Result<void> Close() override { return Ok(); }
  Result<std::string> MarshalJSON() const override { return std::string("{}"); }

  // Replaces the list and moves the version, as a provider update does.
  void Replace(std::vector<ProxyPtr> ps) {
    proxies_ = std::move(ps);
    version++;
  }

  struct Registration {
    std::string url, expected, filter;
    unsigned interval;
  };
  std::string url;
  uint32_t version = 0;
  int touches = 0;
  int checks = 0;
  int checksDone = 0;
  mutable int proxiesCalls = 0;
  std::vector<Registration> registered;
  std::shared_ptr<WaitQueue> gate;

 private:
  std::string name_;
  std::vector<ProxyPtr> proxies_;
  provider::VehicleType vt_;
};
using FakeProviderPtr = std::shared_ptr<FakeProvider>;

inline FakeProviderPtr MakeProvider(std::string name, std::vector<FakeProxyPtr> ps,
                                    provider::VehicleType vt = provider::VehicleType::HTTP) {
  std::vector<ProxyPtr> list(ps.begin(), ps.end());
  return std::make_shared<FakeProvider>(std::move(name), std::move(list), vt);
}

inline std::vector<std::string> Names(const MembersPtr& ms) { return ms->Names(); }

// A steady clock the test moves.
struct FakeClock {
  std::shared_ptr<SteadyTime> now = std::make_shared<SteadyTime>(SteadyTime{} + std::chrono::hours(1));
  Clock Fn() const {
    auto n = now;
    return [n] { return *n; };
  }
  void Advance(Duration d) const { *now += d; }
};

// Lets queued tasks run: every spawned task of these tests finishes within a few turns.
inline awaitable<void> Settle(int turns = 20) {
  for (int i = 0; i < turns; i++) co_await Yield();
}

// Console lines at every level while it lives.
class LogCapture {
 public:
  LogCapture() : saved_(log::Level()) {
    log::SetLevel(log::LogLevel::kDebug);
    log::SetConsoleWriter(
        [](void* arg, std::string_view line) {
          auto* self = static_cast<LogCapture*>(arg);
          std::lock_guard lk(self->mu_);
          self->lines_.emplace_back(line);
        },
        this);
  }
  ~LogCapture() {
    log::SetConsoleWriter(nullptr, nullptr);
    log::SetLevel(saved_);
  }
  int Count(std::string_view part) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  log::LogLevel saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace engine::adapter::outboundgroup::testing
