#include "core/engine/adapter/adapter.h"

#include <time.h>

#include <cctype>
#include <mutex>
#include <optional>

#include "core/engine/common/structure/json.h"
#include "core/engine/common/structure/value.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/http/http.h"
#include "core/engine/log/log.h"

#include <boost/url/parse.hpp>

namespace engine::adapter {

namespace structure = common::structure;

namespace {

std::atomic<bool> unified_delay{false};

std::mutex hook_mu;
DelayHookFunc delay_hook;
// Whether a hook is set: each test's record asks, and without a hook takes no lock.
std::atomic<bool> hook_set{false};

DelayHookFunc CurrentHook() {
  if (!hook_set.load(std::memory_order_acquire)) return {};
  std::lock_guard lk(hook_mu);
  return delay_hook;
}

constexpr auto kURLTestRequestTimeout = std::chrono::seconds(30);

std::string HistoryJSON(const std::vector<constant::DelayHistory>& hs) {
  // Records keep their own field order, time before delay.
  std::string out = "[";
  for (size_t i = 0; i < hs.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"time\":";
    structure::AppendJSONString(out, FormatTimeRFC3339Nano(hs[i].Time));
    out += ",\"delay\":" + std::to_string(hs[i].Delay) + "}";
  }
  return out + "]";
}

std::string BoolJSON(bool b) { return b ? "true" : "false"; }

std::string TextJSON(std::string_view s) {
  std::string out;
  structure::AppendJSONString(out, s);
  return out;
}

}  // namespace

void SetUnifiedDelay(bool on) { unified_delay.store(on); }
bool UnifiedDelay() { return unified_delay.load(); }

void SetDelayHook(DelayHookFunc hook) {
  std::lock_guard lk(hook_mu);
  delay_hook = std::move(hook);
  hook_set.store(bool(delay_hook), std::memory_order_release);
}

bool OwnsTestSocket(constant::AdapterType t) {
  return t == constant::AdapterType::Direct || t == constant::AdapterType::Compatible;
}

uint16_t DelayFromElapsed(std::chrono::nanoseconds elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  if (ms < 1) return 1;
  if (ms > 65535) return 65535;
  return static_cast<uint16_t>(ms);
}

Result<constant::MetadataPtr> urlToMetadata(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Errorf("parse %q: %s", std::string(url), parsed.error().message());
  const auto& u = *parsed;
  std::string port = u.has_port() ? std::string(u.port()) : std::string();
  if (port.empty()) {
    std::string scheme(u.scheme());
    if (scheme == "https") {
      port = "443";
    } else if (scheme == "http") {
      port = "80";
    } else {
      return Errorf("%s scheme not Support", std::string(url));
    }
  }
  std::string host(u.host_address());
  if (u.host_type() == boost::urls::host_type::ipv6) {
    std::string h(u.encoded_host());
    host = h.size() >= 2 ? h.substr(1, h.size() - 2) : h;
  }
  std::string hostport = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  auto m = std::make_shared<constant::Metadata>();
  if (auto r = m->SetRemoteAddress(hostport); !r) return r.error();
  return m;
}

std::string FormatTimeRFC3339Nano(SystemTime t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos > 0) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char zone[16];
    long a = off < 0 ? -off : off;
    snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += zone;
  }
  return out;
}

Proxy::Proxy(constant::ProxyAdapterPtr adapter) : adapter_(std::move(adapter)) {}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) { return std::make_shared<Proxy>(std::move(adapter)); }

awaitable<Result<constant::ConnPtr>> Proxy::DialContext(Context ctx, constant::MetadataPtr metadata) {
  auto adapter = adapter_;
  co_return co_await adapter->DialContext(std::move(ctx), std::move(metadata));
}

awaitable<Result<constant::PacketConnPtr>> Proxy::ListenPacketContext(Context ctx, constant::MetadataPtr metadata) {
  auto adapter = adapter_;
  co_return co_await adapter->ListenPacketContext(std::move(ctx), std::move(metadata));
}

