/*
 * Carries a byte stream over WebSocket frames, with the client's dial and the server's upgrade
 * that lead to it. Both sides end in wsStreamConn: dialWS sends the upgrade request and checks the
 * 101 answer, handleWS checks the request and writes that answer, and each wraps the connection,
 * with bytes read too far put back in front. Reading moves from frame to frame through readHeader,
 * whose fields tell Read how much payload is left and how to unmask it. Pongs, close frames and
 * data go out through writeFrame under one lock. An optional early handshake travels in the "ed"
 * query and the "X-Sudoku-Early" header and may replace the returned connection by a wrapped one.
 */
#include "core/engine/transport/sudoku/obfs/httpmask/ws.h"

#include <openssl/rand.h>

#include <cstring>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/websocket.h"
#include "core/engine/common/netip/netip.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/transport/sudoku/obfs/httpmask/halfpipe.h"
#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "core/engine/transport/sudoku/obfs/httpmask/server.h"
#include "core/engine/transport/sudoku/obfs/httpmask/text.h"

namespace engine::transport::sudoku::httpmask {

using namespace text;
namespace base64 = common::encoding::base64;

namespace {

// The numeric order matters: codes from kOpClose up are control frames, and readHeader and Read
// compare by range.
constexpr uint8_t kOpContinuation = 0x0, kOpText = 0x1, kOpBinary = 0x2, kOpClose = 0x8, kOpPing = 0x9,
                  kOpPong = 0xA;
// Masked payloads are written through a buffer of this size.
constexpr size_t kMaskChunk = 16 * 1024;

// One Read may deliver fewer bytes than asked, so this goes on until b is full. On an error the
// bytes already taken are lost to the caller, so the frame cannot be resumed.
awaitable<Result<void>> readFull(Conn* c, std::span<uint8_t> b) {
  size_t got = 0;
  while (got < b.size()) {
    auto n = co_await c->Read(b.subspan(got));
    if (!n) co_return n.error();
    got += *n;
  }
  co_return Ok();
}

uint32_t randomMaskKey() {
  uint32_t k = 0;
  (void)RAND_bytes(reinterpret_cast<uint8_t*>(&k), sizeof k);
  return k;
}

// The frame head: FIN, opcode, length, and for the client the mask key.
size_t frameHead(uint8_t* out, uint8_t opcode, uint64_t n, bool masked, uint32_t key) {
  size_t i = 0;
  out[i++] = uint8_t(0x80 | opcode);
  const uint8_t m = masked ? 0x80 : 0;
  // Lengths up to 125 fit the second byte; 126 and 127 there announce two or eight length bytes,
  // high byte first. A length of 300 is written as 126, 0x01, 0x2c.
  if (n < 126) {
    out[i++] = uint8_t(m | n);
  } else if (n <= 0xffff) {
    out[i++] = uint8_t(m | 126);
    out[i++] = uint8_t(n >> 8);
    out[i++] = uint8_t(n);
  } else {
    out[i++] = uint8_t(m | 127);
    for (int s = 56; s >= 0; s -= 8) out[i++] = uint8_t(n >> s);
  }
  if (masked) {
    std::memcpy(out + i, &key, 4);  // key byte j is bits 8j..8j+7
    i += 4;
  }
  return i;
}

}  // namespace

// The client flag decides whether outgoing frames are masked, so the two ends must pass opposite
// values.
ConnPtr newWSStreamConn(ConnPtr c, bool client) { return std::make_shared<wsStreamConn>(std::move(c), client); }

// Reads one frame head and leaves the connection at the first payload byte. It may be called only
// when the previous payload is used up, otherwise payload would be taken for a head.
awaitable<Result<void>> wsStreamConn::readHeader() {
  uint8_t h[2];
  auto r = co_await readFull(c_.get(), h);
  if (!r) co_return r.error();
  // These three bits belong to extensions, and dialWS and handleWS negotiate none.
  if (h[0] & 0x70) co_return NewError("websocket error: reserved bits set");
  const uint8_t op = h[0] & 0x0f;
  const bool fin = (h[0] & 0x80) != 0;
  // Rejects the unassigned codes 3 to 7 and 11 to 15.
  if ((op > kOpBinary && op < kOpClose) || op > kOpPong) co_return Errorf("websocket error: opcode %d", int(op));
  uint64_t n = h[1] & 0x7f;
  if (n == 126) {
    uint8_t e[2];
    auto x = co_await readFull(c_.get(), e);
    if (!x) co_return x.error();
    n = (uint64_t(e[0]) << 8) | e[1];
  } else if (n == 127) {
    uint8_t e[8];
    auto x = co_await readFull(c_.get(), e);
    if (!x) co_return x.error();
    n = 0;
    for (uint8_t v : e) n = (n << 8) | v;
    // The protocol requires the top bit of a 64-bit length to be zero.
    if (n >> 63) co_return NewError("websocket error: frame length out of range");
  }
  const bool control = op >= kOpClose;
  // Control frames may be neither long nor fragmented. handleControl relies on the limit of 125,
  // the size of its array.
  if (control && (n > 125 || !fin)) co_return NewError("websocket error: bad control frame");
  masked_ = (h[1] & 0x80) != 0;
  maskKey_ = 0;
  if (masked_) {
    uint8_t k[4];
    auto x = co_await readFull(c_.get(), k);
    if (!x) co_return x.error();
    std::memcpy(&maskKey_, k, 4);
  }
  // Set only once the whole head has been read, so a failure part-way does not leave inFrame_
  // claiming a frame.
  opcode_ = op;
  left_ = n;
  inFrame_ = true;
  co_return Ok();
}

// Takes in the payload of the control frame that readHeader just announced, then acts on it. Ping
// and pong return Ok and Read goes on; a close always returns an error, even for a normal closure,
// and so ends Read.
awaitable<Result<void>> wsStreamConn::handleControl() {
  std::array<uint8_t, 125> p{};
  const size_t n = size_t(left_);
  auto r = co_await readFull(c_.get(), std::span(p).first(n));
  if (!r) co_return r.error();
  // Unmasked before it is echoed, because writeFrame applies the masking of its own side.
  if (masked_) common::net::MaskWebSocket(maskKey_, std::span(p).first(n));
  // The frame is finished before the reply is sent, so the next loop of Read starts at a new head.
  inFrame_ = false;
  left_ = 0;
  if (opcode_ == kOpPing) co_return co_await writeFrame(kOpPong, std::span<const uint8_t>(p.data(), n));
  if (opcode_ == kOpPong) co_return Ok();
  // A close is answered with a close carrying its status, and ends reading.
  const size_t echo = n >= 2 ? 2 : 0;
  // sendCloseAndClose uses the same flag, and both set it before they wait on the write, so this
  // end sends one close frame at most.
  if (!closing_) {
    closing_ = true;
    (void)co_await writeFrame(kOpClose, std::span<const uint8_t>(p.data(), echo));
  }
  // The bytes 0x03 0xe8 give 1000. 1005 is the protocol's code for a close that carried no status.
  const int code = n >= 2 ? (int(p[0]) << 8) | p[1] : 1005;
  co_return Errorf("websocket closed: status %d", code);
}

// Returns as soon as some data payload has arrived, so a frame may be spread over several calls;
// left_ and maskKey_ carry the position between them. They are not locked, so calls must not
// overlap. Text and binary payloads are both handed over.
awaitable<Result<size_t>> wsStreamConn::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return size_t(0);
  for (;;) {
    if (inFrame_ && left_ > 0 && opcode_ != kOpContinuation) {
      // Never asks for more than the frame still holds, or the next frame's head would be mixed
      // into the data.
      const size_t want = size_t(std::min<uint64_t>(left_, b.size()));
      auto n = co_await c_->Read(b.first(want));
      if (!n) co_return n.error();
      // The returned key is turned to the byte where this piece ended. Starting again with the
      // original key would garble the rest whenever a piece is not a multiple of four bytes.
      if (masked_) maskKey_ = common::net::MaskWebSocket(maskKey_, b.first(*n));
      left_ -= *n;
      if (left_ == 0) inFrame_ = false;
      co_return *n;
    }
    if (inFrame_ && left_ > 0) {
      // A continuation's payload is read and dropped, in bounded pieces.
      std::array<uint8_t, 4096> drop;
      // maskKey_ is left alone here, since dropped bytes need no unmasking.
      const size_t want = size_t(std::min<uint64_t>(left_, drop.size()));
      auto n = co_await c_->Read(std::span(drop).first(want));
      if (!n) co_return n.error();
      left_ -= *n;
      if (left_ == 0) inFrame_ = false;
      continue;
    }
    // The end of a frame is not the end of the stream: go on with the next one.
    inFrame_ = false;
    // A data frame of length zero also leads back here, so it does not surface as a read of zero
    // bytes.
    auto h = co_await readHeader();
    if (!h) co_return h.error();
    if (opcode_ >= kOpClose) {
      auto cr = co_await handleControl();
      if (!cr) co_return cr.error();
    }
  }
}

