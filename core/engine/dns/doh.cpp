// DNS over HTTPS (RFC 8484, GET): one long-lived HTTP client per upstream, HTTP/2 over TLS
// when ALPN picks "h2" (the engine's HTTP/2 client), HTTP/1.1 otherwise (Boost.Beast's
// message parser), plain HTTP/1.1 for "http" URLs, and HTTP/3 (the engine's HTTP/3 client)
// when the upstream offers it and a QUIC handshake beats a TLS one. The client is re-created
// after errors that show a broken connection.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/quic/connection.h"
#include "core/engine/component/resolver/log.h"
#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/dialer.h"
#include "core/engine/dns/exchange.h"
#include "core/engine/dns/quic_settings.h"
#include "core/engine/dns/tls.h"
#include "core/engine/dns/util.h"
#include "core/engine/transport/http2/client.h"
#include "core/engine/transport/http3/client.h"

namespace engine::dns {
namespace {

namespace stdtls = component::tls::stdtls;
namespace utls = component::tls::utls;
namespace quic = component::quic;
namespace http3 = transport::http3;
namespace http = boost::beast::http;
using component::resolver::Debugln;
using component::resolver::Warnln;

// Covers one whole Do call: the dial, the TLS handshake, attempts on idle connections and the
// body. A retry in ExchangeContext is a new Do and gets a fresh 5 s.
constexpr auto kRequestTimeout = std::chrono::seconds(5);
// Checked when a request takes an idle HTTP/1.1 connection from the list; no timer closes one
// earlier.
constexpr auto kIdleClose = std::chrono::seconds(300);
constexpr auto kPingAfter = std::chrono::seconds(30);
// Bounds the handshake in tlsDial, not the TCP dial before it.
constexpr auto kTLSProbeTimeout = std::chrono::seconds(10);
constexpr size_t kMaxBody = 65535;  // no DNS message is larger

// The parts as ParseURL leaves them: userinfo is still percent-encoded, and path has neither query
// nor fragment.
struct URL {
  std::string scheme, userinfo, host, port, path;
  // The text without user information: what logs and errors show.
  std::string Redacted() const {
    std::string hp = JoinHostPort(host, port);
    return scheme + "://" + hp + path;
  }
};

Result<URL> ParseURL(std::string_view text) {
  URL u;
  auto p = text.find("://");
  if (p == std::string_view::npos) return NewError("missing scheme");
  u.scheme = std::string(text.substr(0, p));
  std::string_view rest = text.substr(p + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // The query goes because exchangeHTTPS appends its own "?dns=" to this path.
  if (auto q = u.path.find_first_of("?#"); q != std::string::npos) u.path.resize(q);
  // The last '@' is the separator, so a password with a bare '@' stays whole: "u:a@b@host" gives
  // userinfo "u:a@b" and host "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (auto hp = SplitHostPort(authority)) {
    std::tie(u.host, u.port) = *hp;
  } else {
    u.host = std::string(authority);
    // An IPv6 literal is kept without brackets, "[::1]" as "::1"; code that builds an authority or
    // an address from the host has to put them back.
    if (u.host.size() > 2 && u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
    u.port = u.scheme == "http" ? "80" : "443";
  }
  if (u.host.empty()) return NewError("missing host");
  return u;
}

// Turns "%40" into '@' and leaves anything that is not a full escape as it stands: "%4" at the end
// or "%zz" is copied unchanged, and '+' stays '+'.
std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // A digit past the end counts as -1, like a character that is not hex, so a cut escape never
      // reads outside the view.
      int h = i + 1 < s.size() ? hex(s[i + 1]) : -1;
      int l = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (h >= 0 && l >= 0) {
        // For "%40" this is 4 << 4 | 0 = 64, the code of '@'. The two digits are skipped here and
        // the '%' by the loop's own step.
        out.push_back(static_cast<char>(h << 4 | l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Decodes before encoding, since the header carries the user and password themselves and not their
// URL form.
std::string BasicAuth(const std::string& userinfo) {
  return "Basic " + common::encoding::base64::StdEncoding.EncodeToString(PercentDecode(userinfo));
}

// The common result of the three protocols. The status is passed up unjudged; exchangeHTTPS
// decides what counts as success.
struct Response {
  int status = 0;
  std::vector<uint8_t> body;
};

// What the three protocols need for the GET: path already holds the "?dns=" query, and an empty
// auth means no authorization header.
struct Request {
  std::string authority, path, auth;
};

// A request on the upstream's HTTP/2 connection; a request that is abandoned resets its own
// stream only, and the connection stays for the others.
awaitable<Result<Response>> H2RoundTrip(Context ctx, const transport::http2::ClientConnPtr& cc, const Request& req) {
  transport::http2::Request h2{.method = "GET", .authority = req.authority, .path = req.path};
  h2.headers.push_back({"accept", "application/dns-message"});
  if (!req.auth.empty()) h2.headers.push_back({"authorization", req.auth});
  auto opened = cc->Open(std::move(h2));
  if (!opened) co_return opened.error();
  transport::http2::StreamPtr st = *opened;
  // Read below takes no context, so cancelling the stream is what wakes it when ctx ends. The
  // callback holds its own reference to the stream and may therefore run after this coroutine has
  // gone.
  auto reg = ctx.AfterFunc([st] { Dispatch([st] { st->Cancel(); }); });
  if (auto h = co_await st->WaitHeaders(ctx); !h) {
    st->Cancel();
    // The context's error comes first: the stream error may be just the result of the cancel
    // above, and Do needs to tell a time-out from a broken stream.
    co_return ctx.Err() ? ctx.Err() : h.error();
  }
  Response out{st->Status(), {}};
  uint8_t buf[4096];
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      co_return ctx.Err() ? ctx.Err() : n.error();
    }
    // Checked before the append, so the body never grows past the limit: 65535 bytes pass, one
    // more resets the stream.
    if (out.body.size() + *n > kMaxBody) {
      st->Cancel();
      co_return Errorf("http2: response body over 65535 bytes");
    }
    out.body.insert(out.body.end(), buf, buf + *n);
  }
  // Do cancels its context after success as well; the finished stream must not be cancelled by
  // that.
  reg.Stop();
  co_return out;
}

// The HTTP/3 side of an upstream's client: each request goes to an open connection first,
// and to a new one only when none is open.
class http3Transport {
 public:
  explicit http3Transport(http3::TransportPtr base) : baseTransport_(std::move(base)) {}
  awaitable<Result<http3::RequestStreamPtr>> RoundTrip(Context ctx, http3::Request req) {
    if (closed_) co_return ErrNetClosing;
    // The last argument limits the call to an open connection. The request is copied here because
    // the second call, which may dial, needs it again and can then take it by move.
    auto r = co_await baseTransport_->RoundTrip(ctx, req, true);
    if (!r && Is(r.error(), http3::ErrNoCachedConn)) r = co_await baseTransport_->RoundTrip(ctx, std::move(req), false);
    co_return r;
  }
  // Loop-only like the requests, so it needs no lock against them: a request that waits
  // fails with its connection, a later one with the closed flag.
  Result<void> Close() {
    closed_ = true;
    return baseTransport_->Close();
  }
  void CloseIdleConnections() {
    if (!closed_) baseTransport_->CloseIdleConnections();
  }

 private:
  http3::TransportPtr baseTransport_;
  bool closed_ = false;
};

// Unlike the HTTP/2 version it needs no callback on ctx, since both WaitHeaders and ReadBody take
// the context.
awaitable<Result<Response>> H3RoundTrip(Context ctx, http3Transport& t, const Request& req) {
  // A DNS GET is safe to repeat: it may go in 0-RTT data.
  http3::Request h3{.method = "GET_0RTT", .authority = req.authority, .path = req.path};
  h3.headers.push_back({"accept", "application/dns-message"});
  if (!req.auth.empty()) h3.headers.push_back({"authorization", req.auth});
  auto st = co_await t.RoundTrip(ctx, std::move(h3));
  if (!st) co_return st.error();
  if (auto h = co_await (*st)->WaitHeaders(ctx); !h) {
    (*st)->Cancel();
    co_return h.error();
  }
  Response out{(*st)->Status(), {}};
  auto body = co_await (*st)->ReadBody(ctx, kMaxBody);
  if (!body) {
    // Just this error gets a new text. The others go up unchanged, so that isQUICRetryError and
    // the check for refused early data can still recognise them.
    if (Is(body.error(), http3::ErrBodyTooLarge)) co_return Errorf("http3: response body over 65535 bytes");
    co_return body.error();
  }
  out.body = std::move(*body);
  co_return out;
}

// The HTTP client of one upstream: its TLS settings, its HTTP/2 connection and its idle
// HTTP/1.1 connections, or its HTTP/3 transport.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  HttpClient(URL url, DNSDialerPtr dialer, std::shared_ptr<const stdtls::Config> tls,
             std::shared_ptr<http3Transport> h3 = nullptr)
      : url_(std::move(url)), dialer_(std::move(dialer)), tls_(std::move(tls)), h3_(std::move(h3)) {}

  // An HTTP/1.1 connection in use has been taken out of idle_, so this loop closes just the
  // waiting ones.
  void CloseIdle() {
    for (auto& [c, t] : idle_) (void)c->Close();
    idle_.clear();
    if (h2_) h2_->Close();
    h2_.reset();
    if (h3_) h3_->CloseIdleConnections();
  }
  // closeClient: the idle connections, and the HTTP/3 transport with its error.
  Result<void> Close() {
    CloseIdle();
    if (h3_) return h3_->Close();
    return Ok();
  }
  bool IsHTTP3() const { return h3_ != nullptr; }

  // Runs the request under its own 5 s limit. An expiry of that limit gets a "Client.Timeout" text
  // that wraps the original error; an end of the caller's context is passed on as it is.
  awaitable<Result<Response>> Do(Context ctx, Request req) {
    auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
    auto r = co_await DoInner(rctx, std::move(req));
    // Only the request's own time-out is one: read before the cancel below sets it anyway.
    const Error timed_out = r || ctx.Err() ? Error() : rctx.Err();
    cancel();
    if (timed_out) co_return Errorf("Client.Timeout exceeded while awaiting headers: %w", timed_out);
    co_return r;
  }

 private:
  // Tries the cheapest way first: the HTTP/3 transport if there is one, then the open HTTP/2
  // connection, then idle HTTP/1.1 connections, and a new dial last.
  awaitable<Result<Response>> DoInner(Context ctx, Request req) {
    // Holds the client over the awaits, during which a reset may drop the owner's reference.
    auto self = shared_from_this();
    if (h3_) co_return co_await H3RoundTrip(ctx, *h3_, req);
    if (h2_ && h2_->CanTakeNewRequest()) co_return co_await H2RoundTrip(ctx, h2_, req);
    // An idle HTTP/1.1 connection, newest first, unless it sat too long.
    while (!idle_.empty()) {
      // A copy, so the entry can be removed at once. It has to leave the list before the first
      // await, or another request could write to the same connection.
      auto [c, since] = idle_.back();
      idle_.pop_back();
      // Entries are appended as they become idle, so if the newest is too old the rest are too,
      // and the loop closes them one after another.
      if (SteadyClock::now() - since > kIdleClose) {
        (void)c->Close();
        continue;
      }
      // A failure here is not final: the server may have closed the connection while it sat idle.
      // The loop goes on to the next one and at last to a new dial.
      auto r = co_await Http1(ctx, c, req);
      if (r) co_return r;
      // With the context over, every further attempt would fail as well.
      if (ctx.Err()) co_return r;
    }
    auto raw = co_await dialer_->DialContext(ctx, "tcp", JoinHostPort(url_.host, url_.port));
    if (!raw) co_return raw.error();
    ConnPtr conn = *raw;
    if (tls_) {
      auto t = co_await stdtls::ClientTLS(ctx, conn, tls_);
      if (!t) co_return t.error();
      conn = *t;
      // ALPN decides the protocol of the new connection. With "http/1.1" or no choice by the
      // server, the code falls through to Http1 on the same connection.
      if ((*t)->State().negotiated_protocol == "h2") {
        // A ping after 30 s without a frame while requests wait; 15 s for its answer.
        auto h2 = transport::http2::ClientConn::New(
            conn, {.read_idle_timeout = kPingAfter, .ping_timeout = std::chrono::seconds(15), .ping_only_with_streams = true});
        if (!h2) {
          (void)conn->Close();
          co_return h2.error();
        }
        // The client holds one HTTP/2 connection at a time; the new one takes the place of any
        // before it.
        if (h2_) h2_->Close();
        h2_ = *h2;
        co_return co_await H2RoundTrip(ctx, h2_, req);
      }
    }
    co_return co_await Http1(ctx, conn, req);
  }

  // Sends one GET and feeds the reply to the parser as it arrives. The caller must own c alone; on
  // success the connection goes into idle_ or is closed, as the response's keep-alive state says.
  awaitable<Result<Response>> Http1(Context ctx, ConnPtr c, const Request& req) {
    std::string head = "GET " + req.path + " HTTP/1.1\r\nHost: " + req.authority +
                       "\r\nAccept: application/dns-message\r\n";
    if (!req.auth.empty()) head += "Authorization: " + req.auth + "\r\n";
    head += "\r\n";
    // Write and Read take no context, so closing the connection is how the end of ctx interrupts
    // them.
    auto reg = ctx.AfterFunc([c] { Dispatch([c] { (void)c->Close(); }); });
    auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    if (!w) co_return w.error();
    http::response_parser<http::string_body> parser;
    // A longer body makes the parser fail, which is reported below as a malformed response.
    parser.body_limit(kMaxBody);
    std::vector<uint8_t> buf(8192);
    // Bytes received but not yet consumed. A header split over two reads stays here, so the parser
    // sees it again together with the rest.
    boost::beast::flat_buffer pending;
    while (!parser.is_done()) {
      auto n = co_await c->Read(buf);
      if (!n) {
        // The stream ended before the parser was done, so this is an error and not a short reply.
        if (Is(n.error(), ErrEOF)) co_return ErrUnexpectedEOF;
        co_return n.error();
      }
      auto dst = pending.prepare(*n);
      std::memcpy(dst.data(), buf.data(), *n);
      pending.commit(*n);
      boost::system::error_code ec;
      // One put may stop at the end of the header although body bytes are already in the buffer,
      // so it is called again until it wants more input or is done.
      for (;;) {
        size_t used = parser.put(pending.data(), ec);
        pending.consume(used);
        // Not a failure: the code is cleared and the outer loop reads on.
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) co_return Errorf("malformed HTTP response: %s", ec.message());
        // Without progress another put would spin on the same bytes, so control goes back to the
        // read.
        if (parser.is_done() || used == 0) break;
      }
    }
    // Must come before the connection is kept: Do cancels the context right after, and the
    // callback would close the connection that now waits in idle_.
    reg.Stop();
    auto& res = parser.get();
    Response out{static_cast<int>(res.result_int()), std::vector<uint8_t>(res.body().begin(), res.body().end())};
    if (res.keep_alive()) idle_.emplace_back(c, SteadyClock::now());
    else (void)c->Close();
    co_return out;
  }

