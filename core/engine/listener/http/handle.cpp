#include <deque>
#include <map>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/listener/http/http.h"
#include "core/engine/listener/http/message.h"
#include "core/engine/log/log.h"

namespace engine::listener::http {

namespace stdtls = component::tls::stdtls;
using common::net::BufferedConn;
using common::net::BufferedConnPtr;

namespace detail_handle {

constexpr size_t kMaxIdle = 100;
constexpr Duration kIdleTimeout = std::chrono::seconds(90);
constexpr Duration kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kCopyChunk = 32 * 1024;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// What a forwarded request and its upstream connections share with the client connection.
struct ConnState {
  BufferedConnPtr client;
  TunnelPtr tunnel;
  Additions additions;  // the last slot holds the current request's user
  Context ctx;
  CancelFunc cancel;
  AsyncMutex peekMu;
  struct Idle {
    BufferedConnPtr conn;
    SteadyTime since;
  };
  std::map<std::string, std::deque<Idle>> idle;
  size_t idleCount = 0;
  bool peekStarted = false;  // for the request being served

  void CloseIdleConnections() {
    for (auto& [k, q] : idle) {
      for (auto& i : q) (void)i.conn->Close();
    }
    idle.clear();
    idleCount = 0;
  }
  BufferedConnPtr TakeIdle(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto now = SteadyClock::now();
    while (!it->second.empty()) {
      Idle i = std::move(it->second.back());
      it->second.pop_back();
      idleCount--;
      if (now - i.since < kIdleTimeout && i.conn->Buffered() == 0) return i.conn;
      (void)i.conn->Close();
    }
    return nullptr;
  }
  void PutIdle(const std::string& key, BufferedConnPtr c) {
    if (idleCount >= kMaxIdle) {
      (void)c->Close();
      return;
    }
    idle[key].push_back({std::move(c), SteadyClock::now()});
    idleCount++;
  }
};

// The tunnel dial of the forwarding client: a pipe whose far end enters the tunnel as an HTTP
// connection of this client, with the additions as they are now.
Result<ConnPtr> DialTunnel(ConnState& st, std::string_view network, const std::string& address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return NewError("unsupported network " + std::string(network));
  auto target = transport::socks5::ParseAddr(address);
  if (target.empty()) return transport::socks5::SocksError(8);
  auto [left, right] = common::net::deadline::Pipe();
  auto [conn, metadata] = inbound::NewHTTP(target, *st.client, right, st.additions);
  st.tunnel->HandleTCPConn(std::move(conn), std::move(metadata));
  return ConnPtr(left);
}

Response responseWith(const Request& req, int code) {
  Response r;
  r.StatusCode = code;
  r.Reason = ReasonPhrase(code);
  r.ProtoMajor = req.ProtoMajor;
  r.ProtoMinor = req.ProtoMinor;
  r.ContentLength = 0;
  return r;
}

struct AuthOutcome {
  std::optional<Response> response;
  std::string user;
};

AuthOutcome authenticate(const Request& req, const component::auth::AuthenticatorPtr& a, const NetAddr& from) {
  std::string creds = parseBasicProxyAuthorization(HeaderGet(req.Header, "Proxy-Authorization"));
  if (creds.empty() && a) {
    Response r = responseWith(req, 407);
    r.Header.emplace_back("Proxy-Authenticate", "Basic");
    return {r, ""};
  }
  auto up = decodeBasicProxyAuthorization(creds);
  std::string user = up ? up->first : "";
  bool ok = !a || (up && a->Verify(up->first, up->second));
  if (ok) {
    log::Debugln("Auth success from %s -> %s", from.String(), user);
    return {std::nullopt, user};
  }
  log::Infoln("Auth failed from %s", from.String());
  return {responseWith(req, 403), user};
}

// Copies a message body from a reader to a stream, in the chunked framing when asked.
awaitable<Result<void>> CopyBody(MessageReader& from, Conn& to, bool chunked) {
  std::vector<uint8_t> buf(kCopyChunk);
  for (;;) {
    auto n = co_await from.ReadBody(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) co_return n.error();
      break;
    }
    if (chunked) {
      std::string h = ChunkHeader(*n);
      if (auto w = co_await to.Write(Bytes(h)); !w) co_return w.error();
    }
    if (auto w = co_await to.Write(std::span<const uint8_t>(buf.data(), *n)); !w) co_return w.error();
    if (chunked) {
      if (auto w = co_await to.Write(Bytes("\r\n")); !w) co_return w.error();
    }
  }
  if (chunked) {
    if (auto w = co_await to.Write(Bytes("0\r\n\r\n")); !w) co_return w.error();
  }
  co_return Ok();
}

// Watches the client while its request is forwarded: when the client goes away, the
// connection's context ends and with it the request in flight. The next request is read under
// the same lock, so only one reader looks at the client at a time.
awaitable<void> BackgroundPeek(std::shared_ptr<ConnState> st, AsyncMutex::Guard guard) {
  auto p = co_await st->client->Peek(1);
  if (!p) st->cancel();
  guard.Unlock();
}

awaitable<void> StartPeek(std::shared_ptr<ConnState> st) {
  auto guard = co_await st->peekMu.Lock();
  Spawn(BackgroundPeek(st, std::move(guard)));
}

struct Upstream {
  std::string key;
  BufferedConnPtr conn;
  bool reused = false;
};

awaitable<Result<Upstream>> DialUpstream(std::shared_ptr<ConnState> st, const Request& req) {
  bool tls = req.Scheme == "https";
  std::string hostport = req.URLHost;
  auto hp = SplitHostPort(hostport);
  if (!hp) {
    std::string host = hostport;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    hostport = JoinHostPort(host, tls ? "443" : "80");
  }
  Upstream u;
  u.key = req.Scheme + "://" + hostport;
  if (auto idle = st->TakeIdle(u.key)) {
    u.conn = idle;
    u.reused = true;
    co_return u;
  }
  auto raw = DialTunnel(*st, "tcp", hostport);
  if (!raw) co_return raw.error();
  ConnPtr c = *raw;
  if (tls) {
    auto cfg = std::make_shared<stdtls::Config>();
    cfg->server_name = SplitHostPort(hostport) ? SplitHostPort(hostport)->first : hostport;
    cfg->root_cas = component::ca::GetCertPool();
    cfg->time = [] { return component::ca::Now(); };
    auto [hctx, hcancel] = WithTimeout(st->ctx, kTLSHandshakeTimeout);
    auto tc = co_await stdtls::ClientTLS(hctx, c, cfg);
    hcancel();
    if (!tc) co_return tc.error();
    c = *tc;
  }
  u.conn = common::net::NewBufferedConn(c);
  co_return u;
}

// Sends the request upstream (body streamed from the client) and reads the response head.
// The peek starts once the request body has been read whole.
awaitable<Result<std::unique_ptr<MessageReader>>> SendRequest(std::shared_ptr<ConnState> st, Upstream& up,
                                                              const Request& req, MessageReader& body) {
  bool has_body = req.ContentLength != 0;
  bool chunked = req.ContentLength < 0;
  std::string head = WriteRequestHead(req, chunked);
  if (auto w = co_await up.conn->Write(Bytes(head)); !w) co_return w.error();
  if (has_body) {
    if (req.ExpectContinue) {
      std::string cont = Sprintf("HTTP/%d.%d 100 Continue\r\n\r\n", req.ProtoMajor, req.ProtoMinor);
      if (auto w = co_await st->client->Write(Bytes(cont)); !w) co_return w.error();
    }
    if (auto c = co_await CopyBody(body, *up.conn, chunked); !c) co_return c.error();
  }
  if (!st->peekStarted) {
    st->peekStarted = true;
    co_await StartPeek(st);
  }
  for (;;) {
    auto reader = std::make_unique<MessageReader>(false, up.conn.get());
    if (req.Method == "HEAD") reader->SkipBody();
    auto h = co_await reader->ReadHead();
    if (!h) co_return h.error();
    auto resp = reader->ResponseHead();
    if (!resp) co_return resp.error();
    // Interim answers (100 Continue) are the forwarding client's own business.
    if (resp->StatusCode / 100 == 1 && resp->StatusCode != 101) continue;
    co_return reader;
  }
}

// handleUpgrade: relays an upgrade request (WebSocket and the like) to its host as it is.
awaitable<void> handleUpgrade(BufferedConnPtr conn, Request req, TunnelPtr tunnel, Additions additions) {
  removeProxyHeaders(req.Header);
  removeExtraHTTPHostPort(req);
  std::string address = req.Host;
  if (!SplitHostPort(address)) {
    std::string host = address;
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    address = JoinHostPort(host, "80");
  }
  auto target = transport::socks5::ParseAddr(address);
  if (target.empty()) {
    (void)conn->Close();
    co_return;
  }
  auto [left, right] = common::net::deadline::Pipe();
  auto [tc, metadata] = inbound::NewHTTP(target, *conn, right, additions);
  tunnel->HandleTCPConn(std::move(tc), std::move(metadata));
  auto upstream = common::net::NewBufferedConn(left);
  auto finish = [&] {
    (void)upstream->Close();
    (void)conn->Close();
  };
  // The request's own framing header lines go as they came; a body is not expected here.
  req.ContentLength = 0;
  std::string head = WriteRequestHead(req, false);
  if (auto w = co_await upstream->Write(Bytes(head)); !w) {
    finish();
    co_return;
  }
  MessageReader reader(false, upstream.get());
  if (auto h = co_await reader.ReadHead(); !h) {
    finish();
    co_return;
  }
  auto resp = reader.ResponseHead();
  if (!resp) {
    finish();
    co_return;
  }
  removeProxyHeaders(resp->Header);
  if (resp->StatusCode == 101) {
    // The upgraded stream has no framing of HTTP's: the head goes as it came.
    resp->NoBody = true;
    resp->ContentLength = -1;
    std::string out = WriteResponseHead(*resp);
    if (auto w = co_await conn->Write(Bytes(out)); !w) {
      finish();
      co_return;
    }
    co_await common::net::Relay(conn, upstream);
    finish();
    co_return;
  }
  resp->Close = true;
  bool chunked = resp->Chunked && resp->ContentLength < 0;
  std::string out = WriteResponseHead(*resp);
  if (auto w = co_await conn->Write(Bytes(out)); w && !resp->NoBody) (void)co_await CopyBody(reader, *conn, chunked);
  finish();
}

}  // namespace detail_handle

