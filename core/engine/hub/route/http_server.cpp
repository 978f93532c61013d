/*
 * Serves HTTP/1.x on one connection, request after request. ServeConn feeds what it reads to a
 * Beast parser, asks the gate once the head is known, takes in the whole body and runs the handler
 * with a Writer. The Writer keeps status, headers and body in memory; the first Flush, or else
 * Finish, sends the head and thereby fixes how the body is framed. Bytes read past one request are
 * kept for the next. A failed read, a refusal or a reply that rules out reuse closes the
 * connection, while a hijacked one is left open for its new owner.
 */
#include "core/engine/hub/route/http_server.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace engine::hub::route {

namespace http_server_detail {

namespace bhttp = boost::beast::http;

bool SameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 0x7F can be.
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
      // Both digits must be there: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, the letter
      // A.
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

// The chunk size is written in hex, so 26 bytes give "1a\r\n". A 64-bit size needs at most 16
// digits, which fits the buffer.
std::string ChunkHead(size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return std::string(buf, static_cast<size_t>(len));
}

// Buffers one reply and decides its framing. It holds the options by reference, so they must
// outlive it; in ServeConn they live in the coroutine's frame.
class Writer final : public ResponseWriter {
 public:
  Writer(ConnPtr conn, const ServeOptions& opts, unsigned version, bool head_only, bool keep_alive)
      : conn_(std::move(conn)), opts_(opts), version_(version), head_only_(head_only), keep_alive_(keep_alive) {}

  HeaderList& Header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins; later calls, and calls after the head has gone out, change nothing.
    if (head_sent_ || status_set_) return;
    status_ = status;
    status_set_ = true;
  }
  void Write(std::string_view data) override {
    if (hijacked_) return;
    // Nothing reaches the connection here; the data waits for Flush or Finish.
    body_.append(data);
  }
  awaitable<Result<void>> Flush() override {
    if (hijacked_) co_return Ok();
    std::string out;
    if (!head_sent_) {
      // This is settled before Head runs, because Head prints both chunked_ and keep_alive_. An
      // HTTP/1.1 reply without Content-Length becomes chunked. An HTTP/1.0 reply has no chunks, so
      // closing the connection has to mark its end and keep-alive is dropped.
      chunked_ = version_ >= 11 && !HeaderPresent(header_, "Content-Length") && BodyAllowed();
      if (!chunked_ && !HeaderPresent(header_, "Content-Length")) keep_alive_ = false;
      out = Head(std::nullopt);
      head_sent_ = true;
    }
    AppendBody(out);
    Result<void> r = co_await Send(out);
    co_return r;
  }
  Result<ConnPtr> Hijack() override {
    // Once a head is on the wire the stream belongs to this reply and can't be handed over. After
    // a hijack, Write, Flush and Finish do nothing.
    if (head_sent_) return NewError("http: response already written");
    if (hijacked_) return NewError("http: connection has been hijacked");
    hijacked_ = true;
    return conn_;
  }

  // After the handler: the rest of the reply. False when the connection must end.
  awaitable<bool> Finish() {
    if (hijacked_) co_return false;
    std::string out;
    if (!head_sent_) {
      // Without an earlier flush the whole body is in memory, so its exact size goes into the
      // head. A HEAD reply states that size but leaves the body out; 204, 304 and 1xx get no
      // length.
      out = Head(BodyAllowed() ? std::optional<size_t>(body_.size()) : std::nullopt);
      head_sent_ = true;
      if (BodyAllowed() && !head_only_) out += body_;
      body_.clear();
    } else {
      AppendBody(out);
      // A chunk of size zero tells the client that the body is complete; without it the client
      // would go on waiting on a kept-alive connection.
      if (chunked_) out += "0\r\n\r\n";
    }
    Result<void> r = co_await Send(out);
    co_return r.has_value() && keep_alive_;
  }
  bool Hijacked() const { return hijacked_; }

