// Connection enrolment: the server registers every carrier it mirrors under an identifier
// bound to the primary key and the carrier's randoms; the client asks over a control
// connection, routed through its proxy chain, whether its carrier is registered.

#include <cstring>

#include "core/engine/common/netip/netip.h"
#include "core/engine/component/httpserver/httpserver.h"
#include "core/engine/transport/tlsmirror/internal.h"

namespace engine::transport::tlsmirror {

namespace hs = component::httpserver;

namespace {

// Bounds the body in both directions: the server's request handler and the client's response loop
// each test it. Both test after appending, so the buffer can briefly exceed it by one read before
// the body is refused.
constexpr size_t kMaxControlBody = 4096;
constexpr int kMaxGroupDepth = 64;

Error ErrInvalidVarint() { return NewError("tlsmirror: invalid protobuf varint"); }
Error ErrInvalidField() { return NewError("tlsmirror: invalid protobuf field number"); }

// Reads seven bits per byte, lowest group first, and moves *pos past what it consumed, also when
// it fails. The bytes AC 02 give 0x2C | 2 << 7 = 300. Ten groups are enough for 64 bits, and the
// last shift is 63, so it stays within the width of v.
Result<uint64_t> readVarint(std::span<const uint8_t> b, size_t* pos) {
  uint64_t v = 0;
  for (int i = 0; i < 10; i++) {
    if (*pos >= b.size()) return ErrUnexpectedEOF;
    const uint8_t c = b[(*pos)++];
    if (i < 10) v |= uint64_t(c & 0x7F) << (7 * i);
    if ((c & 0x80) == 0) return v;
  }
  return ErrInvalidVarint();
}

// The inverse of readVarint: 300 is written as AC 02. Zero still writes one 00 byte, because the
// last push is outside the loop.
void putVarint(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

// Returns how many bytes the value takes at the start of b; the caller has already consumed its
// tag. The field number matters only for groups, whose end tag must repeat it.
Result<size_t> skipValue(std::span<const uint8_t> b, uint64_t field, uint64_t wt, int depth) {
  size_t pos = 0;
  switch (wt) {
    case 0: {
      auto v = readVarint(b, &pos);
      if (!v) return v.error();
      return pos;
    }
    case 1:
      if (b.size() < 8) return ErrUnexpectedEOF;
      return size_t(8);
    case 2: {
      auto l = readVarint(b, &pos);
      if (!l) return l.error();
      // A successful readVarint leaves pos within b, so the subtraction cannot wrap. Testing pos +
      // *l instead could overflow with a huge length and let it through.
      if (*l > b.size() - pos) return ErrUnexpectedEOF;
      return pos + size_t(*l);
    }
    case 5:
      if (b.size() < 4) return ErrUnexpectedEOF;
      return size_t(4);
    case 3: {
      // Groups nest on the stack: a bound keeps a hostile body from exhausting it.
      if (depth >= kMaxGroupDepth) return NewError("tlsmirror: protobuf groups nested too deeply");
      for (;;) {
        auto tag = readVarint(b, &pos);
        if (!tag) return tag.error();
        // The low three bits are the wire type, so a tag below 8 means field number 0, which
        // protobuf does not allow.
        if (*tag < 8) return ErrInvalidField();
        const uint64_t f = *tag >> 3, w = *tag & 7;
        // The end tag has been read by now, so the returned pos covers it and the caller resumes
        // right after the group.
        if (w == 4) {
          if (f != field) return NewError("tlsmirror: mismatched protobuf end group");
          return pos;
        }
        // The nested call counts from the start of its own subspan, so its result is added to pos.
        // Depth starts at 0, so 64 groups may nest and the 65th is refused.
        auto n = skipValue(b.subspan(pos), f, w, depth + 1);
        if (!n) return n.error();
        pos += *n;
      }
    }
    case 4: return NewError("tlsmirror: unexpected protobuf end group");
    default: return Errorf("tlsmirror: unsupported enrollment protobuf wire type %d", int(wt));
  }
}

// Base32 with the extended hex alphabet in lower case and no padding, so the result can stand in a
// host name. The byte FF gives 11111 and then 111 filled up to 11100, which is "vs".
std::string base32HexLower(std::span<const uint8_t> b) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : b) {
    // At most four bits are pending here, so no more than twelve matter after the shift. Older
    // bits fall off the top of acc, which is harmless for an unsigned type, and the mask with 31
    // hides the rest.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  return out;
}

ContextKey<std::map<std::string, bool>> kLoopbackMarkers;
ContextKey<bool> kEnrollmentBypass;

}  // namespace

Result<size_t> skipProtoValue(std::span<const uint8_t> b, uint64_t field, uint64_t wireType) {
  return skipValue(b, field, wireType, 0);
}

// The position in the array gives the field number, so its order is the wire format. Empty fields
// are left out. Field 1 gets tag 0x0A and field 5 gets 0x2A, each small enough for a single byte.
Bytes marshalEnrollmentConfirmationReq(const enrollmentConfirmationReq& r) {
  Bytes out;
  const Bytes* fields[] = {&r.ServerIdentifier, &r.CarrierClientHelloRandom, &r.CarrierServerHelloRandom, &r.Field4,
                           &r.Field5};
  for (int i = 0; i < 5; i++) {
    if (fields[i]->empty()) continue;
    out.push_back(uint8_t((i + 1) << 3 | 2));
    putVarint(out, fields[i]->size());
    out.insert(out.end(), fields[i]->begin(), fields[i]->end());
  }
  return out;
}

// The array must keep the same order as in marshalEnrollmentConfirmationReq. A missing field stays
// empty and a repeated one keeps its last value. Sizes are not judged here; verify does that for
// the randoms.
Result<enrollmentConfirmationReq> unmarshalEnrollmentConfirmationReq(std::span<const uint8_t> b) {
  enrollmentConfirmationReq r;
  Bytes* fields[] = {&r.ServerIdentifier, &r.CarrierClientHelloRandom, &r.CarrierServerHelloRandom, &r.Field4,
                     &r.Field5};
  size_t pos = 0;
  while (pos < b.size()) {
    auto tag = readVarint(b, &pos);
    if (!tag) return tag.error();
    if (*tag < 8) return ErrInvalidField();
    const uint64_t f = *tag >> 3, w = *tag & 7;
    if (w == 2) {
      auto l = readVarint(b, &pos);
      if (!l) return l.error();
      if (*l > b.size() - pos) return ErrUnexpectedEOF;
      // Unknown length-delimited fields are passed over by the same pos step, without being
      // stored.
      if (f >= 1 && f <= 5) fields[f - 1]->assign(b.begin() + long(pos), b.begin() + long(pos + *l));
      pos += size_t(*l);
      continue;
    }
    auto n = skipProtoValue(b.subspan(pos), f, w);
    if (!n) return n.error();
    pos += *n;
  }
  return r;
}

// An empty body means false, which is how handleControlBody reports a carrier that is not
// registered. If field 1 occurs more than once, the last value counts.
Result<bool> unmarshalEnrollmentConfirmationResp(std::span<const uint8_t> b) {
  bool enrolled = false;
  size_t pos = 0;
  while (pos < b.size()) {
    auto tag = readVarint(b, &pos);
    if (!tag) return tag.error();
    if (*tag < 8) return ErrInvalidField();
    const uint64_t f = *tag >> 3, w = *tag & 7;
    if (f == 1 && w == 0) {
      auto v = readVarint(b, &pos);
      if (!v) return v.error();
      enrolled = *v != 0;
      continue;
    }
    auto n = skipProtoValue(b.subspan(pos), f, w);
    if (!n) return n.error();
    pos += *n;
  }
  return enrolled;
}

// verifyConnectionEnrollment builds the same name itself, because it also needs the raw
// identifier. The two derivations must stay equal, or the client dials a host the server side does
// not recognise.
Result<std::string> ServerIdentifierHost(std::span<const uint8_t> primaryKey) {
  auto id = deriveSecondaryKey(primaryKey, kServerIdentifierSuffix);
  if (!id) return id.error();
  return base32HexLower(*id) + std::string(kControlHostSuffix);
}

namespace {
// The derived key serves as raw bytes in a string, so it may contain zero bytes and must be built
// with an explicit size. add and verify both go through here, which makes their map keys match.
Result<std::string> enrollmentID(const PrimaryKey& k, std::span<const uint8_t> cr, std::span<const uint8_t> sr) {
  auto d = deriveEncryptionKey(k, kEnrollmentSuffix, cr, sr);
  if (!d) return d.error();
  return std::string(reinterpret_cast<const char*>(d->key.data()), d->key.size());
}
}  // namespace

// Registers the carrier and hands back the function that removes it. The entry stays until that
// function is called; merely dropping it removes nothing. It holds a plain this pointer, so the
// processor must outlive it, as those from enrollmentProcessorFor do.
Result<std::function<void()>> enrollmentProcessor::add(const HiddenConnPtr& c, std::span<const uint8_t> cr,
                                                       std::span<const uint8_t> sr) {
  auto id = enrollmentID(primaryKey, cr, sr);
  if (!id) return id.error();
  std::lock_guard lk(mu_);
  // emplace leaves an existing entry untouched, so a duplicate pair of randoms fails without
  // displacing the carrier registered first.
  if (!active_.emplace(*id, c).second) return NewError("tlsmirror: enrollment connection already exists");
  return std::function<void()>([this, key = *id] {
    std::lock_guard lk(mu_);
    active_.erase(key);
  });
}

// The lookup uses this processor's own key and the two randoms from the request. Wrong sizes are
// an error, while a well-formed request for an unregistered carrier is a plain false.
Result<bool> enrollmentProcessor::verify(const enrollmentConfirmationReq& r) const {
  if (r.CarrierClientHelloRandom.size() != 32 || r.CarrierServerHelloRandom.size() != 32)
    return NewError("tlsmirror: enrollment request is missing handshake random");
  auto id = enrollmentID(primaryKey, r.CarrierClientHelloRandom, r.CarrierServerHelloRandom);
  if (!id) return id.error();
  std::lock_guard lk(mu_);
  return active_.count(*id) > 0;
}

size_t enrollmentProcessor::Active() const {
  std::lock_guard lk(mu_);
  return active_.size();
}

// Gives one shared processor per primary key, so a carrier added through one caller is visible to
// a control connection served by another. The registry is never freed or pruned, so it also stays
// valid during static destruction.
std::shared_ptr<enrollmentProcessor> enrollmentProcessorFor(const PrimaryKey& k) {
  static std::mutex mu;
  static auto* registry = new std::map<std::string, std::shared_ptr<enrollmentProcessor>>();
  std::lock_guard lk(mu);
  auto& p = (*registry)[std::string(reinterpret_cast<const char*>(k.data()), k.size())];
  if (!p) p = std::make_shared<enrollmentProcessor>(k);
  return p;
}

// Maps each outcome to a status: 400 for bytes that do not parse, 500 for a failed read or an
// error from verify, which includes randoms of the wrong size. A negative answer is still a 200.
controlAnswer handleControlBody(enrollmentProcessor& p, const Result<std::string>& body) {
  if (!body) return {500, "failed to read request body: " + body.error().Message()};
  auto req = unmarshalEnrollmentConfirmationReq(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body->data()), body->size()));
  if (!req) return {400, "failed to unmarshal request: " + req.error().Message()};
  auto ok = p.verify(*req);
  if (!ok) return {500, "failed to verify connection enrollment: " + ok.error().Message()};
  // 08 is the tag of field 1 as a varint and 01 is true. False is sent as an empty body, the
  // protobuf default, and the last member selects the binary content type.
  return {200, *ok ? std::string("\x08\x01", 2) : std::string(), true};
}

