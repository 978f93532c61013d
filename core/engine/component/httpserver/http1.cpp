#include "core/engine/component/httpserver/httpserver.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/sync.h"

namespace engine::component::httpserver {

namespace http1_detail {

namespace bhttp = boost::beast::http;

bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX escapes (and "+" as a blank when plus_blank); none when an escape is malformed.
std::optional<std::string> Unescape(std::string_view s, bool plus_blank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = HexDigit(s[i + 1]), l = HexDigit(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plus_blank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The deadline of a time limit from now; a zero limit is none.
SteadyTime After(Duration limit) {
  return limit > Duration::zero() ? SteadyClock::now() + limit : kNoDeadline;
}

std::string ChunkHead(size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<size_t>(len));
}

// A client that sent "Expect: 100-continue" holds its body back until it is told to go on:
// the interim answer goes out once, before the first read of the body or before a streamed
// reply's head, whichever comes first. A reply given whole without reading leaves it out.
struct Continue {
  bool pending = false;
};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

class Writer final : public ResponseWriter {
 public:
  Writer(ConnPtr conn, const ServeOptions& opts, unsigned version, bool head_only, bool keep_alive, std::string* pending,
         std::shared_ptr<Continue> cont = nullptr)
      : cont_(std::move(cont)),
        conn_(std::move(conn)),
        opts_(opts),
        version_(version),
        head_only_(head_only),
        keep_alive_(keep_alive),
        pending_(pending) {}

  HeaderList& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (head_sent_ || status_set_) return;
    status_ = status;
    status_set_ = true;
  }
  void Write(std::string_view data) override {
    if (hijacked_) return;
    body_.append(data);
  }
  awaitable<Result<void>> Flush() override {
    if (hijacked_) co_return Ok();
    std::string out;
    if (!head_sent_) {
      chunked_ = version_ >= 11 && !HeaderPresent(header_, "Content-Length") && BodyAllowed();
      if (!chunked_ && !HeaderPresent(header_, "Content-Length")) keep_alive_ = false;
      if (cont_ && cont_->pending && status_ >= 200) {
        cont_->pending = false;
        out = kContinue;
      }
      out += Head(std::nullopt);
      head_sent_ = true;
    }
    AppendBody(out);
    Result<void> r = co_await Send(out);
    co_return r;
  }
  Result<ConnPtr> Hijack() override {
    if (head_sent_) return NewError("http: response already written");
    if (hijacked_) return NewError("http: connection has been hijacked");
    hijacked_ = true;
    // Bytes the server read past the request (a client that did not wait for the answer)
    // belong to whoever takes the connection.
    if (pending_ && !pending_->empty()) {
      std::string early = std::move(*pending_);
      pending_->clear();
      return common::net::PrependData(conn_, std::span(reinterpret_cast<const uint8_t*>(early.data()), early.size()));
    }
    return conn_;
  }
  // The connection ends after this reply (a body left unread cannot be skipped safely).
  void EndAfter() { keep_alive_ = false; }

  // After the handler: the rest of the reply. False when the connection must end.
  awaitable<bool> Finish() {
    if (hijacked_) co_return false;
    std::string out;
    if (!head_sent_) {
      out = Head(BodyAllowed() ? std::optional<size_t>(body_.size()) : std::nullopt);
      head_sent_ = true;
      if (BodyAllowed() && !head_only_) out += body_;
      body_.clear();
    } else {
      AppendBody(out);
      if (chunked_) out += "0\r\n\r\n";
    }
    Result<void> r = co_await Send(out);
    co_return r.has_value() && keep_alive_;
  }
  bool Hijacked() const { return hijacked_; }

 private:
  bool BodyAllowed() const { return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304; }

  void AppendBody(std::string& out) {
    if (body_.empty()) return;
    if (!head_only_ && BodyAllowed()) {
      if (chunked_) {
        out += ChunkHead(body_.size());
        out += body_;
        out += "\r\n";
      } else {
        out += body_;
      }
    }
    body_.clear();
  }

  std::string Head(std::optional<size_t> length) {
    std::string h = version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    h += std::to_string(status_);
    h += ' ';
    h += StatusText(status_);
    h += "\r\n";
    bool has_type = false;
    for (const auto& [k, v] : header_) {
      if (SameFold(k, "Content-Type")) has_type = true;
      h += k;
      h += ": ";
      h += v;
      h += "\r\n";
    }
    if (length && !HeaderPresent(header_, "Content-Length")) {
      h += "Content-Length: " + std::to_string(*length) + "\r\n";
    }
    if (!has_type && length && *length > 0) h += "Content-Type: text/plain; charset=utf-8\r\n";
    if (chunked_) h += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive_ && version_ >= 11) h += "Connection: close\r\n";
    if (keep_alive_ && version_ == 10) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    return h;
  }

