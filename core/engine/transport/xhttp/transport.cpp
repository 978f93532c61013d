/*
 * Carries one outgoing XHTTP request over HTTP/2 or HTTP/3, or hands the work to NewH1Transport,
 * as the ALPN list decides. Both round trippers here wrap the dial hooks into the options of their
 * client, translate method, authority, target and fields, and open a stream. FinishRoundTrip then
 * serves both: it ties the stream to the context, sends the body and waits for the response head.
 * From there the upload coroutine and the response body share the stream, and either can cancel
 * it.
 */
#include "core/engine/transport/xhttp/transport.h"

#include <algorithm>
#include <array>

#include "core/engine/common/runtime/loop.h"
#include "core/engine/transport/http2/client.h"
#include "core/engine/transport/http3/client.h"
#include "core/engine/transport/xhttp/server.h"

namespace engine::transport::xhttp {

// The size test makes a mixed list fall through: {"h3", "h2"} and an empty list both give HTTP/2.
HTTPVersion VersionForALPN(const std::vector<std::string>& alpn) {
  if (alpn.size() == 1 && alpn[0] == "h3") return HTTPVersion::kHTTP3;
  if (alpn.size() == 1 && alpn[0] == "http/1.1") return HTTPVersion::kHTTP11;
  return HTTPVersion::kHTTP2;
}

Duration H2PingPeriod(Duration keepAlive) {
  if (keepAlive < Duration::zero()) return Duration::zero();
  if (keepAlive == Duration::zero()) return std::chrono::seconds(45);
  return keepAlive;
}

Duration QUICKeepAlivePeriod(Duration keepAlive) {
  if (keepAlive < Duration::zero()) return Duration::zero();
  if (keepAlive == Duration::zero()) return std::chrono::seconds(10);
  return keepAlive;
}

component::quic::Config HTTP3QUICConfig(Duration keepAlive) {
  component::quic::Config q;
  q.max_incoming_streams = 0;
  q.keep_alive_period = QUICKeepAlivePeriod(keepAlive);
  q.max_idle_timeout = kTransportIdleTimeout;
  return q;
}

namespace {

// The request target: the escaped path and the query of the URL.
std::string Target(const URL& u) {
  std::string s = u.String();
  size_t skip = u.scheme.size() + 3 + u.host.size();
  std::string t = s.size() > skip ? s.substr(skip) : std::string();
  // A target must start with a slash, so a URL without a path gives "/" and one with just a query
  // gives "/?a=1".
  if (t.empty() || t[0] != '/') t.insert(t.begin(), '/');
  return t;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Expects a lower-case name. HTTP/2 and HTTP/3 forbid the connection-specific fields; the host
// travels as the authority, and content-length is set again by the callers from the real body
// size.
bool HopByHop(std::string_view lower) {
  return lower == "host" || lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade" || lower == "content-length";
}

// A response body of one HTTP/2 or HTTP/3 stream; closing it resets the stream unless it has
// ended.
template <class StreamPtr>
class streamBody final : public ReadCloser {
 public:
  streamBody(StreamPtr st, Registration reg) : st_(std::move(st)), reg_(std::move(reg)) {}
  // A response dropped without Close still gives up its stream.
  ~streamBody() override { st_->Cancel(); }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    // The copy in the coroutine frame keeps the stream alive if this body is destroyed while the
    // read is suspended.
    auto st = st_;
    Result<size_t> n = co_await st->Read(b);
    co_return n;
  }
  Result<void> Close() override {
    reg_.Stop();
    st_->Cancel();
    return Ok();
  }

 private:
  StreamPtr st_;
  Registration reg_;
};

// Copies a streamed upload into the request body; the stream is reset when the upload fails.
template <class StreamPtr>
awaitable<void> PumpUpload(std::shared_ptr<ReadCloser> upload, StreamPtr st) {
  // One buffer serves the whole upload, because the next read starts after the write of the
  // previous part has finished.
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    Result<size_t> n = co_await upload->Read(buf);
    if (!n) {
      // A regular end half-closes the stream, so the peer sees a complete body. Other errors reset
      // it, so that a cut-off upload is not taken for a whole one.
      if (n.error() == ErrEOF) {
        (void)st->CloseWrite();
      } else {
        st->Cancel();
      }
      co_return;
    }
    // An empty read without an error is not the end of the upload.
    if (*n == 0) continue;
    std::span<const uint8_t> part(buf.data(), *n);
    Result<void> w = co_await st->Write(part);
    if (!w) {
      (void)upload->Close();
      co_return;
    }
  }
}

// The rest of a round trip once its stream is open, the same over HTTP/2 and HTTP/3: the
// stream is cancelled with the context, the upload pumped or the post body written, and the
// answer's head awaited; the response body reads the stream.
template <class StreamPtr>
awaitable<Result<Response>> FinishRoundTrip(Context ctx, StreamPtr s, std::shared_ptr<OutgoingRequest> req,
                                            std::shared_ptr<ReadCloser> upload) {
  // A context that is already done ends the trip before a byte of the body is sent.
  if (ctx.Done()) {
    s->Cancel();
    co_return ctx.Err();
  }
  using Stream = typename StreamPtr::element_type;
  // The context may outlive the stream, so its callback holds a weak pointer and does not keep the
  // stream in memory.
  Registration reg = ctx.AfterFunc([weak = std::weak_ptr<Stream>(s)] {
    if (auto s = weak.lock()) s->Cancel();
  });
  // An upload runs in its own coroutine, so the response can arrive while data is still being
  // sent. A post body is written out completely before the head is awaited.
  if (upload) {
    Spawn(PumpUpload(upload, s));
  } else if (!req->body.empty()) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(req->body.data()), req->body.size());
    Result<void> w = co_await s->Write(b);
    if (!w) {
      s->Cancel();
      co_return w.error();
    }
    (void)s->CloseWrite();
  }
  Result<void> head = co_await s->WaitHeaders(ctx);
  if (!head) {
    s->Cancel();
    co_return head.error();
  }
  Response resp;
  resp.status = s->Status();
  for (const auto& h : s->Headers()) resp.header.Add(h.name, h.value);
  // Moving the registration into the body lets the context cancel the stream while the response is
  // still being read.
  resp.body = std::make_shared<streamBody<StreamPtr>>(s, std::move(reg));
  co_return resp;
}