  URL url_;
  DNSDialerPtr dialer_;
  // Null for plain HTTP, and also when h3_ is set, whose transport carries its own TLS settings.
  std::shared_ptr<const stdtls::Config> tls_;
  transport::http2::ClientConnPtr h2_;
  // Each connection with the time it became idle, oldest first.
  std::vector<std::pair<ConnPtr, SteadyTime>> idle_;
  std::shared_ptr<http3Transport> h3_;
};

// The two reports of the HTTP/3 probe, a slot each, so that the slower probe finishes alone.
struct ProbeReports {
  // Each slot has three states: no value while the probe runs, an empty Error after success, a set
  // Error after failure.
  std::optional<Error> quic, tls;
  WaitQueue wq;
};

// One upstream. ExchangeContext takes the shared HttpClient from getClient, sends through
// exchangeHTTPS and, on failure, has resetClient build another. client_ is replaced or cleared
// under clientMu_; an exchange holds its own reference, so it can run on without the lock.
class dnsOverHTTPS final : public dnsClient, public std::enable_shared_from_this<dnsOverHTTPS> {
 public:
  dnsOverHTTPS(URL url, std::vector<std::string> versions, DNSDialerPtr dialer, bool skip, std::string name_verify)
      : url_(std::move(url)),
        httpVersions_(std::move(versions)),
        dialer_(std::move(dialer)),
        addr_(url_.Redacted()),
        skipCertVerify_(skip),
        nameCertVerify_(std::move(name_verify)),
        sessions_(std::make_shared<utls::ClientSessionCache>()) {}
  ~dnsOverHTTPS() override {
    if (client_) (void)client_->Close();
  }

