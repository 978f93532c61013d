#include "core/engine/transport/vmess/websocket.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/net/relay.h"
#include "core/engine/common/net/websocket.h"
#include "core/engine/log/log.h"
#include "core/engine/common/utils/fastrand.h"
#include "core/engine/transport/vmess/tls.h"

namespace engine::transport::vmess {

namespace b64 = common::encoding::base64;
namespace cnet = common::net;
using common::buf::Buffer;

namespace {

// Reads into the read buffer fill this much at once, several frames when the peer sends
// small ones.
constexpr size_t kWsReadBuf = 65536;
// A caller's buffer at least this large, with nothing buffered, is read into straight (at
// most kWsReadBuf past the frame being read, so that what follows a cut head fits the read
// buffer); its frames are unmasked there in place.
constexpr size_t kWsDirectRead = 16384;
// Control payloads are read whole; one larger than this is not a peer we talk to.
constexpr size_t kWsMaxControl = 4096;
constexpr auto kWsCloseWait = std::chrono::seconds(5);

std::span<const uint8_t> WsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

int WsHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping of one component ("+" is a space); false on a bad escape.
bool WsQueryUnescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int h = WsHex(s[i + 1]), l = WsHex(s[i + 2]);
      if (h < 0 || l < 0) return false;
      out->push_back(char(h << 4 | l));
      i += 2;
    } else if (s[i] == '+') {
      out->push_back(' ');
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

std::string WsQueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct WsURL {
  std::string path, raw_query;
};

// The path-and-query text of a WebSocket path; control bytes and bad %XX escapes in the path
// are refused.
Result<WsURL> WsParsePath(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return NewError("net/url: invalid control character in URL");
  WsURL u;
  auto frag = text.find('#');
  if (frag != std::string_view::npos) text = text.substr(0, frag);
  auto q = text.find('?');
  u.path = std::string(text.substr(0, q));
  if (q != std::string_view::npos) u.raw_query = std::string(text.substr(q + 1));
  for (size_t i = 0; i < u.path.size(); i++) {
    if (u.path[i] != '%') continue;
    if (i + 2 >= u.path.size() || WsHex(u.path[i + 1]) < 0 || WsHex(u.path[i + 2]) < 0)
      return Errorf("invalid URL escape %q", u.path.substr(i, std::min<size_t>(3, u.path.size() - i)));
  }
  return u;
}

}  // namespace

void ResolveEarlyData(WebsocketConfig& cfg) {
  auto u = WsParsePath(cfg.Path);
  if (!u || u->raw_query.empty()) return;
  std::vector<std::pair<std::string, std::string>> params;
  std::string ed;
  bool found = false;
  std::string_view rq = u->raw_query;
  while (!rq.empty()) {
    auto amp = rq.find('&');
    std::string_view part = rq.substr(0, amp);
    rq = amp == std::string_view::npos ? std::string_view() : rq.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string k, v;
    if (!WsQueryUnescape(part.substr(0, eq), &k)) continue;
    if (eq != std::string_view::npos && !WsQueryUnescape(part.substr(eq + 1), &v)) continue;
    if (k == "ed") {
      if (!found) ed = v;
      found = true;
      continue;
    }
    params.emplace_back(std::move(k), std::move(v));
  }
  if (ed.empty()) return;
  int n = 0;
  auto [p, ec] = std::from_chars(ed.data(), ed.data() + ed.size(), n);
  if (ec != std::errc() || p != ed.data() + ed.size()) return;
  cfg.MaxEarlyData = n;
  cfg.EarlyDataHeaderName = "Sec-WebSocket-Protocol";
  // Encoded as a URL query: keys sorted, the order of values kept.
  std::stable_sort(params.begin(), params.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += WsQueryEscape(k) + "=" + WsQueryEscape(v);
  }
  cfg.Path = u->path + (query.empty() ? "" : "?" + query);
}

// ---- frames ----

websocketConn::websocketConn(ConnPtr c, WebsocketSide side)
    : c_(c),
      ext_(common::buf::ToExtended(std::move(c))),
      plain_writer_(dynamic_cast<common::buf::ExtendedConn*>(c_.get()) == nullptr),
      client_(side == WebsocketSide::kClient) {}

size_t websocketConn::PutHeader(uint8_t* out, uint8_t opcode, uint64_t len, uint32_t* key) {
  size_t n = 0;
  out[n++] = uint8_t(0x80 | opcode);
  uint8_t mask = client_ ? 0x80 : 0;
  if (len <= 125) {
    out[n++] = uint8_t(mask | len);
  } else if (len <= 65535) {
    out[n++] = uint8_t(mask | 126);
    out[n++] = uint8_t(len >> 8);
    out[n++] = uint8_t(len);
  } else {
    out[n++] = uint8_t(mask | 127);
    for (int i = 7; i >= 0; i--) out[n++] = uint8_t(len >> (8 * i));
  }
  if (client_) {
    *key = uint32_t(common::utils::FastRandUint64() >> 32);
    std::memcpy(out + n, key, 4);  // the key is the little-endian reading of these bytes
    n += 4;
  }
  return n;
}

awaitable<Result<void>> websocketConn::WriteFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  auto g = co_await wmu_.Lock();
  wbuf_.resize(kWebsocketFrontHeadroom + payload.size());
  uint32_t key = 0;
  size_t h = PutHeader(wbuf_.data(), opcode, payload.size(), &key);
  if (client_) cnet::MaskWebSocketCopy(key, std::span(wbuf_.data() + h, payload.size()), payload);
  else if (!payload.empty()) std::memcpy(wbuf_.data() + h, payload.data(), payload.size());
  auto w = co_await WriteOut(std::span(wbuf_.data(), h + payload.size()));
  if (wbuf_.capacity() > 4 * common::buf::kBufferSize) std::vector<uint8_t>().swap(wbuf_);
  co_return w;
}