// Sends the payload as one frame with FIN set. On an error part of the frame may already be out,
// which leaves the stream unusable for further frames.
awaitable<Result<void>> wsStreamConn::writeFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  // Keeps the object alive across the waits below. It also requires that the object is owned by a
  // shared_ptr, as newWSStreamConn arranges.
  auto self = shared_from_this();
  // A pong sent from Read may meet a Write or a close; the lock is held until the whole frame is
  // out, so their bytes cannot mix.
  auto guard = co_await writeMu_.Lock();
  const uint32_t key = client_ ? randomMaskKey() : 0;
  // 14 is the longest head: two bytes, eight of length and four of mask key.
  std::vector<uint8_t> buf(14 + std::min(payload.size(), kMaskChunk));
  size_t head = frameHead(buf.data(), opcode, payload.size(), client_, key);
  if (!client_) {
    // Small frames go out in one write; larger ones as head then payload, still under the lock.
    if (payload.size() <= kMaskChunk) {
      std::memcpy(buf.data() + head, payload.data(), payload.size());
      auto w = co_await writeFull(c_.get(), std::span<const uint8_t>(buf.data(), head + payload.size()));
      co_return w;
    }
    auto w = co_await writeFull(c_.get(), std::span<const uint8_t>(buf.data(), head));
    if (!w) co_return w.error();
    co_return co_await writeFull(c_.get(), payload);
  }
  // Masking copies into buf, so the caller's payload stays unchanged. For 40000 bytes the head
  // takes 8, and the three writes carry 16390, 16398 and 7212 payload bytes.
  uint32_t k = key;
  size_t off = 0;
  // The body runs once even for an empty payload, because the head still has to be sent.
  do {
    const size_t n = std::min(payload.size() - off, buf.size() - head);
    // The key is carried from chunk to chunk: after 16390 bytes the mask stands at its third byte,
    // not at its first.
    k = common::net::MaskWebSocketCopy(k, std::span(buf).subspan(head, n), payload.subspan(off, n));
    auto w = co_await writeFull(c_.get(), std::span<const uint8_t>(buf.data(), head + n));
    if (!w) co_return w.error();
    off += n;
    // Only the first write holds the head; later ones use the buffer from its start.
    head = 0;
  } while (off < payload.size());
  co_return Ok();
}

