// What a visitor who does not log in sees: the files of a directory, or another web server
// reached through the tunnel.

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <filesystem>
#include <fstream>

#include "core/engine/component/tls/stdtls/conn.h"
#include "core/engine/listener/hysteria2/hysteria2.h"
#include "core/engine/listener/hysteria2/masquerade.h"
#include "core/engine/listener/inner/inner.h"

namespace engine::listener::hysteria2 {

namespace th2 = transport::hysteria2;
namespace http3 = transport::http3;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Puts one slash at the seam: "/a/" with "/b" drops the second's slash, "/a" with "b" gains one,
// and both give "/a/b". An empty second part still adds the slash, so "/a" with "" gives "/a/".
std::string JoinPath(std::string_view a, std::string_view b) {
  const bool aslash = !a.empty() && a.back() == '/';
  const bool bslash = !b.empty() && b.front() == '/';
  std::string out(a);
  if (aslash && bslash) {
    out.append(b.substr(1));
  } else if (!aslash && !bslash) {
    out.append("/").append(b);
  } else {
    out.append(b);
  }
  return out;
}

// Keeps both queries, the first one in front: "k=1" with "x=2" gives "k=1&x=2". An empty side
// returns the other alone, so no stray "&" appears.
std::string JoinQuery(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "&" + std::string(b);
}

namespace {

// A view, not a copy: the text must stay alive until the write that uses the span has finished.
std::span<const uint8_t> Bytes(std::string_view s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Folds ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Sends a whole short answer. Write results are dropped, since nothing is left to do when the
// visitor has gone.
awaitable<void> Answer(th2::HTTPResponseWriter& w, int status, std::string_view body) {
  std::vector<http3::Field> h;
  h.push_back({"content-length", std::to_string(body.size())});
  if (!body.empty()) h.push_back({"content-type", "text/plain; charset=utf-8"});
  (void)co_await w.WriteHeader(status, std::move(h));
  if (!body.empty()) (void)co_await w.Write(Bytes(body));
}

// ---- files ----

std::optional<std::string> PercentDecode(std::string_view s) {
  // Decodes in a single pass and never looks at its own output again, so "%252e" becomes "%2e" and
  // not ".".
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Both digits must lie inside the text: "%41" has i + 2 = 2 below size 3 and passes, while
    // "%4" is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int h = hex(s[i + 1]), l = hex(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
    out += char(h * 16 + l);
    i += 2;
  }
  return out;
}

// Goes by the last extension in any letter case: "A.PNG" is image/png, and an extension not in the
// table is sent as plain bytes. The views returned point at static literals, so they stay valid.
std::string_view ContentType(const fs::path& p) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".svg", "image/svg+xml"},             {".ico", "image/x-icon"},
      {".webp", "image/webp"},               {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},   {".wasm", "application/wasm"}};
  const std::string ext = Lower(p.extension().string());
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

