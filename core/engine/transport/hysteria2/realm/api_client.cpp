/*
 * Speaks HTTP/1.1 to the rendezvous server over connections from a configured dial function, with
 * TLS on top for https URLs. Do makes one bounded exchange and closes its connection; Events hands
 * the open connection to an EventStream. Both read the head first, and the bytes that came in
 * behind it must be passed on as the start of the body. From there ChunkedReader removes chunk
 * framing where it is used, and for a stream EventParser turns the text into events. Both parsers
 * keep a partial line between Feed calls, so reads may split the input anywhere.
 */
#include "core/engine/transport/hysteria2/realm/api_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

#include "core/engine/common/netip/netip.h"
#include "core/engine/component/tls/fingerprint.h"

namespace engine::transport::hysteria2::realm {

namespace {

constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxEventBlock = 64 * 1024;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

Result<ResponseHead> ParseResponseHead(std::string_view head) {
  ResponseHead h;
  bool first = true;
  bool sawLength = false;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // "HTTP/1.x NNN reason"
      if (line.size() < 12 || line.substr(0, 7) != "HTTP/1." || line[8] != ' ') {
        return NewError("realm: malformed status line");
      }
      int status = 0;
      auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, status);
      // All three characters must belong to the number and nothing may extend it: "HTTP/1.1 200"
      // passes, while "HTTP/1.1 2000" fails because a digit stands where a space belongs.
      if (ec != std::errc() || p != line.data() + 12 || status < 100 || (line.size() > 12 && line[12] != ' ')) {
        return NewError("realm: malformed status line");
      }
      h.status = status;
      continue;
    }
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return NewError("realm: malformed header line");
    const std::string name = Lower(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (name == "content-length") {
      int64_t n = -1;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || n < 0) return NewError("realm: bad content length");
      if (sawLength && n != h.length) return NewError("realm: conflicting content lengths");
      sawLength = true;
      h.length = n;
    } else if (name == "transfer-encoding") {
      if (Lower(value) != "chunked") return NewError("realm: unsupported transfer encoding");
      h.chunked = true;
    }
  }
  if (first) return NewError("realm: empty answer head");
  // Chunks take precedence over a Content-Length. Left at 0, the length would make Do return
  // before reading the first chunk.
  if (h.chunked) h.length = -1;
  return h;
}

// Returns true once the blank line after the trailer is read; bytes after that are ignored. From
// kSize, "5\r\nhello\r\n0\r\n\r\n" sets left_ to 5, appends "hello" to out, passes through
// kDataEnd back to kSize, and the size 0 leads over kTrailer to kDone.
Result<bool> ChunkedReader::Feed(std::string_view in, std::string& out) {
  while (!in.empty() && state_ != kDone) {
    if (state_ == kData) {
      const size_t n = size_t(std::min<uint64_t>(left_, in.size()));
      out.append(in.substr(0, n));
      in.remove_prefix(n);
      left_ -= n;
      if (left_ == 0) state_ = kDataEnd;
      continue;
    }
    // A line: the size, the end of a chunk's data, or a trailer line.
    const size_t nl = in.find('\n');
    // Without a newline the whole rest is kept in line_ until a later Feed brings the end; the
    // check below keeps that from growing without limit.
    line_.append(in.substr(0, nl));
    if (line_.size() > 1024) return NewError("realm: chunk line too long");
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (state_ == kSize) {
      // Chunk extensions behind the semicolon are dropped. The size is hexadecimal, so "1a;x=1"
      // announces 26 bytes.
      line = line.substr(0, line.find(';'));
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
      if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return NewError("realm: bad chunk size");
      left_ = n;
      state_ = n == 0 ? kTrailer : kData;
    } else if (state_ == kDataEnd) {
      if (!line.empty()) return NewError("realm: chunk data overruns its size");
      state_ = kSize;
    } else if (state_ == kTrailer && line.empty()) {
      state_ = kDone;
    }
    line_.clear();
  }
  return state_ == kDone;
}

// An event is complete at a blank line; an unfinished block stays in the members for the next
// Feed. "event: x\ndata: a\ndata: b\n\n" gives one event of kind x with data "a\nb". An error
// drops the events already parsed in the same call.
Result<std::vector<Event>> EventParser::Feed(std::string_view in) {
  std::vector<Event> out;
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    line_.append(in.substr(0, nl));
    blockSize_ += std::min(in.size(), nl == std::string_view::npos ? in.size() : nl + 1);
    if (blockSize_ > kMaxEventBlock) return NewError("realm: event too large");
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      // A block without a data line produces no event, but an empty data line does, which is why
      // hasData_ exists beside data_.
      if (hasData_) out.push_back(Event{kind_.empty() ? "message" : kind_, data_});
      kind_.clear();
      data_.clear();
      hasData_ = false;
      blockSize_ = 0;
    } else if (line.front() != ':') {
      const size_t colon = line.find(':');
      std::string_view field = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (field == "event") {
        kind_ = std::string(value);
      } else if (field == "data") {
        if (hasData_) data_ += '\n';
        data_.append(value);
        hasData_ = true;
      }
    }
    line_.clear();
  }
  return out;
}

