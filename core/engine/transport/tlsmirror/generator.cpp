// The carrier traffic generator: a scripted run of HTTP requests over the carrier TLS
// connection, so that it carries what ordinary browsing would. Its two HTTP client
// transports also carry the enrolment request.

#include <cctype>
#include <cstring>

#include "core/engine/common/net/bufio.h"
#include "core/engine/transport/http2/client.h"
#include "core/engine/transport/tlsmirror/internal.h"

namespace engine::transport::tlsmirror {

namespace {

// The cast matters because tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = char(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// HTTP/1.1 over one stream, one request after the other.
class trafficHTTP1Transport final : public trafficHTTPTransport,
                                    public std::enable_shared_from_this<trafficHTTP1Transport> {
 public:
  // Responses must be read through reader_ alone, since it may already hold bytes past the current
  // line that a direct read of conn_ would miss.
  explicit trafficHTTP1Transport(ConnPtr c) : conn_(c), reader_(std::make_shared<common::net::BufReader>(c, 4096)) {}

  // Sends head and body in one write, then parses the status line and headers; the body is left
  // for resp.read. That body must be read to its end before the next call, or its leftovers would
  // be taken for the next status line.
  awaitable<Result<trafficResponse>> RoundTrip(Context, trafficRequest req) override {
    auto self = shared_from_this();
    std::string head = (req.method.empty() ? std::string("GET") : req.method) + " " +
                       (req.path.empty() ? std::string("/") : req.path) + " HTTP/1.1\r\nHost: " + req.authority + "\r\n";
    for (const auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
    if (!req.body.empty()) head += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
    head += "\r\n" + req.body;
    auto w = co_await conn_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
    if (!w) co_return w.error();
    auto status = co_await readLine();
    if (!status) co_return status.error();
    // "HTTP/1.1 200 OK"
    auto sp = status->find(' ');
    // The npos test comes before sp + 4 is used. Three characters must follow the space: "HTTP/1.1
    // 200" has sp = 8 and size 12, which just passes.
    if (status->rfind("HTTP/1.", 0) != 0 || sp == std::string::npos || status->size() < sp + 4)
      co_return NewError("tlsmirror: malformed HTTP response " + *status);
    trafficResponse resp;
    resp.status = std::atoi(status->c_str() + sp + 1);
    int64_t length = -1;
    bool chunked = false;
    // Limits the number of header lines, as readLine limits the length of each, so a peer cannot
    // keep this loop running without end.
    for (int i = 0;; i++) {
      if (i > 200) co_return NewError("tlsmirror: too many response header lines");
      auto line = co_await readLine();
      if (!line) co_return line.error();
      if (line->empty()) break;
      auto colon = line->find(':');
      if (colon == std::string::npos) continue;
      std::string k = line->substr(0, colon), v = line->substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      // The name is lowered into a copy because k and v are moved into resp.headers below, where
      // the original spelling is kept.
      const std::string lk = lower(k);
      if (lk == "content-length") length = std::atoll(v.c_str());
      if (lk == "transfer-encoding" && lower(v).find("chunked") != std::string::npos) chunked = true;
      resp.headers.emplace_back(std::move(k), std::move(v));
    }
    // These responses have no body, whatever their headers say. Without this, a HEAD reply with
    // Content-Length: 500 would leave the reader waiting for bytes that never arrive.
    if (req.method == "HEAD" || resp.status / 100 == 1 || resp.status == 204 || resp.status == 304) {
      length = 0;
      chunked = false;
    }
    // Held by shared pointer so that copies of the read function advance the same position.
    auto st = std::make_shared<bodyState>();
    st->remaining = length;
    st->chunked = chunked;
    // Capturing self keeps the transport and its buffer alive for as long as the caller holds the
    // response.
    resp.read = [self, st](std::span<uint8_t> b) { return self->readBody(st, b); };
    resp.close = [] {};
    co_return resp;
  }

 private:
  // Tracks the position in one response body. When chunked is set, remaining is ignored and
  // chunkLeft counts what is left of the current chunk; zero there means a size line comes next.
  struct bodyState {
    int64_t remaining = -1;  // -1: to the end of the stream
    bool chunked = false;
    int64_t chunkLeft = 0;
    bool done = false;
  };

  // Returns the line without its LF and without one CR before it. The blank line that ends headers
  // or trailers therefore comes back as an empty string.
  awaitable<Result<std::string>> readLine() {
    std::string line;
    for (;;) {
      auto c = co_await reader_->ReadByte();
      if (!c) co_return c.error();
      if (*c == '\n') break;
      line.push_back(char(*c));
      if (line.size() > 65536) co_return NewError("tlsmirror: HTTP response line too long");
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    co_return line;
  }

  // Handles chunked bodies, bodies of known length and bodies that run to the end of the stream.
  // An empty buffer also yields ErrEOF, so callers must pass room for at least one byte.
  awaitable<Result<size_t>> readBody(std::shared_ptr<bodyState> st, std::span<uint8_t> b) {
    if (st->done || b.empty()) co_return ErrEOF;
    if (st->chunked) {
      if (st->chunkLeft == 0) {
        auto line = co_await readLine();
        if (!line) co_return line.error();
        // The size is hexadecimal and parsing stops at the first other character, so "1a;x=y"
        // gives 26.
        st->chunkLeft = std::strtoll(line->c_str(), nullptr, 16);
        if (st->chunkLeft <= 0) {
          // Trailer lines up to the blank one.
          for (;;) {
            auto t = co_await readLine();
            if (!t) co_return t.error();
            if (t->empty()) break;
          }
          st->done = true;
          co_return ErrEOF;
        }
      }
      // The read is capped at the chunk's end, so framing bytes never reach the caller. End of
      // stream inside a chunk is turned into ErrUnexpectedEOF, because drain would take a plain
      // ErrEOF for success.
      auto n = co_await reader_->Read(b.first(std::min<size_t>(b.size(), size_t(st->chunkLeft))));
      if (!n) co_return Is(n.error(), ErrEOF) ? ErrUnexpectedEOF : n.error();
      st->chunkLeft -= int64_t(*n);
      // Chunk data is followed by its own line break. Left unread, it would be taken as the next
      // size line, parse as 0 and end the body early.
      if (st->chunkLeft == 0) {
        auto crlf = co_await readLine();
        if (!crlf) co_return crlf.error();
      }
      co_return *n;
    }
    if (st->remaining == 0) {
      st->done = true;
      co_return ErrEOF;
    }
    size_t want = b.size();
    // Without this cap a read could swallow the start of the next response on the same connection.
    if (st->remaining > 0) want = std::min<size_t>(want, size_t(st->remaining));
    auto n = co_await reader_->Read(b.first(want));
    if (!n) {
      // With no announced length, end of stream is the proper end of the body. With bytes still
      // owed, it is a truncation.
      if (Is(n.error(), ErrEOF) && st->remaining < 0) st->done = true;
      if (Is(n.error(), ErrEOF) && st->remaining > 0) co_return ErrUnexpectedEOF;
      co_return n.error();
    }
    if (st->remaining > 0) st->remaining -= int64_t(*n);
    co_return *n;
  }

  ConnPtr conn_;
  std::shared_ptr<common::net::BufReader> reader_;
};

// HTTP/2 with prior knowledge over the stream; no compression is asked for.
class trafficHTTP2Transport final : public trafficHTTPTransport {
 public:
  explicit trafficHTTP2Transport(http2::ClientConnPtr cc) : cc_(std::move(cc)) {}

  // Opens a stream of its own for the request, so a further request can start while an earlier
  // body is still being read. It returns once the headers are in.
  awaitable<Result<trafficResponse>> RoundTrip(Context ctx, trafficRequest req) override {
    http2::Request r;
    r.method = req.method.empty() ? "GET" : req.method;
    r.scheme = req.scheme.empty() ? "https" : req.scheme;
    r.authority = req.authority;
    r.path = req.path.empty() ? "/" : req.path;
    // HTTP/2 requires lower-case field names, while buildTrafficRequest produces capitalised ones.
    for (const auto& [k, v] : req.headers) r.headers.push_back({lower(k), v});
    if (!req.body.empty()) r.headers.push_back({"content-length", std::to_string(req.body.size())});
    // Must agree with the branch below that writes the body and then closes the sending side.
    r.body = !req.body.empty();
    auto st = cc_->Open(std::move(r));
    if (!st) co_return st.error();
    auto s = *st;
    if (!req.body.empty()) {
      auto w = co_await s->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.body.data()), req.body.size()));
      if (!w) co_return w.error();
      if (auto c = s->CloseWrite(); !c) co_return c.error();
    }
    auto h = co_await s->WaitHeaders(ctx);
    if (!h) co_return h.error();
    trafficResponse resp;
    resp.status = s->Status();
    for (const auto& hd : s->Headers()) resp.headers.emplace_back(hd.name, hd.value);
    resp.read = [s](std::span<uint8_t> b) { return s->Read(b); };
    // A body abandoned halfway is cancelled; a stream that has already ended needs nothing.
    resp.close = [s] {
      if (!s->Ended()) s->Cancel();
    };
    co_return resp;
  }

