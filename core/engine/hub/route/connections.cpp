extern "C" {
#include <libknot/libknot.h>
}

#include <charconv>

#include "core/engine/common/encoding/base64/base64.h"
#include "core/engine/common/structure/json.h"
#include "core/engine/component/resolver/resolver.h"
#include "core/engine/dns/msg/msg.h"
#include "core/engine/hub/route/connections.h"
#include "core/engine/hub/route/routes.h"
#include "core/engine/hub/route/ws.h"
#include "core/engine/tunnel/statistic/manager.h"

namespace engine::hub::route {

namespace connections_detail {

namespace dmsg = dns::msg;

// The snapshot's JSON text, built on the blocking pool: with many tracked connections it
// costs milliseconds, which the relays on the loop must not wait for. The table is a
// concurrent map and the figures are atomics, so a pool thread may read them.
awaitable<std::string> SnapshotJSON() {
  auto build = [] { return tunnel::statistic::GlobalManager().Snapshot().MarshalJSON(); };
  std::string text = co_await RunBlocking(build);
  co_return text;
}

// A plain request gets one snapshot. A WebSocket request gets a stream of them that runs until a
// write or the wait between two messages fails, and the socket is then closed.
awaitable<void> getConnections(Request& req, ResponseWriter& w) {
  if (!IsWebSocketRequest(req)) {
    std::string text = co_await SnapshotJSON();
    RenderJSONText(w, 0, text);
    co_return;
  }
  Result<ConnPtr> conn = co_await wsUpgrade(req, w);
  if (!conn) co_return;
  // The interval is read only after the upgrade, when an HTTP error can no longer be sent, so a
  // malformed value shows up to the client as a closed socket.
  std::optional<Duration> period = StreamInterval(QueryGet(req.Query(), "interval"));
  if (!period) {
    (void)(*conn)->Close();
    co_return;
  }
  std::string buf;
  for (;;) {
    buf = co_await SnapshotJSON();
    buf.push_back('\n');
    // The span only views buf, so buf must stay untouched until the awaited write has finished.
    // The next snapshot replaces it after that.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
    Result<void> sent = co_await wsWriteServerMessage(*conn, 1, bytes, TestingKnobs().serve.write_timeout);
    if (!sent) break;
    // The wait starts after the send, so the period is a pause and not a fixed rate: with
    // interval=1000 and 50 ms spent on snapshot and write, messages come about 1050 ms apart.
    Result<void> slept = co_await Sleep(req.ctx, *period);
    if (!slept) break;
  }
  (void)(*conn)->Close();
}

awaitable<void> closeConnection(Request& req, ResponseWriter& w) {
  // An id that is not found gets the same answer as one that was closed, so a client may repeat
  // the request.
  if (auto t = tunnel::statistic::GlobalManager().Get(req.Param("id"))) (void)t->Close();
  NoContent(w);
  co_return;
}

awaitable<void> closeAllConnections(Request&, ResponseWriter& w) {
  // The trackers are gathered first and closed once Range has returned, so no Close runs in the
  // middle of the walk over the table.
  std::vector<tunnel::statistic::TrackerPtr> all;
  tunnel::statistic::GlobalManager().Range([&](const tunnel::statistic::TrackerPtr& t) {
    all.push_back(t);
    return true;
  });
  for (auto& t : all) (void)t->Close();
  NoContent(w);
  co_return;
}

awaitable<void> queryDNS(Request& req, ResponseWriter& w) {
  auto resolver = component::resolver::DefaultResolver();
  if (!resolver) {
    RenderError(w, 500, newError("DNS section is disabled"));
    co_return;
  }
  std::string name = QueryGet(req.Query(), "name");
  std::string type_text = QueryGet(req.Query(), "type");
  // A missing type means A. The match below is case-sensitive, so "type=aaaa" is answered with
  // 400.
  if (type_text.empty()) type_text = "A";
  std::optional<uint16_t> qtype = TypeFromMnemonic(type_text);
  if (!qtype) {
    RenderError(w, 400, newError("invalid query type"));
    co_return;
  }
  dmsg::Msg query = dmsg::Msg::Query(dmsg::Fqdn(name), *qtype);
  // The exchange runs under its own five-second limit. The context is cancelled right after the
  // await, before the result is looked at, so the success and error paths both release it.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(5));
  Result<dmsg::Msg> reply = co_await resolver->ExchangeContext(ctx, std::move(query));
  cancel();
  if (!reply) {
    RenderError(w, 500, newError(reply.error().Message()));
    co_return;
  }
  RenderJSONText(w, 0, QueryAnswerJSON(*reply));
}

}  // namespace connections_detail

// Examples: "" gives 1000 ms, "250" gives 250 ms, "-5" is raised to 100 ms, and "+5" or "2s" gives
// none.
std::optional<Duration> StreamInterval(std::string_view text) {
  if (text.empty()) return std::chrono::milliseconds(1000);
  int64_t ms = 0;
  const char* end = text.data() + text.size();
  const char* start = text.data();
  if (*start == '+') return std::nullopt;
  auto [p, ec] = std::from_chars(start, end, ms);
  // The whole text must be used up: for "100ms" the parse succeeds but stops at 'm', so p is not
  // end. A number too large for int64_t is reported through ec.
  if (ec != std::errc() || p != end) return std::nullopt;
  // A period of zero or less cannot drive the sender; a stream that asks for it gets the
  // shortest period the sender keeps, rather than a loop that never yields.
  if (ms < kMinStreamIntervalMs) ms = kMinStreamIntervalMs;
  // The cap is 2^40 ms, about 34.8 years. It leaves room for conversion to a finer unit: in
  // nanoseconds it is about 1.1e18, which still fits a signed 64-bit count.
  constexpr int64_t kMaxMs = int64_t(1) << 40;
  if (ms > kMaxMs) ms = kMaxMs;
  return std::chrono::milliseconds(ms);
}

// Parses the name to a number, prints the number back and accepts only an identical text. "AAAA"
// gives 28 and prints as "AAAA"; "aaaa" also gives 28 but differs from the printed form.
std::optional<uint16_t> TypeFromMnemonic(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  std::string s(text);
  uint16_t t = 0;
  if (knot_rrtype_from_string(s.c_str(), &t) != 0) return std::nullopt;
  char buf[64];
  if (knot_rrtype_to_string(t, buf, sizeof buf) < 0) return std::nullopt;
  // Exactly as the codec writes the name, and not the generic "TYPE123" form.
  if (s != buf || s.starts_with("TYPE")) return std::nullopt;
  return t;
}

// Builds a temporary set holding this one record and lets libknot print its data. The result is
// empty if the name cannot be parsed, the data cannot be added or the printing keeps failing.
std::string RecordData(const dns::msg::RR& rr) {
  knot_dname_t* owner = knot_dname_from_str_alloc(rr.name.empty() ? "." : rr.name.c_str());
  if (!owner) return {};
  knot_rrset_t rs;
  knot_rrset_init(&rs, owner, rr.type, rr.cls, rr.ttl);
  std::string out;
  if (knot_rrset_add_rdata(&rs, rr.rdata.data(), static_cast<uint16_t>(rr.rdata.size()), nullptr) == KNOT_EOK) {
    std::vector<char> buf(4096);
    // A negative result is taken as a buffer that is too small. The six tries use 4096, 8192,
    // 16384, 32768, 65536 and 131072 bytes.
    for (int tries = 0; tries < 6; tries++) {
      int n = knot_rrset_txt_dump_data(&rs, 0, buf.data(), buf.size(), &KNOT_DUMP_STYLE_DEFAULT);
      if (n >= 0) {
        out.assign(buf.data(), static_cast<size_t>(n));
        break;
      }
      buf.resize(buf.size() * 2);
    }
  }
  // Frees the owner name, which the set took over at init, and the copied data. A failed add must
  // reach this line too, so nothing after the init returns early.
  knot_rrset_clear(&rs, nullptr);
  return out;
}

// The key order is kept by hand through the order of the calls: "AD" precedes "Additional" because
// 'D' sorts before 'd'. A new key has to go in at its sorted place.
std::string QueryAnswerJSON(const dns::msg::Msg& m) {
  common::structure::JSONWriter j;
  auto records = [&j](std::string_view key, const std::vector<dns::msg::RR>& rrs) {
    // An empty section leaves its key out altogether, unlike "Question", which is written even as
    // an empty array.
    if (rrs.empty()) return;
    j.Key(key);
    j.BeginArray();
    for (const auto& rr : rrs) {
      j.BeginObject();
      j.Key("TTL");
      j.Uint(rr.ttl);
      j.Key("data");
      j.String(RecordData(rr));
      j.Key("name");
      j.String(rr.name);
      j.Key("type");
      j.Uint(rr.type);
      j.EndObject();
    }
    j.EndArray();
  };
  j.BeginObject();
  j.Key("AD");
  j.Bool(m.authenticated_data);
  records("Additional", m.extra);
  records("Answer", m.answer);
  records("Authority", m.ns);
  j.Key("CD");
  j.Bool(m.checking_disabled);
  j.Key("Question");
  j.BeginArray();
  for (const auto& q : m.question) {
    j.BeginObject();
    j.Key("Name");
    j.String(q.name);
    j.Key("Qclass");
    j.Uint(q.qclass);
    j.Key("Qtype");
    j.Uint(q.qtype);
    j.EndObject();
  }
  j.EndArray();
  j.Key("RA");
  j.Bool(m.recursion_available);
  j.Key("RD");
  j.Bool(m.recursion_desired);
  j.Key("Status");
  j.Uint(m.rcode);
  j.Key("TC");
  j.Bool(m.truncated);
  j.EndObject();
  return j.Take();
}

// Takes a DNS message in wire form from the "dns" parameter of a GET or the body of a POST and
// relays it as it is. Errors are answered in plain text, not JSON.
awaitable<void> dohHandler(Request& req, ResponseWriter& w) {
  if (!component::resolver::DefaultResolver()) {
    RenderPlain(w, 500, "DNS section is disabled");
    co_return;
  }
  std::vector<uint8_t> query;
  if (req.method == "GET") {
    auto decoded = common::encoding::base64::RawURLEncoding.DecodeString(QueryGet(req.Query(), "dns"));
    if (!decoded) {
      RenderPlain(w, 500, decoded.error().Message());
      co_return;
    }
    query = std::move(*decoded);
  } else if (req.method == "POST") {
    // The comparison is exact, so a content type with parameters after it is refused.
    if (req.Header("Content-Type") != "application/dns-message") {
      RenderPlain(w, 500, "invalid content-type");
      co_return;
    }
    query.assign(req.body.begin(), req.body.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(req.body.size(), 65535)));
  } else {
    RenderPlain(w, 405, "method not allowed");
    co_return;
  }
  // The reply is only a view of bytes. Both buffers handed to the relay are locals of this
  // coroutine, so a view into either stays valid until the final Write.
  std::vector<uint8_t> out(2048 + 512);
  std::vector<uint8_t> own;
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(5));
  Result<std::span<const uint8_t>> reply = co_await component::resolver::RelayDnsPacket(
      ctx, std::span<const uint8_t>(query), std::span<uint8_t>(out), &own);
  cancel();
  if (!reply) {
    RenderPlain(w, 500, reply.error().Message());
    co_return;
  }
  HeaderReplace(w.Header(), "Content-Type", "application/dns-message");
  w.WriteHeader(200);
  w.Write(std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
}

void connectionRouter(RouteTable& t) {
  t.Add("GET", "/connections", connections_detail::getConnections);
  t.Add("DELETE", "/connections", connections_detail::closeAllConnections);
  t.Add("DELETE", "/connections/{id}", connections_detail::closeConnection);
}

void dnsRouter(RouteTable& t) { t.Add("GET", "/dns/query", connections_detail::queryDNS); }

}  // namespace engine::hub::route