bool Proxy::AliveForTestUrl(const std::string& url) const {
  auto [state, ok] = extra_.Load(url);
  if (ok) return state->alive.load();
  return alive_.load();
}

uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  constexpr uint16_t kMax = 0xffff;
  auto [state, ok] = extra_.Load(url);
  if (!ok || !state->alive.load()) return kMax;
  auto last = state->history.Last();
  return last.Delay == 0 ? kMax : last.Delay;
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  extra_.Range([&](const std::string& url, const StatePtr& s) {
    out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
    return true;
  });
  return out;
}

void Proxy::Record(const std::string& url, uint16_t t, bool ok, bool satisfied) {
  if (auto hook = CurrentHook()) hook(url, Name(), t);
  constant::DelayHistory record{std::chrono::system_clock::now(), ok ? t : uint16_t{0}};
  alive_.store(ok);
  history_.PutKeepingNewest(record, kDefaultHistoriesNum);

  // After a URL's first test its state is there: read without a copy of the URL or a lock.
  auto [state, loaded] = extra_.Load(url);
  if (!loaded) state = extra_.LoadOrStoreFn(url, [] { return std::make_shared<internalProxyState>(); }).first;
  state->alive.store(ok && satisfied);
  if (!satisfied) record.Delay = 0;
  state->history.PutKeepingNewest(record, kDefaultHistoriesNum);
}