// Compares whole path components, not text, so "/srv/www2" is not below "/srv/www". A path equal
// to root passes. Both paths must be canonical already, since links and ".." are not resolved
// here.
bool Below(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> ResolveBelow(const fs::path& base, std::string_view target) {
  // The query is cut off before decoding, so an escaped "%3F" stays part of the file name. Without
  // a "?" the whole target is kept.
  target = target.substr(0, target.find('?'));
  auto decoded = PercentDecode(target);
  if (!decoded || decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos)
    return std::nullopt;
  fs::path rel;
  size_t at = 0;
  // The bound is inclusive because the last segment ends at size(), after which at becomes size()
  // + 1 and the loop stops. An empty path runs once with an empty segment.
  while (at <= decoded->size()) {
    size_t next = decoded->find('/', at);
    if (next == std::string::npos) next = decoded->size();
    std::string_view seg(decoded->data() + at, next - at);
    // The test runs on decoded text, which is how "%2e%2e" and an escaped slash are caught as
    // well.
    if (seg == "..") return std::nullopt;
    // Skipping empty segments also keeps rel relative: appending an absolute path to root with "/"
    // would replace root altogether.
    if (!seg.empty() && seg != ".") rel /= std::string(seg);
    at = next + 1;
  }
  std::error_code ec;
  // The root is resolved too, because Below compares components and a root reached through a link
  // would match nothing.
  const fs::path root = fs::canonical(base, ec);
  if (ec) return std::nullopt;
  // canonical follows symbolic links and fails for a name that does not exist, so the Below test
  // after it judges the real location.
  fs::path p = fs::canonical(root / rel, ec);
  if (ec || !Below(root, p)) return std::nullopt;
  if (fs::is_directory(p, ec)) {
    // index.html may itself be a link, so it is resolved and tested against the root again.
    p = fs::canonical(p / "index.html", ec);
    if (ec || !Below(root, p)) return std::nullopt;
  }
  // Shuts out devices, pipes and a directory named index.html, none of which can be served with a
  // fixed length.
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

namespace {

// Only regular files below the root are served; "..", its escaped forms and symbolic links
// leading out are not found.
class fileServer final : public th2::MasqueradeHandler {
 public:
  explicit fileServer(fs::path root) : root_(std::move(root)) {}
  awaitable<void> ServeHTTP(const th2::HTTPRequest& req, th2::HTTPResponseWriter& w) override {
    if (req.method != "GET" && req.method != "HEAD") co_return co_await Answer(w, 405, "405 method not allowed\n");
    auto file = ResolveBelow(root_, req.path);
    if (!file) co_return co_await Answer(w, 404, "404 page not found\n");
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    std::ifstream in(*file, std::ios::binary);
    // One test covers both the size and the open, before any header is sent, so a file that
    // vanished or cannot be read still gets a proper 404.
    if (ec || !in) co_return co_await Answer(w, 404, "404 page not found\n");
    std::vector<http3::Field> h;
    h.push_back({"content-type", std::string(ContentType(*file))});
    h.push_back({"content-length", std::to_string(size)});
    // HEAD gets the same status and headers as GET, the length included, and stops before the
    // body.
    if (!co_await w.WriteHeader(200, std::move(h)) || req.method == "HEAD") co_return;
    std::vector<char> buf(16 * 1024);
    while (in) {
      in.read(buf.data(), std::streamsize(buf.size()));
      // The last, short read sets the stream's fail state but still delivers bytes, so gcount
      // decides and not the stream. A file of 20000 bytes goes out as 16384 and then 3616.
      const auto n = size_t(in.gcount());
      if (n == 0) break;
      if (!co_await w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), n))) co_return;
    }
  }

 private:
  fs::path root_;
};

// ---- the reverse proxy ----

