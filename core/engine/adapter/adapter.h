#pragma once
// Proxy: the wrapper every outbound, built-in and group is held in. It adds the overall and
// per-URL alive flags, the recent delay histories, the delay test (URLTest) and the JSON form
// the client and the control API show. Shared by every group, provider and connection that
// names the outbound; thread-safe.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/queue/queue.h"
#include "core/engine/common/xsync/map.h"
#include "core/engine/constant/adapters.h"

namespace engine::adapter {

// Each history keeps at most this many records after a recording.
inline constexpr int64_t kDefaultHistoriesNum = 10;

// The unified-delay switch of the general settings: a test then times a second HEAD on the
// connection the first one warmed up.
void SetUnifiedDelay(bool on);
bool UnifiedDelay();

// Called with (test URL, outbound name, delay; 0 for a failed test) when a test ends,
// before its records are stored. The core fills it once at start-up.
using DelayHookFunc = std::function<void(const std::string& url, const std::string& name, uint16_t delay)>;
void SetDelayHook(DelayHookFunc hook);

// A measured delay in whole milliseconds for a successful test: at least 1 (0 would read as
// a failure) and at most 65535 (longer tests would otherwise wrap around).
uint16_t DelayFromElapsed(std::chrono::nanoseconds elapsed);

// Whether a delay test through a member of this type dials the socket it tests over, and
// nothing that outlives the test: then the test's context carries the dialer's
// kEndsWithContextKey (a group's test makes that context once for all such members).
bool OwnsTestSocket(constant::AdapterType t);

// Whether a test URL is plain HTTP (its scheme in any case): a test of a member owning its
// socket then also carries the dialer's kWritesAfterAnswersKey.
bool IsPlainHTTP(std::string_view url);

// ctx with the two dialer marks of a delay test of url set as OwnsTestSocket gives them (the
// ends mark, and over plain HTTP the writes-after-answers mark), left as it is when they hold.
Context WithTestSocketMarks(Context ctx, bool own_socket, std::string_view url);

// The destination of a test URL; "%s scheme not Support" when the URL has no port and its
// scheme is neither http nor https.
Result<constant::MetadataPtr> urlToMetadata(std::string_view url);

class Proxy final : public constant::Proxy, public std::enable_shared_from_this<Proxy> {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter);

  // constant::ProxyAdapter, forwarded to the wrapped adapter (JSON form aside).
  std::string Addr() const override { return adapter_->Addr(); }
  Result<void> Close() override { return adapter_->Close(); }
  awaitable<Result<constant::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr metadata) override;
  bool IsL3Protocol(const constant::Metadata& m) const override { return adapter_->IsL3Protocol(m); }
  awaitable<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, constant::MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  constant::ProxyPtr Unwrap(const constant::Metadata& m, bool touch) override { return adapter_->Unwrap(m, touch); }

  // constant::Proxy.
  constant::ProxyAdapterPtr Adapter() const override { return adapter_; }
  bool AliveForTestUrl(const std::string& url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  uint16_t LastDelayForTestUrl(const std::string& url) const override;
  awaitable<Result<uint16_t>> URLTest(Context ctx, std::string url,
                                      common::utils::IntRanges<uint16_t> expected) override;

  bool Alive() const { return alive_.load(); }

 private:
  struct internalProxyState {
    std::atomic<bool> alive{true};
    common::queue::Queue<constant::DelayHistory> history{kDefaultHistoriesNum};
  };
  using StatePtr = std::shared_ptr<internalProxyState>;

  void Record(const std::string& url, uint16_t t, bool ok, bool satisfied);
  static awaitable<Result<uint16_t>> RunTest(std::shared_ptr<Proxy> self, Context ctx, std::string url,
                                             common::utils::IntRanges<uint16_t> expected, bool unified);

  constant::ProxyAdapterPtr adapter_;
  std::atomic<bool> alive_{true};
  common::queue::Queue<constant::DelayHistory> history_{kDefaultHistoriesNum};
  common::xsync::Map<std::string, StatePtr> extra_;
};

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

// RFC 3339 with up to nine fractional digits and the local zone's offset, as the JSON forms
// write times.
std::string FormatTimeRFC3339Nano(SystemTime t);

}  // namespace engine::adapter