 private:
  bool BodyAllowed() const { return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304; }

  void AppendBody(std::string& out) {
    // An empty buffer must not become a chunk, since a chunk of size zero ends the body.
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
    // Cleared even when the data was not sent, so a HEAD reply that flushes often doesn't pile up
    // its body.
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
    // The default type is added when the length is known and above zero, so a reply flushed before
    // its end gets none unless the handler sets it.
    if (!has_type && length && *length > 0) h += "Content-Type: text/plain; charset=utf-8\r\n";
    if (chunked_) h += "Transfer-Encoding: chunked\r\n";
    // HTTP/1.1 keeps connections open by default and HTTP/1.0 closes them, so each version states
    // just its exception.
    if (!keep_alive_ && version_ >= 11) h += "Connection: close\r\n";
    if (keep_alive_ && version_ == 10) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    return h;
  }

  // The text is taken by value because the span below points into it while the write is suspended.
  // The deadline covers this one write and is lifted afterwards.
  awaitable<Result<void>> Send(std::string out) {
    if (out.empty()) co_return Ok();
    (void)conn_->SetWriteDeadline(SteadyClock::now() + opts_.write_timeout);
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(out.data()), out.size());
    Result<size_t> n = co_await conn_->Write(bytes);
    (void)conn_->SetWriteDeadline(kNoDeadline);
    if (!n) {
      // Remembered here so that Finish ends the connection even when the handler ignored a failed
      // Flush.
      keep_alive_ = false;
      co_return n.error();
    }
    co_return Ok();
  }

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
};

// Sends a finished reply outside the Writer. The result is dropped because ServeConn leaves its
// loop and closes the connection right after.
awaitable<void> WriteRaw(ConnPtr conn, std::string text, Duration timeout) {
  (void)conn->SetWriteDeadline(SteadyClock::now() + timeout);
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
  req.ctx = ctx;
  for (const auto& f : msg) req.header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.host = HeaderValue(req.header, "Host");
  std::string_view target = req.target;
  size_t q = target.find('?');
  // Without a '?' q is npos and the whole target is the path. "/a%20b?x=1" gives raw_path
  // "/a%20b", raw_query "x=1" and path "/a b".
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  if (auto path = Unescape(req.raw_path, false)) req.path = std::move(*path);
  return req;
}

std::string RefusalText(const HeadRefusal& r) {
  // The connection is announced as closing because the refused request's body may still be unread
  // and would otherwise be taken for the next request.
  return "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(StatusText(r.status)) +
         "\r\nContent-Type: " + r.content_type + "\r\nContent-Length: " + std::to_string(r.body.size()) +
         "\r\nConnection: close\r\n\r\n" + r.body;
}

}  // namespace http_server_detail

// Returns the first match. A missing header and an empty one both give an empty string;
// HeaderPresent tells them apart.
std::string HeaderValue(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (http_server_detail::SameFold(k, name)) return v;
  }
  return {};
}

bool HeaderPresent(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return http_server_detail::SameFold(kv.first, name); });
}