std::string parseBasicProxyAuthorization(std::string_view header) {
  if (header.size() <= 5) return {};
  if (header.size() < 6) return {};
  std::string_view scheme = header.substr(0, 6);
  static constexpr std::string_view kBasic = "basic ";
  for (size_t i = 0; i < 6; i++) {
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != kBasic[i]) return {};
  }
  return std::string(header.substr(6));
}

Result<std::pair<std::string, std::string>> decodeBasicProxyAuthorization(std::string_view credentials) {
  auto plain = common::encoding::base64::StdEncoding.DecodeString(credentials);
  if (!plain) return plain.error();
  std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return NewError("invalid login");
  return std::pair{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

awaitable<void> HandleConn(ConnPtr conn, TunnelPtr tunnel, StorePtr store, Additions additions) {
  using namespace detail_handle;
  auto st = std::make_shared<ConnState>();
  st->client = std::dynamic_pointer_cast<BufferedConn>(conn);
  if (!st->client) st->client = common::net::NewBufferedConn(conn);
  st->tunnel = tunnel;
  st->additions = std::move(additions);
  st->additions.push_back(inbound::Placeholder());
  std::tie(st->ctx, st->cancel) = WithCancel(Context());
  auto client = st->client;

  auto authenticator = store ? store->Authenticator() : nullptr;
  bool trusted = !authenticator;
  std::string lastUser;
  bool handed_over = false;

  for (;;) {
    std::unique_ptr<MessageReader> reader;
    Result<Request> parsed = NewError("no request");
    {
      inbound::HeadGuard guard(client);
      auto lock = co_await st->peekMu.Lock();
      reader = std::make_unique<MessageReader>(true, client.get());
      auto h = co_await reader->ReadHead();
      if (!h) break;
      parsed = reader->RequestHead();
    }
    if (!parsed) break;
    Request req = std::move(*parsed);
    st->peekStarted = false;
    NetAddr from = client->RemoteAddr();
    std::string pc = HeaderGet(req.Header, "Proxy-Connection");
    std::string_view pcv = pc;
    while (!pcv.empty() && (pcv.front() == ' ' || pcv.front() == '\t')) pcv.remove_prefix(1);
    while (!pcv.empty() && (pcv.back() == ' ' || pcv.back() == '\t')) pcv.remove_suffix(1);
    std::string pcl(pcv);
    std::transform(pcl.begin(), pcl.end(), pcl.begin(), [](unsigned char c) { return std::tolower(c); });
    bool keepAlive = pcl == "keep-alive";

    auto outcome = authenticate(req, authenticator, from);
    // Credentials that fail the check are refused even on a trusted connection, so a client
    // cannot run requests under a name it could not prove; no credentials after a successful
    // check stay served (with an empty user).
    bool refused = outcome.response && outcome.response->StatusCode == 403;
    if (!outcome.response) trusted = true;
    st->additions.back() = inbound::WithInUser(outcome.user);

    Response resp;
    std::unique_ptr<MessageReader> upstreamReader;
    std::optional<Upstream> upstream;
    if (trusted && !refused) {
      if (req.Method == "CONNECT") {
        std::string line = Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", req.ProtoMajor, req.ProtoMinor, 200, "Connection established");
        if (auto w = co_await client->Write(Bytes(line)); !w) break;
        auto [c, metadata] = inbound::NewHTTPS(req.Host, client, st->additions);
        tunnel->HandleTCPConn(std::move(c), std::move(metadata));
        handed_over = true;
        break;
      }
      if (isUpgradeRequest(req)) {
        handed_over = true;
        co_await handleUpgrade(client, std::move(req), tunnel, st->additions);
        break;
      }
      if (outcome.user != lastUser) {
        st->CloseIdleConnections();
        lastUser = outcome.user;
      }
      removeHopByHopHeaders(req.Header);
      removeExtraHTTPHostPort(req);
      if (req.Scheme.empty() || req.URLHost.empty()) {
        resp = responseWith(req, 400);
      } else {
        bool failed = true;
        for (int attempt = 0; attempt < 2 && failed; attempt++) {
          auto up = co_await DialUpstream(st, req);
          if (!up) break;
          // The connection's context closes the upstream when the client goes away.
          std::weak_ptr<BufferedConn> weak = up->conn;
          auto reg = st->ctx.AfterFunc([weak] {
            Dispatch([weak] {
              if (auto c = weak.lock()) (void)c->Close();
            });
          });
          auto r = co_await SendRequest(st, *up, req, *reader);
          if (!r) {
            (void)up->conn->Close();
            // A kept connection the server closed meanwhile: once more on a fresh one, when
            // nothing of the request body was spent on it.
            if (up->reused && req.ContentLength == 0 && !st->ctx.Done()) continue;
            break;
          }
          upstreamReader = std::move(*r);
          resp = *upstreamReader->ResponseHead();
          upstream = std::move(*up);
          failed = false;
          (void)reg.Stop();
        }
        if (failed) {
          resp = responseWith(req, 502);
          upstream.reset();
        } else {
          removeHopByHopHeaders(resp.Header);
        }
      }
    } else {
      resp = *outcome.response;
    }

    // Persistence: only "Proxy-Connection: keep-alive" keeps the client connection.
    if (!keepAlive) {
      resp.Close = true;
    } else if (resp.ContentLength > 0) {
      resp.Close = false;
    }
    // A body that only the end of the stream delimits ends the client connection too.
    if (!resp.NoBody && resp.ContentLength < 0 && !resp.Chunked) resp.Close = true;
    if (!resp.Close) {
      HeaderSet(resp.Header, "Proxy-Connection", "keep-alive");
      HeaderSet(resp.Header, "Connection", "keep-alive");
      HeaderSet(resp.Header, "Keep-Alive", "timeout=4");
    }
    // A request body nobody read would be taken for the next request: the connection ends.
    if (!reader->Done()) resp.Close = true;
    std::string head = WriteResponseHead(resp);
    auto w = co_await client->Write(Bytes(head));
    bool ok = static_cast<bool>(w);
    if (ok && upstreamReader && !resp.NoBody) {
      bool chunked = resp.ContentLength < 0 && resp.Chunked;
      auto c = co_await CopyBody(*upstreamReader, *client, chunked);
      ok = static_cast<bool>(c);
    }
    if (upstream) {
      if (upstreamReader->Done() && upstreamReader->KeepAlive() && !st->ctx.Done()) {
        st->PutIdle(upstream->key, upstream->conn);
      } else {
        (void)upstream->conn->Close();
      }
    }
    if (!ok || resp.Close) break;
  }
  st->cancel();
  st->CloseIdleConnections();
  if (!handed_over) (void)client->Close();
}

}  // namespace engine::listener::http