TCPConn* websocketConn::Socket() {
  if (sock_known_) return sock_;
  sock_known_ = true;
  ConnPtr c = c_;
  for (int depth = 0; c && depth < 16; depth++) {
    if (auto* t = dynamic_cast<TCPConn*>(c.get())) {
      sock_ = t;
      break;
    }
    if (!c->WriterReplaceable() || dynamic_cast<cnet::ByteCounter*>(c.get())) break;
    c = c->Upstream();
  }
  return sock_;
}

awaitable<Result<void>> websocketConn::WriteOut(std::span<const uint8_t> frame) {
  // A frame the socket takes whole completes without a turn of the loop, as long as the
  // frames written so in a row stay within one of our reads (kWsReadBuf); the next goes
  // through the loop. A writer whose socket always has room still lets the loop's other tasks
  // run, and a reader on the other end finds a read's worth of frames where it found one.
  if (TCPConn* s = Socket(); s && straight_ + frame.size() <= kWsReadBuf) {
    auto n = s->WriteNow(frame);
    if (!n) co_return n.error();
    frame = frame.subspan(*n);
    if (frame.empty()) {
      straight_ += *n;
      co_return Ok();
    }
  }
  straight_ = 0;
  auto w = co_await c_->Write(frame);
  if (!w) co_return w.error();
  co_return Ok();
}

awaitable<Result<size_t>> websocketConn::Write(std::span<const uint8_t> b) {
  auto r = co_await WriteFrame(0x2, b);
  if (!r) co_return r.error();
  co_return b.size();
}