awaitable<Result<size_t>> wsStreamConn::Write(std::span<const uint8_t> b) {
  auto w = co_await writeFrame(kOpBinary, b);
  if (!w) co_return w.error();
  // Counts payload only; the bytes of the frame head are not reported.
  co_return b.size();
}

// Takes the pointer by value because the coroutine is spawned and may outlive the caller's
// reference. The underlying connection is closed whether or not the close frame got through.
awaitable<void> wsStreamConn::sendCloseAndClose(std::shared_ptr<wsStreamConn> self) {
  const std::array<uint8_t, 2> normal = {0x03, 0xe8};  // 1000, normal closure
  if (!self->closing_) {
    self->closing_ = true;
    (void)co_await self->writeFrame(kOpClose, normal);
  }
  (void)self->c_->Close();
}

Result<void> wsStreamConn::Close() {
  // A writer stuck on a peer that reads nothing must not hold the close frame back for long.
  (void)c_->SetWriteDeadline(SteadyClock::now() + std::chrono::seconds(2));
  // Close returns before the frame is sent and the connection shut; both happen in the spawned
  // coroutine.
  Spawn(sendCloseAndClose(shared_from_this()));
  return Ok();
}

// ---- the client ----

wsSchemeAddress normalizeWSSchemeFromAddress(std::string_view address, bool tls) {
  const std::string a = Trim(address);
  const size_t sep = a.find("://");
  if (sep != std::string::npos) {
    const std::string scheme = Lower(Trim(a.substr(0, sep)));
    if (scheme == "ws" || scheme == "wss") {
      // The host part: up to the path, query or fragment; user info dropped.
      std::string rest = a.substr(sep + 3);
      rest = rest.substr(0, rest.find_first_of("/?#"));
      // The last "@" is the separator, so one inside the user info does not end up in the host.
      const size_t at = rest.rfind('@');
      if (at != std::string::npos) rest = rest.substr(at + 1);
      return {scheme, rest};
    }
  }
  return {tls ? "wss" : "ws", a};
}