void HeaderReplace(HeaderList& h, std::string name, std::string value) {
  // All spellings and repeats of the name go, and a single entry is appended at the end.
  std::erase_if(h, [&](const auto& kv) { return http_server_detail::SameFold(kv.first, name); });
  h.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> PathUnescape(std::string_view s) { return http_server_detail::Unescape(s, false); }

// Repeated keys keep their values in order: "a=1&a=2&b" gives a the values 1 and 2, and b one
// empty value. A malformed escape drops its own pair and the rest is still parsed.
QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    // The rest is cut off before the checks, so that continue moves on to the next pair.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    // Pairs holding ';' are refused and empty ones skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = http_server_detail::Unescape(pair.substr(0, eq), true);
    auto value = http_server_detail::Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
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
  // Parsed on first use and kept, so a later change to raw_query is not seen. The returned
  // reference lives as long as the request.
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

awaitable<void> ServeConn(Context ctx, ConnPtr conn, Handler handler, ServeOptions opts) {
  namespace bhttp = http_server_detail::bhttp;
  std::vector<uint8_t> buf(16 * 1024);
  std::string pending;  // bytes read past the last request
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(opts.max_head_bytes));
    parser.body_limit(opts.max_body_bytes);
    // With eager parsing one put call goes on from the head into the body instead of stopping
    // between them.
    parser.eager(true);
    (void)conn->SetReadDeadline(SteadyClock::now() + opts.head_timeout);
    bool failed = false;
    bool gated = false;
    int refuse = 0;
    std::optional<HeadRefusal> refusal;
    while (!parser.is_done()) {
      if (!pending.empty()) {
        boost::beast::error_code ec;
        size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        // need_more just says that the bytes so far are incomplete, so the loop goes on to read.
        if (ec == bhttp::error::need_more) ec = {};
        if (ec) {
          refuse = ec == bhttp::error::header_limit ? 431 : ec == bhttp::error::body_limit ? 413 : 400;
          break;
        }
        // What the parser did not use stays in pending; after a complete request that is the start
        // of the next one, sent ahead by the client.
        pending.erase(0, used);
        if (parser.is_done()) break;
        // The parser moved forward and bytes are left, so they are offered again before waiting on
        // the connection, which might have nothing more to send.
        if (used > 0 && !pending.empty()) continue;
      }
      if (parser.is_header_done() && !gated) {
        // The body is read only for a request the gate lets through, and within its own
        // time limit.
        gated = true;
        if (opts.gate) {
          refusal = opts.gate(http_server_detail::HeadOf(parser.get(), conn, ctx));
          if (refusal) break;
        }
        (void)conn->SetReadDeadline(SteadyClock::now() + opts.body_timeout);
      }
      Result<size_t> n = co_await conn->Read(std::span<uint8_t>(buf));
      if (!n) {
        failed = true;
        break;
      }
      pending.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (refuse != 0) {
      // No Content-Length is given here; the closing connection marks the end of the text.
      std::string text = "HTTP/1.1 " + std::to_string(refuse) + " " + std::string(StatusText(refuse)) +
                         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                         std::to_string(refuse) + " " + std::string(StatusText(refuse));
      co_await http_server_detail::WriteRaw(conn, std::move(text), opts.write_timeout);
      break;
    }
    if (failed) break;
    // A request that arrived whole before the gate was asked is asked now.
    if (!refusal && !gated && opts.gate) refusal = opts.gate(http_server_detail::HeadOf(parser.get(), conn, ctx));
    if (refusal) {
      co_await http_server_detail::WriteRaw(conn, http_server_detail::RefusalText(*refusal), opts.write_timeout);
      break;
    }
    (void)conn->SetReadDeadline(kNoDeadline);

    auto& msg = parser.get();
    Request req = http_server_detail::HeadOf(msg, conn, ctx);
    // Decoded again because HeadOf leaves path empty on a bad escape without saying so. Targets
    // that don't start with '/', such as "*" or a full URL, get a 400 as well.
    auto path = http_server_detail::Unescape(req.raw_path, false);
    if (!path || req.raw_path.empty() || req.raw_path.front() != '/') {
      co_await http_server_detail::WriteRaw(
          conn, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request",
          opts.write_timeout);
      break;
    }
    req.path = std::move(*path);
    // The body is moved out of the parser, which is built anew for each request; msg must not be
    // used for the body after this.
    req.body = std::move(msg.body());
    const bool keep_alive = msg.keep_alive();
    http_server_detail::Writer w(conn, opts, req.version, req.method == "HEAD", keep_alive);
    co_await handler(req, w);
    // Returns without Close, because the handler now owns the connection.
    if (w.Hijacked()) co_return;
    bool again = co_await w.Finish();
    if (!again) break;
  }
  (void)conn->Close();
}

}  // namespace engine::hub::route