Result<std::shared_ptr<APIClient>> APIClient::New(const RealmClientOptions& o) {
  auto u = boost::urls::parse_uri(o.serverURL);
  if (!u) return Errorf("unsupported realm server URL %s", o.serverURL);
  const std::string scheme = Lower(u->scheme());
  if ((scheme != "http" && scheme != "https") || u->host().empty()) {
    return Errorf("unsupported realm server URL %s", o.serverURL);
  }
  if (!o.http.dial) return NewError("realm: no dial for the rendezvous server");
  auto c = std::shared_ptr<APIClient>(new APIClient());
  c->http_ = o.http;
  c->tls_ = scheme == "https";
  c->host_ = u->host_address();
  const std::string port = u->has_port() ? std::string(u->port()) : (c->tls_ ? "443" : "80");
  c->hostport_ = JoinHostPort(c->host_, port);
  // With trailing slashes removed, a path that starts with a slash can be appended: "/api/"
  // becomes "/api", and "/" becomes empty. A query in the URL is not carried over.
  c->prefix_ = std::string(u->encoded_path());
  while (!c->prefix_.empty() && c->prefix_.back() == '/') c->prefix_.pop_back();
  return c;
}

awaitable<Result<ConnPtr>> APIClient::open(Context ctx) {
  auto conn = co_await http_.dial(ctx, "tcp", hostport_);
  if (!conn) co_return conn.error();
  if (!tls_) co_return *conn;
  // Copied because the server name may be filled in below, and the config in http_ serves later
  // calls too.
  auto cfg = http_.tls ? std::make_shared<component::tls::utls::Config>(*http_.tls)
                       : std::make_shared<component::tls::utls::Config>();
  if (cfg->server_name.empty()) cfg->server_name = host_;
  auto u = component::tls::Client(*conn, cfg);
  auto [hctx, cancel] = WithTimeout(ctx, http_.tlsHandshakeTimeout);
  auto r = co_await u->Handshake(hctx);
  cancel();
  if (!r) {
    (void)(*conn)->Close();
    co_return Wrap(r.error(), "realm server TLS handshake");
  }
  co_return ConnPtr(u);
}

namespace {

// Reads up to the end of the head; what came after it stays in rest.
awaitable<Result<std::pair<ResponseHead, std::string>>> ReadHead(Conn& c) {
  std::string buf;
  std::vector<uint8_t> b(4096);
  for (;;) {
    // Each pass searches the buffer from the start, because the blank line can be split between
    // two reads. A bare LF pair is accepted when there is no CRLF one.
    size_t end = buf.find("\r\n\r\n");
    size_t skip = 4;
    if (end == std::string::npos) {
      end = buf.find("\n\n");
      skip = 2;
    }
    if (end != std::string::npos) {
      auto h = ParseResponseHead(std::string_view(buf).substr(0, end));
      if (!h) co_return h.error();
      co_return std::make_pair(*h, buf.substr(end + skip));
    }
    if (buf.size() > kMaxHead) co_return NewError("realm: answer head too large");
    auto n = co_await c.Read(b);
    if (!n) co_return Wrap(n.error(), "realm: read answer");
    buf.append(reinterpret_cast<const char*>(b.data()), *n);
  }
}

std::string RequestText(const std::string& method, const std::string& target, const std::string& host,
                        const std::string& bearer, const std::optional<std::string>& body, bool stream) {
  // Without stream the server is asked to close after the answer, which also ends a body of
  // unknown length. A body that is present but empty still sends Content-Length: 0.
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
  if (!bearer.empty()) r += "Authorization: Bearer " + bearer + "\r\n";
  if (stream) {
    r += "Accept: text/event-stream\r\n";
  } else {
    r += "Connection: close\r\n";
  }
  if (body) r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  r += "\r\n";
  if (body) r += *body;
  return r;
}

}  // namespace

