#include "core/engine/component/http/http.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/utils/strings.h"
#include "core/engine/component/dialer/dialer.h"
#include "core/engine/component/tls/stdtls/conn.h"

namespace engine::component::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
namespace stdtls = engine::component::tls::stdtls;
namespace base64 = engine::common::encoding::base64;

namespace {

constexpr int kMaxRequests = 10;
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
constexpr size_t kReadChunk = 16 * 1024;
// The most bytes an answer's head may take.
constexpr size_t kHeadLimit = kReadChunk * 4;

std::mutex ua_mu;
std::string ua_text = "orvex.halden/1.10.0";
std::mutex inner_mu;
InnerHandler inner_handler;

std::string BasicAuth(const std::string& user, const std::string& password) {
  return "Basic " + base64::StdEncoding.EncodeToString(user + ":" + password);
}

// url.Error's operation: "Get", "Post", ...
std::string Op(const std::string& method) {
  std::string m = method.empty() ? "GET" : method;
  std::string out(1, m[0]);
  for (size_t i = 1; i < m.size(); i++) out += static_cast<char>(std::tolower(static_cast<unsigned char>(m[i])));
  return out;
}

// The URL for error texts, its password hidden.
std::string Redacted(const urls::url& u) {
  if (!u.has_password()) return std::string(u.buffer());
  urls::url c = u;
  c.set_password("***");
  return std::string(c.buffer());
}

}  // namespace

namespace detail {
struct Target {
  urls::url url;
  bool tls = false;
  std::string host;      // without brackets
  std::string hostport;  // for dialing
  std::string host_header;
  // The HEAD request of ConnClient::Head, with and without "Connection: close" (made for the
  // targets ConnClient keeps).
  std::string head_close, head_keep;
};
}  // namespace detail

namespace {

using detail::Target;

Result<Target> TargetOf(urls::url u) {
  Target t;
  t.url = std::move(u);
  const urls::url& v = t.url;
  std::string scheme = std::string(v.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") {
    t.tls = true;
  } else if (scheme != "http") {
    return Errorf("unsupported protocol scheme %q", scheme);
  }
  if (v.encoded_host().empty()) return NewError("http: no Host in request URL");
  t.host = std::string(v.host_address());
  std::string port = v.has_port() ? std::string(v.port()) : (t.tls ? "443" : "80");
  t.hostport = JoinHostPort(t.host, port);
  t.host_header = std::string(v.encoded_host_and_port());
  return t;
}

// The header with canonical names, values of names that fold together kept in order. A
// header that is canonical already (the usual case) is taken as it is.
Header CanonicalHeader(Header header) {
  bool canonical = true;
  for (const auto& kv : header) {
    if (CanonicalHeaderKey(kv.first) != kv.first) {
      canonical = false;
      break;
    }
  }
  if (canonical) return header;
  Header h;
  for (auto& [k, vs] : header) {
    auto& dst = h[CanonicalHeaderKey(k)];
    dst.insert(dst.end(), std::make_move_iterator(vs.begin()), std::make_move_iterator(vs.end()));
  }
  return h;
}

// Credentials and cookies stay with the host they were meant for.
bool Sensitive(const std::string& key) {
  return key == "Authorization" || key == "Www-Authenticate" || key == "Cookie" || key == "Cookie2" ||
         key == "Proxy-Authorization";
}

std::string RequestBytes(const std::string& method, const Target& t, const Header& h, const std::string& body,
                         bool has_body) {
  std::string_view path = t.url.encoded_path();
  std::string out;
  out.reserve(128 + body.size());
  out.append(method).append(" ").append(path.empty() ? std::string_view("/") : path);
  if (t.url.has_query()) out.append("?").append(std::string_view(t.url.encoded_query()));
  out.append(" HTTP/1.1\r\nHost: ").append(t.host_header).append("\r\n");
  auto ua = h.find("User-Agent");
  if (ua != h.end() && !ua->second.empty() && !ua->second.front().empty())
    out.append("User-Agent: ").append(ua->second.front()).append("\r\n");
  for (const auto& [k, vs] : h) {
    if (k == "User-Agent" || k == "Host" || k == "Content-Length" || k == "Transfer-Encoding") continue;
    for (const auto& v : vs) {
      out.append(k).append(": ");
      // A line break inside a value would start a header of the value's choosing.
      size_t at = out.size();
      out.append(v);
      std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '\r', ' ');
      std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), '\n', ' ');
      out.append("\r\n");
    }
  }
  if (has_body || method == "POST" || method == "PUT" || method == "PATCH")
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("\r\n");
  out.append(body);
  return out;
}