  awaitable<Result<void>> Send(std::string out) {
    if (out.empty()) co_return Ok();
    (void)conn_->SetWriteDeadline(After(opts_.write_timeout));
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    Result<size_t> n = co_await conn_->Write(bytes);
    (void)conn_->SetWriteDeadline(kNoDeadline);
    if (!n) {
      keep_alive_ = false;
      co_return n.error();
    }
    co_return Ok();
  }

  std::shared_ptr<Continue> cont_;
  ConnPtr conn_;
  const ServeOptions& opts_;
  unsigned version_;
  bool head_only_;
  bool keep_alive_;
  HeaderList header_;
  int status_ = 200;
  bool status_set_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  std::string body_;
  std::string* pending_;
};

awaitable<void> WriteRaw(ConnPtr conn, std::string text, Duration timeout) {
  (void)conn->SetWriteDeadline(After(timeout));
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  (void)co_await conn->Write(bytes);
}

// The request as far as its head tells: everything but the body. path stays empty when
// the escaped path does not decode.
Request HeadOf(const bhttp::request<bhttp::string_body>& msg, const ConnPtr& conn, const Context& ctx) {
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  req.remote = conn->RemoteAddr();
  req.local = conn->LocalAddr();
  req.ctx = ctx;
  for (const auto& f : msg) req.header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.host = HeaderValue(req.header, "Host");
  std::string_view target = req.target;
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  if (auto path = Unescape(req.raw_path, false)) req.path = std::move(*path);
  return req;
}

std::string RefusalText(const HeadRefusal& r) {
  return "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(StatusText(r.status)) +
         "\r\nContent-Type: " + r.content_type + "\r\nContent-Length: " + std::to_string(r.body.size()) +
         "\r\nConnection: close\r\n\r\n" + r.body;
}

}  // namespace http1_detail

std::string HeaderValue(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (http1_detail::SameFold(k, name)) return v;
  }
  return {};
}

bool HeaderPresent(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return http1_detail::SameFold(kv.first, name); });
}

