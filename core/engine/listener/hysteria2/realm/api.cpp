/*
 * Answers the HTTP API by which a server registers a realm and keeps it alive, and a client asks
 * to be connected to it. Serve splits the path and picks a handler, which checks the realm name
 * first, then the caller and the input, before it acts on the shared Registry. Register and
 * Connect need the realm token; the other handlers need the token of a session. A server
 * registers, then listens on Events. Connect parks under a nonce, sends a "punch" event to that
 * stream and is woken by ConnectResponse with the same nonce, or falls back to the registered
 * addresses.
 */
#include "core/engine/listener/hysteria2/realm/api.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "core/engine/common/netip/netip.h"
#include "core/engine/log/log.h"

namespace engine::listener::hysteria2_realm {

namespace hs = component::httpserver;
using json = nlohmann::json;

namespace {

// Folds ASCII letters only. It lets JSON keys match in any case, so "Nonce" counts as "nonce".
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A text field: a string, or null (which leaves it as it was).
bool TextField(const json& v, std::string& out) {
  // Returning true without touching out means that null is accepted and the earlier value stays.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// True for empty text; it is the length test in ValidateHexField that refuses an empty value.
bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::optional<RequestBody> ParseRequestBody(std::string_view body) {
  json v;
  // The false turns exceptions off, so broken input shows up in the parse result and is_errored
  // instead of being thrown.
  nlohmann::detail::json_sax_dom_parser<json> sax(v, false);
  // Not strict: the first value ends the read, whatever follows it.
  if (!json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, false) || sax.is_errored()) {
    return std::nullopt;
  }
  RequestBody out;
  // A bare null counts as an object without fields; the handlers' own checks then decide whether
  // that is enough.
  if (v.is_null()) return out;
  if (!v.is_object()) return std::nullopt;
  // Unknown keys are ignored. Keys differing only in case are separate entries visited in sorted
  // order, so with both "Nonce" and "nonce" present the lower-case one is applied last.
  for (const auto& [key, val] : v.items()) {
    if (EqualFold(key, "addresses")) {
      if (val.is_null()) {
        // No list is not the same as an empty list: Heartbeat keeps the old addresses for the
        // first and refuses the second.
        out.addresses.reset();
        continue;
      }
      if (!val.is_array()) return std::nullopt;
      std::vector<std::string> list;
      for (const auto& e : val) {
        // Starts empty for each element, so a null in the list becomes an empty string and does
        // not repeat its neighbour.
        std::string s;
        if (!TextField(e, s)) return std::nullopt;
        list.push_back(std::move(s));
      }
      out.addresses = std::move(list);
    } else if (EqualFold(key, "nonce")) {
      if (!TextField(val, out.nonce)) return std::nullopt;
    } else if (EqualFold(key, "obfs")) {
      if (!TextField(val, out.obfs)) return std::nullopt;
    }
  }
  return out;
}

// Returns the text of the complaint, so an empty optional means the list is good. The count is
// checked before any address is parsed, and the first bad one is named.
std::optional<std::string> ValidateAddresses(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return std::string("at least one address required");
  if (addresses.size() > kMaxAddresses) return Sprintf("too many addresses (max %d)", int(kMaxAddresses));
  for (const auto& a : addresses) {
    if (!AddrPort::Parse(a)) return Sprintf("invalid address: %s", a);
  }
  return std::nullopt;
}

// Also returns a complaint or nothing. The length counts characters, so 32 stands for 16 bytes.
std::optional<std::string> ValidateHexField(std::string_view name, std::string_view value, size_t length) {
  if (value.size() != length) return Sprintf("%s must be %d hex characters", name, int(length));
  if (!IsHex(value)) return Sprintf("%s must be valid hex", name);
  return std::nullopt;
}

// Gives "" both for a missing header and for another scheme; the prefix must match exactly, case
// included. Callers therefore have to treat an empty token as no token.
std::string Bearer(const hs::Request& req) {
  std::string v = req.Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (v.size() < kPrefix.size() || std::string_view(v).substr(0, kPrefix.size()) != kPrefix) return "";
  return v.substr(kPrefix.size());
}

namespace {

// A host text as an IP, IPv4-mapped addresses unmapped; none when it is not one.
std::optional<std::string> IPText(std::string_view host) {
  auto ip = IP::Parse(host);
  if (!ip) return std::nullopt;
  // With mapped addresses unmapped, one IPv4 client has a single text form, and Register is given
  // the same text whichever way it connected.
  return ip->Unmap().String();
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// The header is read only when its name is configured. If it is missing or holds no IP, the
// connection's own remote address is used.
std::string ClientIP(const hs::Request& req, const std::string& proxyHeader) {
  if (!proxyHeader.empty()) {
    std::string v = req.Header(proxyHeader);
    if (!v.empty()) {
      // Of a list such as "a, b" only the first entry counts; without a comma the whole value is
      // taken.
      std::string_view first = Trim(std::string_view(v).substr(0, v.find(',')));
      std::string host(first);
      // The entry may carry a port. If it does not split, host keeps the entry as it stands.
      if (auto hp = SplitHostPort(first)) host = hp->first;
      if (auto ip = IPText(host)) return *ip;
    }
  }
  std::string remote = req.remote.String();
  std::string host = remote;
  if (auto hp = SplitHostPort(remote)) host = hp->first;
  if (auto ip = IPText(host)) return *ip;
  // Reached when the remote is not an IP; the plain text is still of use in logs and as a key.
  return host;
}

std::string EncodeJSON(const json& value) {
  // Compact output puts everything on one line, with newlines inside strings escaped, which Events
  // relies on. The replace handler swaps invalid UTF-8 for the replacement character, where the
  // default would throw.
  const std::string raw = value.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); i++) {
    const char c = raw[i];
    // Outside strings JSON has none of these characters, so the escapes always land inside a
    // string and decode to the same value.
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      // Line and paragraph separators break script contexts as the HTML characters do.
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // The separator takes three bytes; the loop's own step covers the first and this skips the
      // other two.
      i += 2;
    } else {
      out += c;
    }
  }
  out += '\n';
  return out;
}

namespace {

constexpr std::string_view kLogPrefix = "[RealmServer] ";

template <class... A>
void Debug(std::string_view format, const A&... args) {
  log::Debugln(std::string(kLogPrefix) + std::string(format), args...);
}

void WriteJSON(hs::ResponseWriter& w, int status, const json& value) {
  hs::HeaderReplace(w.Header(), "Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(EncodeJSON(value));
}

// Gives errors one shape, a fixed code for programs and a message for people, as in
// {"error":"realm_taken","message":"realm already registered"}.
void WriteErr(hs::ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  WriteJSON(w, status, json{{"error", code}, {"message", message}});
}

void BadRequest(hs::ResponseWriter& w, std::string_view message) { WriteErr(w, 400, "bad_request", message); }
void InvalidJSON(hs::ResponseWriter& w) { BadRequest(w, "invalid json"); }
void BadSession(hs::ResponseWriter& w) { WriteErr(w, 401, "invalid_token", "invalid session token"); }
void NotRegistered(hs::ResponseWriter& w) { WriteErr(w, 404, "realm_not_found", "realm not registered"); }

// The body cut at the limit: a longer one reads as broken JSON.
std::optional<RequestBody> Decode(const hs::Request& req) {
  if (req.body.size() > kBodyLimit) return std::nullopt;
  return ParseRequestBody(req.body);
}

// Constant time in the length of the configured token: a guesser learns nothing from the
// time a refusal takes.
bool SameToken(std::string_view want, std::string_view got) {
  uint8_t diff = want.size() == got.size() ? 0 : 1;
  // The loop never stops early. Past the end of got it compares want[i] with its own complement,
  // which always differs and reads nothing out of range: "ab" against "a" ends with diff 255.
  for (size_t i = 0; i < want.size(); i++) diff |= uint8_t(want[i] ^ (i < got.size() ? got[i] : ~want[i]));
  return diff == 0;
}

// Its own fields are just the registry and the options, so concurrent requests meet only in the
// registry. Shared ownership lets a suspended request keep the object alive.
class api : public std::enable_shared_from_this<api> {
 public:
  api(RegistryPtr r, APIOptions o) : r_(std::move(r)), o_(o) {}

  awaitable<void> Serve(hs::Request& req, hs::ResponseWriter& w) {
    auto self = shared_from_this();
    // The path's segments, each unescaped on its own (an escaped "/" stays inside its segment).
    std::vector<std::string> seg;
    // The raw path is split first and unescaped afterwards; the other way round, an escaped slash
    // would add a segment.
    std::string_view p = req.raw_path;
    bool bad = p.empty() || p.front() != '/';
    if (!bad) p.remove_prefix(1);
    while (!bad) {
      size_t slash = p.find('/');
      auto one = hs::PathUnescape(p.substr(0, slash));
      if (!one) {
        bad = true;
        break;
      }
      // "/v1/room/connects/ab" gives "v1", "room", "connects", "ab". A trailing slash leaves an
      // empty last segment, so "/v1/room/" has three segments and matches no route.
      seg.push_back(std::move(*one));
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    // The route is settled before the method is looked at, so an unknown path gives 404 and a
    // known path with the wrong method gives 405.
    enum Route { kNone, kRealm, kHeartbeat, kEvents, kConnect, kConnects } route = kNone;
    if (!bad && seg.size() >= 2 && seg[0] == "v1" && !seg[1].empty()) {
      if (seg.size() == 2) route = kRealm;
      else if (seg.size() == 3 && seg[2] == "heartbeat") route = kHeartbeat;
      else if (seg.size() == 3 && seg[2] == "events") route = kEvents;
      else if (seg.size() == 3 && seg[2] == "connect") route = kConnect;
      else if (seg.size() == 4 && seg[2] == "connects" && !seg[3].empty()) route = kConnects;
    }
    const std::string& m = req.method;
    auto notAllowed = [&] { BadRequest405(w); };
    switch (route) {
      case kNone:
        WriteErr(w, 404, "not_found", "unknown path");
        co_return;
      case kRealm:
        if (m == "POST") co_return co_await Register(req, w, seg[1]);
        if (m == "DELETE") co_return Deregister(req, w, seg[1]);
        co_return notAllowed();
      case kHeartbeat:
        if (m == "POST") co_return Heartbeat(req, w, seg[1]);
        co_return notAllowed();
      case kEvents:
        if (m == "GET" || m == "HEAD") co_return co_await Events(req, w, seg[1]);
        co_return notAllowed();
      case kConnect:
        if (m == "POST") co_return co_await Connect(req, w, seg[1]);
        co_return notAllowed();
      case kConnects:
        if (m == "POST") co_return ConnectResponse(req, w, seg[1], seg[3]);
        co_return notAllowed();
    }
  }

 private:
  static void BadRequest405(hs::ResponseWriter& w) { WriteErr(w, 405, "bad_request", "method not allowed"); }

  // Writes the 400 itself, so callers only return on false. PartialMatch accepts a match anywhere
  // in the name; limits on the whole name have to come from anchors in the pattern.
  bool ValidRealm(hs::ResponseWriter& w, const std::string& id) {
    if (RE2::PartialMatch(id, r_->Pattern())) return true;
    BadRequest(w, "invalid realm name");
    return false;
  }
  bool RealmTokenOK(const hs::Request& req) const {
    // The empty test comes first because SameToken finds two empty strings equal: with no token
    // configured, a request without one would pass.
    return !r_->RealmToken().empty() && SameToken(r_->RealmToken(), Bearer(req));
  }
  SessionPtr SessionOf(const hs::Request& req, const std::string& id) const {
    auto s = r_->GetSessionByToken(Bearer(req));
    // A session counts only for its own realm. A token for another realm looks the same to the
    // caller as an unknown one.
    if (!s || s->realmID != id) return nullptr;
    return s;
  }

  awaitable<void> Register(hs::Request& req, hs::ResponseWriter& w, std::string id) {
    if (!ValidRealm(w, id)) co_return;
    const std::string ip = ClientIP(req, r_->ProxyHeader());
    if (!RealmTokenOK(req)) {
      Debug("register unauthorized realm=%s remote=%s", id, ip);
      co_return WriteErr(w, 401, "invalid_token", "invalid realm token");
    }
    auto body = Decode(req);
    if (!body || req.body.empty()) co_return InvalidJSON(w);
    // A missing list becomes an empty one, which ValidateAddresses refuses with "at least one
    // address required".
    std::vector<std::string> addrs = body->addresses.value_or(std::vector<std::string>{});
    if (auto bad = ValidateAddresses(addrs)) co_return BadRequest(w, *bad);
    // Taken now because addrs is moved into the registry on the next line and the log still needs
    // the number.
    const size_t count = addrs.size();
    auto [admission, s] = r_->Register(id, ip, std::move(addrs));
    switch (admission) {
      case Admission::kTaken:
        Debug("register conflict realm=%s remote=%s", id, ip);
        co_return WriteErr(w, 409, "realm_taken", "realm already registered");
      case Admission::kGlobalLimit:
        Debug("register rejected (global limit) realm=%s remote=%s", id, ip);
        co_return WriteErr(w, 429, "realm_limit_reached", "global realm limit reached");
      case Admission::kIPLimit:
        Debug("register rejected (per-ip limit) realm=%s remote=%s", id, ip);
        co_return WriteErr(w, 429, "ip_limit_reached", "per-ip realm limit reached");
      case Admission::kAdmitted:
        break;
    }
    // The log gets TokenTag of the id; the id itself goes into the answer.
    Debug("registered realm=%s session=%s addresses=%d remote=%s", id, TokenTag(s->id), int(count), ip);
    WriteJSON(w, 200, json{{"session_id", s->id}, {"ttl", kTTLSeconds}});
  }

  void Deregister(hs::Request& req, hs::ResponseWriter& w, const std::string& id) {
    if (!ValidRealm(w, id)) return;
    const std::string ip = ClientIP(req, r_->ProxyHeader());
    auto s = SessionOf(req, id);
    if (!s) {
      Debug("deregister unauthorized realm=%s remote=%s", id, ip);
      return BadSession(w);
    }
    Debug("deregistered realm=%s session=%s remote=%s", id, TokenTag(s->id), ip);
    r_->RemoveSession(s);
    w.WriteHeader(204);
  }

  // The body is optional here: an empty one only renews the session, while one with addresses
  // replaces the list as well.
  void Heartbeat(hs::Request& req, hs::ResponseWriter& w, const std::string& id) {
    if (!ValidRealm(w, id)) return;
    const std::string ip = ClientIP(req, r_->ProxyHeader());
    auto s = SessionOf(req, id);
    if (!s) {
      Debug("heartbeat unauthorized realm=%s remote=%s", id, ip);
      return BadSession(w);
    }
    // Stays empty when no list was sent, which differs from an empty list and is what the log
    // reports as addressesUpdated=false.
    std::optional<std::vector<std::string>> addrs;
    if (!req.body.empty()) {
      auto body = Decode(req);
      if (!body) return InvalidJSON(w);
      addrs = std::move(body->addresses);
      if (addrs) {
        if (auto bad = ValidateAddresses(*addrs)) return BadRequest(w, *bad);
      }
    }
    // A session that was found can still be refused here; the caller then gets the same 401 as for
    // an unknown token.
    if (!r_->Refresh(s, addrs)) {
      Debug("heartbeat closed realm=%s session=%s remote=%s", id, TokenTag(s->id), ip);
      return BadSession(w);
    }
    Debug("heartbeat realm=%s session=%s addressesUpdated=%t remote=%s", id, TokenTag(s->id), addrs.has_value(), ip);
    // A lost acknowledgement is only logged. The heartbeat has already counted, and the answer
    // below carries the same ttl.
    if (!r_->SendEvent(s, "heartbeat_ack", EncodeJSON(json{{"ttl", kTTLSeconds}}))) {
      Debug("heartbeat ack dropped realm=%s session=%s remote=%s", id, TokenTag(s->id), ip);
    }
    WriteJSON(w, 200, json{{"ttl", kTTLSeconds}});
  }

  // Stays open for as long as the session and the reader last, passing on queued events one at a
  // time. SendEvent, called by Heartbeat and Connect, is what feeds it.
  awaitable<void> Events(hs::Request& req, hs::ResponseWriter& w, std::string id) {
    if (!ValidRealm(w, id)) co_return;
    const std::string ip = ClientIP(req, r_->ProxyHeader());
    auto s = SessionOf(req, id);
    if (!s) {
      Debug("events unauthorized realm=%s remote=%s", id, ip);
      co_return BadSession(w);
    }
    const std::string tag = TokenTag(s->id);
    Debug("events connected realm=%s session=%s remote=%s", id, tag, ip);
    auto& h = w.Header();
    hs::HeaderReplace(h, "Content-Type", "text/event-stream");
    hs::HeaderReplace(h, "Cache-Control", "no-cache");
    hs::HeaderReplace(h, "Connection", "keep-alive");
    w.WriteHeader(200);
    // Sends the headers at once, so the server sees the stream open without waiting for a first
    // event.
    if (!co_await w.Flush()) {
      Debug("events disconnected realm=%s session=%s remote=%s", id, tag, ip);
      co_return;
    }
    auto events = s->events;
    for (;;) {
      // Receive takes one context but two things must end the wait: the request's end and the
      // session's. A fresh context per round joins them, and cancel below releases it once the
      // wait is over.
      auto [ctx, cancel] = WithCancel(req.ctx);
      auto reg = s->done.AfterFunc(cancel);
      auto ev = co_await events->Receive(ctx);
      cancel();
      if (!ev) {
        // Both cases end the stream; the test only tells them apart for the log.
        if (s->done.Done()) {
          Debug("events closed realm=%s session=%s remote=%s", id, tag, ip);
        } else {
          Debug("events disconnected realm=%s session=%s remote=%s", id, tag, ip);
        }
        co_return;
      }
      // The data is one JSON line; its closing newline is the line's end.
      std::string data = ev->data;
      if (!data.empty() && data.back() == '\n') data.pop_back();
      // A blank line ends an event, so the data must hold no line break of its own. EncodeJSON
      // leaves only the final one, removed just above.
      w.Write(Sprintf("event: %s\ndata: %s\n\n", ev->kind, data));
      // A reader that takes nothing for the write time-out loses its stream.
      if (!co_await w.Flush()) {
        Debug("events disconnected realm=%s session=%s remote=%s", id, tag, ip);
        co_return;
      }
    }
  }

  awaitable<void> Connect(hs::Request& req, hs::ResponseWriter& w, std::string id) {
    auto self = shared_from_this();
    if (!ValidRealm(w, id)) co_return;
    const std::string ip = ClientIP(req, r_->ProxyHeader());
    if (!RealmTokenOK(req)) {
      Debug("connect unauthorized realm=%s remote=%s", id, ip);
      co_return WriteErr(w, 401, "invalid_token", "invalid realm token");
    }
    auto body = Decode(req);
    if (!body || req.body.empty()) co_return InvalidJSON(w);
    std::vector<std::string> addrs = body->addresses.value_or(std::vector<std::string>{});
    if (auto bad = ValidateAddresses(addrs)) co_return BadRequest(w, *bad);
    // Nonce and obfs are checked before the realm is looked up, so malformed input never reaches
    // the registry or the server's event stream.
    if (auto bad = ValidateHexField("nonce", body->nonce, 32)) co_return BadRequest(w, *bad);
    if (auto bad = ValidateHexField("obfs", body->obfs, 64)) co_return BadRequest(w, *bad);
    auto found = r_->Lookup(id);
    if (!found) {
      Debug("connect realm not found realm=%s remote=%s", id, ip);
      co_return NotRegistered(w);
    }
    // The second part is the server's address list from the lookup, kept for the case that no
    // fresh one arrives.
    auto [s, fallback] = std::move(*found);
    const std::string tag = TokenTag(s->id);
    // Must come before the event is sent: a server that answers quickly would otherwise find no
    // attempt under this nonce and get a 404.
    auto pending = r_->RegisterPending(s, body->nonce);
    if (!pending) {
      Debug("connect rate limited (pending) realm=%s session=%s remote=%s", id, tag, ip);
      co_return WriteErr(w, 503, "rate_limited", "too many in-flight connect attempts");
    }
    // Removes the pending attempt on every way out, early returns included, so it does not go on
    // counting against the limit. The bare Registry pointer is good because self keeps the api,
    // and with it r_, alive.
    struct cancelOnEnd {
      Registry* r;
      SessionPtr s;
      std::string nonce;
      ~cancelOnEnd() { r->CancelPending(s, nonce); }
    } guard{r_.get(), s, body->nonce};
    json punch{{"addresses", addrs}, {"nonce", body->nonce}, {"obfs", body->obfs}};
    // Hands the client's addresses to the server. If the event cannot be queued, the client gets a
    // 503 at once and does not sit out the wait.
    if (!r_->SendEvent(s, "punch", EncodeJSON(punch))) {
      Debug("connect rate limited realm=%s session=%s remote=%s", id, tag, ip);
      co_return WriteErr(w, 503, "rate_limited", "server event buffer full");
    }
    Debug("connect notified realm=%s session=%s clientAddresses=%d serverAddresses=%d remote=%s", id, tag,
          int(addrs.size()), int(fallback.size()), ip);
    // The wait ends with an answer, after connectWait, when the client leaves or when the session
    // closes.
    auto [ctx, cancel] = WithTimeout(req.ctx, o_.connectWait);
    auto reg = s->done.AfterFunc(cancel);
    auto answer = co_await pending->Receive(ctx);
    cancel();
    std::vector<std::string> chosen;
    if (answer) {
      if (!answer->addresses.empty()) {
        Debug("connect fresh addresses realm=%s session=%s addresses=%d remote=%s", id, tag,
              int(answer->addresses.size()), ip);
        chosen = std::move(answer->addresses);
      } else {
        // An answer without addresses means that the registered ones still hold.
        chosen = std::move(fallback);
      }
    } else if (pending->Closed() || s->done.Done()) {
      // A closed session is tested before the client's leaving and the time-out, since in all
      // three the answer is just missing. Falling back here would hand out addresses of a realm
      // that is gone.
      Debug("connect canceled realm=%s session=%s remote=%s", id, tag, ip);
      co_return NotRegistered(w);
    } else if (req.ctx.Done()) {
      co_return;  // the client left
    } else {
      Debug("connect response timed out realm=%s session=%s remote=%s", id, tag, ip);
      // A time-out is not an error: the client still gets a 200, with the addresses from the
      // lookup.
      chosen = std::move(fallback);
    }
    WriteJSON(w, 200, json{{"addresses", chosen}, {"nonce", body->nonce}, {"obfs", body->obfs}});
  }

  // The server's half of Connect: its addresses travel through DeliverPending to the request
  // waiting under the nonce in the path.
  void ConnectResponse(hs::Request& req, hs::ResponseWriter& w, const std::string& id, const std::string& nonce) {
    if (!ValidRealm(w, id)) return;
    const std::string ip = ClientIP(req, r_->ProxyHeader());
    if (auto bad = ValidateHexField("nonce", nonce, 32)) return BadRequest(w, *bad);
    auto s = SessionOf(req, id);
    if (!s) {
      Debug("connect-response unauthorized realm=%s remote=%s", id, ip);
      return BadSession(w);
    }
    auto body = Decode(req);
    if (!body || req.body.empty()) return InvalidJSON(w);
    std::vector<std::string> addrs = body->addresses.value_or(std::vector<std::string>{});
    if (auto bad = ValidateAddresses(addrs)) return BadRequest(w, *bad);
    // Counted before the move below, for the log line after it.
    const size_t count = addrs.size();
    if (r_->DeliverPending(s, nonce, std::move(addrs))) {
      Debug("connect-response delivered realm=%s session=%s addresses=%d remote=%s", id, TokenTag(s->id), int(count),
            ip);
      w.WriteHeader(204);
      return;
    }
    // Reached when no attempt waits under this nonce, for example because Connect has timed out
    // and its guard has removed the entry.
    Debug("connect-response no pending realm=%s session=%s nonce=%s remote=%s", id, TokenTag(s->id), nonce, ip);
    WriteErr(w, 404, "attempt_not_found", "no pending attempt for nonce");
  }

  RegistryPtr r_;
  APIOptions o_;
};

}  // namespace

hs::Handler Routes(RegistryPtr registry, APIOptions options) {
  // Copies of the handler share this one object. The lambda is no coroutine itself; it passes on
  // the one from Serve, which holds its own reference while it runs.
  auto a = std::make_shared<api>(std::move(registry), options);
  return [a](hs::Request& req, hs::ResponseWriter& w) -> awaitable<void> { return a->Serve(req, w); };
}

}  // namespace engine::listener::hysteria2_realm