  std::string Address() const override { return addr_; }
  // Not a coroutine, so it cannot wait for the lock: it clears the client at once if the lock is
  // free. The next exchange then creates a new one.
  void ResetConnection() override {
    if (clientMu_.TryLock()) {
      if (client_) (void)client_->Close();
      client_.reset();
      clientMu_.Unlock();
      return;
    }
    // A creation holds clientMu_: the reset waits for it in a task of its own.
    Spawn([](std::shared_ptr<dnsOverHTTPS> self) -> awaitable<void> {
      // The task's own reference keeps the object alive while it waits for the lock.
      auto lk = co_await self->clientMu_.Lock();
      if (self->client_) (void)self->client_->Close();
      self->client_.reset();
    }(shared_from_this()));
  }

  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    uint16_t id = m.id;
    // RFC 8484 advises id 0, so that equal queries give equal URLs for HTTP caches. m is a copy:
    // the caller's query keeps its id, which is put into the reply at the end.
    m.id = 0;
    auto [client, cached, gerr] = co_await getClient(ctx);
    if (gerr) co_return Errorf("failed to init http client: %w", gerr);
    auto r = co_await exchangeHTTPS(ctx, client, m);
    // Only a client that existed before this call earns retries, since its connection may have
    // gone stale. At most two follow, so a query is sent through exchangeHTTPS three times at
    // most; a failure on a freshly made client is returned at once.
    for (int retries = 0; cached && !r && shouldRetry(r.error()) && retries < 2; retries++) {
      auto [nc, rerr] = co_await resetClient(ctx, r.error());
      if (rerr) co_return Errorf("failed to reset http client: %w", rerr);
      r = co_await exchangeHTTPS(ctx, nc, m);
    }
    if (!r) {
      const Error& e = r.error();
      // When the caller gave up, the error says nothing about the connection and the client stays.
      // After other failures a new client is made for the next query, and the text also reports
      // how that went, "<nil>" for success.
      if (!(ctx.Err() && (Is(e, ErrCanceled) || Is(e, ErrContextDeadline)))) {
        auto [nc, rerr] = co_await resetClient(ctx, e);
        (void)nc;
        co_return Errorf("%w (resErr:%v)", e, rerr ? rerr.Message() : std::string("<nil>"));
      }
      co_return e;
    }
    r->id = id;
    co_return r;
  }