// Reads a connection through a buffer: lines of the head and of chunk sizes, then bytes.
class bufReader {
 public:
  explicit bufReader(ConnPtr c) : c_(std::move(c)) {}
  // Appends the result of one read. Old bytes are dropped only once all of them are consumed, and
  // the buffer may move, so a span from Some is good only until the next Fill.
  awaitable<Result<void>> Fill() {
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    std::vector<uint8_t> b(16 * 1024);
    auto n = co_await c_->Read(b);
    if (!n) co_return n.error();
    buf_.insert(buf_.end(), b.begin(), b.begin() + *n);
    co_return Ok();
  }
  // A line without its CRLF, at most limit bytes.
  awaitable<Result<std::string>> Line(size_t limit) {
    for (;;) {
      for (size_t i = off_; i < buf_.size(); i++) {
        if (buf_[i] != '\n') continue;
        std::string line(buf_.begin() + off_, buf_.begin() + i);
        off_ = i + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      // Tested before each further read, so a peer that never sends a newline cannot make the
      // buffer grow without end.
      if (buf_.size() - off_ > limit) co_return NewError("line too long");
      if (auto r = co_await Fill(); !r) co_return r.error();
    }
  }
  // Up to max bytes; ErrEOF at the end.
  awaitable<Result<std::span<const uint8_t>>> Some(size_t max) {
    // Bytes left over from reading lines are handed out first; the connection is read only when
    // none remain. The result may be shorter than max, so callers count what they got.
    if (off_ == buf_.size()) {
      if (auto r = co_await Fill(); !r) co_return r.error();
    }
    const size_t n = std::min(max, buf_.size() - off_);
    std::span<const uint8_t> out(buf_.data() + off_, n);
    off_ += n;
    co_return out;
  }

 private:
  ConnPtr c_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

// Matches exactly, so names must be in lower case. Host and content-length are listed because
// Exchange writes its own for the request; ParseResponseHead exempts content-length again for the
// answer.
bool HopByHop(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "proxy-authenticate" ||
         name == "proxy-authorization" || name == "te" || name == "trailer" || name == "transfer-encoding" ||
         name == "upgrade" || name == "host" || name == "content-length";
}

// Holds only the settings of the target. Each request opens its own connection through the tunnel,
// so requests share no connection state.
class reverseProxy final : public th2::MasqueradeHandler {
 public:
  reverseProxy(TunnelPtr tunnel, bool tls, std::string host, std::string hostport, std::string path, std::string query)
      : tunnel_(std::move(tunnel)),
        tls_(tls),
        host_(std::move(host)),
        hostport_(std::move(hostport)),
        path_(std::move(path)),
        query_(std::move(query)) {}

  awaitable<void> ServeHTTP(const th2::HTTPRequest& req, th2::HTTPResponseWriter& w) override {
    std::string_view target = req.path;
    const size_t q = target.find('?');
    // With a configured path "/site" and query "k=2", a request for "/a?x=1" goes out as
    // "/site/a?k=2&x=1".
    const std::string path = JoinPath(path_, target.substr(0, q));
    const std::string query = JoinQuery(query_, q == std::string_view::npos ? "" : target.substr(q + 1));
    // The 30 seconds cover the whole exchange, from the connection to the last byte of the body.
    auto [ctx, cancel] = WithTimeout(Context(), 30s);
    auto r = co_await Exchange(ctx, req, path, query, w);
    cancel();
    // Nothing was answered yet: the target could not be reached.
    if (!r) {
      std::vector<http3::Field> h;
      h.push_back({"content-length", "0"});
      (void)co_await w.WriteHeader(502, std::move(h));
    }
  }

 private:
  // Result: an error only while nothing was written to w.
  awaitable<Result<void>> Exchange(Context ctx, const th2::HTTPRequest& req, const std::string& path,
                                   const std::string& query, th2::HTTPResponseWriter& w) {
    auto raw = inner::HandleTcp(tunnel_, hostport_, "");
    if (!raw) co_return raw.error();
    ConnPtr c = *raw;
    // The reads and writes below take no context, so the deadline reaches them by closing the
    // connection. The weak pointer keeps this callback from holding the connection open after the
    // exchange.
    auto reg = ctx.AfterFunc([weak = std::weak_ptr<Conn>(c)] {
      Dispatch([weak] {
        if (auto s = weak.lock()) (void)s->Close();
      });
    });
    if (tls_) {
      component::tls::stdtls::Config cfg;
      // The site behind the disguise is checked as a browser would check it: an unchecked
      // upstream would let anyone on that path choose what probers are shown.
      if (!IP::Parse(host_)) cfg.server_name = host_;
      // Only HTTP/1.1 is offered, because that is all the code below can write and read.
      cfg.next_protos.push_back("http/1.1");
      // The handshake gets 10 seconds of its own, within what is left of the overall limit.
      auto [hctx, hcancel] = WithTimeout(ctx, 10s);
      auto tc = co_await component::tls::stdtls::ClientTLS(hctx, c, std::move(cfg));
      hcancel();
      if (!tc) co_return tc.error();
      c = *tc;
    }
    std::string out = req.method + " " + (path.empty() ? "/" : path);
    if (!query.empty()) out += "?" + query;
    // Host is the name the visitor asked for, not the address that is dialled.
    out += " HTTP/1.1\r\nHost: " + req.authority + "\r\n";
    for (const auto& f : req.headers) {
      if (HopByHop(f.name)) continue;
      // A CR or LF inside a value would begin a new header line in HTTP/1.1 text, so the whole
      // field is left out.
      if (f.value.find_first_of("\r\n") != std::string::npos) continue;
      out += f.name + ": " + f.value + "\r\n";
    }
    // The visitor's body is not passed on, so methods that could carry one declare an empty one.
    if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS") out += "Content-Length: 0\r\n";
    // With the connection closed after the answer, its end can mark the end of a body that has no
    // length.
    out += "Connection: close\r\n\r\n";
    if (auto wr = co_await c->Write(Bytes(out)); !wr) co_return wr.error();

    bufReader rd(c);
    std::string text;
    for (;;) {
      auto line = co_await rd.Line(8192);
      if (!line) co_return line.error();
      if (line->empty()) break;
      text.append(*line).append("\n");
      // Line bounds a single line; this bounds the sum of many short ones.
      if (text.size() > 64 * 1024) co_return NewError("response head too large");
    }
    auto head = ParseResponseHead(text);
    if (!head) co_return head.error();
    const int code = head->status;
    const int64_t length = head->length;
    const bool chunked = head->chunked;
    auto headers = std::move(head->headers);
    // From here on failures return Ok: the status is out, and an error would make ServeHTTP try to
    // send a 502 after it.
    if (!co_await w.WriteHeader(code, std::move(headers))) co_return Ok();
    // These answers have no body even when they state a length, so reading on would wait for bytes
    // that never come.
    if (req.method == "HEAD" || code == 204 || code == 304 || (code >= 100 && code < 200)) co_return Ok();
    if (chunked) {
      for (;;) {
        auto size = co_await rd.Line(1024);
        if (!size) co_return Ok();
        // Parsing stops at the first character that is not hex, so "1a;x=y" gives 26. Text without
        // a number gives 0, which ends the body like the last chunk.
        const uint64_t n = std::strtoull(size->c_str(), nullptr, 16);
        if (n == 0) co_return Ok();
        uint64_t left = n;
        while (left > 0) {
          auto b = co_await rd.Some(size_t(std::min<uint64_t>(left, 16 * 1024)));
          if (!b) co_return Ok();
          left -= b->size();
          if (!co_await w.Write(*b)) co_return Ok();
        }
        // Consumes the line end that follows the chunk's data; left unread, it would be taken for
        // the next size line.
        if (!co_await rd.Line(16)) co_return Ok();
      }
    }
    // An unknown length becomes the largest count and is never reduced below, so the loop runs
    // until a read or write fails.
    uint64_t left = length < 0 ? UINT64_MAX : uint64_t(length);
    while (left > 0) {
      auto b = co_await rd.Some(size_t(std::min<uint64_t>(left, 16 * 1024)));
      if (!b) co_return Ok();
      if (length >= 0) left -= b->size();
      if (!co_await w.Write(*b)) co_return Ok();
    }
    co_return Ok();
  }

  TunnelPtr tunnel_;
  bool tls_;
  std::string host_, hostport_, path_, query_;
};

}  // namespace

Result<ResponseHead> ParseResponseHead(std::string_view text) {
  ResponseHead h;
  bool first = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still parsed, after which text is empty and the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      first = false;
      // "HTTP/1.1 200 OK": three digits after the version.
      if (line.size() < 12 || line.substr(0, 5) != "HTTP/" || line[8] != ' ') return NewError("bad status line");
      int code = 0;
      // In "HTTP/1.1 200 OK" the space is at index 8 and the digits at 9 to 11; code grows 2, 20,
      // 200.
      for (size_t i = 9; i < 12; i++) {
        if (line[i] < '0' || line[i] > '9') return NewError("bad status code");
        code = code * 10 + (line[i] - '0');
      }
      // Rejects "099" and a fourth digit as in "2000". The reason phrase may be missing.
      if (code < 100 || (line.size() > 12 && line[12] != ' ')) return NewError("bad status code");
      h.status = code;
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return NewError("bad header line");
    std::string name = Lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "transfer-encoding") h.chunked = Lower(value).find("chunked") != std::string::npos;
    if (name == "content-length") {
      // At most 18 digits always fit an int64_t, so stoll cannot throw; signs and spaces inside
      // fail the digit test.
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos)
        return NewError("bad content length");
      const int64_t n = std::stoll(std::string(value));
      // A repeated equal length is accepted, but two different ones leave the body's end
      // undecided.
      if (h.length >= 0 && h.length != n) return NewError("two content lengths");
      h.length = n;
    }
    if (HopByHop(name) && name != "content-length") continue;
    h.headers.push_back({std::move(name), std::string(value)});
  }
  if (first) return NewError("empty response head");
  // Chunked framing outranks a stated length. The header goes too, so the visitor is not told a
  // length that the chunks need not match.
  if (h.chunked) {
    h.length = -1;
    std::erase_if(h.headers, [](const http3::Field& f) { return f.name == "content-length"; });
  }
  return h;
}

