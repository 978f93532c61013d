/*
 * Sends POST requests over HTTP/1.1 or HTTP/2, whichever TLS negotiated with the server.
 * ALPNAwareRoundTripper picks a transport by what it knows of the address; that transport obtains
 * its connection through a hook back into DialOrGet, which dials or takes a parked connection. A
 * connection of the wrong protocol is parked, the knowledge updated, and a retry error sent up, so
 * that RoundTrip picks the other transport. DialOrGet works on the parked map and that knowledge
 * under a mutex; after Close the map is null and no new dial starts.
 */
#include "core/engine/transport/mekya/roundtrip.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/engine/component/tls/fingerprint.h"
#include "core/engine/transport/http2/client.h"

namespace engine::transport::mekya {

const Error ErrIncorrectALPNRetry = NewError("mekya: incorrect ALPN negotiated, try again");
const Error ErrIncorrectALPN = NewError("mekya: incorrect ALPN negotiated");

namespace {

// First contact with an HTTP/1.1 server takes two attempts: one finds the protocol, the next uses
// the parked connection. The rest cover an answer that changes in between.
constexpr int kAttempts = 5;
constexpr size_t kMaxHead = 64 * 1024;

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// A connection read through a buffer, for the HTTP/1.1 response.
struct BufConn {
  ConnPtr c;
  std::vector<uint8_t> buf;
  size_t off = 0;

  size_t Have() const { return buf.size() - off; }
  // Appends behind the unread bytes, so a line cut between two reads can be completed; the storage
  // is reused from the front only when everything has been taken.
  awaitable<Result<void>> Fill() {
    if (off > 0 && off == buf.size()) {
      buf.clear();
      off = 0;
    }
    const size_t old = buf.size();
    buf.resize(old + 16 * 1024);
    auto n = co_await c->Read(std::span(buf).subspan(old));
    buf.resize(old + (n ? *n : 0));
    if (!n) co_return n.error();
    co_return Ok();
  }
  size_t Take(std::span<uint8_t> b) {
    const size_t n = std::min(b.size(), Have());
    std::memcpy(b.data(), buf.data() + off, n);
    off += n;
    return n;
  }
  // A line without its CRLF.
  awaitable<Result<std::string>> Line() {
    for (;;) {
      auto begin = buf.begin() + long(off);
      auto it = std::search(begin, buf.end(), std::begin("\r\n"), std::begin("\r\n") + 2);
      if (it != buf.end()) {
        std::string l(begin, it);
        off = size_t(it - buf.begin()) + 2;
        co_return l;
      }
      if (Have() > kMaxHead) co_return NewError("mekya: response head too long");
      if (auto f = co_await Fill(); !f) co_return f.error() == ErrEOF ? ErrUnexpectedEOF : f.error();
    }
  }
};

// left_ means the rest of the body with kLength, the rest of the current chunk with kChunked, and
// nothing with kClose. Dropping the body closes the connection, which serves no second request.
class H1Body final : public ResponseBody {
 public:
  enum class Framing { kLength, kChunked, kClose };
  H1Body(std::shared_ptr<BufConn> bc, Framing f, int64_t length) : bc_(std::move(bc)), framing_(f), left_(length) {}
  ~H1Body() override { Close(); }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (closed_) co_return ErrClosedPipe;
    if (b.empty()) co_return size_t(0);
    if (framing_ == Framing::kChunked && left_ == 0) {
      if (done_) co_return ErrEOF;
      // Each chunk's data is followed by a CRLF of its own, which has to be taken before the next
      // size line; the first chunk has none before it.
      if (started_) {
        auto crlf = co_await bc_->Line();
        if (!crlf) co_return crlf.error();
      }
      started_ = true;
      auto size = co_await bc_->Line();
      if (!size) co_return size.error();
      // Parsing stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x" gives 26.
      left_ = std::strtoll(size->c_str(), nullptr, 16);
      if (left_ < 0) co_return NewError("mekya: bad chunk size");
      if (left_ == 0) {
        done_ = true;
        co_return ErrEOF;
      }
    }
    if (framing_ != Framing::kClose && left_ == 0) co_return ErrEOF;
    if (bc_->Have() == 0) {
      auto f = co_await bc_->Fill();
      if (!f) co_return framing_ == Framing::kClose && f.error() == ErrEOF ? ErrEOF : f.error();
    }
    auto want = b;
    // Stops at the end of the chunk or body: with 5 bytes left and room for 100, at most 5 are
    // taken, and the next size line stays in the buffer.
    if (framing_ != Framing::kClose) want = b.first(size_t(std::min<int64_t>(int64_t(b.size()), left_)));
    const size_t n = bc_->Take(want);
    if (framing_ != Framing::kClose) left_ -= int64_t(n);
    co_return n;
  }
  void Close() override {
    if (closed_) return;
    closed_ = true;
    (void)bc_->c->Close();
  }