  quic::Config getQUICConfig() { return quicConfig_.Get(); }
  void resetQUICConfig() { quicConfig_.Reset(); }
  QUICSettings& QUICSettingsForTesting() { return quicConfig_; }
  bool UsesHTTP3ForTesting() const { return client_ && client_->IsHTTP3(); }
  bool HasTicketForTesting() const { return sessions_->Get(url_.host) != nullptr; }

 private:
  // Covers time-outs and QUIC errors. A wrong HTTP status does not pass, so it is not asked for
  // again.
  static bool shouldRetry(const Error& e) { return e && (IsTimeout(e) || isQUICRetryError(e)); }

  // Returns the client, whether it existed already, and the error of a failed creation.
  awaitable<std::tuple<std::shared_ptr<HttpClient>, bool, Error>> getClient(Context ctx) {
    const auto start = SteadyClock::now();
    // Held until the coroutine returns, so queries that arrive together wait for one creation and
    // then find client_ set.
    auto lk = co_await clientMu_.Lock();
    if (client_) co_return std::tuple{client_, true, Error()};
    // Reached when the creation waited for left no client. A query that has queued for over 30 s
    // fails here and does not start another attempt.
    if (auto waited = SteadyClock::now() - start; waited > std::chrono::seconds(30))
      co_return std::tuple{std::shared_ptr<HttpClient>(), false,
                           Errorf("timeout exceeded: %s", std::chrono::duration_cast<Duration>(waited))};
    Debugln("creating a new http client");
    auto [c, err] = co_await createClient(ctx);
    co_return std::tuple{c, false, err};
  }