awaitable<Result<void>> websocketConn::WriteBuffer(Buffer b) {
  size_t len = b.Len();
  size_t need = len <= 125 ? 2 : len <= 65535 ? 4 : 10;
  if (client_) need += 4;
  if (b.Start() < need) {
    auto r = co_await WriteFrame(0x2, b.Bytes());
    co_return r;
  }
  uint8_t hdr[kWebsocketFrontHeadroom];
  uint32_t key = 0;
  size_t h = PutHeader(hdr, 0x2, len, &key);
  if (client_) cnet::MaskWebSocket(key, b.Bytes());
  std::memcpy(b.ExtendHeader(h).data(), hdr, h);
  AsyncMutex::Guard g = wmu_.TryGuard();
  if (!g.Owns()) g = co_await wmu_.Lock();
  if (!plain_writer_ && !Socket()) co_return co_await ext_->WriteBuffer(std::move(b));
  // A stream without buffer writes of its own, or whose writes reach a socket unchanged,
  // takes the frame as a plain write, without the calls of the layers that would only pass
  // it on.
  auto w = co_await WriteOut(b.Bytes());
  b.Release();
  co_return w;
}

std::span<uint8_t> websocketConn::ReadRoom() {
  if (!rbuf_) {
    rbuf_ = common::buf::NewSize(kWsReadBuf);
    rbuf_.Resize(0, kWsReadBuf);
    rpos_ = rend_ = 0;
  }
  if (rpos_ > 0) {
    std::memmove(rdata(), rdata() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  return std::span(rdata() + rend_, rcap() - rend_);
}

awaitable<Result<void>> websocketConn::Fill(size_t n) {
  if (rend_ - rpos_ >= n) co_return Ok();
  ReadRoom();
  if (n > rcap()) co_return Errorf("websocket error: %s", "frame head too large");
  while (rend_ < n) {
    auto r = co_await c_->Read(std::span(rdata() + rend_, rcap() - rend_));
    if (!r) {
      if (Is(r.error(), ErrEOF) && rend_ > 0) co_return ErrUnexpectedEOF;
      co_return r.error();
    }
    rend_ += *r;
  }
  co_return Ok();
}

namespace {

// The length of the frame head at p when the have bytes there hold it whole, else 0.
size_t WsHeadLen(const uint8_t* p, size_t have) {
  if (have < 2) return 0;
  const uint8_t b1 = p[1];
  const size_t ext = (b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0;
  const size_t len = 2 + ext + ((b1 & 0x80) ? 4 : 0);
  return have >= len ? len : 0;
}

}  // namespace

bool websocketConn::HeaderBuffered() const { return WsHeadLen(rdata() + rpos_, rend_ - rpos_) != 0; }

bool websocketConn::DataHead(uint8_t b0) const {
  const uint8_t op = b0 & 0x0f;
  return op == 0x1 || op == 0x2 || (op == 0x0 && in_message_);
}

void websocketConn::TakeHeader() { rpos_ += TakeHeaderAt(rdata() + rpos_); }

size_t websocketConn::TakeHeaderAt(const uint8_t* head) {
  const uint8_t b0 = head[0], b1 = head[1];
  const size_t ext = (b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0;
  const size_t mask = (b1 & 0x80) ? 4 : 0;
  const uint8_t* p = head + 2;
  uint64_t len = b1 & 0x7f;
  if (ext) {
    len = 0;
    for (size_t i = 0; i < ext; i++) len = len << 8 | p[i];
  }
  p += ext;
  masked_ = mask != 0;
  if (masked_) std::memcpy(&rkey_, p, 4);
  opcode_ = b0 & 0x0f;
  bool fin = b0 & 0x80;
  remain_ = len;
  data_frame_ = false;
  if (opcode_ == 0x1 || opcode_ == 0x2) {
    data_frame_ = true;
    in_message_ = !fin;
  } else if (opcode_ == 0x0 && in_message_) {
    data_frame_ = true;
    in_message_ = !fin;
  }
  return 2 + ext + mask;
}

size_t websocketConn::TakeInPlace(std::span<uint8_t> b, size_t n) {
  uint8_t* p = b.data();
  size_t w = 0, r = 0;
  while (r < n) {
    if (remain_ == 0) {
      const size_t h = WsHeadLen(p + r, n - r);
      if (h == 0 || !DataHead(p[r])) {
        // A cut head, or a frame the reading loop answers or skips: it and what follows
        // wait in the read buffer (empty, since the read went past it).
        ReadRoom();
        std::memcpy(rdata(), p + r, n - r);
        rpos_ = 0;
        rend_ = n - r;
        break;
      }
      TakeHeaderAt(p + r);
      r += h;
      continue;
    }
    const size_t k = size_t(std::min<uint64_t>(remain_, n - r));
    if (masked_) rkey_ = cnet::MaskWebSocketMove(rkey_, p + w, p + r, k);
    else if (w != r) std::memmove(p + w, p + r, k);
    w += k;
    r += k;
    remain_ -= k;
  }
  return w;
}

awaitable<Result<void>> websocketConn::HandleControl() {
  if (remain_ > kWsMaxControl) co_return Errorf("websocket error: %s", "control frame too large");
  size_t n = size_t(remain_);
  if (auto f = co_await Fill(n); !f) co_return f;
  std::vector<uint8_t> payload(rdata() + rpos_, rdata() + rpos_ + n);
  rpos_ += n;
  remain_ = 0;
  if (masked_) cnet::MaskWebSocket(rkey_, payload);
  if (opcode_ == 0x9) co_return co_await WriteFrame(0xA, payload);
  if (opcode_ == 0xA) co_return Ok();
  // Close: answer with the peer's status, then the stream is over.
  std::vector<uint8_t> reply;
  int code = 1005;
  if (payload.size() >= 2) {
    reply.assign(payload.begin(), payload.begin() + 2);
    code = payload[0] << 8 | payload[1];
  }
  (void)co_await WriteFrame(0x8, reply);
  std::string reason(payload.size() > 2 ? std::string(payload.begin() + 2, payload.end()) : std::string());
  co_return NewError(fmt::format("websocket: closed: {} {}", code, reason), ErrorKind::kClosed);
}

// One call gives the payload of as many data frames as the read buffer holds and b takes,
// so small frames cost no more reads than the bytes they carry; it waits on the stream only
// while it has nothing to give.
awaitable<Result<size_t>> websocketConn::Read(std::span<uint8_t> b) {
  if (read_err_) co_return read_err_;
  size_t done = 0;
  auto give = [&]() -> size_t { return done; };
  for (;;) {
    if (done == 0 && rend_ == rpos_ && (remain_ == 0 || data_frame_) && b.size() >= kWsDirectRead) {
      // Nothing buffered and room enough: the stream is read straight into b, as a plain
      // stream would be, and the frames are taken apart there. A read within one large frame
      // stops at its end; else the read may bring the heads and payloads that follow.
      const size_t len = remain_ >= kWsReadBuf ? size_t(std::min<uint64_t>(remain_, b.size()))
                                               : std::min(b.size(), size_t(remain_) + kWsReadBuf);
      const bool inside = remain_ > 0;
      auto r = co_await c_->Read(b.first(len));
      if (!r) {
        read_err_ = inside && Is(r.error(), ErrEOF) ? Error(ErrUnexpectedEOF) : r.error();
        co_return read_err_;
      }
      done = TakeInPlace(b, *r);
      if (done > 0) co_return give();
      continue;
    }
    if (remain_ > 0 && data_frame_) {
      if (done == b.size()) co_return give();
      if (rend_ > rpos_) {
        const size_t n = std::min(size_t(std::min<uint64_t>(remain_, b.size() - done)), rend_ - rpos_);
        std::span<uint8_t> out = b.subspan(done, n);
        // Unmasked on the way out of the read buffer: one pass over the payload.
        if (masked_) rkey_ = cnet::MaskWebSocketCopy(rkey_, out, std::span(rdata() + rpos_, n));
        else std::memcpy(out.data(), rdata() + rpos_, n);
        rpos_ += n;
        remain_ -= n;
        done += n;
        continue;
      }
      if (done > 0) co_return give();
      // A short remainder into a small buffer: one read fetches it with what follows.
      auto r = co_await c_->Read(ReadRoom());
      if (!r) {
        read_err_ = Is(r.error(), ErrEOF) ? Error(ErrUnexpectedEOF) : r.error();
        co_return read_err_;
      }
      rend_ += *r;
      continue;
    }
    if (remain_ > 0) {
      // A frame that is neither data nor control: its payload is skipped.
      size_t n = size_t(std::min<uint64_t>(remain_, rend_ - rpos_));
      if (n == 0) {
        if (done > 0) co_return give();
        if (auto f = co_await Fill(1); !f) {
          read_err_ = f.error();
          co_return read_err_;
        }
        continue;
      }
      rpos_ += n;
      remain_ -= n;
      continue;
    }
    if (done > 0) {
      // With payload in hand, only a data frame head that is already here is taken; control
      // frames wait for the next call.
      if (!HeaderBuffered() || (rdata()[rpos_] & 0x0f) >= 0x8) co_return give();
    }
    // The head is read here rather than in a call of its own: a frame per read then costs
    // no more suspensions than the stream read itself.
    while (!HeaderBuffered()) {
      const bool partial = rend_ > rpos_;
      auto r = co_await c_->Read(ReadRoom());
      if (!r) {
        read_err_ = partial && Is(r.error(), ErrEOF) ? Error(ErrUnexpectedEOF) : r.error();
        co_return read_err_;
      }
      rend_ += *r;
    }
    TakeHeader();
    if (opcode_ >= 0x8 && opcode_ <= 0xA) {
      if (auto c = co_await HandleControl(); !c) {
        read_err_ = c.error();
        co_return read_err_;
      }
    }
  }
}

Result<void> websocketConn::Close() {
  if (closing_) return Ok();
  closing_ = true;
  (void)c_->SetWriteDeadline(SteadyClock::now() + kWsCloseWait);
  // The close frame goes out in a task of its own (writes are awaitable); the stream is
  // closed after it, or once the write deadline stops it.
  Spawn([](std::shared_ptr<websocketConn> self) -> awaitable<void> {
    uint8_t status[2] = {0x03, 0xE8};  // 1000
    (void)co_await self->WriteFrame(0x8, status);
    (void)self->c_->Close();
  }(shared_from_this()));
  return Ok();
}


// ---- client ----

namespace {

// The upgrade answer is checked at the first read (HTTP-upgrade form with fast open).
class wsFastOpenConn final : public common::buf::WrapperConn<> {
 public:
  wsFastOpenConn(cnet::BufferedConnPtr c, std::function<Result<void>(const ResponseHead&)> check)
      : WrapperConn(c), bc_(std::move(c)), check_(std::move(check)) {}
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (auto r = co_await Answer(); !r) co_return r.error();
    co_return co_await c_->Read(b);
  }
  awaitable<Result<void>> ReadBuffer(Buffer* b) override {
    if (auto r = co_await Answer(); !r) co_return r.error();
    co_return co_await c_->ReadBuffer(b);
  }
  bool ReaderReplaceable() const override { return checked_ && !err_; }

 private:
  awaitable<Result<void>> Answer() {
    if (!checked_) {
      checked_ = true;
      auto lines = co_await ReadHeadLines(*bc_->Reader());
      if (!lines) {
        err_ = lines.error();
      } else if (auto h = ParseResponseHead(*lines); !h) {
        err_ = h.error();
      } else if (auto c = check_(*h); !c) {
        err_ = c.error();
      }
    }
    if (err_) co_return err_;
    co_return Ok();
  }
  cnet::BufferedConnPtr bc_;
  std::function<Result<void>(const ResponseHead&)> check_;
  bool checked_ = false;
  Error err_;
};

Result<void> WsCheckUpgrade(const ResponseHead& h) {
  if (h.status != 101 || !EqualFold(HeaderGet(h.header, "Connection"), "upgrade") ||
      !EqualFold(HeaderGet(h.header, "Upgrade"), "websocket"))
    return Errorf("unexpected status: %s", h.status_text);
  return Ok();
}

awaitable<Result<ConnPtr>> streamWebsocketConn(Context ctx, ConnPtr conn, const WebsocketConfig& c,
                                               std::optional<std::string> early) {
  auto u = WsParsePath(c.Path);
  if (!u) co_return Errorf("parse url %s error: %w", c.Path, u.error());
  std::string path = u->path;
  if (path.empty() || path.front() != '/') path = "/" + path;
  if (c.TLS) {
    std::shared_ptr<stdtls::Config> tc;
    if (c.TLSConfig) {
      tc = std::make_shared<stdtls::Config>(*c.TLSConfig);
    } else {
      tc = std::make_shared<stdtls::Config>();
      tc->next_protos = {"http/1.1"};
    }
    if (tc->server_name.empty() && !tc->insecure_skip_verify) tc->server_name = c.Host;
    auto t = co_await ClientTLSHandshake(ctx, conn, tc, c.ECHConfig, c.ClientFingerprint, true);
    if (!t) co_return t.error();
    conn = *t;
  }
  OutgoingRequest req;
  req.header = c.Headers;
  req.header["Connection"] = {"Upgrade"};
  req.header["Upgrade"] = {"websocket"};
  req.host = c.Host;
  if (auto it = req.header.find("Host"); it != req.header.end()) {
    if (!it->second.empty() && !it->second.front().empty()) req.host = it->second.front();
    req.header.erase(it);
  }
  std::string key;
  if (!c.V2rayHttpUpgrade) {
    uint8_t raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) co_return Errorf("rand read error: %w", NewError("RAND_bytes failed"));
    key = b64::StdEncoding.EncodeToString(std::span<const uint8_t>(raw, sizeof raw));
    req.header["Sec-Websocket-Version"] = {"13"};
    req.header["Sec-Websocket-Key"] = {key};
  }
  if (early) {
    if (!c.EarlyDataHeaderName.empty()) req.header[CanonicalHeaderKey(c.EarlyDataHeaderName)] = {*early};
    else path += *early;
  }
  req.request_uri = EscapePath(path);
  if (!u->raw_query.empty()) req.request_uri += "?" + u->raw_query;
  std::string head = WriteRequestHead(req);

  auto done = cnet::SetupContextForConn(ctx, conn);
  Error err;
  auto w = co_await conn->Write(WsBytes(head));
  if (!w) err = w.error();
  auto bc = cnet::NewBufferedConn(conn);
  if (!err && c.V2rayHttpUpgrade && c.V2rayHttpUpgradeFastOpen) {
    co_await done(&err);
    if (err) co_return err;
    co_return ConnPtr(std::make_shared<wsFastOpenConn>(bc, &WsCheckUpgrade));
  }
  ResponseHead h;
  if (!err) {
    auto lines = co_await ReadHeadLines(*bc->Reader());
    if (!lines) {
      err = lines.error();
    } else if (auto p = ParseResponseHead(*lines); !p) {
      err = p.error();
    } else {
      h = std::move(*p);
    }
  }
  co_await done(&err);
  if (err) co_return err;
  if (auto ck = WsCheckUpgrade(h); !ck) co_return ck.error();
  if (c.V2rayHttpUpgrade) co_return ConnPtr(bc);
  if (log::Level() == log::LogLevel::kDebug) {
    std::string accept = HeaderGet(h.header, "Sec-Websocket-Accept");
    if (accept.size() != 28) co_return Errorf("unexpected Sec-Websocket-Accept length: %d", accept.size());
    if (accept != cnet::GetWebSocketSecAccept(key)) co_return NewError("unexpected Sec-Websocket-Accept");
  }
  co_return ConnPtr(cnet::NewDeadlineConn(std::make_shared<websocketConn>(bc, WebsocketSide::kClient)));
}

// The connection that upgrades at its first write, with that write's first bytes inside the
// upgrade request.
class websocketWithEarlyDataConn final : public common::buf::ExtendedConn,
                                         public common::buf::Headroom,
                                         public common::buf::EarlyConn,
                                         public std::enable_shared_from_this<websocketWithEarlyDataConn> {
 public:
  websocketWithEarlyDataConn(ConnPtr underlay, WebsocketConfig cfg) : underlay_(std::move(underlay)), cfg_(std::move(cfg)) {
    std::tie(ctx_, cancel_) = WithCancel(Context());
  }
  ~websocketWithEarlyDataConn() override { cancel_(); }

  awaitable<Result<size_t>> Write(std::span<const uint8_t> b) override {
    if (ctx_.Done()) co_return ErrClosedPipe;
    if (conn_) co_return co_await conn_->Write(b);
    if (auto d = co_await Dial(b); !d) co_return d.error();
    co_return b.size();
  }
  awaitable<Result<void>> WriteBuffer(Buffer b) override {
    if (ctx_.Done()) co_return ErrClosedPipe;
    if (conn_) co_return co_await conn_->WriteBuffer(std::move(b));
    co_return co_await Dial(b.Bytes());
  }
  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    while (!conn_ && !ctx_.Done()) (void)co_await dialed_.Wait(ctx_);
    if (!conn_) co_return ErrClosedPipe;
    co_return co_await conn_->Read(b);
  }
  awaitable<Result<void>> ReadBuffer(Buffer* b) override {
    while (!conn_ && !ctx_.Done()) (void)co_await dialed_.Wait(ctx_);
    if (!conn_) co_return ErrClosedPipe;
    co_return co_await conn_->ReadBuffer(b);
  }
  Result<void> Close() override {
    cancel_();
    dialed_.NotifyAll();
    return conn_ ? conn_->Close() : underlay_->Close();
  }
  NetAddr LocalAddr() const override { return conn_ ? conn_->LocalAddr() : underlay_->LocalAddr(); }
  NetAddr RemoteAddr() const override { return conn_ ? conn_->RemoteAddr() : underlay_->RemoteAddr(); }
  Result<void> SetDeadline(SteadyTime t) override {
    if (!conn_) return Ok();
    if (auto r = conn_->SetReadDeadline(t); !r) return r;
    return conn_->SetWriteDeadline(t);
  }
  Result<void> SetReadDeadline(SteadyTime t) override { return conn_ ? conn_->SetReadDeadline(t) : Ok(); }
  Result<void> SetWriteDeadline(SteadyTime t) override { return conn_ ? conn_->SetWriteDeadline(t) : Ok(); }
  ConnPtr Upstream() const override { return underlay_; }
  size_t FrontHeadroom() const override { return kWebsocketFrontHeadroom; }
  bool NeedHandshake() const override { return !conn_; }

 private:
  awaitable<Result<void>> Dial(std::span<const uint8_t> p) {
    auto self = shared_from_this();
    size_t k = std::min(p.size(), size_t(std::max(cfg_.MaxEarlyData, 0)));
    std::string early = b64::RawURLEncoding.EncodeToString(p.first(k));
    auto c = co_await streamWebsocketConn(ctx_, underlay_, cfg_, std::move(early));
    if (!c) {
      (void)Close();
      co_return Errorf("failed to dial WebSocket: %w", c.error());
    }
    conn_ = common::buf::ToExtended(*c);
    dialed_.NotifyAll();
    if (k < p.size()) {
      auto w = co_await conn_->Write(p.subspan(k));
      if (!w) co_return w.error();
    }
    co_return Ok();
  }

  ConnPtr underlay_;
  WebsocketConfig cfg_;
  common::buf::ExtendedConnPtr conn_;
  Context ctx_;
  CancelFunc cancel_;
  WaitQueue dialed_;
};

}  // namespace

awaitable<Result<ConnPtr>> StreamWebsocketConn(Context ctx, ConnPtr conn, WebsocketConfig cfg) {
  ResolveEarlyData(cfg);
  if (cfg.MaxEarlyData <= 0) co_return co_await streamWebsocketConn(ctx, conn, cfg, std::nullopt);
  co_return ConnPtr(cnet::NewDeadlineConn(std::make_shared<websocketWithEarlyDataConn>(conn, std::move(cfg))));
}

// ---- server ----

bool IsV2rayHttpUpdate(const UpgradeRequest& r) {
  const auto& h = r.RequestHeader();
  auto it = h.find("Upgrade");
  bool upgrade = it != h.end() && !it->second.empty() && it->second.front() == "websocket";
  return upgrade && !HeaderHas(h, "Sec-WebSocket-Key");
}

Result<std::vector<uint8_t>> decodeEd(std::string_view s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s) {
    if (c == '+') t.push_back('-');
    else if (c == '/') t.push_back('_');
    else if (c != '=') t.push_back(c);
  }
  return b64::RawURLEncoding.DecodeString(t);
}