void HeaderReplace(HeaderList& h, std::string name, std::string value) {
  std::erase_if(h, [&](const auto& kv) { return http1_detail::SameFold(kv.first, name); });
  h.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> PathUnescape(std::string_view s) { return http1_detail::Unescape(s, false); }

QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Pairs holding ';' are refused and empty ones skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = http1_detail::Unescape(pair.substr(0, eq), true);
    auto value = http1_detail::Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

std::string QueryGet(const QueryValues& q, std::string_view key) {
  auto it = q.find(std::string(key));
  if (it == q.end() || it->second.empty()) return {};
  return it->second.front();
}

const QueryValues& Request::Query() const {
  if (!query_) query_ = ParseQuery(raw_query);
  return *query_;
}

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

std::string_view StatusText(int status) {
  auto s = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (s.empty() || s == "<unknown-status>") return "status code";
  return {s.data(), s.size()};
}

namespace http1_detail {

// What one connection has read and the parser has not taken yet. One read is in flight at
// a time: a caller that finds one waits for it and takes what it brought.
struct Input {
  ConnPtr conn;
  std::string pending;
  std::vector<uint8_t> buf = std::vector<uint8_t>(16 * 1024);
  bool filling = false;
  Error fill_err;
  WaitQueue filled;

  awaitable<Result<void>> Fill() {
    if (filling) {
      while (filling) (void)co_await filled.Wait();
      if (fill_err) co_return fill_err;
      co_return Ok();
    }
    filling = true;
    Result<size_t> n = co_await conn->Read(std::span<uint8_t>(buf));
    filling = false;
    if (!n) {
      fill_err = n.error();
      filled.NotifyAll();
      co_return n.error();
    }
    pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    filled.NotifyAll();
    co_return Ok();
  }
};

// Ends a connection whose client may still be sending a request that was answered without
// being read whole. Closing with the client's bytes unread makes the kernel answer them with
// a reset, which can reach the client before it has read the answer; so our side ends first
// and what still comes is read off, until the client closes or pauses for 250 ms, 2 s pass or
// 4 MiB have come. A client that sends nothing more holds the connection only briefly.
awaitable<void> LingerClose(std::shared_ptr<Input> in) {
  constexpr size_t kLingerBytes = 4u << 20;
  const SteadyTime end = After(std::chrono::seconds(2));
  (void)in->conn->CloseWrite();
  for (size_t taken = 0; taken < kLingerBytes;) {
    taken += in->pending.size();
    in->pending.clear();
    (void)in->conn->SetReadDeadline(std::min(end, After(std::chrono::milliseconds(250))));
    Result<void> r = co_await in->Fill();
    if (!r || in->pending.empty()) break;
  }
}

// A body of a known length, or in chunked coding (chunk extensions and trailers are read
// and dropped), read from the connection as the handler asks.
class StreamBody final : public Body {
 public:
  StreamBody(std::shared_ptr<Input> in, bool chunked, uint64_t length, std::shared_ptr<Continue> cont = nullptr)
      : cont_(std::move(cont)),
        in_(std::move(in)),
        chunked_(chunked),
        state_(chunked ? State::kSize : State::kData),
        remain_(chunked ? 0 : length),
        done_(!chunked && length == 0) {}

  void Close() override {
    if (!err_) err_ = ErrClosedPipe;
  }

  awaitable<Result<size_t>> Read(std::span<uint8_t> b) override {
    if (err_) co_return err_;
    if (done_) co_return ErrEOF;
    if (b.empty()) co_return size_t{0};
    if (cont_ && cont_->pending) {
      cont_->pending = false;
      std::span<const uint8_t> go(reinterpret_cast<const uint8_t*>(kContinue.data()), kContinue.size());
      Result<size_t> w = co_await in_->conn->Write(go);
      if (!w) co_return Fail(w.error());
    }
    for (;;) {
      if (state_ == State::kData) {
        if (remain_ == 0) {
          if (!chunked_) {
            SetDone();
            co_return ErrEOF;
          }
          state_ = State::kDataEnd;
          continue;
        }
        if (in_->pending.empty()) {
          if (auto r = co_await in_->Fill(); !r) co_return Fail(Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error());
        }
        size_t n = std::min<uint64_t>({b.size(), remain_, in_->pending.size()});
        std::memcpy(b.data(), in_->pending.data(), n);
        in_->pending.erase(0, n);
        remain_ -= n;
        co_return n;
      }
      auto line = co_await Line();
      if (!line) co_return Fail(line.error());
      switch (state_) {
        case State::kSize: {
          std::string_view text = *line;
          text = text.substr(0, text.find(';'));
          while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
          if (text.empty() || text.size() > 15) co_return Fail(NewError("http: malformed chunk size"));
          uint64_t size = 0;
          for (char c : text) {
            int d = HexDigit(c);
            if (d < 0) co_return Fail(NewError("http: malformed chunk size"));
            size = size * 16 + static_cast<uint64_t>(d);
          }
          if (size == 0) {
            state_ = State::kTrailer;
          } else {
            remain_ = size;
            state_ = State::kData;
          }
          break;
        }
        case State::kDataEnd:
          if (!line->empty()) co_return Fail(NewError("http: malformed chunk end"));
          state_ = State::kSize;
          break;
        case State::kTrailer:
          if (line->empty()) {
            SetDone();
            co_return ErrEOF;
          }
          break;
        case State::kData:
          break;
      }
    }
  }

  bool Done() const { return done_; }
  // The body ended on a broken or malformed stream: the client is gone or cannot go on.
  bool Failed() const { return failed_; }
  // Woken when the body has ended either way.
  WaitQueue ended;

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer };
  static constexpr size_t kMaxLine = 4096;

  void SetDone() {
    done_ = true;
    ended.NotifyAll();
  }
  Error Fail(Error e) {
    err_ = std::move(e);
    failed_ = true;
    ended.NotifyAll();
    return err_;
  }

  // One line of the chunked framing, without its line end.
  awaitable<Result<std::string>> Line() {
    for (;;) {
      size_t lf = in_->pending.find('\n');
      if (lf != std::string::npos) {
        std::string line = in_->pending.substr(0, lf);
        in_->pending.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      if (in_->pending.size() > kMaxLine) co_return NewError("http: chunk line too long");
      if (auto r = co_await in_->Fill(); !r) co_return Is(r.error(), ErrEOF) ? ErrUnexpectedEOF : r.error();
    }
  }

  std::shared_ptr<Continue> cont_;
  std::shared_ptr<Input> in_;
  bool chunked_;
  State state_;
  uint64_t remain_;
  bool done_;
  bool failed_ = false;
  Error err_;
};

struct PeerWatch {
  bool stop = false;
};

// A streaming request's context ends when its client goes: once the body has been read, the
// next read of the connection either brings the client's next request (kept for the
// parser) or tells that the connection has ended.
awaitable<void> WatchPeer(std::shared_ptr<Input> in, std::shared_ptr<StreamBody> body, CancelFunc cancel,
                          std::shared_ptr<PeerWatch> watch) {
  while (!watch->stop && !body->Done() && !body->Failed()) (void)co_await body->ended.Wait();
  if (body->Failed()) {
    cancel();
    co_return;
  }
  if (watch->stop || !in->pending.empty()) co_return;
  Result<void> r = co_await in->Fill();
  if (!r) cancel();
}

}  // namespace http1_detail

awaitable<void> ServeConn(Context ctx, ConnPtr conn, Handler handler, ServeOptions opts, std::string initial) {
  namespace bhttp = http1_detail::bhttp;
  auto in = std::make_shared<http1_detail::Input>();
  in->conn = conn;
  in->pending = std::move(initial);
  std::string& pending = in->pending;  // bytes read past the last request
  bool linger = false;  // the last answer left some of its request unread
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(opts.max_head_bytes));
    parser.body_limit(opts.stream_bodies ? std::numeric_limits<uint64_t>::max() : opts.max_body_bytes);
    // A streamed body is left to the handler: the parser stops at the end of the head.
    parser.eager(!opts.stream_bodies);
    (void)conn->SetReadDeadline(http1_detail::After(opts.head_timeout));
    bool failed = false;
    bool gated = false;
    int refuse = 0;
    std::optional<HeadRefusal> refusal;
    while (!parser.is_done()) {
      if (opts.stream_bodies && parser.is_header_done()) break;
      if (!pending.empty()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        if (ec == bhttp::error::need_more) ec = {};
        if (ec) {
          refuse = ec == bhttp::error::header_limit ? 431 : ec == bhttp::error::body_limit ? 413 : 400;
          break;
        }
        pending.erase(0, used);
        if (parser.is_done() || (opts.stream_bodies && parser.is_header_done())) break;
        if (used > 0 && !pending.empty()) continue;
      }
      if (parser.is_header_done() && !gated) {
        // The body is read only for a request the gate lets through, and within its own
        // time limit.
        gated = true;
        if (opts.gate) {
          refusal = opts.gate(http1_detail::HeadOf(parser.get(), conn, ctx));
          if (refusal) break;
        }
        (void)conn->SetReadDeadline(http1_detail::After(opts.body_timeout));
      }
      if (auto r = co_await in->Fill(); !r) {
        failed = true;
        break;
      }
    }
    if (refuse != 0) {
      std::string text = "HTTP/1.1 " + std::to_string(refuse) + " " + std::string(StatusText(refuse)) +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                         std::to_string(refuse) + " " + std::string(StatusText(refuse));
      co_await http1_detail::WriteRaw(conn, std::move(text), opts.write_timeout);
      linger = true;
      break;
    }
    if (failed) break;
    // A request that arrived whole before the gate was asked is asked now.
    if (!refusal && !gated && opts.gate) refusal = opts.gate(http1_detail::HeadOf(parser.get(), conn, ctx));
    if (refusal) {
      // A refused client (one without its credentials, say) gets no more of the server's
      // time than its answer.
      co_await http1_detail::WriteRaw(conn, http1_detail::RefusalText(*refusal), opts.write_timeout);
      break;
    }
    (void)conn->SetReadDeadline(kNoDeadline);

    auto& msg = parser.get();
    Request req = http1_detail::HeadOf(msg, conn, ctx);
    // A CONNECT names an authority, not a path: its handler takes the target as it is.
    const bool tunnel = req.method == "CONNECT" && !req.raw_path.starts_with('/');
    auto path = tunnel ? std::optional<std::string>(std::string()) : http1_detail::Unescape(req.raw_path, false);
    if (!path || (!tunnel && (req.raw_path.empty() || req.raw_path.front() != '/'))) {
      co_await http1_detail::WriteRaw(
          conn, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request",
          opts.write_timeout);
      break;
    }
    req.path = std::move(*path);
    std::shared_ptr<http1_detail::StreamBody> body;
    std::shared_ptr<http1_detail::PeerWatch> watch;
    std::shared_ptr<http1_detail::Continue> cont;
    CancelFunc end_request;
    if (opts.stream_bodies) {
      if (req.version >= 11 && http1_detail::SameFold(req.Header("Expect"), "100-continue")) {
        cont = std::make_shared<http1_detail::Continue>();
        cont->pending = true;
      }
      body = std::make_shared<http1_detail::StreamBody>(in, parser.chunked(), parser.content_length().value_or(0), cont);
      req.stream = body;
      std::tie(req.ctx, end_request) = WithCancel(ctx);
      // A request that may take the connection over (an upgrade) is not watched: the
      // watcher's read would take bytes that belong to the new protocol.
      if (!HeaderPresent(req.header, "Upgrade") && req.method != "CONNECT") {
        watch = std::make_shared<http1_detail::PeerWatch>();
        Spawn(http1_detail::WatchPeer(in, body, end_request, watch));
      }
    } else {
      req.body = std::move(msg.body());
    }
    const bool keep_alive = msg.keep_alive();
    http1_detail::Writer w(conn, opts, req.version, req.method == "HEAD", keep_alive, &pending, cont);
    co_await handler(req, w);
    if (watch) {
      watch->stop = true;
      body->ended.NotifyAll();
    }
    if (end_request) end_request();
    if (w.Hijacked()) co_return;
    if (body && !body->Done()) {
      w.EndAfter();
      linger = !body->Failed();
    }
    bool again = co_await w.Finish();
    if (!again) break;
  }
  if (linger) co_await http1_detail::LingerClose(in);
  (void)conn->Close();
}

}  // namespace engine::component::httpserver