Result<std::shared_ptr<th2::MasqueradeHandler>> NewMasquerade(std::string_view url, TunnelPtr tunnel) {
  // A relative reference parses as well; its scheme is empty, and it ends in the unknown scheme
  // error below.
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return Errorf("parse masquerade URL: %s", u.error().message());
  const std::string scheme = Lower(u->scheme());
  // path() is percent-decoded, as a file name has to be. The tunnel is not used here.
  if (scheme == "file") return std::shared_ptr<th2::MasqueradeHandler>(std::make_shared<fileServer>(fs::path(u->path())));
  if (scheme == "http" || scheme == "https") {
    const bool tls = scheme == "https";
    std::string host = u->host_address();
    std::string port = u->has_port() ? std::string(u->port()) : (tls ? "443" : "80");
    // Built before host is moved into the handler below. Path and query are passed still encoded,
    // because they go into the request line as they are.
    const std::string hostport = JoinHostPort(host, port);
    return std::shared_ptr<th2::MasqueradeHandler>(std::make_shared<reverseProxy>(
        std::move(tunnel), tls, std::move(host), hostport, std::string(u->encoded_path()),
        std::string(u->encoded_query())));
  }
  return Errorf("unknown masquerade URL scheme: %s", std::string(u->scheme()));
}

}  // namespace engine::listener::hysteria2