// The target of a ConnClient request, or its error as the request reports it. The delay
// tests of a group send one URL through a client each, so the last target made on this
// thread is kept and shared, not copied.
Result<std::shared_ptr<const Target>> ClientTarget(const std::string& url, const std::string& op) {
  thread_local std::string last_url;
  thread_local std::shared_ptr<const Target> last;
  if (last && last_url == url) return last;
  auto parsed = urls::parse_uri(url);
  if (!parsed) return Errorf("parse %q: %s", url, parsed.error().message());
  auto t = TargetOf(urls::url(*parsed));
  if (!t) return Errorf("%s %q: %w", op, Redacted(urls::url(*parsed)), t.error());
  Header close;
  close["Connection"].push_back("close");
  t->head_close = RequestBytes("HEAD", *t, close, std::string(), false);
  t->head_keep = RequestBytes("HEAD", *t, Header(), std::string(), false);
  last_url = url;
  last = std::make_shared<const Target>(std::move(*t));
  return last;
}

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (off_ >= s_.size()) co_return ErrEOF;
    size_t n = std::min(b.size(), s_.size() - off_);
    std::copy_n(s_.data() + off_, n, b.data());
    off_ += n;
    co_return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

// The body of one response, read through the parser from the connection; the connection
// closes with the body unless the caller owns it (ConnClient).
class ConnBody final : public Body {
 public:
  using Parser = bhttp::response_parser<bhttp::buffer_body>;
  ConnBody(ConnPtr conn, std::unique_ptr<Parser> p, std::vector<uint8_t> buf, size_t have, Registration reg,
           bool keep_conn = false)
      : conn_(std::move(conn)), p_(std::move(p)), buf_(std::move(buf)), have_(have), reg_(std::move(reg)),
        keep_conn_(keep_conn) {}
  ~ConnBody() override { (void)Close(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (closed_) co_return Errorf("http: read on closed response body");
    if (b.empty()) co_return size_t{0};
    for (;;) {
      if (p_->is_done()) co_return ErrEOF;
      auto& body = p_->get().body();
      body.data = b.data();
      body.size = b.size();
      // The parser takes one piece (a chunk header, some data) per call.
      while (have_ > 0 && !p_->is_done() && body.size > 0) {
        beast::error_code ec;
        size_t used = p_->put(boost::asio::buffer(buf_.data(), have_), ec);
        std::memmove(buf_.data(), buf_.data() + used, have_ - used);
        have_ -= used;
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) break;
        if (ec) co_return Errorf("http: malformed response body: %s", ec.message());
        if (used == 0) break;
      }
      beast::error_code ec;
      size_t got = b.size() - body.size;
      if (got > 0) co_return got;
      if (p_->is_done()) co_return ErrEOF;
      if (have_ == buf_.size()) co_return NewError("http: response chunk too large");
      auto r = co_await conn_->Read(std::span<uint8_t>(buf_.data() + have_, buf_.size() - have_));
      if (!r) {
        if (Is(r.error(), ErrEOF)) {
          p_->put_eof(ec);
          if (!ec && p_->is_done()) co_return ErrEOF;
          co_return ErrUnexpectedEOF;
        }
        co_return r.error();
      }
      have_ += *r;
    }
  }
  Result<void> Close() override {
    if (closed_) return Ok();
    closed_ = true;
    reg_.Stop();
    if (!keep_conn_) (void)conn_->Close();
    return Ok();
  }