  awaitable<std::pair<std::shared_ptr<HttpClient>, Error>> resetClient(Context ctx, Error cause) {
    auto lk = co_await clientMu_.Lock();
    if (Is(cause, quic::ErrEarlyDataRejected)) {
      resetQUICConfig();
      // The refused ticket would be offered again by every new connection: drop the kept ones.
      sessions_ = std::make_shared<utls::ClientSessionCache>();
    }
    if (client_) {
      if (auto c = client_->Close(); !c) Warnln("warning: failed to close the old http client: %v", c.error());
    }
    // Cleared before the creation, so if that fails no closed client stays behind and the next
    // getClient starts afresh.
    client_.reset();
    Debugln("re-creating the http client due to %v", cause);
    co_return co_await createClient(ctx);
  }

  bool offers(std::string_view v) const {
    return std::find(httpVersions_.begin(), httpVersions_.end(), v) != httpVersions_.end();
  }

  // Call with clientMu_ held. client_ is set on success only.
  awaitable<std::pair<std::shared_ptr<HttpClient>, Error>> createClient(Context ctx) {
    auto t = co_await createTransport(ctx);
    if (!t) co_return std::pair{std::shared_ptr<HttpClient>(), Errorf("[%s] initializing http transport: %w", addr_, t.error())};
    client_ = *t;
    co_return std::pair{client_, Error()};
  }

