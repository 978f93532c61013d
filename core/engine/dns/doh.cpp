// DNS over HTTPS (RFC 8484, GET): one long-lived HTTP client per upstream, HTTP/2 over TLS
// when ALPN picks "h2" (the engine's HTTP/2 client), HTTP/1.1 otherwise (Boost.Beast's
// message parser), plain HTTP/1.1 for "http" URLs. The client is re-created after errors that show a broken
// connection.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <deque>
#include <map>
#include <mutex>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/runtime/sync.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/resolver/log.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/dns/client.h"
#include "core/engine/dns/dialer.h"
#include "core/engine/dns/exchange.h"
#include "core/engine/dns/util.h"
#include "core/engine/transport/http2/client.h"

namespace engine::dns {
namespace {

namespace stdtls = component::tls::stdtls;
namespace http = boost::beast::http;
using component::resolver::Debugln;
using component::resolver::Warnln;

constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kIdleClose = std::chrono::seconds(300);
constexpr auto kPingAfter = std::chrono::seconds(30);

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
  if (auto q = u.path.find_first_of("?#"); q != std::string::npos) u.path.resize(q);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  if (auto hp = SplitHostPort(authority)) {
    std::tie(u.host, u.port) = *hp;
  } else {
    u.host = std::string(authority);
    if (u.host.size() > 2 && u.host.front() == '[') u.host = u.host.substr(1, u.host.size() - 2);
    u.port = u.scheme == "http" ? "80" : "443";
  }
  if (u.host.empty()) return NewError("missing host");
  return u;
}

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
      int h = i + 1 < s.size() ? hex(s[i + 1]) : -1;
      int l = i + 2 < s.size() ? hex(s[i + 2]) : -1;
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h << 4 | l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string BasicAuth(const std::string& userinfo) {
  return "Basic " + common::encoding::base64::StdEncoding.EncodeToString(PercentDecode(userinfo));
}

struct Response {
  int status = 0;
  std::vector<uint8_t> body;
};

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
  auto reg = ctx.AfterFunc([st] { Dispatch([st] { st->Cancel(); }); });
  if (auto h = co_await st->WaitHeaders(ctx); !h) {
    st->Cancel();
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
    if (out.body.size() + *n > 65535) {  // no DNS message is larger
      st->Cancel();
      co_return Errorf("http2: response body over 65535 bytes");
    }
    out.body.insert(out.body.end(), buf, buf + *n);
  }
  reg.Stop();
  co_return out;
}