// Only HTTP/2 without TLS is accepted, matching the client, which asks for "h2" on a plain stream.
// A key that does not decode closes the connection before anything is read.
awaitable<Result<void>> ServeEnrollmentControlConnection(Context ctx, ConnPtr conn, std::string primaryKey) {
  auto key = DecodePrimaryKey(primaryKey);
  if (!key) {
    (void)conn->Close();
    co_return key.error();
  }
  PrimaryKey k;
  std::memcpy(k.data(), key->data(), 32);
  auto p = enrollmentProcessorFor(k);
  hs::ServeOptions opts;
  opts.http1 = false;
  opts.h2 = true;
  opts.h2c = true;
  opts.stream_bodies = true;
  opts.max_connections = 1;
  auto handler = [p](hs::Request& req, hs::ResponseWriter& w) -> awaitable<void> {
    // Any proxy user reaches this host: a request is under 100 bytes, so the body is bounded.
    Result<std::string> body = std::string();
    uint8_t buf[1024];
    while (req.stream) {
      auto n = co_await req.stream->Read(buf);
      if (!n) {
        // End of stream is the normal finish. Another error replaces the bytes gathered so far, so
        // a truncated body is reported and not parsed.
        if (!Is(n.error(), ErrEOF)) body = n.error();
        break;
      }
      body->append(reinterpret_cast<const char*>(buf), *n);
      if (body->size() > kMaxControlBody) {
        // The loop ends here but the handler still runs on, so the client receives a 500 with this
        // message.
        body = NewError("http: request body too large");
        req.stream->Close();
        break;
      }
    }
    auto a = handleControlBody(*p, body);
    if (a.octets) {
      hs::HeaderReplace(w.Header(), "Content-Type", "application/octet-stream");
      hs::HeaderReplace(w.Header(), "Content-Length", std::to_string(a.body.size()));
    } else {
      hs::HeaderReplace(w.Header(), "Content-Type", "text/plain; charset=utf-8");
    }
    w.WriteHeader(a.status);
    w.Write(a.body);
    (void)co_await w.Flush();
  };
  co_await hs::Serve(ctx, conn, handler, opts);
  co_return Ok();
}