Result<wsDialTarget> normalizeWSDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride) {
  auto sa = normalizeWSSchemeFromAddress(serverAddress, tls);
  std::string host, port;
  if (auto hp = SplitHostPort(sa.address)) {
    host = hp->first;
    port = hp->second;
  } else if (sa.address.find(':') != std::string::npos) {
    // A colon without a valid split, as in a bare IPv6 address, is refused; no default port is
    // guessed.
    return Errorf("invalid server address %q: %w", std::string(serverAddress), hp.error());
  } else {
    host = sa.address;
    port = sa.scheme == "wss" ? "443" : "80";
  }
  std::string name = host;
  if (!hostOverride.empty()) {
    if (auto o = SplitHostPort(hostOverride)) {
      // The override's port also changes the port that is dialled, while the dialled host stays
      // the server's.
      if (!o->second.empty()) port = o->second;
      name = o->first.empty() ? std::string(hostOverride) : o->first;
    } else {
      name = std::string(hostOverride);
    }
  }
  wsDialTarget t;
  t.scheme = sa.scheme;
  t.urlHost = JoinHostPort(name, port);
  t.dialAddr = JoinHostPort(host, port);
  auto np = SplitHostPort(name);
  t.serverName = np ? np->first : name;
  return t;
}

void applyWSHeaders(HeaderList* h) {
  if (!h) return;
  const BrowserHeaderValues v = RandomBrowserHeaderValues();
  // Replaces a field in place or appends it. Host, Upgrade and Connection are not set here, since
  // dialWS writes them itself and would otherwise send them twice.
  auto set = [&](std::string_view name, std::string_view value) {
    for (auto& f : *h)
      if (f.first == name) {
        f.second = std::string(value);
        return;
      }
    h->emplace_back(std::string(name), std::string(value));
  };
  set("User-Agent", v.userAgent);
  set("Accept", v.accept);
  set("Accept-Language", v.acceptLanguage);
  set("Accept-Encoding", v.acceptEncoding);
  set("Cache-Control", "no-cache");
  set("Pragma", "no-cache");
  set("X-Sudoku-Tunnel", "ws");
  set("X-Sudoku-Version", "1");
}