 private:
  ConnPtr conn_;
  std::unique_ptr<Parser> p_;
  std::vector<uint8_t> buf_;
  size_t have_;
  Registration reg_;  // the caller's context closes the connection while the body is read
  bool keep_conn_;
  bool closed_ = false;
};

awaitable<Result<ConnPtr>> Dial(Context ctx, const option& opt, std::string address) {
  if (opt.dialer) co_return co_await opt.dialer->DialContext(ctx, "tcp", address);
  InnerHandler h;
  {
    std::lock_guard lock(inner_mu);
    h = inner_handler;
  }
  Result<ConnPtr> inner = h ? h(address, opt.specialProxy) : Result<ConnPtr>(NewError("tunnel uninitialized"));
  if (inner) co_return inner;
  // A request bound to a named proxy never leaves directly.
  if (!opt.specialProxy.empty()) co_return inner.error();
  co_return co_await dialer::DialContext(ctx, "tcp", address);
}

awaitable<Result<ResponsePtr>> Exchange(Context ctx, ConnPtr c, const std::string& method, const Target& t,
                                        const Header& h, const std::string& body, bool has_body, bool keep_conn);

// One request on a fresh connection; the response with its header read.
awaitable<Result<ResponsePtr>> RoundTrip(Context ctx, const option& opt, std::shared_ptr<stdtls::Config> tls_cfg,
                                         const std::string& method, const Target& t, const Header& h,
                                         const std::string& body, bool has_body) {
  auto conn = co_await Dial(ctx, opt, t.hostport);
  if (!conn) co_return conn.error();
  ConnPtr c = *conn;
  if (t.tls) {
    auto cfg = std::make_shared<stdtls::Config>(*tls_cfg);
    if (cfg->server_name.empty()) cfg->server_name = t.host;
    auto [hctx, hcancel] = WithTimeout(ctx, kTLSHandshakeTimeout);
    auto tc = co_await stdtls::ClientTLS(hctx, c, cfg);
    hcancel();
    if (!tc) co_return tc.error();
    c = *tc;
  }
  co_return co_await Exchange(ctx, c, method, t, h, body, has_body, false);
}

// Writes one request on c and reads the response's header.
awaitable<Result<ResponsePtr>> Exchange(Context ctx, ConnPtr c, const std::string& method, const Target& t,
                                        const Header& h, const std::string& body, bool has_body, bool keep_conn) {
  // The caller's context governs the whole exchange.
  std::weak_ptr<Conn> weak = c;
  auto reg = ctx.AfterFunc([weak] {
    Dispatch([weak] {
      if (auto s = weak.lock()) (void)s->Close();
    });
  });
  std::string req = RequestBytes(method, t, h, body, has_body);
  auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) {
    (void)c->Close();
    co_return ctx.Err() ? ctx.Err() : w.error();
  }
  auto p = std::make_unique<ConnBody::Parser>();
  p->body_limit(boost::none);
  p->header_limit(64 * 1024);
  if (method == "HEAD") p->skip(true);
  // Most heads fit in a KiB; the buffer doubles up to the head limit only when one does not,
  // so a burst of HEAD exchanges (delay tests of large groups) neither clears 64 KiB each nor
  // leaves the allocator's per-thread cache for its general heap.
  std::vector<uint8_t> buf(1024);
  size_t have = 0;
  while (!p->is_header_done()) {
    if (have == buf.size()) {
      if (buf.size() >= kHeadLimit) {
        (void)c->Close();
        co_return NewError("net/http: server response headers exceeded limit");
      }
      buf.resize(buf.size() * 2);
    }
    auto r = co_await c->Read(std::span<uint8_t>(buf.data() + have, buf.size() - have));
    if (!r) {
      (void)c->Close();
      if (auto e = ctx.Err()) co_return e;
      if (Is(r.error(), ErrEOF)) co_return NewError("EOF");
      co_return r.error();
    }
    have += *r;
    while (have > 0 && !p->is_header_done()) {
      beast::error_code ec;
      size_t used = p->put(boost::asio::buffer(buf.data(), have), ec);
      std::memmove(buf.data(), buf.data() + used, have - used);
      have -= used;
      if (ec == bhttp::error::need_more || ec == bhttp::error::need_buffer) break;
      if (ec) {
        (void)c->Close();
        co_return Errorf("net/http: malformed HTTP response: %s", ec.message());
      }
      if (used == 0) break;
    }
  }
  auto resp = std::make_shared<Response>();
  auto& msg = p->get();
  resp->StatusCode = static_cast<int>(msg.result_int());
  resp->Status = std::to_string(resp->StatusCode) + " " + std::string(msg.reason());
  resp->Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) resp->Header[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
  if (auto cl = p->content_length()) resp->ContentLength = static_cast<int64_t>(*cl);
  resp->URL = std::string(t.url.buffer());
  // A body is read through the same buffer, in pieces of its size; an answer that has none
  // by its framing (204, a zero length) keeps the small one.
  if (method != "HEAD" && !p->is_done() && buf.size() < kReadChunk * 4) buf.resize(kReadChunk * 4);
  resp->Body = std::make_shared<ConnBody>(c, std::move(p), std::move(buf), have, std::move(reg), keep_conn);
  co_return resp;
}