 private:
  std::shared_ptr<BufConn> bc_;
  Framing framing_;
  int64_t left_;
  bool started_ = false, done_ = false, closed_ = false;
};

class H1Transport final : public RoundTripper {
 public:
  explicit H1Transport(DialHook dial) : dial_(std::move(dial)) {}
  awaitable<Result<Response>> RoundTrip(Context ctx, const Request& req) override {
    auto u = SplitURL(req.url);
    if (!u) co_return u.error();
    // The hook may fail with ErrIncorrectALPNRetry; nothing has been sent by then, so the request
    // can be repeated.
    auto c = co_await dial_(ctx, u->addr);
    if (!c) co_return c.error();
    ConnPtr conn = *c;
    if (req.gotConn) req.gotConn(conn->LocalAddr(), conn->RemoteAddr());
    std::string head = "POST " + u->path + " HTTP/1.1\r\nHost: " + u->authority + "\r\n";
    for (const auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
    head += "Content-Length: " + std::to_string(req.body.size()) + "\r\nConnection: close\r\n\r\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    out.insert(out.end(), req.body.begin(), req.body.end());
    // From here until an H1Body exists, nothing else closes the connection, so each failing path
    // does it itself.
    if (auto w = co_await conn->Write(out); !w) {
      (void)conn->Close();
      co_return w.error();
    }
    // Shared with the body, because reading the head may already have pulled in the first body
    // bytes.
    auto bc = std::make_shared<BufConn>(BufConn{conn, {}, 0});
    auto status = co_await bc->Line();
    if (!status) {
      (void)conn->Close();
      co_return status.error();
    }
    Response resp;
    if (status->size() < 12 || status->compare(0, 5, "HTTP/") != 0) {
      (void)conn->Close();
      co_return NewError("mekya: malformed HTTP response");
    }
    resp.proto = status->substr(0, 8);
    resp.status = std::atoi(status->c_str() + 9);
    H1Body::Framing framing = H1Body::Framing::kClose;
    int64_t length = -1;
    for (;;) {
      auto l = co_await bc->Line();
      if (!l) {
        (void)conn->Close();
        co_return l.error();
      }
      if (l->empty()) break;
      const size_t colon = l->find(':');
      if (colon == std::string::npos) continue;
      const std::string name = Lower(l->substr(0, colon));
      std::string value = l->substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      // Chunked wins over a content length in either order: it overwrites an earlier one, and a
      // later one is skipped. With neither header the body runs until the connection closes.
      if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) {
        framing = H1Body::Framing::kChunked;
      } else if (name == "content-length" && framing != H1Body::Framing::kChunked) {
        framing = H1Body::Framing::kLength;
        length = std::atoll(value.c_str());
      }
    }
    resp.body = std::make_shared<H1Body>(bc, framing, framing == H1Body::Framing::kChunked ? 0 : length);
    co_return resp;
  }
  void Close() override {}

 private:
  DialHook dial_;
};

class H2Body final : public ResponseBody {
 public:
  explicit H2Body(http2::StreamPtr st) : st_(std::move(st)) {}
  ~H2Body() override { Close(); }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override { return st_->Read(b); }
  void Close() override { st_->Cancel(); }

 private:
  http2::StreamPtr st_;
};

class H2Transport final : public RoundTripper {
 public:
  explicit H2Transport(DialHook dial) : dial_(std::move(dial)) {}
  awaitable<Result<Response>> RoundTrip(Context ctx, const Request& req) override {
    auto u = SplitURL(req.url);
    if (!u) co_return u.error();
    auto& t = transports_[u->addr];
    if (!t) {
      http2::ClientOptions o;
      t = std::make_shared<http2::Transport>([dial = dial_, addr = u->addr](Context c) { return dial(c, addr); }, o);
    }
    // Own reference for the waits below: Close may clear the map meanwhile, which would leave t
    // dangling.
    auto transport = t;
    http2::Request r;
    r.method = "POST";
    r.scheme = "https";
    r.authority = u->authority;
    r.path = u->path;
    r.body = true;
    for (const auto& [k, v] : req.headers) r.headers.push_back({Lower(k), v});
    r.headers.push_back({"content-length", std::to_string(req.body.size())});
    http2::Transport::GotConnFunc onConn = [got = req.gotConn](const http2::ClientConn& cc) {
      if (got) got(cc.NetConn()->LocalAddr(), cc.NetConn()->RemoteAddr());
    };
    auto st = co_await transport->RoundTrip(ctx, std::move(r), onConn);
    if (!st) co_return st.error();
    if (!req.body.empty()) {
      if (auto w = co_await (*st)->Write(req.body); !w) {
        (*st)->Cancel();
        co_return w.error();
      }
    }
    (void)(*st)->CloseWrite();
    if (auto h = co_await (*st)->WaitHeaders(ctx); !h) {
      (*st)->Cancel();
      co_return h.error();
    }
    Response resp;
    resp.status = (*st)->Status();
    resp.proto = "HTTP/2.0";
    resp.body = std::make_shared<H2Body>(*st);
    co_return resp;
  }
  void Close() override {
    for (auto& [addr, t] : transports_) t->CloseConnections();
    transports_.clear();
  }