// Lookups use lower-case names, so the map's keys must be lower-cased already.
bool looksLikeWebSocketUpgrade(const std::map<std::string, std::string>* headers) {
  if (!headers) return false;
  auto get = [&](const char* k) {
    auto it = headers->find(k);
    return it == headers->end() ? std::string() : it->second;
  };
  if (Lower(Trim(get("upgrade"))) != "websocket") return false;
  // Connection is a comma-separated list, so "keep-alive, Upgrade" has to pass as well as a plain
  // "Upgrade".
  const std::string lc = Lower(get("connection"));
  size_t start = 0;
  for (;;) {
    const size_t comma = lc.find(',', start);
    // For the last item comma is npos; the count is then still huge, and substr stops at the end
    // of the string.
    if (Trim(std::string_view(lc).substr(start, comma - start)) == "upgrade") return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

namespace {

struct wsResponseHead {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-cased names, the first occurrence
  std::vector<uint8_t> rest;                   // bytes read behind the head
};

// Reads the upgrade answer's head; bounded by kMaxWSResponseHead.
awaitable<Result<wsResponseHead>> readWSResponseHead(Conn* c) {
  std::vector<uint8_t> buf;
  buf.reserve(4096);
  std::array<uint8_t, 4096> chunk;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (buf.size() >= kMaxWSResponseHead) co_return NewError("websocket: response head too large");
    // The request is cut to the room left, so buf cannot grow past the limit.
    auto n = co_await c->Read(std::span(chunk).first(std::min(chunk.size(), kMaxWSResponseHead - buf.size())));
    if (!n) co_return n.error();
    // The blank line may be split between two reads, "\r\n\r" in one and "\n" in the next, so the
    // search steps back three bytes.
    const size_t from = buf.size() >= 3 ? buf.size() - 3 : 0;
    buf.insert(buf.end(), chunk.begin(), chunk.begin() + *n);
    std::string_view s(reinterpret_cast<const char*>(buf.data()), buf.size());
    const size_t p = s.find("\r\n\r\n", from);
    if (p != std::string_view::npos) end = p + 4;
  }
  std::string_view s(reinterpret_cast<const char*>(buf.data()), end);
  wsResponseHead h;
  const size_t eol = s.find("\r\n");
  std::string_view line = s.substr(0, eol);
  // "HTTP/1.1 101" has 12 characters: the blank is at index 8 and the code at 9 to 11.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
    co_return NewError("websocket: malformed response line");
  const std::string_view code = line.substr(9, 3);
  // With three digits assured, std::stoi below cannot throw.
  for (char ch : code)
    if (ch < '0' || ch > '9') co_return NewError("websocket: malformed response line");
  h.status = std::stoi(std::string(code));
  size_t pos = eol + 2;
  // The last two bytes are the blank line's CRLF. An answer without headers has pos equal to end -
  // 2 and skips the loop.
  while (pos < end - 2) {
    const size_t e = s.find("\r\n", pos);
    std::string_view f = s.substr(pos, e - pos);
    pos = e + 2;
    const size_t colon = f.find(':');
    if (colon == std::string_view::npos) co_return NewError("websocket: malformed response header");
    h.headers.emplace(Lower(Trim(f.substr(0, colon))), Trim(f.substr(colon + 1)));
  }
  // A server may send frames right behind its answer; dialWS puts these bytes in front of the
  // connection again.
  h.rest.assign(buf.begin() + end, buf.end());
  co_return h;
}

}  // namespace

// Works in order: target and tokens, dial, optional TLS, upgrade request, answer, early handshake.
// On failure after the dial the connection is closed before the error is returned. The result may
// be a wrapped connection instead of the plain WebSocket one.
awaitable<Result<ConnPtr>> dialWS(Context ctx, std::string serverAddress, TunnelDialOptions opts) {
  if (!opts.DialContext) co_return NewError("httpmask: DialContext is nil");
  auto t = normalizeWSDialTarget(serverAddress, opts.TLSEnabled, opts.HostOverride);
  if (!t) co_return t.error();
  // canonicalHeaderHost knows only the http scheme names, so the ws ones are translated for the
  // default port to be dropped.
  const std::string headerHost = canonicalHeaderHost(t->urlHost, t->scheme == "wss" ? "https" : "http");
  TunnelAuthPtr auth = newTunnelAuth(opts.AuthKey);
  const std::string path = joinPathRoot(opts.PathRoot, "/ws");
  QueryValues q;
  if (opts.EarlyHandshake && !opts.EarlyHandshake->RequestPayload.empty())
    q["ed"] = {base64::RawURLEncoding.EncodeToString(opts.EarlyHandshake->RequestPayload)};
  HeaderList headers;
  applyWSHeaders(&headers);
  if (auth) {
    // The token is made for "/ws" without the path root, because handleWS verifies it against the
    // stripped path.
    const std::string tok = auth->token("ws", "GET", "/ws", TunnelAuthClock::now());
    if (!tok.empty()) {
      headers.emplace_back("Authorization", "Bearer " + tok);
      // Sent in the query as well as in the header: handleWS falls back to it when the
      // Authorization header is empty.
      q["auth"] = {tok};
    }
  }
  std::string target = path;
  if (!q.empty()) target += "?" + encodeQuery(q);

  auto raw = co_await opts.DialContext(ctx, "tcp", t->dialAddr);
  if (!raw) co_return raw.error();
  ConnPtr c = *raw;
  if (t->scheme == "wss") {
    auto base = std::make_shared<component::tls::stdtls::Config>();
    base->server_name = t->serverName;
    base->min_version = 0x0303;
    component::ca::Option opt;
    opt.TLSConfig = base;
    auto cfg = component::ca::GetTLSConfig(std::move(opt));
    if (!cfg) {
      (void)c->Close();
      co_return cfg.error();
    }
    auto tc = co_await component::tls::stdtls::ClientTLS(ctx, c, *cfg);
    if (!tc) {
      (void)c->Close();
      co_return tc.error();
    }
    c = *tc;
  }
  // Must be 16 bytes: handleWS decodes the key and refuses any other size.
  std::array<uint8_t, 16> nonce{};
  (void)RAND_bytes(nonce.data(), nonce.size());
  const std::string key = base64::StdEncoding.EncodeToString(nonce);
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + headerHost +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& f : headers) req += f.first + ": " + f.second + "\r\n";
  req += "\r\n";
  // The handshake is bound to the context: its end closes the connection.
  Registration bound = ctx.AfterFunc([c] { (void)c->Close(); });
  // For failures up to the WebSocket wrapping: it ends the tie to the context, closes the
  // connection and passes the error on.
  auto fail = [&](Error e) -> Result<ConnPtr> {
    bound.Stop();
    (void)c->Close();
    return e;
  };
  auto w = co_await writeFull(c.get(), Bytes(req));
  if (!w) co_return fail(w.error());
  auto head = co_await readWSResponseHead(c.get());
  if (!head) co_return fail(head.error());
  if (head->status != 101) co_return fail(Errorf("websocket: bad handshake: status %d", head->status));
  auto hv = [&](const char* k) {
    auto it = head->headers.find(k);
    return it == head->headers.end() ? std::string() : it->second;
  };
  // The accept value is computed from the key of this very request, so an answer not made for it
  // is refused.
  if (Lower(hv("upgrade")) != "websocket" || hv("sec-websocket-accept") != common::net::GetWebSocketSecAccept(key))
    co_return fail(NewError("websocket: bad handshake: upgrade not accepted"));
  if (auto it = head->headers.find("x-sudoku-early"); it != head->headers.end()) {
    if (opts.EarlyHandshake && opts.EarlyHandshake->HandleResponse) {
      auto d = base64::RawURLEncoding.DecodeString(Trim(it->second));
      if (!d) co_return fail(d.error());
      // Runs before any frame is read or written; if the caller's handler refuses the payload, the
      // dial fails.
      auto hr = co_await opts.EarlyHandshake->HandleResponse(std::move(*d));
      if (!hr) co_return fail(hr.error());
    }
  }
  bound.Stop();
  // The context may have ended just before Stop, in which case its callback may have closed c
  // already, so such a connection is not returned.
  if (ctx.Err()) co_return fail(ctx.Err());
  if (!head->rest.empty()) c = newPreBufferedConn(c, std::move(head->rest));
  auto ws = newWSStreamConn(c, true);
  // From here on cleanup goes through ws->Close, which also tells the peer with a close frame.
  auto up = co_await applyEarlyHandshakeOrUpgrade(ws, opts);
  if (!up) {
    (void)ws->Close();
    co_return up.error();
  }
  co_return *up;
}