  // Chooses the protocol family for the client's lifetime: plain HTTP by scheme, HTTP/3 if its
  // probe wins, otherwise TLS over TCP, where ALPN picks between HTTP/2 and HTTP/1.1.
  awaitable<Result<std::shared_ptr<HttpClient>>> createTransport(Context ctx) {
    if (url_.scheme == "http") co_return std::make_shared<HttpClient>(url_, dialer_, nullptr);
    auto base = std::make_shared<stdtls::Config>();
    base->server_name = url_.host;
    base->insecure_skip_verify = skipCertVerify_;
    base->min_version = stdtls::VersionTLS12;
    base->next_protos = httpVersions_;
    auto full = component::ca::GetTLSConfig({base, "", nameCertVerify_, false, "", ""});
    if (!full) co_return full.error();
    Error h3err;
    if (offers("h3")) {
      auto h3 = co_await createTransportH3(ctx, *full);
      if (h3) {
        Debugln("[%s] using HTTP/3 for this upstream: QUIC was faster", addr_);
        co_return std::make_shared<HttpClient>(url_, dialer_, nullptr, *h3);
      }
      // Not an error of the upstream yet: it is logged, and TCP is tried if the upstream's
      // versions allow it.
      h3err = h3.error();
    }
    Debugln("[%s] using HTTP/2 for this upstream: %v", addr_, h3err ? h3err.Message() : std::string("<nil>"));
    if (!offers("http/1.1") && !offers("h2")) co_return NewError("HTTP1/1 and HTTP2 are not supported by this upstream");
    // HTTP/1.1 and HTTP/2 go over TCP: "h3" is not offered there.
    auto tcp = std::make_shared<stdtls::Config>(**full);
    std::erase(tcp->next_protos, "h3");
    co_return std::make_shared<HttpClient>(url_, dialer_, tcp);
  }

  awaitable<Result<std::shared_ptr<http3Transport>>> createTransportH3(Context ctx,
                                                                       std::shared_ptr<const stdtls::Config> tls) {
    if (!offers("h3")) co_return NewError("HTTP3 support is not enabled");
    auto addr = co_await probeH3(ctx, tls);
    if (!addr) co_return addr.error();
    auto u = component::tls::UConfig(*tls);
    u->client_session_cache = sessions_;
    // This object owns the client, which owns the transport, which owns the dial function. A
    // strong reference in there would close the circle and nothing would be freed.
    std::weak_ptr<dnsOverHTTPS> weak = weak_from_this();
    // Later dials go to the address the probe found, without resolving the name again; the host
    // that the transport passes is ignored.
    auto dial = [weak, probed = *addr](Context c, std::string, std::shared_ptr<const utls::Config> t,
                                       quic::Config cfg) -> awaitable<Result<quic::ConnectionPtr>> {
      auto self = weak.lock();
      if (!self) co_return ErrNetClosing;
      co_return co_await self->dialQuic(c, probed, std::move(t), std::move(cfg));
    };
    auto base = std::make_shared<http3::Transport>(http3::Transport::Options{
        .dial = std::move(dial), .tls = std::move(u), .quic = getQUICConfig(), .client = {}});
    co_return std::make_shared<http3Transport>(std::move(base));
  }