class h2RoundTripper final : public RoundTripper, public common::httputils::TransportCloser {
 public:
  h2RoundTripper(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, Duration keepAlive) {
    http2::ClientOptions o;
    o.read_idle_timeout = H2PingPeriod(keepAlive);
    o.idle_timeout = kTransportIdleTimeout;
    auto dial = [dialRaw = std::move(dialRaw), wrapTLS = std::move(wrapTLS)](Context ctx) -> awaitable<Result<ConnPtr>> {
      Result<ConnPtr> raw = co_await dialRaw(ctx);
      if (!raw) co_return raw.error();
      // Without a TLS hook the raw connection is used as it is.
      if (!wrapTLS) co_return raw;
      Result<ConnPtr> wrapped = co_await wrapTLS(ctx, *raw, true);
      // A failed wrap leaves the raw connection with no other owner in this function, so it is
      // closed here.
      if (!wrapped) {
        (void)(*raw)->Close();
        co_return wrapped.error();
      }
      co_return wrapped;
    };
    t_ = std::make_shared<http2::Transport>(std::move(dial), o);
  }

  awaitable<Result<Response>> RoundTrip(Context ctx, std::shared_ptr<OutgoingRequest> req,
                                        std::shared_ptr<ReadCloser> upload) override {
    // The local copy keeps the client alive while this coroutine is suspended, even if the round
    // tripper goes away.
    auto t = t_;
    http2::Request r;
    r.method = req->method;
    r.scheme = req->url.scheme.empty() ? "https" : req->url.scheme;
    r.authority = req->host.empty() ? req->url.host : req->host;
    r.path = Target(req->url);
    for (const auto& [name, value] : req->header.fields()) {
      std::string n = Lower(name);
      if (HopByHop(n)) continue;
      r.headers.push_back({std::move(n), value});
    }
    const bool post = !req->body.empty();
    // An upload on its own gets no content-length, since its size is not known up front; a body of
    // "hi" gets 2.
    if (post || (!upload && req->content_length > 0)) {
      r.headers.push_back({"content-length", std::to_string(req->body.size())});
    }
    r.body = upload != nullptr || post;
    http2::Transport::GotConnFunc got;
    if (req->got_conn) {
      // The callback owns a copy of the hook and so does not depend on the request's lifetime.
      auto hook = req->got_conn;
      got = [hook](const http2::ClientConn& cc) {
        const ConnPtr& c = cc.NetConn();
        hook(c->LocalAddr(), c->RemoteAddr());
      };
    }
    Result<http2::StreamPtr> st = co_await t->RoundTrip(ctx, std::move(r), got);
    if (!st) co_return st.error();
    http2::StreamPtr s = *st;
    Result<Response> resp = co_await FinishRoundTrip(ctx, s, req, upload);
    co_return resp;
  }