// The HTTP client of one upstream: its TLS settings, its HTTP/2 connection and its idle
// HTTP/1.1 connections.
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  HttpClient(URL url, DNSDialerPtr dialer, std::shared_ptr<const stdtls::Config> tls)
      : url_(std::move(url)), dialer_(std::move(dialer)), tls_(std::move(tls)) {}

  void CloseIdle() {
    for (auto& [c, t] : idle_) (void)c->Close();
    idle_.clear();
    if (h2_) h2_->Close();
    h2_.reset();
  }

  awaitable<Result<Response>> Do(Context ctx, Request req) {
    auto [rctx, cancel] = WithTimeout(ctx, kRequestTimeout);
    auto r = co_await DoInner(rctx, std::move(req));
    cancel();
    if (!r && !ctx.Err() && rctx.Err()) co_return Errorf("Client.Timeout exceeded while awaiting headers: %w", rctx.Err());
    co_return r;
  }

 private:
  awaitable<Result<Response>> DoInner(Context ctx, Request req) {
    auto self = shared_from_this();
    if (h2_ && h2_->CanTakeNewRequest()) co_return co_await H2RoundTrip(ctx, h2_, req);
    // An idle HTTP/1.1 connection, newest first, unless it sat too long.
    while (!idle_.empty()) {
      auto [c, since] = idle_.back();
      idle_.pop_back();
      if (SteadyClock::now() - since > kIdleClose) {
        (void)c->Close();
        continue;
      }
      auto r = co_await Http1(ctx, c, req);
      if (r) co_return r;
      if (ctx.Err()) co_return r;
    }
    auto raw = co_await dialer_->DialContext(ctx, "tcp", JoinHostPort(url_.host, url_.port));
    if (!raw) co_return raw.error();
    ConnPtr conn = *raw;
    if (tls_) {
      auto t = co_await stdtls::ClientTLS(ctx, conn, tls_);
      if (!t) co_return t.error();
      conn = *t;
      if ((*t)->State().negotiated_protocol == "h2") {
        // A ping after 30 s without a frame while requests wait; 15 s for its answer.
        auto h2 = transport::http2::ClientConn::New(
            conn, {.read_idle_timeout = kPingAfter, .ping_timeout = std::chrono::seconds(15), .ping_only_with_streams = true});
        if (!h2) {
          (void)conn->Close();
          co_return h2.error();
        }
        if (h2_) h2_->Close();
        h2_ = *h2;
        co_return co_await H2RoundTrip(ctx, h2_, req);
      }
    }
    co_return co_await Http1(ctx, conn, req);
  }

  awaitable<Result<Response>> Http1(Context ctx, ConnPtr c, const Request& req) {
    std::string head = "GET " + req.path + " HTTP/1.1\r\nHost: " + req.authority +
                       "\r\nAccept: application/dns-message\r\n";
    if (!req.auth.empty()) head += "Authorization: " + req.auth + "\r\n";
    head += "\r\n";
    auto reg = ctx.AfterFunc([c] { Dispatch([c] { (void)c->Close(); }); });
    auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    if (!w) co_return w.error();
    http::response_parser<http::string_body> parser;
    parser.body_limit(65535);
    std::vector<uint8_t> buf(8192);
    boost::beast::flat_buffer pending;
    while (!parser.is_done()) {
      auto n = co_await c->Read(buf);
      if (!n) {
        if (Is(n.error(), ErrEOF)) co_return ErrUnexpectedEOF;
        co_return n.error();
      }
      auto dst = pending.prepare(*n);
      std::memcpy(dst.data(), buf.data(), *n);
      pending.commit(*n);
      boost::system::error_code ec;
      for (;;) {
        size_t used = parser.put(pending.data(), ec);
        pending.consume(used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) co_return Errorf("malformed HTTP response: %s", ec.message());
        if (parser.is_done() || used == 0) break;
      }
    }
    reg.Stop();
    auto& res = parser.get();
    Response out{static_cast<int>(res.result_int()), std::vector<uint8_t>(res.body().begin(), res.body().end())};
    if (res.keep_alive()) idle_.emplace_back(c, SteadyClock::now());
    else (void)c->Close();
    co_return out;
  }

  URL url_;
  DNSDialerPtr dialer_;
  std::shared_ptr<const stdtls::Config> tls_;
  transport::http2::ClientConnPtr h2_;
  std::vector<std::pair<ConnPtr, SteadyTime>> idle_;
};

class dnsOverHTTPS final : public dnsClient, public std::enable_shared_from_this<dnsOverHTTPS> {
 public:
  dnsOverHTTPS(URL url, std::vector<std::string> versions, DNSDialerPtr dialer, bool skip, std::string name_verify)
      : url_(std::move(url)),
        httpVersions_(std::move(versions)),
        dialer_(std::move(dialer)),
        addr_(url_.Redacted()),
        skipCertVerify_(skip),
        nameCertVerify_(std::move(name_verify)) {}
  ~dnsOverHTTPS() override {
    if (client_) client_->CloseIdle();
  }

  std::string Address() const override { return addr_; }
  void ResetConnection() override {
    std::lock_guard lk(clientMu_);
    if (client_) client_->CloseIdle();
    client_.reset();
  }

  awaitable<Result<Msg>> ExchangeContext(Context ctx, Msg m) override {
    uint16_t id = m.id;
    m.id = 0;
    auto [client, cached, gerr] = getClient();
    if (gerr) co_return Errorf("failed to init http client: %w", gerr);
    auto r = co_await exchangeHTTPS(ctx, client, m);
    for (int retries = 0; cached && !r && shouldRetry(r.error()) && retries < 2; retries++) {
      auto [nc, rerr] = resetClient(r.error());
      if (rerr) co_return Errorf("failed to reset http client: %w", rerr);
      r = co_await exchangeHTTPS(ctx, nc, m);
    }
    if (!r) {
      const Error& e = r.error();
      if (!(ctx.Err() && (Is(e, ErrCanceled) || Is(e, ErrContextDeadline)))) {
        auto [nc, rerr] = resetClient(e);
        (void)nc;
        co_return Errorf("%w (resErr:%v)", e, rerr ? rerr.Message() : std::string("<nil>"));
      }
      co_return e;
    }
    r->id = id;
    co_return r;
  }

 private:
  static bool shouldRetry(const Error& e) { return e && IsTimeout(e); }