  awaitable<Result<std::string>> probeH3(Context ctx, std::shared_ptr<const stdtls::Config> tls) {
    // Opened to learn which address the dialer picks for the host, and closed again before the
    // probes start.
    auto probe = co_await dialer_->DialContext(ctx, "udp", JoinHostPort(url_.host, url_.port));
    if (!probe) co_return Errorf("failed to dial: %w", probe.error());
    const std::string addr = (*probe)->RemoteAddr().String();
    (void)(*probe)->Close();
    // With HTTP/3 as the sole version there is nothing to compare, so no race is run.
    if (offers("h3") && !offers("http/1.1") && !offers("h2")) co_return addr;

    // The probe connections are thrown away: no session cache, no verification callbacks.
    auto probing = std::make_shared<stdtls::Config>(*tls);
    probing->verify_peer_certificate = nullptr;
    probing->verify_connection = nullptr;
    // Shared with both tasks, because the slower one writes its report after this coroutine has
    // returned.
    auto reports = std::make_shared<ProbeReports>();
    auto self = shared_from_this();
    Spawn([](std::shared_ptr<dnsOverHTTPS> self, Context ctx, std::string addr, std::shared_ptr<const stdtls::Config> t,
             std::shared_ptr<ProbeReports> rep) -> awaitable<void> {
      const auto start = SteadyClock::now();
      auto c = co_await self->dialQuic(ctx, addr, component::tls::UConfig(*t), self->getQUICConfig());
      if (!c) {
        rep->quic = Errorf("opening QUIC connection to %s: %w", self->addr_, c.error());
      } else {
        (void)(*c)->CloseWithError(0, "");
        rep->quic = Error();
        Debugln("elapsed on establishing a QUIC connection: %s",
                std::chrono::duration_cast<Duration>(SteadyClock::now() - start));
      }
      rep->wq.NotifyAll();
    }(self, ctx, addr, probing, reports));
    Spawn([](std::shared_ptr<dnsOverHTTPS> self, Context ctx, std::shared_ptr<const stdtls::Config> t,
             std::shared_ptr<ProbeReports> rep) -> awaitable<void> {
      const auto start = SteadyClock::now();
      auto c = co_await self->tlsDial(ctx, "tcp", t);
      if (!c) {
        rep->tls = Errorf("opening TLS connection: %w", c.error());
      } else {
        (void)(*c)->Close();
        rep->tls = Error();
        Debugln("elapsed on establishing a TLS connection: %s",
                std::chrono::duration_cast<Duration>(SteadyClock::now() - start));
      }
      rep->wq.NotifyAll();
    }(self, ctx, probing, reports));
    while (!reports->quic && !reports->tls) (void)co_await reports->wq.Wait();
    // QUIC is looked at first, so it wins if both have reported. If it failed, that error sends
    // createTransport to TCP without waiting for TLS.
    if (reports->quic) {
      if (*reports->quic) co_return *reports->quic;
      co_return addr;
    }
    // TLS reported first but failed: HTTP/3 is chosen although the QUIC probe is still running.
    if (*reports->tls) {
      Debugln("probing TLS: %v", *reports->tls);
      co_return addr;
    }
    // A successful TLS probe came first. This error is the signal for createTransport to use TCP.
    co_return NewError("TLS was faster than QUIC, prefer it");
  }

  // QUIC to the probed address (an IP literal and port) over a socket of the DNS dialer; the
  // server name is the URL's host, 0-RTT allowed.
  awaitable<Result<quic::ConnectionPtr>> dialQuic(Context ctx, const std::string& addr,
                                                  std::shared_ptr<const utls::Config> tls, quic::Config cfg) {
    auto hp = SplitHostPort(addr);
    if (!hp) co_return hp.error();
    auto remote = NetAddr::Parse("udp", addr);
    if (!remote) co_return remote.error();
    auto pc = co_await dialer_->ListenPacket(ctx, "udp", addr);
    if (!pc) co_return pc.error();
    // A copy, since the settings are shared and const. addr holds an IP, so the name to verify has
    // to be set from the URL.
    auto t = std::make_shared<utls::Config>(*tls);
    t->server_name = url_.host;
    t->next_protos = {"h3"};
    cfg.early_data = true;
    auto c = co_await quic::Dial(ctx, *pc, *remote, std::move(t), std::move(cfg), std::nullopt, true);
    if (!c) {
      (void)(*pc)->Close();
      co_return c.error();
    }
    co_return *c;
  }

  awaitable<Result<ConnPtr>> tlsDial(Context ctx, const std::string& network, std::shared_ptr<const stdtls::Config> tls) {
    auto raw = co_await dialer_->DialContext(ctx, network, JoinHostPort(url_.host, url_.port));
    if (!raw) co_return raw.error();
    // Copied before "h3" is removed, because the QUIC probe shares the same settings.
    auto t = std::make_shared<stdtls::Config>(*tls);
    t->server_name = url_.host;
    std::erase(t->next_protos, "h3");
    auto [hctx, cancel] = WithTimeout(ctx, kTLSProbeTimeout);
    auto c = co_await stdtls::ClientTLS(hctx, *raw, std::move(t));
    cancel();
    if (!c) {
      (void)(*raw)->Close();
      co_return c.error();
    }
    co_return ConnPtr(*c);
  }