 private:
  http2::ClientConnPtr cc_;
};

// "example.com:443" becomes "example.com" and "[::1]:443" becomes "[::1]". A bare "::1" has more
// than one colon and is returned unchanged, as its last part is not a port.
std::string hostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto e = host.find(']');
    return std::string(host.substr(0, e == std::string_view::npos ? host.size() : e + 1));
  }
  auto c = host.rfind(':');
  if (c != std::string_view::npos && host.find(':') == c) return std::string(host.substr(0, c));
  return std::string(host);
}

// Reads the body to its end and discards it, returning the first error other than ErrEOF. The
// response is taken by value so that the coroutine owns it when run in the background, and close
// is called after success and failure alike.
awaitable<Result<void>> drain(trafficResponse resp) {
  std::vector<uint8_t> buf(16384);
  Result<void> out = Ok();
  for (;;) {
    auto n = co_await resp.read(buf);
    if (!n) {
      if (!Is(n.error(), ErrEOF)) out = n.error();
      break;
    }
  }
  if (resp.close) resp.close();
  co_return out;
}

awaitable<void> drainInBackground(trafficResponse r) { (void)co_await drain(std::move(r)); }

}  // namespace

// An empty ALPN counts as HTTP/1.1. For an unknown one the name is quoted and escaped, so that a
// byte such as 01 shows as \x01 in the error and not as a raw control character.
Result<trafficHTTPTransportPtr> newTrafficHTTPTransport(Context, ConnPtr stream, std::string_view alpn) {
  if (alpn == "h2") {
    auto cc = http2::ClientConn::New(stream, {});
    if (!cc) return cc.error();
    return trafficHTTPTransportPtr(std::make_shared<trafficHTTP2Transport>(*cc));
  }
  if (alpn.empty() || alpn == "http/1.1")
    return trafficHTTPTransportPtr(std::make_shared<trafficHTTP1Transport>(stream));
  std::string q = "\"";
  for (unsigned char c : alpn) {
    if (c == '"' || c == '\\') {
      q += '\\';
      q += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      q += b;
    } else {
      q += char(c);
    }
  }
  q += "\"";
  return NewError("tlsmirror: unknown carrier ALPN " + q);
}

