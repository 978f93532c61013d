/*
 * Parses HTTP/1.x heads and bodies out of a buffered connection and turns heads back into wire
 * text, with header-list helpers shared by both directions. Reading goes in order: ReadHead feeds
 * buffered bytes to a Beast parser until the head is complete, RequestHead or ResponseHead copies
 * it into a plain struct, then ReadBody is called until ErrEOF. The parser and the connection's
 * buffer are the shared state, and just the bytes the parser took are discarded. On the way out,
 * the struct's fields, not the copied header lines, decide the framing.
 */
#include "core/engine/listener/http/message.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstring>

namespace engine::listener::http {

namespace bhttp = boost::beast::http;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result is a view into the caller's string, so it must not outlive it.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty parts are passed on too: "a,,b" calls f with "a", "" and "b", and an empty value calls it
// once with "". Callers that mind must skip them.
template <class F>
void ForEachCommaPart(std::string_view v, F f) {
  while (true) {
    size_t comma = v.find(',');
    f(TrimSpace(v.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace

// The first match wins. A missing header and one with an empty value both give "", so use
// HeaderHas to tell them apart.
std::string HeaderGet(const HeaderList& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}
bool HeaderHas(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}
void HeaderDel(HeaderList& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return EqualFold(kv.first, name); });
}
// Removes every line of that name first, so one remains, and it moves to the end of the list.
void HeaderSet(HeaderList& h, std::string name, std::string value) {
  HeaderDel(h, name);
  h.emplace_back(std::move(name), std::move(value));
}
std::vector<std::string> HeaderValues(const HeaderList& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

// The parser matching is_request is the one that is set; the other optional stays empty, so each
// access has to branch on is_request. The connection is a borrowed pointer and must outlive the
// reader.
struct MessageReader::Impl {
  bool is_request;
  common::net::BufferedConn* conn;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> req;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> resp;

  bhttp::basic_parser<true>* ReqBase() { return &*req; }
  bool HeaderDone() const { return is_request ? req->is_header_done() : resp->is_header_done(); }
  bool IsDone() const { return is_request ? req->is_done() : resp->is_done(); }
  size_t Put(std::span<const uint8_t> b, boost::beast::error_code& ec) {
    auto buf = boost::asio::buffer(b.data(), b.size());
    return is_request ? req->put(buf, ec) : resp->put(buf, ec);
  }
  void PutEOF(boost::beast::error_code& ec) {
    if (is_request) {
      req->put_eof(ec);
    } else {
      resp->put_eof(ec);
    }
  }
  void SetBody(uint8_t* data, size_t size) {
    auto set = [&](auto& body) {
      body.data = data;
      body.size = size;
      body.more = true;
    };
    if (is_request) {
      set(req->get().body());
    } else {
      set(resp->get().body());
    }
  }
  // The parser lowers the body's size as it copies, so this is the unused room in the caller's
  // buffer, not the bytes still to come from the peer.
  size_t BodyLeft() const { return is_request ? req->get().body().size : resp->get().body().size; }

  // More bytes into the stream's buffer: grows the buffer when the head in it is full.
  awaitable<Result<void>> Fill() {
    // Asking for one byte more than is buffered forces a real read. A full 4096-byte buffer is
    // first doubled to 8192, then Peek(4097) waits for new data; without the growth that peek
    // could not fit.
    size_t have = conn->Buffered();
    auto* r = conn->Reader();
    size_t cap = r ? r->Size() : 0;
    if (have >= cap && cap > 0) {
      if (cap >= kMaxHeadBytes) co_return NewError("http: message head too large");
      conn->Grow(cap * 2);
    }
    auto p = co_await conn->Peek(have + 1);
    if (!p) co_return p.error();
    co_return Ok();
  }
};

MessageReader::MessageReader(bool is_request, common::net::BufferedConn* conn) : impl_(std::make_unique<Impl>()) {
  impl_->is_request = is_request;
  impl_->conn = conn;
  if (is_request) {
    impl_->req.emplace();
    impl_->req->header_limit(kMaxHeadBytes);
    impl_->req->body_limit(boost::none);
    // With eager off the parser stops behind the head, so body bytes stay in the connection for
    // ReadBody. The body limit is lifted because bodies are streamed, not stored.
    impl_->req->eager(false);
  } else {
    impl_->resp.emplace();
    impl_->resp->header_limit(kMaxHeadBytes);
    impl_->resp->body_limit(boost::none);
    impl_->resp->eager(false);
  }
}
MessageReader::~MessageReader() = default;

// Call it before ReadHead: Beast wants this set before it sees any bytes. For a request it does
// nothing.
void MessageReader::SkipBody() {
  if (!impl_->is_request) impl_->resp->skip(true);
}

awaitable<Result<void>> MessageReader::ReadHead() {
  auto& im = *impl_;
  for (;;) {
    if (im.conn->Buffered() == 0) {
      auto p = co_await im.conn->Peek(1);
      if (!p) co_return p.error();
    }
    auto* r = im.conn->Reader();
    boost::beast::error_code ec;
    // need_more is the normal answer to a partial head. If the parser took nothing, the same bytes
    // would give the same answer, so Fill must add at least one before the next round.
    size_t used = im.Put(r->BufferedBytes(), ec);
    if (used > 0) (void)co_await im.conn->Discard(used);
    if (im.HeaderDone()) co_return Ok();
    if (ec && ec != bhttp::error::need_more) co_return Errorf("malformed HTTP message: %s", ec.message());
    if (used == 0) {
      auto f = co_await im.Fill();
      if (!f) co_return f.error();
    }
  }
}

Result<Request> MessageReader::RequestHead() const {
  if (!impl_->is_request || !impl_->req->is_header_done()) return NewError("http: no request head");
  const auto& m = impl_->req->get();
  Request r;
  r.Method = std::string(m.method_string());
  r.RequestURI = std::string(m.target());
  // Beast packs the version into one number: 11 becomes 1 and 1.
  r.ProtoMajor = static_cast<int>(m.version() / 10);
  r.ProtoMinor = static_cast<int>(m.version() % 10);
  std::string host_header;
  bool have_host = false;
  for (const auto& f : m) {
    // Host is kept out of Header because WriteRequestHead writes its own Host line. With
    // duplicates, the first value counts.
    if (EqualFold(f.name_string(), "Host")) {
      if (!have_host) host_header = std::string(f.value());
      have_host = true;
      continue;
    }
    r.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  std::string_view target = r.RequestURI;
  if (r.Method == "CONNECT" && !target.starts_with('/')) {
    r.URLHost = std::string(target);
  } else if (auto sep = target.find("://"); sep != std::string_view::npos && !target.starts_with('/')) {
    r.Scheme = std::string(target.substr(0, sep));
    std::transform(r.Scheme.begin(), r.Scheme.end(), r.Scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view rest = target.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // Credentials in the authority are not part of the host.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    r.URLHost = std::string(authority);
    r.Path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    if (r.Path.starts_with('?')) r.Path.insert(0, "/");
    if (auto hash = r.Path.find('#'); hash != std::string::npos) r.Path.resize(hash);
  } else {
    r.Path = std::string(target);
  }
  r.Host = r.URLHost.empty() ? host_header : r.URLHost;
  r.Chunked = impl_->req->chunked();
  // A request with neither a length nor chunked coding has no body, hence 0 rather than unknown.
  if (auto cl = impl_->req->content_length()) {
    r.ContentLength = static_cast<int64_t>(*cl);
  } else {
    r.ContentLength = r.Chunked ? -1 : 0;
  }
  r.ExpectContinue = EqualFold(TrimSpace(HeaderGet(r.Header, "Expect")), "100-continue");
  return r;
}

Result<Response> MessageReader::ResponseHead() const {
  if (impl_->is_request || !impl_->resp->is_header_done()) return NewError("http: no response head");
  const auto& m = impl_->resp->get();
  Response r;
  r.StatusCode = static_cast<int>(m.result_int());
  r.Reason = std::string(m.reason());
  r.ProtoMajor = static_cast<int>(m.version() / 10);
  r.ProtoMinor = static_cast<int>(m.version() % 10);
  for (const auto& f : m) r.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.Chunked = impl_->resp->chunked();
  // Without a length the default of -1 stays; if the body is not chunked either, it runs until the
  // connection closes.
  if (auto cl = impl_->resp->content_length()) r.ContentLength = static_cast<int64_t>(*cl);
  r.Close = !impl_->resp->keep_alive();
  // is_done covers a skipped body and "Content-Length: 0", which are complete as soon as the head
  // is. Call this before reading the body: afterwards is_done is true for any response and NoBody
  // would be set wrongly.
  r.NoBody = impl_->resp->is_done() || (r.StatusCode / 100 == 1) || r.StatusCode == 204 || r.StatusCode == 304;
  return r;
}

awaitable<Result<size_t>> MessageReader::ReadBody(std::span<uint8_t> b) {
  auto& im = *impl_;
  // An empty buffer could never receive a byte, so the loop below would make no progress.
  if (b.empty()) co_return size_t{0};
  for (;;) {
    if (im.IsDone()) co_return ErrEOF;
    im.SetBody(b.data(), b.size());
    boost::beast::error_code ec;
    size_t used = 0;
    if (im.conn->Buffered() > 0) {
      used = im.Put(im.conn->Reader()->BufferedBytes(), ec);
      if (used > 0) (void)co_await im.conn->Discard(used);
    }
    // With a 4096-byte buffer and 3096 left, 1000 bytes were decoded. They are returned before the
    // end and error checks, so the last piece is not lost when the message finishes in the same
    // step.
    size_t got = b.size() - im.BodyLeft();
    if (got > 0) co_return got;
    if (im.IsDone()) co_return ErrEOF;
    // need_buffer just means the caller's buffer is full, and need_more that input ran out.
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer)
      co_return Errorf("malformed HTTP body: %s", ec.message());
    // Input was used without yielding body data, as with a chunk's size line, so what is still
    // buffered gets parsed before waiting for more.
    if (used > 0) continue;
    auto f = co_await im.Fill();
    if (!f) {
      // A closed connection is a proper end only for a body delimited by the close. The parser
      // decides: a body short of its length or its last chunk becomes ErrUnexpectedEOF.
      if (Is(f.error(), ErrEOF)) {
        boost::beast::error_code eof;
        im.PutEOF(eof);
        if (!eof && im.IsDone()) co_return ErrEOF;
        co_return ErrUnexpectedEOF;
      }
      co_return f.error();
    }
  }
}

bool MessageReader::Done() const { return impl_->IsDone(); }
bool MessageReader::KeepAlive() const { return impl_->is_request ? impl_->req->keep_alive() : impl_->resp->keep_alive(); }

// Returns just the phrase, such as "Not Found" for 404, or an empty string for a code Beast does
// not know.
std::string ReasonPhrase(int code) {
  auto s = bhttp::obsolete_reason(static_cast<bhttp::status>(code));
  if (s == "<unknown-status>") return {};
  return std::string(s);
}

namespace {

void AppendHeaders(std::string& out, const HeaderList& h) {
  for (const auto& [k, v] : h) {
    out += k;
    out += ": ";
    // A value never ends the line early.
    for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
    out += "\r\n";
  }
}

// Compares whole list items: "close" is found in "keep-alive, Close" but not in "closed".
bool HasToken(std::string_view v, std::string_view token) {
  bool found = false;
  ForEachCommaPart(v, [&](std::string_view part) { found = found || EqualFold(part, token); });
  return found;
}

}  // namespace

std::string WriteResponseHead(const Response& r) {
  std::string out = Sprintf("HTTP/%d.%d %03d %s\r\n", r.ProtoMajor, r.ProtoMinor, r.StatusCode, r.Reason);
  HeaderList h = r.Header;
  // Framing lines are dropped and rebuilt from the fields, so stale ones cannot contradict the
  // body actually sent. A known length wins over Chunked; with neither, no framing line is written
  // and the close ends the body.
  HeaderDel(h, "Content-Length");
  HeaderDel(h, "Transfer-Encoding");
  AppendHeaders(out, h);
  if (!r.NoBody) {
    if (r.ContentLength >= 0) {
      out += "Content-Length: " + std::to_string(r.ContentLength) + "\r\n";
    } else if (r.Chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  } else if (r.ContentLength >= 0 && r.StatusCode != 204 && r.StatusCode / 100 != 1) {
    // The answer to HEAD (or a 304) keeps the length the full answer would have had.
    out += "Content-Length: " + std::to_string(r.ContentLength) + "\r\n";
  }
  if (r.Close && !HasToken(HeaderGet(h, "Connection"), "close")) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// The argument chunked_body, not r.Chunked, picks the framing. The target is the path alone, even
// if the request came with an absolute URL, except for CONNECT, which names the host.
std::string WriteRequestHead(const Request& r, bool chunked_body) {
  std::string target = r.Path.empty() ? "/" : r.Path;
  if (r.Method == "CONNECT") target = r.Host;
  std::string out = r.Method + " " + target + Sprintf(" HTTP/%d.%d\r\n", r.ProtoMajor, r.ProtoMinor);
  out += "Host: " + r.Host + "\r\n";
  HeaderList h = r.Header;
  HeaderDel(h, "Content-Length");
  HeaderDel(h, "Transfer-Encoding");
  AppendHeaders(out, h);
  if (chunked_body) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (r.ContentLength > 0 || (r.ContentLength == 0 && (r.Method == "POST" || r.Method == "PUT" || r.Method == "PATCH"))) {
    out += "Content-Length: " + std::to_string(r.ContentLength) + "\r\n";
  }
  out += "\r\n";
  return out;
}

void removeProxyHeaders(HeaderList& h) {
  HeaderDel(h, "Proxy-Connection");
  HeaderDel(h, "Proxy-Authenticate");
  HeaderDel(h, "Proxy-Authorization");
}

// Run isUpgradeRequest and anything that needs Proxy-Authorization before this, since the lines
// they read are removed here.
void removeHopByHopHeaders(HeaderList& h) {
  removeProxyHeaders(h);
  HeaderDel(h, "TE");
  HeaderDel(h, "Trailers");
  HeaderDel(h, "Transfer-Encoding");
  HeaderDel(h, "Upgrade");
  // "Connection: close, X-Foo" also removes X-Foo. The names are copied because the parts point
  // into strings that are gone after the loop.
  std::vector<std::string> named;
  for (const auto& v : HeaderValues(h, "Connection")) {
    ForEachCommaPart(v, [&](std::string_view part) {
      if (!part.empty()) named.emplace_back(part);
    });
  }
  HeaderDel(h, "Connection");
  for (const auto& n : named) HeaderDel(h, n);
}

void removeExtraHTTPHostPort(Request& r) {
  std::string host = r.Host.empty() ? r.URLHost : r.Host;
  auto hp = SplitHostPort(host);
  if (hp && hp->second == "80") {
    // "example.com:80" becomes "example.com" and "[::1]:80" becomes "[::1]": a colon left in the
    // host marks an IPv6 address, which needs its brackets back. Other ports stay.
    host = hp->first.find(':') != std::string::npos ? "[" + hp->first + "]" : hp->first;
  }
  r.Host = host;
  r.URLHost = host;
}

// Looks at each Connection line for the token; the Upgrade header itself is not checked.
bool isUpgradeRequest(const Request& r) {
  for (const auto& v : HeaderValues(r.Header, "Connection")) {
    if (HasToken(v, "Upgrade")) return true;
  }
  return false;
}

// Gives only the size line in hex, "1a\r\n" for 26. The caller adds the data and the line break
// behind it.
std::string ChunkHeader(size_t n) { return Sprintf("%x\r\n", n); }

}  // namespace engine::listener::http