awaitable<Result<Reply>> APIClient::Do(Context ctx, std::string method, std::string path, std::string bearer,
                                       std::optional<std::string> body) {
  auto conn = co_await open(ctx);
  if (!conn) co_return conn.error();
  ConnPtr c = *conn;
  // The request's context bounds the whole exchange.
  auto reg = ctx.AfterFunc([c] { (void)c->Close(); });
  const std::string text = RequestText(method, prefix_ + path, host_, bearer, body, false);
  if (auto w = co_await c->Write(Bytes(text)); !w) {
    (void)c->Close();
    co_return Wrap(w.error(), "realm: send request");
  }
  auto head = co_await ReadHead(*c);
  if (!head) {
    (void)c->Close();
    co_return head.error();
  }
  Reply reply;
  // Any parsed status is a successful result here, so callers must check it; errors stand for a
  // failed connection or a malformed or oversized answer.
  reply.status = head->first.status;
  std::string raw = std::move(head->second);
  ChunkedReader chunks;
  std::string out;
  std::vector<uint8_t> b(4096);
  bool done = false;
  // Adds one piece of the body to out and sets done when the chunks or the length say it is whole.
  // Bytes beyond the announced length are cut off, and the size limit applies to the decoded body.
  auto take = [&](std::string_view in) -> Result<void> {
    if (head->first.chunked) {
      auto d = chunks.Feed(in, out);
      if (!d) return d.error();
      done = *d;
    } else {
      out.append(in);
      if (head->first.length >= 0 && out.size() >= size_t(head->first.length)) {
        out.resize(size_t(head->first.length));
        done = true;
      }
    }
    if (out.size() > kMaxBody) return NewError("realm: answer body too large");
    return Ok();
  };
  // Neither case has a body, so waiting for one could block until the server closes or the context
  // ends.
  if (head->first.length == 0 || reply.status == 204) done = true;
  if (!done) {
    if (auto r = take(raw); !r) {
      (void)c->Close();
      co_return r.error();
    }
  }
  while (!done) {
    auto n = co_await c->Read(b);
    if (!n) {
      // With neither chunks nor a length, the end of the connection is the end of the body;
      // otherwise the body was cut short and the read error is returned.
      if (!head->first.chunked && head->first.length < 0) break;  // up to the end
      (void)c->Close();
      co_return Wrap(n.error(), "realm: read answer body");
    }
    if (auto r = take(std::string_view(reinterpret_cast<const char*>(b.data()), *n)); !r) {
      (void)c->Close();
      co_return r.error();
    }
  }
  (void)c->Close();
  reply.body = std::move(out);
  co_return reply;
}

// ctx is passed to open and not used after it. Once returned, the stream runs until the connection
// fails, the server ends it or the EventStream is closed or destroyed.
awaitable<Result<std::shared_ptr<EventStream>>> APIClient::Events(Context ctx, std::string path, std::string bearer) {
  auto conn = co_await open(ctx);
  if (!conn) co_return conn.error();
  ConnPtr c = *conn;
  const std::string text = RequestText("GET", prefix_ + path, host_, bearer, std::nullopt, true);
  if (auto w = co_await c->Write(Bytes(text)); !w) {
    (void)c->Close();
    co_return Wrap(w.error(), "realm: send request");
  }
  auto head = co_await ReadHead(*c);
  if (!head) {
    (void)c->Close();
    co_return head.error();
  }
  if (head->first.status != 200) {
    (void)c->Close();
    co_return Errorf("realm: event stream refused with status %d", head->first.status);
  }
  co_return std::make_shared<EventStream>(c, head->first, std::move(head->second));
}

EventStream::EventStream(ConnPtr conn, ResponseHead head, std::string rest)
    : conn_(std::move(conn)), head_(head), pending_(std::move(rest)) {}

EventStream::~EventStream() { Close(); }

void EventStream::Close() {
  if (conn_) (void)conn_->Close();
}

// Hands out queued events first and reads only when none is left. ended_ is looked at after the
// queue, so events that came with the last chunk are still delivered before the error.
awaitable<Result<Event>> EventStream::Next() {
  std::vector<uint8_t> b(4096);
  for (;;) {
    if (next_ < ready_.size()) co_return std::move(ready_[next_++]);
    ready_.clear();
    next_ = 0;
    if (ended_) co_return NewError("realm: event stream ended");
    std::string data;
    // On the first call pending_ holds what was read along with the head. It goes through the
    // parsers before any read, since the server may send nothing more for a long time.
    if (head_.chunked) {
      auto done = chunks_.Feed(pending_, data);
      if (!done) co_return done.error();
      ended_ = *done;
    } else {
      data = std::move(pending_);
    }
    pending_.clear();
    auto evs = parser_.Feed(data);
    if (!evs) co_return evs.error();
    ready_ = std::move(*evs);
    if (!ready_.empty() || ended_) continue;
    auto n = co_await conn_->Read(b);
    if (!n) co_return Wrap(n.error(), "realm: event stream");
    pending_.assign(reinterpret_cast<const char*>(b.data()), *n);
  }
}

}  // namespace engine::transport::hysteria2::realm