// Capitalises the first letter and each letter after a hyphen and lowers the rest: "x-ABC-id"
// becomes "X-Abc-Id".
std::string canonicalHeaderKey(std::string_view name) {
  std::string o(name);
  bool upper = true;
  for (auto& c : o) {
    c = upper ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return o;
}

// The url keeps the port from Host, while the authority drops it. A header's Value comes first,
// then its Values, as separate entries under the same name; a header without a name is skipped.
trafficRequest buildTrafficRequest(const TrafficStep& step) {
  trafficRequest r;
  r.method = step.Method.empty() ? "GET" : step.Method;
  r.scheme = "https";
  r.url = "https://" + step.Host + step.Path;
  r.authority = hostWithoutPort(step.Host);
  r.path = step.Path.empty() ? "/" : step.Path;
  for (const auto& h : step.Headers) {
    if (h.Name.empty()) continue;
    const std::string k = canonicalHeaderKey(h.Name);
    if (!h.Value.empty()) r.headers.emplace_back(k, h.Value);
    for (const auto& v : h.Values) r.headers.emplace_back(k, v);
  }
  return r;
}

awaitable<Result<void>> waitTrafficStep(Context ctx, Duration d) { co_return co_await Sleep(ctx, d); }

// WaitTime counts from the start of the request, so time spent on the transfer is deducted: a wait
// of 5 s after a 2 s download sleeps for 3 s. The clock and the wait are passed in, so pacing does
// not depend on real time.
awaitable<Result<void>> runTrafficStepWithClock(Context ctx, trafficHTTPTransportPtr t, std::string alpn,
                                                trafficClock clock, trafficWait wait, TrafficStep step) {
  auto req = buildTrafficRequest(step);
  const SteadyTime start = clock();
  auto resp = co_await t->RoundTrip(ctx, std::move(req));
  if (!resp) co_return resp.error();
  // Only HTTP/2 can leave the download running, since its streams are independent. In that case
  // elapsed covers just the time until the headers arrived.
  if (step.H2DoNotWaitForDownloadFinish && alpn == "h2") {
    Spawn(ctx, drainInBackground(std::move(*resp)));
  } else {
    if (auto d = co_await drain(std::move(*resp)); !d) co_return d.error();
  }
  const Duration elapsed = clock() - start;
  auto d = TimeSpecDuration(step.WaitTime);
  if (!d) co_return d.error();
  if (elapsed >= *d) co_return Ok();
  co_return co_await wait(ctx, *d - elapsed);
}

// Picks a candidate by weight. With weights 1 and 3 the total is 4: a draw of 0 takes the first,
// and 1 to 3 take the second. With no candidates jump is false and the caller moves on to the
// following step.
Result<nextStep> chooseNextTrafficStep(int64_t i, const TrafficStep& step) {
  if (step.NextStep.empty()) return nextStep{0, false};
  uint32_t sum = 0;
  for (const auto& c : step.NextStep) sum += uint32_t(c.Weight);
  // The sum is kept unsigned so that overflow is defined. A total of 2^31, for example, turns
  // negative here and is refused below.
  const int32_t total = int32_t(sum);
  if (total <= 0) return Errorf("tlsmirror: invalid next-step weight total %d", total);
  auto r = randomBelow(uint64_t(total));
  if (!r) return r.error();
  uint32_t s = 0;
  for (const auto& c : step.NextStep) {
    s += uint32_t(c.Weight);
    if (int64_t(*r) < int64_t(int32_t(s))) return nextStep{c.GotoLocation, true};
  }
  return nextStep{i + 1, true};
}

// Runs the script step by step until it leaves the range of steps, a step fails, the context ends
// or a recall is honoured. Without steps it only reads and discards what arrives on the carrier.
awaitable<void> runTrafficGenerator(Context ctx, ConnPtr carrier, std::optional<TrafficGenerator> gen,
                                    std::string alpn, std::function<void()> ready, std::shared_ptr<dl::Event> recall) {
  if (!gen || gen->Steps.empty()) {
    std::vector<uint8_t> buf(16384);
    for (;;) {
      auto n = co_await carrier->Read(buf);
      if (!n) co_return;
    }
  }
  auto t = newTrafficHTTPTransport(ctx, carrier, alpn);
  if (!t) {
    (void)carrier->Close();
    co_return;
  }
  // Named, not temporaries in the awaited call: the compiler mishandles those.
  const trafficClock clock = [] { return SteadyClock::now(); };
  const trafficWait wait = waitTrafficStep;
  // The script may loop back to the same step, but ready must be called just once.
  bool readyDone = false;
  const int64_t count = int64_t(gen->Steps.size());
  int64_t i = 0;
  while (!ctx.Done()) {
    // GotoLocation is not range-checked before this point. Leaving the range is also the normal
    // end: the last step without candidates gives i + 1 == count.
    if (i < 0 || i >= count) {
      (void)carrier->Close();
      co_return;
    }
    const TrafficStep& step = gen->Steps[size_t(i)];
    auto r = co_await runTrafficStepWithClock(ctx, *t, alpn, clock, wait, step);
    if (!r) co_return;
    // Reached only after the step has succeeded and its wait is over, so readiness is not
    // signalled by a failed request.
    if (step.ConnectionReady && !readyDone) {
      readyDone = true;
      if (ready) ready();
    }
    // A recall is looked at only on steps that carry this flag, so the connection ends at a point
    // the script allows and not in the middle of a sequence.
    if (step.ConnectionRecallExit && (ctx.Done() || (recall && recall->Fired()))) {
      (void)carrier->Close();
      co_return;
    }
    auto next = chooseNextTrafficStep(i, step);
    if (!next) co_return;
    i = next->jump ? next->index : i + 1;
  }
}

}  // namespace engine::transport::tlsmirror
