/*
 * Turns a realm server's settings into a running HTTP listener, either for a direct caller of New
 * or for the listener kind that Install registers. On the kind's path a decoded option becomes a
 * record in BuildHysteria2RealmServer, and a start function later hands that record to New. New
 * compiles the name pattern, creates the registry, opens the addresses and only then starts the
 * reaper. HandleConn wraps a connection in requestClock and serves it the routes built over the
 * one shared registry. Close and the destructor both stop the reaper through cancel_.
 */
#include "core/engine/listener/hysteria2/realm/realm.h"

#include <re2/re2.h>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/log/log.h"

namespace engine::listener::hysteria2_realm {

namespace structure = common::structure;
using structure::F;

// The pointer argument is not read: its type alone picks this overload over the one for the option
// record. The table is built at the first call and shared by later ones.
const structure::Table<Hysteria2RealmServer>& StructureFields(const Hysteria2RealmServer*) {
  using T = Hysteria2RealmServer;
  static const structure::Table<T> t{"LC.Hysteria2RealmServer",
                                     "json",
                                     {F("enable", &T::Enable),
                                      F("listen", &T::Listen),
                                      F("token", &T::Token),
                                      F("max-realms,omitjson", &T::MaxRealms),
                                      F("max-realms-per-ip,omitjson", &T::MaxRealmsPerIP),
                                      F("trusted-proxy-header,omitjson", &T::TrustedProxyHeader),
                                      F("realm-name-pattern,omitjson", &T::RealmNamePattern),
                                      F("certificate", &T::Certificate),
                                      F("private-key", &T::PrivateKey),
                                      F("client-auth-type,omitjson", &T::ClientAuthType),
                                      F("client-auth-cert,omitjson", &T::ClientAuthCert),
                                      F("ech-key,omitjson", &T::EchKey),
                                      F("alpn,omitjson", &T::ALPN)}};
  return t;
}

std::string Hysteria2RealmServer::String() const { return config::RecordString(*this); }

// The base class is initialized before any member, so config.String() still reads the full record
// before config_ takes it by move. routes_ is declared after registry_, so Routes gets a registry
// that is already set; reordering those members would break that.
Listener::Listener(Hysteria2RealmServer config, RegistryPtr registry, APIOptions api)
    : frame::Server(nullptr, {}, config.String()),
      config_(std::move(config)),
      registry_(std::move(registry)),
      api_(api),
      routes_(Routes(registry_, api)) {}

// A listener dropped without Close still ends its reaper here. cancel_ is empty when Open failed
// in New, hence the test.
Listener::~Listener() {
  if (cancel_) cancel_();
}

namespace {

// The HTTP server gives one limit to the wait for a request and to its head. This gives the
// wait the idle limit and each request, from its first byte to the end of its body, the
// request limit: the server's read deadlines are cut to that request's end.
class requestClock final : public Conn {
 public:
  requestClock(ConnPtr inner, Duration idle, Duration request) : inner_(std::move(inner)), idle_(idle), request_(request) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    auto n = co_await inner_->Read(b);
    // Only the first bytes after a wait start a request. Later reads leave end_ alone, so a slow
    // sender gains no time: with a request limit of 10 s, a first byte at 100 s fixes the end at
    // 110 s.
    if (n && *n > 0 && waiting_) {
      waiting_ = false;
      // The deadline in force was set for the wait, so the inner one is cut to end_ at once; an
      // earlier one the server asked for is kept.
      end_ = SteadyClock::now() + request_;
      (void)inner_->SetReadDeadline(deadline_ == kNoDeadline ? end_ : std::min(deadline_, end_));
    }
    co_return n;
  }
  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override { return inner_->Write(b); }
  Result<void> Close() override { return inner_->Close(); }
  Result<void> CloseWrite() override { return inner_->CloseWrite(); }
  NetAddr LocalAddr() const override { return inner_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<Conn> Upstream() const override { return inner_; }
  Result<void> SetReadDeadline(SteadyTime t) override {
    // Keeps the deadline as asked for, uncut, so that Read can weigh it against a new end_.
    deadline_ = t;
    if (t == kNoDeadline) {
      // A request is complete: the next read waits for another.
      waiting_ = true;
      return inner_->SetReadDeadline(t);
    }
    // A fresh wait deadline is already slightly less than idle_ away when it gets here, and the 1
    // ms allows for that. With idle_ at 60 s, a deadline 59.9995 s away still counts as the wait,
    // while one 10 s away does not.
    if (t - SteadyClock::now() >= idle_ - std::chrono::milliseconds(1)) {
      waiting_ = true;  // the wait for the next request
      return inner_->SetReadDeadline(t);
    }
    // Within a request a deadline may shorten the time but not move it past end_: with end_ at 110
    // s, a deadline of 115 s becomes 110 s. During the wait end_ is unset or left over from the
    // last request, so it must not be used.
    return inner_->SetReadDeadline(waiting_ ? t : std::min(t, end_));
  }

 private:
  ConnPtr inner_;
  Duration idle_, request_;
  bool waiting_ = true;
  SteadyTime deadline_ = kNoDeadline, end_{};
};

}  // namespace

awaitable<void> Listener::HandleConn(ConnPtr conn, inbound::Additions) {
  component::httpserver::ServeOptions o;
  // The wait for a request is the idle limit; requestClock bounds each request as a whole.
  o.head_timeout = api_.idleTimeout;
  o.body_timeout = api_.requestTimeout;
  // The wrapper must get the same idleTimeout as head_timeout, because it recognizes a wait by
  // comparing deadlines with that value.
  conn = std::make_shared<requestClock>(std::move(conn), api_.idleTimeout, api_.requestTimeout);
  o.write_timeout = api_.eventWriteTimeout;
  // Room above the API's own limit, so an oversized body is the API's "invalid json".
  o.max_body_bytes = 64 * 1024;
  o.max_head_bytes = 16 * 1024;
  // requestClock follows one request at a time, which the parallel streams of HTTP/2 would break,
  // so HTTP/2 stays off even when the configured ALPN names it.
  o.h2 = o.h2c = false;
  co_await component::httpserver::ServeConn(Context(), std::move(conn), routes_, o);
}

// The reaper is stopped even when closing the addresses fails, and that error still reaches the
// caller.
Result<void> Listener::Close() {
  auto r = frame::Server::Close();
  if (cancel_) cancel_();
  return r;
}

namespace {

// Tokens and session tokens cross a plain-HTTP listener in clear; on loopback nobody else
// sees them, anywhere else a listener of TLS is the safe form.
void WarnClearText(std::string_view listen) {
  // Each item is judged alone: a loopback item followed by one on a public IP gives one warning,
  // for the second. A host name such as localhost is not resolved, so it is warned about as well.
  for (;;) {
    size_t comma = listen.find(',');
    std::string_view item = listen.substr(0, comma);
    auto hp = SplitHostPort(item);
    auto ip = hp ? IP::Parse(hp->first) : std::nullopt;
    if (!ip || !ip->IsLoopback()) {
      log::Warnln("[RealmServer] %s serves plain HTTP: realm and session tokens travel in clear", std::string(item));
    }
    if (comma == std::string_view::npos) break;
    listen.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> New(const inbound::ListenConfig& lc, Hysteria2RealmServer config, TunnelPtr,
                                     inbound::Additions, APIOptions api, NowFunc now) {
  // The pattern is compiled before anything is opened, so a bad one leaves nothing to undo. Its
  // error goes back to the caller instead of into RE2's own log.
  RE2::Options ro;
  ro.set_log_errors(false);
  auto pattern = std::make_shared<const RE2>(config.RealmNamePattern, ro);
  if (!pattern->ok()) {
    return Errorf("invalid realm name pattern %q: %v", config.RealmNamePattern, pattern->error());
  }
  auto registry = std::make_shared<hysteria2_realm::Registry>(config.Token, config.MaxRealms, config.MaxRealmsPerIP,
                                                              config.TrustedProxyHeader, pattern, std::move(now));
  auto l = std::make_shared<Listener>(config, registry, api);
  frame::Settings s;
  s.Listen = config.Listen;
  // TLS only with both texts; the frame loads no key pair otherwise.
  s.TLS = {config.Certificate, config.PrivateKey, config.ClientAuthType, config.ClientAuthCert, config.EchKey};
  // One text without the other counts as none: a certificate with an empty key also leads to plain
  // HTTP and the warning.
  if (config.Certificate.empty() || config.PrivateKey.empty()) {
    s.TLS.Certificate.clear();
    s.TLS.PrivateKey.clear();
    WarnClearText(config.Listen);
  }
  // A failure returns before the reaper is spawned, with cancel_ still empty.
  if (auto r = l->Open(lc, s, nullptr); !r) return r.error();
  auto [ctx, cancel] = WithCancel(Context());
  l->cancel_ = cancel;
  Spawn(ctx, registry->Reaper(ctx));
  return l;
}

// ---- the "hysteria2-realm" kind ----

const structure::Table<Hysteria2RealmServerOption>& StructureFields(const Hysteria2RealmServerOption*) {
  using T = Hysteria2RealmServerOption;
  static const structure::Table<T> t{
      "inbound.Hysteria2RealmServerOption",
      "inbound",
      {structure::Embedded(&T::BaseOpt, "BaseOption"), F("token", &T::Token, "Token"),
       F("max-realms,omitempty", &T::MaxRealms, "MaxRealms"),
       F("max-realms-per-ip,omitempty", &T::MaxRealmsPerIP, "MaxRealmsPerIP"),
       F("trusted-proxy-header,omitempty", &T::TrustedProxyHeader, "TrustedProxyHeader"),
       F("realm-name-pattern,omitempty", &T::RealmNamePattern, "RealmNamePattern"),
       F("certificate,omitempty", &T::Certificate, "Certificate"),
       F("private-key,omitempty", &T::PrivateKey, "PrivateKey"),
       F("client-auth-type,omitempty", &T::ClientAuthType, "ClientAuthType"),
       F("client-auth-cert,omitempty", &T::ClientAuthCert, "ClientAuthCert"),
       F("ech-key,omitempty", &T::EchKey, "EchKey"), F("alpn,omitempty", &T::ALPN, "ALPN")}};
  return t;
}

// A failed write gives an empty string rather than a partial record.
std::string Hysteria2RealmServerOption::JSONText() const {
  structure::JSONWriter w;
  structure::WriteRecordJSON(w, *this, StructureFields(this));
  if (w.Failure()) return std::string();
  return w.Take();
}

// The limits matter: a plain option holds zeros, which Register takes as no limit. The default
// pattern admits names of 1 to 64 characters that start with a letter or digit.
Hysteria2RealmServerOption DefaultHysteria2RealmServerOption() {
  Hysteria2RealmServerOption o;
  o.MaxRealms = 65536;
  o.MaxRealmsPerIP = 4;
  o.RealmNamePattern = std::string(kDefaultRealmNamePattern);
  o.ALPN = {"h2", "http/1.1"};
  return o;
}

// Enable is set without a check, since building the record already means the server is wanted. The
// address comes from the base, not from the option.
Hysteria2RealmServer BuildHysteria2RealmServer(const Hysteria2RealmServerOption& o, const kinds::Base& base) {
  Hysteria2RealmServer s;
  s.Enable = true;
  s.Listen = base.RawAddress();
  s.Token = o.Token;
  s.MaxRealms = o.MaxRealms;
  s.MaxRealmsPerIP = o.MaxRealmsPerIP;
  s.TrustedProxyHeader = o.TrustedProxyHeader;
  s.RealmNamePattern = o.RealmNamePattern;
  s.Certificate = o.Certificate;
  s.PrivateKey = o.PrivateKey;
  s.ClientAuthType = o.ClientAuthType;
  s.ClientAuthCert = o.ClientAuthCert;
  s.EchKey = o.EchKey;
  s.ALPN = o.ALPN;
  return s;
}

Result<kinds::InboundListenerPtr> NewHysteria2RealmServer(std::shared_ptr<Hysteria2RealmServerOption> option) {
  auto base = kinds::NewBase(option->BaseOpt, option);
  if (!base) return base.error();
  // The record is built while base is still whole; the return below moves it away. The lambda
  // holds its own copy and passes New a copy of that, so a later start sees the same settings.
  kinds::ServerStart start = [record = BuildHysteria2RealmServer(*option, **base)](
                                 const inbound::ListenConfig& lc, TunnelPtr tunnel,
                                 inbound::Additions additions) -> Result<kinds::MultiAddrListenerPtr> {
    auto l = New(lc, record, std::move(tunnel), std::move(additions));
    if (!l) return l.error();
    return kinds::MultiAddrListenerPtr(*l);
  };
  return kinds::NewServerKind(std::move(*base), "Hysteria2_Realm[%s] proxy listening at: %s", std::move(start));
}

// Must run before entries of this kind can be built through this constructor. A decoding error is
// returned as it is, before any listener object exists.
void Install() {
  kinds::SetKindConstructor("hysteria2-realm",
                            [](const structure::Map& entry) -> Result<kinds::InboundListenerPtr> {
                              auto option = kinds::DecodeOption<Hysteria2RealmServerOption>(entry);
                              if (!option) return option.error();
                              return NewHysteria2RealmServer(std::move(*option));
                            });
}

}  // namespace engine::listener::hysteria2_realm