  std::tuple<std::shared_ptr<HttpClient>, bool, Error> getClient() {
    std::lock_guard lk(clientMu_);
    if (client_) return {client_, true, Error()};
    Debugln("creating a new http client");
    auto [c, err] = createClient();
    return {c, false, err};
  }

  std::pair<std::shared_ptr<HttpClient>, Error> resetClient(const Error& cause) {
    std::lock_guard lk(clientMu_);
    if (client_) client_->CloseIdle();
    client_.reset();
    Debugln("re-creating the http client due to %v", cause);
    return createClient();
  }

  std::pair<std::shared_ptr<HttpClient>, Error> createClient() {
    std::shared_ptr<const stdtls::Config> tls;
    if (url_.scheme != "http") {
      bool h1 = std::find(httpVersions_.begin(), httpVersions_.end(), "http/1.1") != httpVersions_.end();
      bool h2 = std::find(httpVersions_.begin(), httpVersions_.end(), "h2") != httpVersions_.end();
      // HTTP/3 comes with the QUIC transport; until then an h3-only upstream has no transport.
      Debugln("[%s] using HTTP/2 for this upstream: %v", addr_,
              std::find(httpVersions_.begin(), httpVersions_.end(), "h3") != httpVersions_.end()
                  ? std::string("HTTP/3 is not available")
                  : std::string("<nil>"));
      if (!h1 && !h2)
        return {nullptr, Errorf("[%s] initializing http transport: %w", addr_,
                                NewError("HTTP1/1 and HTTP2 are not supported by this upstream"))};
      auto base = std::make_shared<stdtls::Config>();
      base->server_name = url_.host;
      base->insecure_skip_verify = skipCertVerify_;
      base->min_version = stdtls::VersionTLS12;
      for (const auto& v : httpVersions_)
        if (v != "h3") base->next_protos.push_back(v);
      auto full = component::ca::GetTLSConfig({base, "", nameCertVerify_, false, "", ""});
      if (!full) return {nullptr, Errorf("[%s] initializing http transport: %w", addr_, full.error())};
      tls = *full;
    }
    client_ = std::make_shared<HttpClient>(url_, dialer_, tls);
    return {client_, Error()};
  }

  awaitable<Result<Msg>> exchangeHTTPS(Context ctx, std::shared_ptr<HttpClient> client, const Msg& m) {
    auto wire = msg::Pack(m);
    if (!wire) co_return Errorf("packing message: %w", wire.error());
    Request req;
    req.authority = (url_.port == "443" && url_.scheme == "https") || (url_.port == "80" && url_.scheme == "http")
                        ? (url_.host.find(':') != std::string::npos ? "[" + url_.host + "]" : url_.host)
                        : JoinHostPort(url_.host, url_.port);
    req.path = url_.path + "?dns=" + common::encoding::base64::RawURLEncoding.EncodeToString(*wire);
    if (!url_.userinfo.empty()) req.auth = BasicAuth(url_.userinfo);
    auto res = co_await client->Do(ctx, req);
    if (!res) co_return Errorf("requesting %s: %w", addr_, res.error());
    if (res->status != 200) co_return Errorf("expected status %d, got %d from %s", 200, res->status, addr_);
    auto reply = msg::Unpack(res->body);
    if (!reply)
      co_return Errorf("unpacking response from %s: body is %s: %w", addr_, EscapeCut(res->body), reply.error());
    if (reply->id != 0) co_return msg::ErrId;
    co_return std::move(*reply);
  }

  URL url_;
  std::vector<std::string> httpVersions_;
  DNSDialerPtr dialer_;
  std::string addr_;
  bool skipCertVerify_;
  std::string nameCertVerify_;
  std::mutex clientMu_;
  std::shared_ptr<HttpClient> client_;
};

}  // namespace

ClientPtr newDoHClient(std::string url_text, ResolverPtr resolver, bool prefer_h3,
                       const std::map<std::string, std::string>& params, ProxyAdapterPtr adapter,
                       std::string proxy_name) {
  auto url = ParseURL(url_text);
  if (!url) url = URL{"https", "", "", "443", "/"};
  std::vector<std::string> versions = {"http/1.1", "h2"};
  if (prefer_h3) versions.push_back("h3");
  if (ParamValue(params, "h3") == "true") versions = {"h3"};
  return std::make_shared<dnsOverHTTPS>(*url, versions,
                                        NewDNSDialer(std::move(resolver), std::move(adapter), std::move(proxy_name)),
                                        ParamValue(params, "skip-cert-verify") == "true", ParamValue(params, "name-cert-verify"));
}

}  // namespace engine::dns
