/*
 * Opens TCP tunnels through an HTTP proxy with the CONNECT method. DialContext hands
 * StreamConnContext to DialStream as the step to run on the connection; that step adds TLS when
 * configured, then ShakeHandContext sends the request and reads the answer under the context's
 * control. NewHttp rejects line breaks in headers and credentials beforehand, so Request can join
 * its strings without escaping.
 */
#include "core/engine/adapter/outbound/http.h"

#include <cstring>

#include "core/engine/adapter/outbound/util.h"
#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/component/ca/ca.h"

namespace engine::adapter::outbound {

namespace {

bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string Http::Request(const std::string& target) const {
  std::map<std::string, std::string> h;
  h["User-Agent"] = std::string(kHttpUserAgent);
  h["Proxy-Connection"] = "Keep-Alive";
  h["Host"] = target;
  // Applied after the defaults, so a configured header replaces a default of the same name.
  for (const auto& [k, v] : option_.Headers) h[k] = v;
  // Both parts must be set, or no credentials are sent. This comes last and so replaces a
  // configured Proxy-Authorization; "a" and "b" give "Basic YTpi".
  if (!option_.UserName.empty() && !option_.Password.empty()) {
    std::string auth = option_.UserName + ":" + option_.Password;
    h["Proxy-Authorization"] = "Basic " + common::encoding::base64::StdEncoding.EncodeToString(auth);
  }
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : h) req += k + ": " + v + "\r\n";
  req += "\r\n";
  return req;
}

constant::ProxyInfo Http::ProxyInfo() const {
  auto info = base_.ProxyInfo();
  info.DialerProxy = option_.basic.DialerProxy;
  return info;
}

awaitable<Result<ConnPtr>> Http::StreamConnContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  if (tlsConfig_) {
    auto t = co_await component::tls::stdtls::ClientTLS(ctx, c, tlsConfig_);
    if (!t) co_return Errorf("%s connect error: %w", base_.Addr(), t.error());
    // From here on the exchange uses the TLS connection, so the CONNECT request and its
    // credentials travel encrypted.
    c = *t;
  }
  co_return co_await ShakeHandContext(std::move(ctx), std::move(c), metadata);
}

namespace {

// The CONNECT exchange; bytes the proxy sent past its response head stay readable.
awaitable<Result<ConnPtr>> HttpConnect(ConnPtr c, std::string req) {
  if (auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())); !w)
    co_return w.error();
  std::vector<uint8_t> buf(4096);
  size_t have = 0, headEnd = 0;
  for (;;) {
    // Checked before reading, so a response head may fill 4096 bytes but not exceed them, and the
    // read never gets an empty span.
    if (have == buf.size()) co_return NewError("malformed HTTP response: header too long");
    auto n = co_await c->Read(std::span(buf).subspan(have));
    // A close before the head is complete is a failure here, not an ordinary end of stream.
    if (!n) co_return Is(n.error(), ErrEOF) ? Error(ErrUnexpectedEOF) : n.error();
    have += *n;
    std::string_view s(reinterpret_cast<const char*>(buf.data()), have);
    // Searches from the start each time, so an end marker split between two reads is still found.
    if (auto at = s.find("\r\n\r\n"); at != std::string_view::npos) {
      headEnd = at + 4;
      break;
    }
  }
  std::string_view head(reinterpret_cast<const char*>(buf.data()), headEnd);
  std::string_view line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200" is exactly 12 characters, with the space at index 8 and the code at 9 to 11.
  // The length check keeps the three digit reads below within the line.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
    co_return NewError(Sprintf("malformed HTTP response %q", std::string(line)));
  std::string_view status = line.substr(9);
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    char ch = status[i];
    if (ch < '0' || ch > '9') co_return NewError(Sprintf("malformed HTTP status code %q", std::string(status)));
    // For "407" the value goes 4, 40, 407.
    code = code * 10 + (ch - '0');
  }
  if (code == 200) {
    // The surplus already belongs to the tunnel: with a 19-byte head and 25 bytes read, the last 6
    // are handed to the caller first.
    if (have > headEnd)
      co_return ConnPtr(common::net::NewCachedConn(c, std::vector<uint8_t>(buf.begin() + headEnd, buf.begin() + have)));
    co_return c;
  }
  if (code == 407) co_return NewError("HTTP need auth");
  if (code == 405) co_return NewError("CONNECT method not allowed by proxy");
  // Server errors keep the proxy's own words, such as "502 Bad Gateway". Other codes give just the
  // number, and that includes 2xx codes other than 200.
  if (code >= 500) co_return NewError(std::string(status));
  co_return Errorf("can not connect remote err code: %d", code);
}

}  // namespace

awaitable<Result<ConnPtr>> Http::ShakeHandContext(Context ctx, ConnPtr c, const Metadata& metadata) {
  // The context's end closes the connection on the loop; a cut-short exchange reports it.
  std::string req = Request(metadata.RemoteAddress());
  auto done = common::net::SetupContextForConn(ctx, c);
  auto r = co_await HttpConnect(c, std::move(req));
  Error err = r ? Error() : r.error();
  // Awaited on success as well as failure, and before err is tested, because it receives err's
  // address and can record the context's end there.
  co_await done(&err);
  if (err) co_return err;
  co_return std::move(*r);
}

awaitable<Result<constant::ConnPtr>> Http::DialContext(Context ctx, MetadataPtr metadata) {
  // The bound this is a plain pointer, so the adapter must stay alive until the dial finishes.
  return DialStream(std::move(ctx), std::move(metadata), std::bind_front(&Http::StreamConnContext, this));
}

Result<std::shared_ptr<Http>> NewHttp(HttpOption o) {
  // A line break in a header would end its line early and change the request.
  for (const auto& [k, v] : o.Headers)
    if (k.empty() || HasCRLF(k) || HasCRLF(v)) return Errorf("http %s: invalid header %q", o.Name, k);
  if (HasCRLF(o.UserName) || HasCRLF(o.Password)) return Errorf("http %s: invalid credentials", o.Name);
  // Stays null without TLS, which is how StreamConnContext knows to skip that step.
  std::shared_ptr<const component::tls::stdtls::Config> tlsConfig;
  if (o.TLS) {
    auto cfg = std::make_shared<component::tls::stdtls::Config>();
    // Without an SNI the server's own name is used.
    cfg->server_name = o.SNI.empty() ? o.Server : o.SNI;
    cfg->insecure_skip_verify = o.SkipCertVerify;
    auto done = component::ca::GetTLSConfig(
        {cfg, o.Fingerprint, o.NameCertVerify, false, o.Certificate, o.PrivateKey});
    if (!done) return done.error();
    tlsConfig = *done;
  }
  std::string addr = JoinHostPort(o.Server, static_cast<uint16_t>(o.Port));
  const auto& b = o.basic;
  Base base(o.Name, addr, AdapterType::Http, b.ProviderName, false, false, b.TFO, b.MPTCP, b.Interface,
            b.RoutingMark, b.IPVersion);
  base.dialer = b.NewDialer(base.GetDialOptions());
  return std::make_shared<Http>(std::move(base), std::move(o), std::move(tlsConfig));
}

}  // namespace engine::adapter::outbound