std::vector<uint8_t> decodeXray0rtt(const HeaderMap& h) {
  std::string v = HeaderGet(h, "Sec-WebSocket-Protocol");
  if (v.empty()) return {};
  auto d = decodeEd(v);
  if (!d) return {};
  return std::move(*d);
}

awaitable<Result<ConnPtr>> StreamUpgradedWebsocketConn(ResponseWriter& w, const UpgradeRequest& r) {
  bool raw = IsV2rayHttpUpdate(r);
  auto& out = w.Header();
  out["Connection"] = {"upgrade"};
  out["Upgrade"] = {"websocket"};
  if (!raw) out["Sec-Websocket-Accept"] = {cnet::GetWebSocketSecAccept(HeaderGet(r.RequestHeader(), "Sec-WebSocket-Key"))};
  w.WriteHeader(101);
  if (auto* f = dynamic_cast<FlushErrorer*>(&w)) {
    if (auto fr = co_await f->FlushError(); !fr) co_return Errorf("flush response: %w", fr.error());
  }
  auto* hj = dynamic_cast<Hijacker*>(&w);
  if (!hj) co_return NewError("invalid connection, maybe HTTP/2");
  auto taken = hj->Hijack();
  if (!taken) co_return Errorf("hijack failed: %w", taken.error());
  ConnPtr conn = taken->reader ? cnet::WarpConnWithBioReader(taken->conn, std::move(taken->reader)) : taken->conn;
  if (!raw) conn = cnet::NewDeadlineConn(std::make_shared<websocketConn>(conn, WebsocketSide::kServer));
  auto early = decodeXray0rtt(r.RequestHeader());
  if (!early.empty()) conn = cnet::PrependData(conn, early);
  co_return conn;
}