// A marker stored as false reads the same as no marker.
bool loopbackMarked(const Context& ctx, std::string_view id) {
  const auto* m = ctx.Value(kLoopbackMarkers);
  if (!m) return false;
  auto it = m->find(std::string(id));
  return it != m->end() && it->second;
}

// Copies the inherited map before changing it, so the parent context keeps its own view. Markers
// for other identifiers carry over and the same identifier is overridden.
Context withLoopbackMarker(const Context& ctx, std::string id, bool value) {
  std::map<std::string, bool> m;
  if (const auto* old = ctx.Value(kLoopbackMarkers)) m = *old;
  m[std::move(id)] = value;
  return WithValue(ctx, kLoopbackMarkers, std::move(m));
}

bool enrollmentBypassed(const Context& ctx) {
  const auto* b = ctx.Value(kEnrollmentBypass);
  return b && *b;
}

Context withEnrollmentBypass(const Context& ctx, bool value) { return WithValue(ctx, kEnrollmentBypass, value); }

// Runs the client side of the check: derive the control host, dial it, post the carrier's two
// randoms and read the verdict. The mirror must already have both randoms, otherwise it fails
// before dialling. Ok is returned only for a confirmed registration.
awaitable<Result<void>> HiddenConn::verifyConnectionEnrollment(Context parent, const ClientConfig& cfg) {
  // Keeps this object alive while the coroutine is suspended.
  auto self = shared_from_this();
  if (!cfg.Dialer) co_return NewError("tlsmirror: connection enrolment requires an enrollment dialer");
  auto rnd = mirror->handshakeRandom();
  if (!rnd) co_return rnd.error();
  auto id = deriveSecondaryKey(primaryKey, kServerIdentifierSuffix);
  if (!id) co_return id.error();
  const std::string host = base32HexLower(*id) + std::string(kControlHostSuffix);
  auto [tctx, release] = WithTimeout(parent, std::chrono::seconds(30));
  // The guards run in reverse order of declaration on each exit: the response body is closed
  // first, then the connection, and the timeout is released last.
  struct releaser {
    CancelFunc f;
    ~releaser() { f(); }
  } rel{release};
  const bool egress = cfg.config.ConnectionEnrolment && !cfg.config.ConnectionEnrolment->PrimaryEgressOutbound.empty();
  // The marker is written even when egress is false, so that it overrides a true value inherited
  // from the parent context.
  Context dctx = withLoopbackMarker(tctx, std::string(reinterpret_cast<const char*>(id->data()), id->size()), egress);
  dctx = withEnrollmentBypass(dctx, true);
  auto conn = co_await cfg.Dialer(dctx, "tcp", JoinHostPort(host, "80"));
  if (!conn) co_return conn.error();
  struct closer {
    ConnPtr c;
    ~closer() { (void)c->Close(); }
  } cl{*conn};
  enrollmentConfirmationReq req;
  req.ServerIdentifier.assign(id->begin(), id->end());
  req.CarrierClientHelloRandom.assign(rnd->first.begin(), rnd->first.end());
  req.CarrierServerHelloRandom.assign(rnd->second.begin(), rnd->second.end());
  const Bytes body = marshalEnrollmentConfirmationReq(req);
  // dctx carries the 30 second limit, so it covers the wait for response headers as well as the
  // dial.
  auto t = newTrafficHTTPTransport(dctx, *conn, "h2");
  if (!t) co_return t.error();
  trafficRequest r;
  r.method = "POST";
  r.scheme = "http";
  r.authority = host;
  r.path = "/";
  r.body.assign(body.begin(), body.end());
  auto resp = co_await (*t)->RoundTrip(dctx, std::move(r));
  if (!resp) co_return resp.error();
  struct bodyCloser {
    std::function<void()> f;
    ~bodyCloser() {
      if (f) f();
    }
  } bc{resp->close};
  if (resp->status != 200) co_return Errorf("tlsmirror: unexpected enrollment response status %d", resp->status);
  Bytes got;
  uint8_t buf[512];
  for (;;) {
    auto n = co_await resp->read(buf);
    if (!n) {
      if (Is(n.error(), ErrEOF)) break;
      co_return n.error();
    }
    got.insert(got.end(), buf, buf + *n);
    if (got.size() > kMaxControlBody) co_return NewError("tlsmirror: enrollment response too large");
  }
  auto enrolled = unmarshalEnrollmentConfirmationResp(got);
  if (!enrolled) co_return enrolled.error();
  // A negative verdict becomes an error, so callers have a single result to test. An empty 200
  // response also ends here.
  if (!*enrolled) co_return NewError("tlsmirror: connection enrollment failed");
  co_return Ok();
}

}  // namespace engine::transport::tlsmirror