// ---- the server ----

awaitable<HandleResult> TunnelServer::handleWS(Route r) {
  // The checks run from target, path and method to the token and early data, and their failures go
  // through rejectOrReply. Once the WebSocket key is examined, answers are written straight to the
  // raw connection and failures are reported as consumed.
  std::string_view target = r.head.target;
  std::string path;
  QueryValues query;
  // Accepts a target that starts with "/" or an absolute URL, and nothing else.
  if (target.empty() || (target.front() != '/' && target.find("://") == std::string_view::npos))
    co_return co_await rejectOrReply(r, 400, "bad request");
  if (target.front() != '/') {
    auto u = parseTunnelURL(target);
    if (!u) co_return co_await rejectOrReply(r, 400, "bad request");
    path = u->path.empty() ? "/" : u->path;
    query = parseQuery(u->rawQuery);
  } else {
    const size_t qm = target.find('?');
    path = std::string(target.substr(0, qm));
    if (qm != std::string_view::npos) query = parseQuery(target.substr(qm + 1));
  }
  auto stripped = stripPathRoot(pathRoot_, path);
  if (!stripped.second || stripped.first != "/ws") co_return co_await rejectOrReply(r, 404, "not found");
  const std::string method = Trim(r.head.method);
  if (Lower(method) != "get") co_return co_await rejectOrReply(r, 400, "bad request");
  if (!looksLikeWebSocketUpgrade(&r.head.headers)) co_return co_await rejectOrReply(r, 400, "bad request");
  auto hv = [&](const char* k) {
    auto it = r.head.headers.find(k);
    return it == r.head.headers.end() ? std::string() : it->second;
  };
  std::string presented = hv("authorization");
  if (presented.empty()) presented = queryGet(query, "auth");
  // A failed token gets the same 404 as an unknown path, and so does a refused early handshake
  // below.
  if (!verifyTunnelValue(auth_.get(), presented, "ws", r.head.method, stripped.first, TunnelAuthClock::now()))
    co_return co_await rejectOrReply(r, 404, "not found");
  auto early = parseEarlyDataQuery(query);
  if (!early) co_return co_await rejectOrReply(r, 400, "bad request");
  std::optional<PreparedServerEarlyHandshake> prepared;
  // Without a payload or a Prepare handler, prepared stays empty and the plain WebSocket
  // connection is returned in the end.
  if (!early->empty() && earlyHandshake_ && earlyHandshake_->Prepare) {
    auto p = co_await earlyHandshake_->Prepare(std::move(*early));
    if (!p) co_return co_await rejectOrReply(r, 404, "not found");
    prepared = std::move(*p);
  }
  // The upgrade itself: a version-13 request with a key, answered with 101.
  const std::string key = Trim(hv("sec-websocket-key"));
  auto decodedKey = base64::StdEncoding.DecodeString(key);
  // On a mismatch the 400 names version 13, the one this server speaks.
  if (Trim(hv("sec-websocket-version")) != "13" || !decodedKey || decodedKey->size() != 16) {
    const std::string bad =
        "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nSec-WebSocket-Version: 13\r\nContent-Length: 0\r\n\r\n";
    (void)co_await writeFull(r.raw.get(), Bytes(bad));
    (void)r.raw->Close();
    co_return HandleResult{HandleOutcome::OutcomeConsumed, nullptr, NewError("websocket: bad upgrade request")};
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       common::net::GetWebSocketSecAccept(key) + "\r\n";
  // dialWS looks for this header and hands the decoded bytes to its early-handshake handler.
  if (prepared && !prepared->ResponsePayload.empty())
    answer += "X-Sudoku-Early: " + base64::RawURLEncoding.EncodeToString(prepared->ResponsePayload) + "\r\n";
  answer += "\r\n";
  // The whole answer has to be out before the connection is wrapped, since what follows it must be
  // frames.
  auto w = co_await writeFull(r.raw.get(), Bytes(answer));
  if (!w) {
    (void)r.raw->Close();
    co_return HandleResult{HandleOutcome::OutcomeConsumed, nullptr, w.error()};
  }
  // The bytes read behind the request head come first.
  ConnPtr under = r.buffered.empty() ? r.raw : newPreBufferedConn(r.raw, std::move(r.buffered));
  auto ws = newWSStreamConn(under, false);
  if (prepared && prepared->WrapConn) {
    auto wrapped = prepared->WrapConn(ws);
    if (!wrapped) {
      (void)ws->Close();
      co_return HandleResult{HandleOutcome::OutcomeConsumed, nullptr, wrapped.error()};
    }
    // A WrapConn that succeeds with a null connection leaves the stream unwrapped, and the plain
    // WebSocket connection below is used.
    if (*wrapped)
      co_return HandleResult{HandleOutcome::OutcomeTunnel,
                             std::make_shared<earlyHandshakeConn>(*wrapped, prepared->UserHash), Error()};
  }
  co_return HandleResult{HandleOutcome::OutcomeTunnel, ws, Error()};
}

}  // namespace engine::transport::sudoku::httpmask