 private:
  DialHook dial_;
  std::map<std::string, std::shared_ptr<http2::Transport>> transports_;
};

class Pool final : public RoundTripper {
 public:
  explicit Pool(std::vector<RoundTripperPtr> rts) : rts_(std::move(rts)) {}
  awaitable<Result<Response>> RoundTrip(Context ctx, const Request& req) override {
    auto rt = rts_[next_];
    // Advanced before the wait, so requests running at once take different transports; three are
    // used as 0, 1, 2, 0. The list must not be empty, since its size is the divisor.
    next_ = (next_ + 1) % rts_.size();
    co_return co_await rt->RoundTrip(std::move(ctx), req);
  }
  void Close() override {
    for (auto& rt : rts_) rt->Close();
  }
  size_t next_ = 0;

 private:
  std::vector<RoundTripperPtr> rts_;
};

}  // namespace

size_t PoolNextForTest(const RoundTripper& pool) {
  auto* p = dynamic_cast<const Pool*>(&pool);
  return p ? p->next_ : 0;
}

RoundTripperPtr NewH1Transport(DialHook dial) { return std::make_shared<H1Transport>(std::move(dial)); }
RoundTripperPtr NewH2Transport(DialHook dial) { return std::make_shared<H2Transport>(std::move(dial)); }
RoundTripperPtr NewRoundTripperPool(std::vector<RoundTripperPtr> rts) { return std::make_shared<Pool>(std::move(rts)); }

Result<URLParts> SplitURL(std::string_view url) {
  URLParts p;
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return NewError("mekya: malformed url");
  p.scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const size_t slash = rest.find_first_of("/?#");
  p.authority = std::string(rest.substr(0, slash));
  p.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  // A "?q" right after the host becomes "/?q", as a request needs a path. The fragment is cut
  // afterwards, so "#f" alone leaves "/".
  if (!p.path.empty() && p.path[0] != '/') p.path = "/" + p.path;
  if (auto h = p.path.find('#'); h != std::string::npos) p.path.resize(h);
  std::string_view hostport = p.authority;
  if (auto at = hostport.rfind('@'); at != std::string_view::npos) hostport = hostport.substr(at + 1);
  std::string host, port = "443";
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return NewError("mekya: malformed url host");
    host = std::string(hostport.substr(1, close - 1));
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') port = std::string(hostport.substr(close + 2));
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos && hostport.find(':') == colon) {
    host = std::string(hostport.substr(0, colon));
    port = std::string(hostport.substr(colon + 1));
  } else {
    // No port; a bare IPv6 host has colons of its own.
    host = std::string(hostport);
  }
  if (port.empty()) port = "443";
  // This form is the key for parked connections and protocol knowledge, so a url with and without
  // port 443 shares one entry.
  p.addr = JoinHostPort(host, port);
  return p;
}

// The claimed flag decides a single owner: after Claim neither the timer nor CloseIt closes the
// connection, and after CloseIt a Claim returns null.
ConnPtr ALPNAwareRoundTripper::Pending::Claim() {
  if (claimed) return nullptr;
  claimed = true;
  if (stopTimer) stopTimer();
  return conn;
}

void ALPNAwareRoundTripper::Pending::CloseIt() {
  if (claimed) return;
  claimed = true;
  if (stopTimer) stopTimer();
  (void)conn->Close();
}