// The status code of a response head (the bytes up to its blank line, which is not among
// them): "HTTP/d.d ddd", a reason or nothing, then lines that each name a field before a
// colon. 0 when the head is not of that form.
int HeadStatus(std::string_view head) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (line.size() < 12 || !line.starts_with("HTTP/") || !digit(line[5]) || line[6] != '.' || !digit(line[7]) ||
      line[8] != ' ' || !digit(line[9]) || !digit(line[10]) || !digit(line[11]) || (line.size() > 12 && line[12] != ' '))
    return 0;
  const int status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view field = head.substr(0, eol);
    auto colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) return 0;
    for (char c : field.substr(0, colon)) {
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return 0;
    }
  }
  return status;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    if (c == ' ') return std::string(name);  // not a token: left as given
    // ASCII case only, as header names are tokens; no locale lookup per byte.
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::shared_ptr<Reader> NewStringReader(std::string text) { return std::make_shared<StringReader>(std::move(text)); }

awaitable<Result<std::string>> Body::ReadAll() {
  std::string out;
  std::vector<uint8_t> buf(kReadChunk);
  for (;;) {
    auto r = co_await Read(buf);
    if (!r) {
      if (Is(r.error(), ErrEOF)) co_return out;
      co_return r.error();
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

std::string Response::HeaderValue(std::string_view name) const {
  auto it = Header.find(CanonicalHeaderKey(name));
  if (it == Header.end() || it->second.empty()) return {};
  return it->second.front();
}

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](option& o) { o.specialProxy = name; };
}
Option WithCAOption(ca::Option c) {
  return [c = std::move(c)](option& o) { o.caOption = c; };
}
Option WithDialer(constant::DialerPtr d) {
  return [d = std::move(d)](option& o) { o.dialer = d; };
}

void SetUA(std::string ua) {
  std::lock_guard lock(ua_mu);
  ua_text = std::move(ua);
}
std::string UA() {
  std::lock_guard lock(ua_mu);
  return ua_text;
}

void SetInnerHandler(InnerHandler h) {
  std::lock_guard lock(inner_mu);
  inner_handler = std::move(h);
}

awaitable<Result<ResponsePtr>> HttpRequest(Context ctx, std::string url, std::string method, Header header,
                                           std::shared_ptr<Reader> body, std::vector<Option> options) {
  option opt;
  for (const auto& f : options)
    if (f) f(opt);
  method = engine::common::utils::ToUpperASCII(method);
  auto parsed = urls::parse_uri(url);
  if (!parsed) co_return Errorf("parse %q: %s", url, parsed.error().message());
  urls::url u(*parsed);
  Header h = CanonicalHeader(std::move(header));
  if (!h.contains("User-Agent")) h["User-Agent"] = {UA()};
  if (u.has_userinfo()) h["Authorization"] = {BasicAuth(std::string(u.user()), std::string(u.password()))};
  std::string body_text;
  bool has_body = body != nullptr;
  if (body) {
    std::vector<uint8_t> buf(kReadChunk);
    for (;;) {
      auto r = co_await body->Read(buf);
      if (!r) {
        if (Is(r.error(), ErrEOF)) break;
        co_return r.error();
      }
      body_text.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
  }
  auto tls_cfg = ca::GetTLSConfig(opt.caOption);
  if (!tls_cfg) co_return tls_cfg.error();

  const std::string op = Op(method);
  auto first = TargetOf(u);
  if (!first) co_return Errorf("%s %q: %w", op, Redacted(u), first.error());
  std::string first_host = first->hostport;
  Target t = *first;
  for (int made = 0;;) {
    auto r = co_await RoundTrip(ctx, opt, *tls_cfg, method, t, h, body_text, has_body);
    made++;
    if (!r) co_return Errorf("%s %q: %w", op, Redacted(t.url), r.error());
    auto resp = *r;
    int code = resp->StatusCode;
    bool keep_method = code == 307 || code == 308;
    if (code != 301 && code != 302 && code != 303 && !keep_method) co_return resp;
    std::string loc = resp->HeaderValue("Location");
    if (loc.empty()) co_return resp;
    auto ref = urls::parse_uri_reference(loc);
    if (!ref) {
      (void)resp->Body->Close();
      co_return Errorf("%s %q: failed to parse Location header %q: %s", op, Redacted(t.url), loc, ref.error().message());
    }
    urls::url next;
    auto rr = urls::resolve(t.url, *ref, next);
    if (!rr) {
      (void)resp->Body->Close();
      co_return Errorf("%s %q: failed to parse Location header %q", op, Redacted(t.url), loc);
    }
    (void)resp->Body->Close();
    if (made >= kMaxRequests) co_return Errorf("%s %q: stopped after 10 redirects", op, loc);
    auto nt = TargetOf(next);
    if (!nt) co_return Errorf("%s %q: %w", op, loc, nt.error());
    if (!keep_method) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body_text.clear();
      has_body = false;
    }
    if (nt->hostport != first_host) {
      for (auto it = h.begin(); it != h.end();) it = Sensitive(it->first) ? h.erase(it) : std::next(it);
    }
    if (next.has_userinfo() && !h.contains("Authorization"))
      h["Authorization"] = {BasicAuth(std::string(next.user()), std::string(next.password()))};
    t = *nt;
  }
}

namespace {

// The connections that Head calls under one context wait on. Each wait is a node in its call's
// frame, linked while the call runs; the frame holds the connection meanwhile.
class HeadCloser {
 public:
  struct Wait {
    Wait(HeadCloser* closer, Conn* conn) : closer_(closer), conn_(conn) {
      if (!closer_) return;
      prev_ = closer_->waits_.prev_;
      next_ = &closer_->waits_;
      prev_->next_ = this;
      next_->prev_ = this;
    }
    ~Wait() {
      if (!prev_) return;
      prev_->next_ = next_;
      next_->prev_ = prev_;
    }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

   private:
    friend class HeadCloser;
    Wait() = default;
    HeadCloser* closer_ = nullptr;
    Conn* conn_ = nullptr;
    Wait* prev_ = nullptr;
    Wait* next_ = nullptr;
  };

  explicit HeadCloser(Context ctx) : ctx_(std::move(ctx)) { waits_.prev_ = waits_.next_ = &waits_; }
  // The context that carries this set; a request under it ends when ctx_ does.
  void Carrier(const Context& c) { carrier_ = c.state().get(); }
  HeadCloser(const HeadCloser&) = delete;
  HeadCloser& operator=(const HeadCloser&) = delete;

  void Watch(const std::shared_ptr<HeadCloser>& self) {
    std::weak_ptr<HeadCloser> weak = self;
    reg_ = ctx_.AfterFunc([weak] {
      Dispatch([weak] {
        if (auto c = weak.lock()) c->CloseAll();
      });
    });
  }
  // Whether a request under rc ends when this set's context does: rc is the context that
  // carries the set (any context made from it may end sooner).
  bool Serves(const Context& rc) const { return rc.state().get() == carrier_; }

 private:
  // A closed connection only fails its pending operations (their calls resume later), so no
  // wait leaves the list while it is walked.
  void CloseAll() {
    for (Wait* w = waits_.next_; w != &waits_; w = w->next_) (void)w->conn_->Close();
  }

  Context ctx_;
  const void* carrier_ = nullptr;  // its state, compared only: it holds this set
  Registration reg_;
  Wait waits_;  // the list's head
};

const ContextKey<std::shared_ptr<HeadCloser>> kHeadCloserKey;

}  // namespace

Context WithSharedHeadCloser(const Context& ctx) {
  auto closer = std::make_shared<HeadCloser>(ctx);
  closer->Watch(closer);
  HeadCloser& set = *closer;
  Context carrier = WithValue(ctx, kHeadCloserKey, std::move(closer));
  set.Carrier(carrier);
  return carrier;
}

ConnClient::ConnClient(ConnPtr conn, std::shared_ptr<tls::stdtls::Config> tls_cfg, std::chrono::milliseconds timeout)
    : conn_(std::move(conn)), tls_cfg_(std::move(tls_cfg)), timeout_(timeout) {}

ConnClient::~ConnClient() { CloseIdleConnections(); }

Result<Context> ConnClient::RequestContext(const Context& ctx, const Target& t, const std::string& op) {
  if (!conn_) return Errorf("%s %q: %w", op, Redacted(t.url), ErrNetClosing);
  // The time-out covers the TLS set-up and the exchange; the context stays alive (and is
  // cancelled only at the end) so that a body being read is not cut. A caller whose own
  // deadline comes first (a health check's or the API's time-out) bounds the request
  // itself: then no child context with a timer of its own is made.
  const auto caller_deadline = ctx.Deadline();
  if (caller_deadline && *caller_deadline <= SteadyClock::now() + timeout_) return ctx;
  auto [child, rcancel] = WithTimeout(ctx, timeout_);
  cancels_.push_back(std::move(rcancel));
  return child;
}

awaitable<Result<Context>> ConnClient::Begin(Context ctx, const Target& t, const std::string& op) {
  auto rctx = RequestContext(ctx, t, op);
  if (!rctx) co_return rctx;
  if (t.tls && !tls_done_) {
    const urls::url& u = t.url;
    if (!tls_cfg_) co_return Errorf("%s %q: %w", op, Redacted(u), NewError("no TLS configuration"));
    auto cfg = std::make_shared<stdtls::Config>(*tls_cfg_);
    if (cfg->server_name.empty()) cfg->server_name = t.host;
    auto [hctx, hcancel] = WithTimeout(*rctx, kTLSHandshakeTimeout);
    auto tc = co_await stdtls::ClientTLS(hctx, conn_, cfg);
    hcancel();
    if (!tc) co_return Errorf("%s %q: %w", op, Redacted(u), tc.error());
    conn_ = *tc;
    tls_done_ = true;
  }
  co_return rctx;
}

awaitable<Result<ResponsePtr>> ConnClient::Do(Context ctx, std::string url, std::string method, Header header) {
  method = engine::common::utils::ToUpperASCII(method);
  const std::string op = Op(method);
  auto target = ClientTarget(url, op);
  if (!target) co_return target.error();
  const std::shared_ptr<const Target> t = std::move(*target);
  Header h = CanonicalHeader(std::move(header));
  auto rctx = co_await Begin(ctx, *t, op);
  if (!rctx) co_return rctx.error();
  auto r = co_await Exchange(*rctx, conn_, method, *t, h, std::string(), false, true);
  if (!r) co_return Errorf("%s %q: %w", op, Redacted(t->url), r.error());
  co_return *r;
}

// Writes the HEAD request and reads the answer's head for its status code; what follows the
// head is dropped (an answer to HEAD has no body). Errors as Exchange's. One frame for the
// whole request: a plain-text request sets up nothing it would wait for.
awaitable<Result<int>> ConnClient::Head(Context ctx, const std::string& url, bool close) {
  const std::string op = "Head";
  auto target = ClientTarget(url, op);
  if (!target) co_return target.error();
  const std::shared_ptr<const Target> t = std::move(*target);
  Result<Context> rctx = ErrNetClosing;
  if (t->tls && !tls_done_) {
    rctx = co_await Begin(ctx, *t, op);
  } else {
    rctx = RequestContext(ctx, *t, op);
  }
  if (!rctx) co_return rctx.error();
  const Context& rc = *rctx;
  auto fail = [&](Error e) -> Error { return Errorf("%s %q: %w", op, Redacted(t->url), std::move(e)); };
  ConnPtr c = conn_;
  // The end of rc closes the connection: through the caller's shared set when rc ends with
  // the set's context, else through a registration of its own.
  HeadCloser* shared = nullptr;
  if (auto* closer = rc.Value(kHeadCloserKey); closer && (*closer)->Serves(rc)) shared = closer->get();
  HeadCloser::Wait wait(shared, c.get());
  Registration reg;
  if (!shared) {
    std::weak_ptr<Conn> weak = c;
    reg = rc.AfterFunc([weak] {
      Dispatch([weak] {
        if (auto s = weak.lock()) (void)s->Close();
      });
    });
  } else if (rc.Done()) {
    (void)c->Close();  // the set closed what it held when rc ended, before this call
  }
  const std::string& req = close ? t->head_close : t->head_keep;
  auto w = co_await c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) {
    (void)c->Close();
    co_return fail(rc.Err() ? rc.Err() : w.error());
  }
  // Most heads fit in the frame's buffer; a longer one moves to a buffer that doubles up to
  // Exchange's head limit. The buffer keeps the frame under 1 KiB, the largest block the
  // allocator's per-thread cache serves: a larger frame is carved from the heap's sorted
  // bins, after a merge of every small block freed before it, for each test.
  std::array<char, detail::kHeadInlineBytes> small;
  std::string large;
  char* buf = small.data();
  size_t cap = small.size();
  size_t have = 0;
  for (;;) {
    if (have == cap) {
      if (cap >= kHeadLimit) {
        (void)c->Close();
        co_return fail(NewError("net/http: server response headers exceeded limit"));
      }
      if (large.empty()) large.assign(buf, have);
      cap = std::min(cap * 2, kHeadLimit);
      large.resize(cap);
      buf = large.data();
    }
    auto r = co_await c->Read(std::span(reinterpret_cast<uint8_t*>(buf) + have, cap - have));
    if (!r) {
      (void)c->Close();
      if (auto e = rc.Err()) co_return fail(e);
      if (Is(r.error(), ErrEOF)) co_return fail(NewError("EOF"));
      co_return fail(r.error());
    }
    // The blank line may start up to three bytes before this read's bytes.
    const size_t from = have >= 3 ? have - 3 : 0;
    have += *r;
    const auto end = std::string_view(buf, have).find("\r\n\r\n", from);
    if (end == std::string_view::npos) continue;
    const int status = HeadStatus(std::string_view(buf, end));
    if (status == 0) {
      (void)c->Close();
      co_return fail(NewError("net/http: malformed HTTP response"));
    }
    co_return status;
  }
}

void ConnClient::CloseIdleConnections() {
  // Once: a second Close of the stream would only build its "closed" error.
  if (auto c = std::exchange(conn_, nullptr)) (void)c->Close();
  for (auto& c : cancels_) c();
  cancels_.clear();
}

}  // namespace engine::component::http