  void Close() override { t_->CloseConnections(); }

 private:
  http2::TransportPtr t_;
};

// ALPN "h3": HTTP/3 over the QUIC connections the hook opens; the address and TLS settings the
// HTTP/3 client would use are ignored.
class h3RoundTripper final : public RoundTripper, public common::httputils::TransportCloser {
 public:
  h3RoundTripper(DialQUICFunc dialQUIC, Duration keepAlive) {
    http3::Transport::Options o;
    o.quic = HTTP3QUICConfig(keepAlive);
    o.dial = [dialQUIC = std::move(dialQUIC)](Context ctx, std::string, std::shared_ptr<const component::tls::utls::Config>,
                                              component::quic::Config cfg)
        -> awaitable<Result<component::quic::ConnectionPtr>> {
      // A missing dialer shows up as an error when a connection is dialled, not when the transport
      // is built.
      if (!dialQUIC) co_return NewError("xhttp: no QUIC dialer");
      Result<component::quic::ConnectionPtr> c = co_await dialQUIC(ctx, std::move(cfg));
      co_return c;
    };
    t_ = std::make_shared<http3::Transport>(std::move(o));
  }

  awaitable<Result<Response>> RoundTrip(Context ctx, std::shared_ptr<OutgoingRequest> req,
                                        std::shared_ptr<ReadCloser> upload) override {
    auto t = t_;
    http3::Request r;
    r.method = req->method;
    r.scheme = req->url.scheme.empty() ? "https" : req->url.scheme;
    r.authority = req->host.empty() ? req->url.host : req->host;
    r.path = Target(req->url);
    for (const auto& [name, value] : req->header.fields()) {
      std::string n = Lower(name);
      if (HopByHop(n)) continue;
      r.headers.push_back({std::move(n), value});
    }
    const bool post = !req->body.empty();
    if (post || (!upload && req->content_length > 0)) {
      r.headers.push_back({"content-length", std::to_string(req->body.size())});
    }
    r.body = upload != nullptr || post;
    Result<http3::RequestStreamPtr> st = co_await t->RoundTrip(ctx, std::move(r));
    if (!st) co_return st.error();
    http3::RequestStreamPtr s = *st;
    // Unlike the HTTP/2 path, which passes a callback, this reads the addresses from the opened
    // stream's connection, before the body is sent.
    if (req->got_conn) {
      const auto& qc = s->Connection()->QuicConn();
      req->got_conn(qc->LocalAddr(), qc->RemoteAddr());
    }
    Result<Response> resp = co_await FinishRoundTrip(ctx, s, req, upload);
    co_return resp;
  }

  void Close() override { (void)t_->Close(); }

 private:
  http3::TransportPtr t_;
};

}  // namespace

RoundTripperPtr NewTransport(DialRawFunc dialRaw, WrapTLSFunc wrapTLS, DialQUICFunc dialQUIC,
                             std::vector<std::string> alpn, Duration keepAlive) {
  // Hooks that the chosen version does not use are dropped, and keepAlive has no effect for
  // HTTP/1.1.
  switch (VersionForALPN(alpn)) {
    case HTTPVersion::kHTTP3:
      return std::make_shared<h3RoundTripper>(std::move(dialQUIC), keepAlive);
    case HTTPVersion::kHTTP11:
      return NewH1Transport(std::move(dialRaw), std::move(wrapTLS));
    case HTTPVersion::kHTTP2:
      break;
  }
  return std::make_shared<h2RoundTripper>(std::move(dialRaw), std::move(wrapTLS), keepAlive);
}

}  // namespace engine::transport::xhttp