std::shared_ptr<ALPNAwareRoundTripper> ALPNAwareRoundTripper::New(DialFunc dial, int64_t poolSize) {
  std::shared_ptr<ALPNAwareRoundTripper> rt(new ALPNAwareRoundTripper(std::move(dial)));
  // The transports belong to rt and hold the hooks; a strong pointer in them would be a cycle that
  // keeps all of it alive. Once rt is gone, a dial fails with ErrNetClosing.
  std::weak_ptr<ALPNAwareRoundTripper> weak = rt;
  auto hook = [weak](bool h2) {
    return [weak, h2](Context ctx, const std::string& addr) -> awaitable<Result<ConnPtr>> {
      auto self = weak.lock();
      if (!self) co_return ErrNetClosing;
      co_return co_await self->DialOrGet(std::move(ctx), addr, h2);
    };
  };
  rt->h1_ = NewH1Transport(hook(false));
  if (poolSize < 2) {
    rt->h2_ = NewH2Transport(hook(true));
  } else {
    std::vector<RoundTripperPtr> rts;
    for (int64_t i = 0; i < poolSize; i++) rts.push_back(NewH2Transport(hook(true)));
    rt->h2_ = NewRoundTripperPool(std::move(rts));
  }
  return rt;
}

bool ALPNAwareRoundTripper::KnownH1(const std::string& addr) const {
  auto it = connectWithH1_.find(addr);
  return it != connectWithH1_.end() && it->second;
}

awaitable<Result<Response>> ALPNAwareRoundTripper::RoundTrip(Context ctx, const Request& req) {
  auto self = shared_from_this();
  auto u = SplitURL(req.url);
  if (!u) co_return u.error();
  if (u->scheme != "https") co_return Errorf("mekya: unsupported url scheme \"%s\"", u->scheme);
  for (int i = 0; i < kAttempts; i++) {
    attempts_++;
    const bool h1 = KnownH1(u->addr);
    auto r = co_await (h1 ? h1_ : h2_)->RoundTrip(ctx, req);
    if (!r && Is(r.error(), ErrIncorrectALPNRetry)) continue;
    co_return r;
  }
  co_return ErrIncorrectALPN;
}

void ALPNAwareRoundTripper::Park(const PendingKey& key, ConnPtr c) {
  // Null after Close, which can run while the dial is waiting; the connection would otherwise be
  // kept with nobody left to close it.
  if (!pending_) {
    (void)c->Close();
    return;
  }
  if (auto it = pending_->find(key); it != pending_->end()) {
    it->second->CloseIt();
    pending_->erase(it);
  }
  auto p = std::make_shared<Pending>();
  p->conn = std::move(c);
  // A context of its own, not the request's, so parking outlasts the request that dialled.
  auto [tctx, cancel] = WithCancel(Context());
  p->stopTimer = cancel;
  // The values go in as parameters, which the coroutine keeps; captures would die with the
  // temporary lambda. An expired entry stays in the map, already claimed, until it is looked up or
  // replaced.
  Spawn([](std::shared_ptr<Pending> p, Context tctx, Duration d) -> awaitable<void> {
    if (co_await Sleep(tctx, d)) p->CloseIt();
  }(p, tctx, park_));
  (*pending_)[key] = std::move(p);
}

awaitable<Result<ConnPtr>> ALPNAwareRoundTripper::DialOrGet(Context ctx, const std::string& addr, bool wantH2) {
  auto self = shared_from_this();
  // Held during the dial, so a request waiting here sees what the dial before it learned instead
  // of dialling for the wrong protocol again.
  auto g = co_await mu_.Lock(ctx);
  if (!g) co_return g.error();
  if (!pending_) co_return ErrNetClosing;
  // True when HTTP/2 is wanted from a known HTTP/1.1 address, or HTTP/1.1 from one not known as
  // such; RoundTrip then chooses again.
  if (wantH2 == KnownH1(addr)) co_return ErrIncorrectALPNRetry;
  if (auto it = pending_->find({addr, wantH2}); it != pending_->end()) {
    auto p = it->second;
    pending_->erase(it);
    if (auto c = p->Claim()) co_return c;
  }
  dials_++;
  auto c = co_await dial_(ctx);
  if (!c) co_return c.error();
  auto st = component::tls::GetTLSConnectionState(**c);
  const bool h = st.negotiated_protocol == "h2";
  // Example for an HTTP/1.1 server: h is false and wantH2 true, so {addr, false} is parked and the
  // address marked; the second attempt claims it, with one dial in all. Without a completed
  // handshake there is no answer to compare, and the connection is returned as it is.
  if (st.handshake_complete && h != wantH2) {
    Park({addr, h}, *c);
    connectWithH1_[addr] = !h;
    co_return ErrIncorrectALPNRetry;
  }
  co_return *c;
}

void ALPNAwareRoundTripper::Close() {
  // Moving leaves pending_ null, the mark by which DialOrGet and Park know a closed round tripper.
  auto all = std::move(pending_);
  if (all) {
    for (auto& [k, p] : *all) p->CloseIt();
  }
  h1_->Close();
  h2_->Close();
}

}  // namespace engine::transport::mekya