bool IsPlainHTTP(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

Context WithTestSocketMarks(Context ctx, bool own_socket, std::string_view url) {
  const bool* ends = ctx.Value(component::dialer::kEndsWithContextKey);
  if (own_socket != (ends && *ends)) ctx = WithValue(ctx, component::dialer::kEndsWithContextKey, own_socket);
  // Over plain HTTP on such a socket, each request waits for the answer to the one before.
  const bool paced = own_socket && IsPlainHTTP(url);
  const bool* after = ctx.Value(component::dialer::kWritesAfterAnswersKey);
  if (paced != (after && *after)) ctx = WithValue(ctx, component::dialer::kWritesAfterAnswersKey, paced);
  return ctx;
}

namespace {

// The destination of a test URL. A group's test asks for the same URL once per member, so
// the last one parsed on this thread is kept and copied.
Result<constant::MetadataPtr> TestMetadata(const std::string& url) {
  thread_local std::string last_url;
  thread_local std::optional<constant::Metadata> last;
  if (last && last_url == url) return std::make_shared<constant::Metadata>(*last);
  auto m = urlToMetadata(url);
  if (!m) return m;
  last_url = url;
  last = **m;
  return m;
}

}  // namespace

// One test: dial, HEAD (twice with the unified switch), time it, record it. The connection
// is closed before the record is made, whatever the path. The whole test is one coroutine
// frame: a group's delay test runs one per member.
awaitable<Result<uint16_t>> Proxy::RunTest(std::shared_ptr<Proxy> self, Context ctx, std::string url,
                                           common::utils::IntRanges<uint16_t> expected, bool unified) {
  Result<uint16_t> delay = uint16_t{0};
  bool satisfied = false;
  // The request (or the TLS hello) goes out as soon as the connection stands.
  if (!ctx.Value(component::dialer::kSendsAtOnceKey)) ctx = WithValue(ctx, component::dialer::kSendsAtOnceKey, true);
  // A direct member's connection is the test's own socket, closed before the test ends; any
  // other member's may ride on a connection the member keeps for later (a multiplexed session).
  ctx = WithTestSocketMarks(std::move(ctx), OwnsTestSocket(self->adapter_->Type()), url);
  do {
    auto metadata = TestMetadata(url);
    if (!metadata) {
      delay = metadata.error();
      break;
    }
    auto start = std::chrono::steady_clock::now();
    auto conn = co_await self->adapter_->DialContext(ctx, *metadata);
    if (!conn) {
      delay = conn.error();
      break;
    }
    ConnPtr raw = *conn;
    // A plain-text test never reads the certificate store.
    std::shared_ptr<component::tls::stdtls::Config> tls_cfg;
    if (!IsPlainHTTP(url)) {
      auto cfg = component::ca::GetTLSConfig(component::ca::Option{});
      if (!cfg) {
        (void)raw->Close();
        delay = cfg.error();
        break;
      }
      tls_cfg = std::move(*cfg);
    }
    component::http::ConnClient client(raw, std::move(tls_cfg), kURLTestRequestTimeout);
    // A single request tells the server so: it closes first, and the wait in TIME_WAIT stays
    // on its side instead of holding one of our ports for every test. Only the status counts:
    // the answer's head is not parsed into a response.
    auto first = co_await client.Head(ctx, url, !unified);
    if (!first) {
      client.CloseIdleConnections();
      delay = first.error();
      break;
    }
    int status = *first;
    if (unified) {
      auto second_start = std::chrono::steady_clock::now();
      auto second = co_await client.Head(ctx, url, false);
      if (second) {
        status = *second;
        start = second_start;
      } else if (url.starts_with("http://")) {
        log::Errorln("%s failed to get the second response from %s: %v", self->adapter_->Name(), url,
                     second.error().Message());
        log::Warnln(
            "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better reliability. "
            "Due to some proxy providers hijacking test addresses and not being compatible with repeated HEAD "
            "requests, using HTTP may result in failed tests.");
      }
    }
    satisfied = expected.Check(static_cast<uint16_t>(status));
    delay = DelayFromElapsed(std::chrono::steady_clock::now() - start);
    client.CloseIdleConnections();
  } while (false);
  const bool ok = delay.has_value();
  uint16_t t = 0;
  if (ok) t = *delay;
  self->Record(url, t, ok, satisfied);
  co_return delay;
}

awaitable<Result<uint16_t>> Proxy::URLTest(Context ctx, std::string url, common::utils::IntRanges<uint16_t> expected) {
  return RunTest(shared_from_this(), std::move(ctx), std::move(url), std::move(expected), UnifiedDelay());
}

Result<std::string> Proxy::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return inner;
  std::map<std::string, std::string> fields;  // key -> JSON text, written in key order
  if (auto v = structure::LoadJSON(*inner); v && v->IsMap()) {
    for (const auto& [k, value] : v->AsMap()) {
      auto text = structure::ToJSON(value, {.sort_map_keys = true});
      if (text) fields[k] = *text;
    }
  }
  auto info = adapter_->ProxyInfo();
  fields["history"] = HistoryJSON(DelayHistory());
  std::string extra = "{";
  bool first = true;
  for (const auto& [url, state] : ExtraDelayHistories()) {
    if (!first) extra += ',';
    first = false;
    structure::AppendJSONString(extra, url);
    extra += ":{\"alive\":" + BoolJSON(state.Alive) + ",\"history\":" + HistoryJSON(state.History) + "}";
  }
  fields["extra"] = extra + "}";
  fields["alive"] = BoolJSON(alive_.load());
  fields["name"] = TextJSON(Name());
  fields["udp"] = BoolJSON(SupportUDP());
  fields["uot"] = BoolJSON(SupportUOT());
  fields["xudp"] = BoolJSON(info.XUDP);
  fields["tfo"] = BoolJSON(info.TFO);
  fields["mptcp"] = BoolJSON(info.MPTCP);
  fields["smux"] = BoolJSON(info.SMUX);
  fields["interface"] = TextJSON(info.Interface);
  fields["routing-mark"] = std::to_string(info.RoutingMark);
  fields["provider-name"] = TextJSON(info.ProviderName);
  fields["dialer-proxy"] = TextJSON(info.DialerProxy);
  structure::JSONWriter w;
  w.BeginObject();
  for (const auto& [k, text] : fields) {
    w.Key(k);
    w.Raw(text);
  }
  w.EndObject();
  return w.Take();
}

}  // namespace engine::adapter