awaitable<Result<std::unique_ptr<Http1Exchange>>> Http1Exchange::Read(ConnPtr c) {
  auto ex = std::unique_ptr<Http1Exchange>(new Http1Exchange());
  ex->c_ = c;
  ex->reader_ = std::make_unique<cnet::BufReader>(c);
  auto lines = co_await ReadHeadLines(*ex->reader_);
  if (!lines) co_return lines.error();
  auto h = ParseRequestHead(*lines);
  if (!h) co_return h.error();
  ex->req_ = std::move(*h);
  co_return ex;
}

awaitable<Result<void>> Http1Exchange::FlushError() {
  if (wrote_) co_return Ok();
  wrote_ = true;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status_, status_ == 101 ? "Switching Protocols" : "OK");
  for (const auto& [k, vs] : resp_header_)
    for (const auto& v : vs) head += k + ": " + v + "\r\n";
  head += "\r\n";
  auto w = co_await c_->Write(WsBytes(head));
  if (!w) co_return w.error();
  co_return Ok();
}

Result<Hijacker::Hijacked> Http1Exchange::Hijack() {
  if (!c_) return NewError("http: connection has been hijacked");
  Hijacked h{std::move(c_), reader_ && reader_->Buffered() > 0 ? std::move(reader_) : nullptr};
  reader_.reset();
  return h;
}

}  // namespace engine::transport::vmess