  awaitable<Result<Msg>> exchangeHTTPS(Context ctx, std::shared_ptr<HttpClient> client, const Msg& m) {
    auto wire = msg::Pack(m);
    if (!wire) co_return Errorf("packing message: %w", wire.error());
    Request req;
    // The default port is left out: "dns.example" for https on 443, "dns.example:8443" otherwise.
    // An IPv6 host gets its brackets back, as in "[::1]".
    req.authority = (url_.port == "443" && url_.scheme == "https") || (url_.port == "80" && url_.scheme == "http")
                        ? (url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host)
                        : JoinHostPort(url_.host, url_.port);
    // This alphabet has no '+' or '/' and no '=' padding, so the text needs no escaping in a URL.
    req.path = url_.path + "?dns=" + common::encoding::base64::RawURLEncoding.EncodeToString(*wire);
    if (!url_.userinfo.empty()) req.auth = BasicAuth(url_.userinfo);
    auto res = co_await client->Do(ctx, req);
    if (!res) co_return Errorf("requesting %s: %w", addr_, res.error());
    if (res->status != 200) co_return Errorf("expected status %d, got %d from %s", 200, res->status, addr_);
    auto reply = msg::Unpack(res->body);
    // The body is outside input, so it goes through EscapeCut before it enters an error text.
    if (!reply)
      co_return Errorf("unpacking response from %s: body is %s: %w", addr_, EscapeCut(res->body), reply.error());
    // The query went out with id 0 and the reply must carry the same.
    if (reply->id != 0) co_return msg::ErrId;
    co_return std::move(*reply);
  }

  URL url_;
  std::vector<std::string> httpVersions_;
  DNSDialerPtr dialer_;
  std::string addr_;
  bool skipCertVerify_;
  std::string nameCertVerify_;
  // Tickets of the HTTP/3 connections (0-RTT), kept across re-created clients.
  std::shared_ptr<utls::ClientSessionCache> sessions_;
  QUICSettings quicConfig_;
  // Held across the creation's probe: an AsyncMutex.
  AsyncMutex clientMu_;
  // Null before the first exchange, after ResetConnection and after a failed creation.
  std::shared_ptr<HttpClient> client_;
};

// Follows Unwrap to the innermost client and gives null if that is not a DNS-over-HTTPS one. The
// pointer is borrowed: c must outlive its use.
dnsOverHTTPS* BareDoH(const ClientPtr& c) {
  ClientPtr bare = c;
  while (auto inner = bare->Unwrap()) bare = inner;
  return dynamic_cast<dnsOverHTTPS*>(bare.get());
}

}  // namespace

ClientPtr newDoHClient(std::string url_text, ResolverPtr resolver, bool prefer_h3,
                       const std::map<std::string, std::string>& params, ProxyAdapterPtr adapter,
                       std::string proxy_name) {
  auto url = ParseURL(url_text);
  // A text that does not parse gives no error here but an https URL with an empty host.
  if (!url) url = URL{"https", "", "", "443", "/"};
  std::vector<std::string> versions = {"http/1.1", "h2"};
  if (prefer_h3) versions.push_back("h3");
  // Replaces the list, whatever prefer_h3 says: no race against TLS and no fallback to TCP. With
  // prefer_h3 alone all three versions are offered and the probe decides.
  if (ParamValue(params, "h3") == "true") versions = {"h3"};
  return std::make_shared<dnsOverHTTPS>(*url, versions,
                                        NewDNSDialer(std::move(resolver), std::move(adapter), std::move(proxy_name)),
                                        ParamValue(params, "skip-cert-verify") == "true", ParamValue(params, "name-cert-verify"));
}

QUICSettings* DoHQUICSettingsForTesting(const ClientPtr& c) {
  auto* doh = BareDoH(c);
  return doh ? &doh->QUICSettingsForTesting() : nullptr;
}

bool DoHHasTicketForTesting(const ClientPtr& c) {
  auto* doh = BareDoH(c);
  return doh && doh->HasTicketForTesting();
}

bool DoHUsesHTTP3ForTesting(const ClientPtr& c) {
  auto* doh = BareDoH(c);
  return doh && doh->UsesHTTP3ForTesting();
}

}  // namespace engine::dns
