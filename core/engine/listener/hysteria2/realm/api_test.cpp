// The realm rendezvous server with curl as its client, plain and over TLS: every refusal of
// the API with its exact status and body, the connect's three endings (fresh addresses from
// the server, the registered ones after the wait, the session ending), the event stream, no
// session token in any log line, a stalled event reader dropped, the readers of bodies and
// client IPs, and the "hysteria2-realm" listener kind.

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "core/engine/common/net/deadline/pipe.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/listener/hysteria2/realm/realm.h"
#include "core/engine/listener/kinds/servers.h"
#include "core/engine/listener/manager/manager.h"
#include "core/engine/common/observable/observable.h"
#include "core/engine/log/log.h"
#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/pki.h"

namespace engine::listener::hysteria2_realm {
namespace {

namespace pki = zup::interop::dialer;
using json = nlohmann::json;

constexpr std::string_view kToken = "realm-secret";
// Exactly 32 hex digits, the length ValidateHexField demands for a nonce. The refusal table drops
// the first digit to get 31, which leaves valid hex of the wrong length.
const std::string kNonce = "00112233445566778899aabbccddeeff";
// 64 times the letter a, itself a hex digit, so it passes both the length and the digit check.
// Cutting two characters leaves 62 valid digits, so that row can fail on length alone.
const std::string kObfs(64, 'a');

// Status 0 stands for no HTTP answer: either the output could not be split, or curl printed 000
// because it got no response.
struct Reply {
  int status = 0;
  std::string body;
};

// One curl request: its status and body.
struct Curl {
  std::string base;  // "http://127.0.0.1:port"
  // Pasted into the shell line without quotes, so it may hold several words, such as an option and
  // its file.
  std::string extra;  // e.g. "--cacert file"
  // Shared, so copies of a Curl, like the one ConnectInto takes by value, keep using one directory
  // and the body files in it stay in place while a copy is in use.
  std::shared_ptr<pki::TempDir> dir = std::make_shared<pki::TempDir>();

  // The -w format puts a newline and the status after the body, which is what Parse splits on.
  // Header and URL stand in single quotes, so a path like /v1/bad!name reaches curl unchanged, but
  // no value passed here may contain a single quote. Curl's error text is merged into the output
  // to show up in failure messages.
  std::string Command(const std::string& method, const std::string& path, const std::string& auth,
                      const std::optional<std::string>& body) const {
    std::string cmd = "curl -s -S --max-time 20 -o - -w '\\n%{http_code}' -X " + method + " " + extra;
    if (!auth.empty()) cmd += " -H 'Authorization: " + auth + "'";
    // No value sends no body at all, while an empty string sends an empty one with a content type.
    // Passing the body through a file spares it any shell quoting and keeps its bytes as they are.
    if (body) {
      // One counter for the whole process, atomic because several requests can be under way: a
      // waiting connect and the response to it share a directory and must not write the same file
      // name.
      static std::atomic<int> n{0};
      cmd += " -H 'Content-Type: application/json' --data-binary @" + dir->Write("body" + std::to_string(n++), *body);
    }
    return cmd + " '" + base + path + "' 2>&1";
  }
  // Splits at the last newline, so the server's own closing newline stays in the body. The output
  // {"ttl":60}, newline, newline, 200 gives a body that still ends in one newline, and status 200.
  static Reply Parse(const std::string& out) {
    Reply r;
    const size_t nl = out.rfind('\n');
    // Without a newline the -w part was never written. The whole text is kept as the body so the
    // failed expectation prints what the command said.
    if (nl == std::string::npos) return {0, out};
    r.body = out.substr(0, nl);
    r.status = std::atoi(out.c_str() + nl + 1);
    return r;
  }
  // From the engine loop: curl runs on the pool while the loop serves.
  awaitable<Reply> Async(std::string method, std::string path, std::string auth,
                         std::optional<std::string> body = std::nullopt) const {
    const std::string cmd = Command(method, path, auth, body);
    // The command is captured by value: the function runs on a pool thread and should not reach
    // into the Curl object or this coroutine's frame.
    std::function<std::string()> run = [cmd] { return pki::CommandOutput(cmd); };
    std::string out = co_await RunBlocking(run);
    co_return Parse(out);
  }
  Reply operator()(const std::string& method, const std::string& path, const std::string& auth,
                   const std::optional<std::string>& body = std::nullopt) const {
    Reply r;
    // The blocking form for test bodies; code already inside a coroutine awaits Async instead. The
    // 60 s bound is above curl's own --max-time of 20 s, so a hanging request is ended by curl
    // first and yields a Reply to compare.
    EXPECT_TRUE(RunFor(60s, [&]() -> awaitable<void> { r = co_await Async(method, path, auth, body); }));
    return r;
  }
};

// Expected bodies go through the same EncodeJSON as the server's answers, so a fault in its
// escaping would not show here. The "escaped message" row therefore spells its bytes out by hand.
std::string Err(std::string_view code, std::string_view message) {
  return EncodeJSON(json{{"error", code}, {"message", message}});
}

std::string Addresses(const std::vector<std::string>& a) { return json{{"addresses", a}}.dump(); }

Hysteria2RealmServer Record() {
  Hysteria2RealmServer r;
  r.Enable = true;
  // Port 0 lets the system choose a free port; the tests read the real one back from AddrList().
  r.Listen = "127.0.0.1:0";
  r.Token = std::string(kToken);
  r.MaxRealmsPerIP = 3;
  r.RealmNamePattern = std::string(kDefaultRealmNamePattern);
  return r;
}

// New runs inside the engine loop. On failure the error text is reported and a null pointer
// returned, so callers must assert on the result before using it.
std::shared_ptr<Listener> Start(Hysteria2RealmServer rec, APIOptions api = {}) {
  std::shared_ptr<Listener> l;
  EXPECT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto r = New(inbound::ListenConfig(), rec, nullptr, {}, api);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    if (r) l = *r;
    // Nothing is awaited in this lambda; the co_return is what makes it a coroutine.
    co_return;
  }));
  return l;
}

void Stop(const std::shared_ptr<Listener>& l) {
  RunFor(5s, [&]() -> awaitable<void> {
    (void)l->Close();
    // The accept loops see their listeners' end before the loop stops.
    (void)co_await Sleep(Context(), 50ms);
  });
}

std::string SessionOf(const Reply& r) {
  // Parsing with exceptions off turns broken text into a discarded value, which is not an object.
  // Refusals and curl errors therefore give an empty session instead of throwing.
  auto v = json::parse(r.body, nullptr, false);
  if (!v.is_object() || !v.contains("session_id")) return "";
  return v["session_id"].get<std::string>();
}

TEST(RealmAPI, RefusalsWithTheirBodies) {
  ASSERT_TRUE(pki::HaveProgram("curl")) << "curl (Debian package curl) is this test's peer";
  auto l = Start(Record());
  ASSERT_TRUE(l);
  Curl curl{"http://" + l->AddrList()[0]};
  const std::string realm = "Bearer " + std::string(kToken);
  const std::string one = Addresses({"192.0.2.1:443"});

  auto reg = curl("POST", "/v1/home", realm, one);
  ASSERT_EQ(reg.status, 200) << reg.body;
  const std::string session = SessionOf(reg);
  ASSERT_EQ(session.size(), 32u) << reg.body;
  EXPECT_EQ(reg.body, "{\"session_id\":\"" + session + "\",\"ttl\":60}\n");
  const std::string sess = "Bearer " + session;
  ASSERT_EQ(curl("POST", "/v1/second", realm, one).status, 200);

  std::vector<std::string> nine;
  // Nine well-formed addresses, one more than kMaxAddresses, so the count is the only thing to
  // refuse.
  for (int i = 1; i <= 9; i++) nine.push_back("192.0.2." + std::to_string(i) + ":1");
  // The padding alone is 4100 characters, over the 4096 byte limit, while the JSON and its address
  // are valid. The refusal can thus come only from the size, and it is reported as invalid json.
  const std::string big = "{\"addresses\":[\"192.0.2.1:1\"],\"pad\":\"" + std::string(4100, 'x') + "\"}";
  const std::string connectBody = json{{"addresses", {"198.51.100.1:5000"}}, {"nonce", kNonce}, {"obfs", kObfs}}.dump();
  auto connectWith = [&](std::string nonce, std::string obfs) {
    return json{{"addresses", {"198.51.100.1:5000"}}, {"nonce", nonce}, {"obfs", obfs}}.dump();
  };
  struct Case {
    const char* name;
    std::string method, path, auth;
    std::optional<std::string> body;
    int status;
    // An empty text means the body is not compared, except for status 204, where it must really be
    // empty. The successful registers use this, as their answer carries a new session id.
    std::string want;
  };
  // The rows run in order against one live registry, so moving one can break others. Those using
  // the session of home must precede its deregister, and taking the name again works only after
  // it, when the address's count has gone from 3 back to 2. Some rows fix the order of checks by
  // being wrong twice: a bad name without a token gets 400, not 401, a bad nonce in the path is
  // also refused before the token, and an empty address list before a bad nonce.
  const Case cases[] = {
      {"name outside the pattern, no token", "POST", "/v1/bad!name", "", one, 400,
       Err("bad_request", "invalid realm name")},
      {"name of 65 characters", "POST", "/v1/" + std::string(65, 'a'), realm, one, 400,
       Err("bad_request", "invalid realm name")},
      {"register without authorization", "POST", "/v1/new", "", one, 401, Err("invalid_token", "invalid realm token")},
      {"scheme word in lower case", "POST", "/v1/new", "bearer " + std::string(kToken), one, 401,
       Err("invalid_token", "invalid realm token")},
      {"wrong realm token", "POST", "/v1/new", "Bearer realm-secreT", one, 401,
       Err("invalid_token", "invalid realm token")},
      {"session token for a register", "POST", "/v1/new", sess, one, 401, Err("invalid_token", "invalid realm token")},
      {"empty body", "POST", "/v1/new", realm, "", 400, Err("bad_request", "invalid json")},
      {"broken json", "POST", "/v1/new", realm, "{\"addresses\":", 400, Err("bad_request", "invalid json")},
      {"addresses of the wrong type", "POST", "/v1/new", realm, "{\"addresses\":\"192.0.2.1:1\"}", 400,
       Err("bad_request", "invalid json")},
      {"body over 4096 bytes", "POST", "/v1/new", realm, big, 400, Err("bad_request", "invalid json")},
      {"no addresses", "POST", "/v1/new", realm, "{}", 400, Err("bad_request", "at least one address required")},
      {"nine addresses", "POST", "/v1/new", realm, Addresses(nine), 400,
       Err("bad_request", "too many addresses (max 8)")},
      {"address without a port", "POST", "/v1/new", realm, Addresses({"192.0.2.1:1", "192.0.2.2"}), 400,
       Err("bad_request", "invalid address: 192.0.2.2")},
      {"host name for an address", "POST", "/v1/new", realm, Addresses({"example.com:443"}), 400,
       Err("bad_request", "invalid address: example.com:443")},
      {"escaped message", "POST", "/v1/new", realm, Addresses({"<a&b>"}), 400,
       "{\"error\":\"bad_request\",\"message\":\"invalid address: \\u003ca\\u0026b\\u003e\"}\n"},
      {"taken name", "POST", "/v1/home", realm, one, 409, Err("realm_taken", "realm already registered")},
      {"per-ip limit", "POST", "/v1/third-and-fourth", realm, one, 200, ""},
      {"per-ip limit reached", "POST", "/v1/fourth", realm, one, 429,
       Err("ip_limit_reached", "per-ip realm limit reached")},
      {"GET on a realm", "GET", "/v1/home", "", std::nullopt, 405, Err("bad_request", "method not allowed")},
      {"PUT on connect", "PUT", "/v1/home/connect", "", std::nullopt, 405, Err("bad_request", "method not allowed")},
      {"unknown path", "GET", "/v2/home", "", std::nullopt, 404, Err("not_found", "unknown path")},
      {"unknown sub-path", "POST", "/v1/home/other", realm, one, 404, Err("not_found", "unknown path")},
      {"heartbeat with the realm token", "POST", "/v1/home/heartbeat", realm, std::nullopt, 401,
       Err("invalid_token", "invalid session token")},
      {"heartbeat of another realm", "POST", "/v1/second/heartbeat", sess, std::nullopt, 401,
       Err("invalid_token", "invalid session token")},
      {"heartbeat with an empty body", "POST", "/v1/home/heartbeat", sess, std::nullopt, 200, "{\"ttl\":60}\n"},
      {"heartbeat with an empty list", "POST", "/v1/home/heartbeat", sess, Addresses({}), 400,
       Err("bad_request", "at least one address required")},
      {"heartbeat with broken json", "POST", "/v1/home/heartbeat", sess, "[", 400, Err("bad_request", "invalid json")},
      {"heartbeat with new addresses", "POST", "/v1/home/heartbeat", sess, Addresses({"192.0.2.9:9"}), 200,
       "{\"ttl\":60}\n"},
      {"events without a token", "GET", "/v1/home/events", "", std::nullopt, 401,
       Err("invalid_token", "invalid session token")},
      {"connect without a token", "POST", "/v1/home/connect", "", connectBody, 401,
       Err("invalid_token", "invalid realm token")},
      {"nonce of 31 digits", "POST", "/v1/home/connect", realm, connectWith(kNonce.substr(1), kObfs), 400,
       Err("bad_request", "nonce must be 32 hex characters")},
      {"nonce not hex", "POST", "/v1/home/connect", realm, connectWith(std::string(32, 'g'), kObfs), 400,
       Err("bad_request", "nonce must be valid hex")},
      {"obfs short", "POST", "/v1/home/connect", realm, connectWith(kNonce, kObfs.substr(2)), 400,
       Err("bad_request", "obfs must be 64 hex characters")},
      {"addresses before the nonce", "POST", "/v1/home/connect", realm,
       json{{"addresses", json::array()}, {"nonce", "x"}}.dump(), 400,
       Err("bad_request", "at least one address required")},
      {"connect to an unregistered realm", "POST", "/v1/nobody/connect", realm, connectBody, 404,
       Err("realm_not_found", "realm not registered")},
      {"connect response with a bad nonce, before the token", "POST", "/v1/home/connects/zz", "", one, 400,
       Err("bad_request", "nonce must be 32 hex characters")},
      {"connect response without a token", "POST", "/v1/home/connects/" + kNonce, "", one, 401,
       Err("invalid_token", "invalid session token")},
      {"connect response with an empty body", "POST", "/v1/home/connects/" + kNonce, sess, "", 400,
       Err("bad_request", "invalid json")},
      {"connect response without an attempt", "POST", "/v1/home/connects/" + kNonce, sess, one, 404,
       Err("attempt_not_found", "no pending attempt for nonce")},
      {"deregister with the realm token", "DELETE", "/v1/home", realm, std::nullopt, 401,
       Err("invalid_token", "invalid session token")},
      {"deregister", "DELETE", "/v1/home", sess, std::nullopt, 204, ""},
      {"heartbeat after the end", "POST", "/v1/home/heartbeat", sess, std::nullopt, 401,
       Err("invalid_token", "invalid session token")},
      {"the name is free again", "POST", "/v1/home", realm, one, 200, ""},
  };
  for (const auto& c : cases) {
    auto got = curl(c.method, c.path, c.auth, c.body);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    if (!c.want.empty() || c.status == 204) EXPECT_EQ(got.body, c.want) << c.name;
  }
  // The three left are second, third-and-fourth, and home in its new session.
  EXPECT_EQ(l->Registry()->SessionCount(), 3u);
  Stop(l);
}

TEST(RealmAPI, EmptyTokenRefusesEveryRegisterAndConnect) {
  ASSERT_TRUE(pki::HaveProgram("curl")) << "curl (Debian package curl) is this test's peer";
  auto rec = Record();
  rec.Token.clear();
  auto l = Start(rec);
  ASSERT_TRUE(l);
  Curl curl{"http://" + l->AddrList()[0]};
  // Holds valid fields for a connect and a usable address list for a register, so one body serves
  // both routes and the 401 can only be due to the token.
  const std::string body = json{{"addresses", {"198.51.100.1:5000"}}, {"nonce", kNonce}, {"obfs", kObfs}}.dump();
  // The first value makes curl send no Authorization header. The second matters most: an empty
  // bearer value equals the empty configured token, so a plain comparison would let it in.
  for (const std::string auth : {"", "Bearer ", "Bearer x"}) {
    auto r = curl("POST", "/v1/home", auth, body);
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.body, Err("invalid_token", "invalid realm token"));
    EXPECT_EQ(curl("POST", "/v1/home/connect", auth, body).status, 401) << auth;
  }
  Stop(l);
}

TEST(RealmAPI, OverTLS) {
  ASSERT_TRUE(pki::HaveProgram("curl")) << "curl (Debian package curl) is this test's peer";
  auto ca = pki::MakeCA("realm test CA");
  auto leaf = pki::MakeCert({.common_name = "realm", .dns = {"127.0.0.1"}}, &ca);
  pki::TempDir dir;
  auto rec = Record();
  // The PEM text itself goes into the record, not a file path. Having both fields set is what
  // makes this listener speak TLS.
  rec.Certificate = leaf.cert_pem;
  rec.PrivateKey = leaf.key_pem;
  auto l = Start(rec);
  ASSERT_TRUE(l);
  Curl curl{"https://" + l->AddrList()[0], "--cacert " + dir.Write("ca.pem", ca.cert_pem)};
  auto reg = curl("POST", "/v1/home", "Bearer " + std::string(kToken), Addresses({"192.0.2.1:443"}));
  EXPECT_EQ(reg.status, 200) << reg.body;
  EXPECT_EQ(SessionOf(reg).size(), 32u);
  auto refused = curl("POST", "/v1/home", "", Addresses({"192.0.2.1:443"}));
  EXPECT_EQ(refused.status, 401);
  // Plain HTTP to the TLS listener is no answer at all.
  Curl plain{"http://" + l->AddrList()[0]};
  // Curl prints 000 as the status when no response arrives, and Parse turns that into 0.
  EXPECT_EQ(plain("POST", "/v1/other", "Bearer " + std::string(kToken), Addresses({"192.0.2.1:443"})).status, 0);
  Stop(l);
}

// A raw event-stream reader on the engine loop: the events as they arrive.
struct EventReader {
  std::vector<std::pair<std::string, std::string>> events;  // kind, data
  bool ended = false;
  // Only a wake-up signal. The events themselves are in the vector, so a token dropped because the
  // channel is full loses nothing, and waiters must test the vector's size again after each
  // receive.
  Channel<int> arrived{64};
};

// The strings are taken by value because the task is spawned and outlives the call that starts it;
// references to the caller's temporaries would dangle.
awaitable<void> ReadEvents(std::string addr, std::string path, std::string token, std::shared_ptr<EventReader> out) {
  auto ap = AddrPort::Parse(addr);
  auto c = co_await DialTCP(Context(), *ap);
  if (!c) {
    // A failed dial ends the reader the same way a finished stream does, so waiting tests stop at
    // once instead of running into their time-outs.
    out->ended = true;
    out->arrived.Close();
    co_return;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: realm\r\nAuthorization: Bearer " + token + "\r\n\r\n";
  (void)co_await (*c)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  // Kept across reads, since an event can arrive split over two of them. An incomplete block stays
  // here until its blank line comes in.
  std::string buf;
  std::vector<uint8_t> b(4096);
  for (;;) {
    auto n = co_await (*c)->Read(b);
    if (!n) break;
    buf.append(reinterpret_cast<const char*>(b.data()), *n);
    // Chunked framing around the events: take every complete "event:" block out of the text.
    for (;;) {
      size_t at = buf.find("event: ");
      if (at == std::string::npos) break;
      size_t end = buf.find("\n\n", at);
      if (end == std::string::npos) break;
      std::string block = buf.substr(at, end - at);
      // Erases from the start of the buffer, not from the event, so the response head or chunk
      // size line before the block goes too.
      buf.erase(0, end + 2);
      size_t nl = block.find('\n');
      // Skips the 7 characters of "event: ". In "event: heartbeat_ack" the newline is at index 20,
      // so 13 characters are taken.
      std::string kind = block.substr(7, nl - 7);
      std::string data = block.substr(nl + 1);
      if (data.rfind("data: ", 0) == 0) data = data.substr(6);
      out->events.emplace_back(kind, data);
      (void)out->arrived.TrySend(1);
    }
    // The last chunk ends the stream (the connection itself stays open for more requests).
    if (buf.find("\r\n0\r\n\r\n") != std::string::npos || buf.rfind("0\r\n\r\n", 0) == 0) break;
  }
  (void)(*c)->Close();
  // Set before the channel closes: a waiter woken by the close tests this flag, and on a closed
  // channel it would otherwise have nothing to stop its loop.
  out->ended = true;
  out->arrived.Close();
}

// A connect that waits in its own task; done gets a token when its answer is in *out.
awaitable<void> ConnectInto(Curl curl, std::string auth, std::string body, Reply* out, Channel<int>* done) {
  *out = co_await curl.Async("POST", "/v1/home/connect", auth, body);
  (void)done->TrySend(1);
}

TEST(RealmAPI, ConnectAnsweredFallbackAndCanceled) {
  ASSERT_TRUE(pki::HaveProgram("curl")) << "curl (Debian package curl) is this test's peer";
  // Subscribed before the listener starts, so the line for the first register is caught as well.
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  APIOptions api;
  // A compromise: the fallback case has to sit through this wait in full, while the responding
  // curl and the DELETE in the other two cases must get through within it. A much smaller value
  // would turn those into time-outs on a slow machine.
  api.connectWait = 600ms;
  auto l = Start(Record(), api);
  ASSERT_TRUE(l);
  const std::string addr = l->AddrList()[0];
  Curl curl{"http://" + addr};
  const std::string realm = "Bearer " + std::string(kToken);
  // Two registered addresses, both different from the later fresh one, so an answer's list shows
  // which of the two sources it came from.
  auto reg = curl("POST", "/v1/home", realm, Addresses({"192.0.2.1:443", "192.0.2.2:443"}));
  const std::string session = SessionOf(reg);
  ASSERT_FALSE(session.empty()) << reg.body;
  const std::string sess = "Bearer " + session;

  // Shared with the spawned reader, which may still be running when an assertion leaves the test
  // early.
  auto reader = std::make_shared<EventReader>();
  // The number is a total since the stream began, not a count of new events. In this test event 1
  // is the heartbeat's and events 2 to 4 are the punches of the three connects.
  auto waitEvent = [&](size_t n) {
    EXPECT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
      while (reader->events.size() < n && !reader->ended) {
        (void)co_await reader->arrived.Receive(WithTimeout(Context(), 15s).first);
      }
    }));
    return reader->events.size() >= n;
  };
  RunFor(5s, [&]() -> awaitable<void> {
    // Started but not awaited, so this RunFor returns at once and the reader goes on during the
    // later ones.
    Spawn(ReadEvents(addr, "/v1/home/events", session, reader));
    co_return;
  });
  // Sent over a separate connection, yet its acknowledgement arrives on the stream. Waiting for it
  // proves the stream is up before the first connect needs it.
  ASSERT_EQ(curl("POST", "/v1/home/heartbeat", sess).status, 200);
  ASSERT_TRUE(waitEvent(1));
  EXPECT_EQ(reader->events[0], std::make_pair(std::string("heartbeat_ack"), std::string("{\"ttl\":60}")));

  const std::string nonce2 = "ffeeddccbbaa99887766554433221100";
  auto connectBody = [&](const std::string& nonce) {
    return json{{"addresses", {"198.51.100.1:5000"}}, {"nonce", nonce}, {"obfs", kObfs}}.dump();
  };
  // 1. The server answers in time: the client gets the fresh list.
  Reply answered, fallback, late, canceled;
  const std::string fresh = Addresses({"203.0.113.5:4433"});
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    // Room for one token lets ConnectInto signal without a receiver. The connect can finish while
    // this coroutine is still awaiting the curl that delivered the addresses.
    Channel<int> done(1);
    Spawn(ConnectInto(curl, realm, connectBody(kNonce), &answered, &done));
    while (reader->events.size() < 2 && !reader->ended) (void)co_await reader->arrived.Receive(WithTimeout(Context(), 15s).first);
    if (reader->events.size() < 2) co_return;
    EXPECT_EQ(reader->events[1].first, "punch");
    EXPECT_EQ(reader->events[1].second, "{\"addresses\":[\"198.51.100.1:5000\"],\"nonce\":\"" + kNonce + "\",\"obfs\":\"" + kObfs + "\"}");
    // Must follow the punch event, which shows that the attempt is pending; posted earlier, the
    // nonce would be unknown and the answer 404. The realm's owner gets 204 here, the waiting
    // client gets the addresses.
    auto r = co_await curl.Async("POST", "/v1/home/connects/" + kNonce, sess, fresh);
    EXPECT_EQ(r.status, 204) << r.body;
    (void)co_await done.Receive(WithTimeout(Context(), 20s).first);
  }));
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "{\"addresses\":[\"203.0.113.5:4433\"],\"nonce\":\"" + kNonce + "\",\"obfs\":\"" + kObfs + "\"}\n");

  // 2. No answer within the wait: the registered list; an answer after it finds no attempt.
  auto t0 = SteadyClock::now();
  // The punch goes out for this connect too, but nothing responds to it, so the call returns only
  // after the wait has run out.
  fallback = curl("POST", "/v1/home/connect", realm, connectBody(nonce2));
  EXPECT_GE(SteadyClock::now() - t0, api.connectWait);
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.body, "{\"addresses\":[\"192.0.2.1:443\",\"192.0.2.2:443\"],\"nonce\":\"" + nonce2 + "\",\"obfs\":\"" +
                               kObfs + "\"}\n");
  late = curl("POST", "/v1/home/connects/" + nonce2, sess, Addresses({"203.0.113.5:4433"}));
  EXPECT_EQ(late.status, 404);
  EXPECT_EQ(late.body, Err("attempt_not_found", "no pending attempt for nonce"));

  // 3. The session ends while a connect waits: 404, and the event stream ends.
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    Channel<int> done(1);
    const std::string nonce3(32, '7');
    // The loop below waits for the fourth event, this connect's punch, before the DELETE is sent.
    // Without that the session could end first, and the connect would get the same 404 for a realm
    // that is simply gone, without ever being canceled.
    Spawn(ConnectInto(curl, realm, connectBody(nonce3), &canceled, &done));
    while (reader->events.size() < 4 && !reader->ended) (void)co_await reader->arrived.Receive(WithTimeout(Context(), 15s).first);
    auto r = co_await curl.Async("DELETE", "/v1/home", sess);
    EXPECT_EQ(r.status, 204);
    (void)co_await done.Receive(WithTimeout(Context(), 20s).first);
    while (!reader->ended) (void)co_await reader->arrived.Receive(WithTimeout(Context(), 15s).first);
  }));
  EXPECT_EQ(canceled.status, 404);
  EXPECT_EQ(canceled.body, Err("realm_not_found", "realm not registered"));
  EXPECT_TRUE(reader->ended) << "the stream ends with its session";

  // The log tells sessions apart by a digest and never shows a token.
  std::vector<std::string> lines;
  while (auto e = (*sub)->TryReceive()) lines.push_back(e->Payload);
  log::UnSubscribe(*sub);
  auto has = [&](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; });
  };
  const std::string tag = TokenTag(session);
  // Checked on every captured line, not just the expected ones, for both the session token and the
  // realm token.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(session), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
  EXPECT_TRUE(has("[RealmServer] registered realm=home session=" + tag + " addresses=2 remote=127.0.0.1"));
  // The count is 1 for the fresh list, against 2 in the register line above.
  EXPECT_TRUE(has("[RealmServer] connect fresh addresses realm=home session=" + tag + " addresses=1 remote=127.0.0.1"));
  EXPECT_TRUE(has("[RealmServer] connect response timed out realm=home session=" + tag + " remote=127.0.0.1"));
  EXPECT_TRUE(has("[RealmServer] connect canceled realm=home session=" + tag + " remote=127.0.0.1"));
  EXPECT_TRUE(has("[RealmServer] events closed realm=home session=" + tag + " remote=127.0.0.1"));
  Stop(l);
}

TEST(RealmAPI, StalledEventReaderIsDropped) {
  APIOptions api;
  api.eventWriteTimeout = 300ms;
  auto l = Start(Record(), api);
  ASSERT_TRUE(l);
  auto sub = log::Subscribe();
  ASSERT_TRUE(sub);
  ASSERT_TRUE(RunFor(20s, [&]() -> awaitable<void> {
    // Registers straight in the registry, which also hands over the session needed for the token
    // and for SendEvent below; no curl is involved.
    auto [a, s] = l->Registry()->Register("home", "127.0.0.1", std::vector<std::string>(1, "192.0.2.1:1"));
    // An in-memory pair instead of a socket, whose kernel buffers would take such a small event at
    // once and hide the stall.
    auto [server, client] = common::net::deadline::Pipe();
    bool served = false;
    // The coroutine reaches its captures through this lambda object, so the object must outlive
    // it. It does so by living in the outer frame, which waits for served.
    auto task = [&]() -> awaitable<void> {
      co_await l->HandleConn(server, {});
      served = true;
    };
    Spawn(task());
    std::string req = "GET /v1/home/events HTTP/1.1\r\nHost: r\r\nAuthorization: Bearer " + s->id + "\r\n\r\n";
    (void)co_await client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    std::vector<uint8_t> b(64 * 1024);
    auto head = co_await client->Read(b);  // the head, then nothing more is read
    EXPECT_TRUE(head);
    // True says only that the event was accepted for the session. Its write to the unread pipe is
    // what has to time out afterwards.
    EXPECT_TRUE(l->Registry()->SendEvent(s, "heartbeat_ack", "{\"ttl\":60}\n"));
    auto until = SteadyClock::now() + 10s;
    while (!served && SteadyClock::now() < until) (void)co_await Sleep(Context(), 20ms);
    EXPECT_TRUE(served) << "the stream ended after its write time-out";
    (void)client->Close();
  }));
  // Looks for "disconnected", the wording for a dropped reader, where a stream that ends with its
  // session logs "closed". A prefix is enough, as the rest of the line varies with the session.
  bool logged = false;
  while (auto e = (*sub)->TryReceive()) logged |= e->Payload.rfind("[RealmServer] events disconnected realm=home", 0) == 0;
  log::UnSubscribe(*sub);
  EXPECT_TRUE(logged);
  Stop(l);
}

// Reads until the connection ends; the time that took.
awaitable<Duration> UntilClosed(Conn& c) {
  const auto t0 = SteadyClock::now();
  std::vector<uint8_t> b(4096);
  // Data is read and thrown away. An orderly end and a read error both stop the loop, so a reset
  // counts as closed too.
  while (co_await c.Read(b)) {
  }
  co_return SteadyClock::now() - t0;
}

TEST(RealmAPI, RequestAndIdleLimits) {
  APIOptions api;
  // Kept far from the 2 s idle limit so that the elapsed time alone tells which of them closed the
  // connection.
  api.requestTimeout = 300ms;
  api.idleTimeout = 2s;
  auto l = Start(Record(), api);
  ASSERT_TRUE(l);
  const auto addr = *AddrPort::Parse(l->AddrList()[0]);
  // The span only points into the string, so callers pass a named string that lives until the
  // write is done.
  auto bytes = [](const std::string& s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  ASSERT_TRUE(RunFor(30s, [&]() -> awaitable<void> {
    // A connection that never sends a byte waits the idle limit.
    auto idle = co_await DialTCP(Context(), addr);
    EXPECT_TRUE(idle);
    if (!idle) co_return;
    const Duration quiet = co_await UntilClosed(**idle);
    // The client's clock starts after the dial returns, when the server's may already be running;
    // the 100 ms of slack below the 2 s limit covers that.
    EXPECT_GE(quiet, 1900ms);

    // A head that stops halfway is dropped at the request limit, far before the idle one.
    auto slow = co_await DialTCP(Context(), addr);
    EXPECT_TRUE(slow);
    if (!slow) co_return;
    const std::string half = "POST /v1/home HTTP/1.1\r\nHost: r\r\n";
    (void)co_await (*slow)->Write(bytes(half));
    const Duration cut = co_await UntilClosed(**slow);
    EXPECT_GE(cut, 290ms);
    EXPECT_LT(cut, 1800ms) << "the request limit, not the idle one";

    // After a whole request the kept-alive connection waits the idle limit again.
    auto kept = co_await DialTCP(Context(), addr);
    EXPECT_TRUE(kept);
    if (!kept) co_return;
    // An unknown path needs neither token nor body, which makes this the simplest complete
    // request; its 404 leaves the connection open.
    const std::string req = "GET /v2/x HTTP/1.1\r\nHost: r\r\n\r\n";
    (void)co_await (*kept)->Write(bytes(req));
    std::vector<uint8_t> b(4096);
    auto n = co_await (*kept)->Read(b);
    EXPECT_TRUE(n && std::string(reinterpret_cast<const char*>(b.data()), *n).rfind("HTTP/1.1 404", 0) == 0);
    (void)co_await Sleep(Context(), 500ms);
    (void)co_await (*kept)->Write(bytes(req));
    // The pause before this request was 500 ms, past the 300 ms request limit but well inside the
    // idle one. An answer here shows that the request limit does not run between requests.
    n = co_await (*kept)->Read(b);
    EXPECT_TRUE(n) << "still open past the request limit";
    const Duration rest = co_await UntilClosed(**kept);
    EXPECT_GE(rest, 1900ms);
  }));
  Stop(l);
}

TEST(RealmAPI, BodyAndClientIPReaders) {
  struct BodyCase {
    std::string text;
    bool ok;
    // Keeps "not given" apart from "given but empty". The routes depend on it: a heartbeat without
    // a list is accepted, one with an empty list is refused.
    std::optional<size_t> addresses;  // none: not given
    std::string nonce;
  };
  // Two rows are easy to misjudge: a null inside the list still counts as one entry and is not a
  // type error, and text after the first JSON value is ignored. Blank text is refused, although
  // the word null is accepted.
  const BodyCase bodies[] = {
      {"{\"addresses\":[\"1.2.3.4:5\"],\"nonce\":\"n\"}", true, 1, "n"},
      {"{\"ADDRESSES\":[\"1.2.3.4:5\",\"[::1]:2\"]}", true, 2, ""},
      {"{\"addresses\":null}", true, std::nullopt, ""},
      {"{\"addresses\":[]}", true, 0, ""},
      {"null", true, std::nullopt, ""},
      {"{\"other\":{\"deep\":[1,2]}} trailing words", true, std::nullopt, ""},
      {"{\"addresses\":[null]}", true, 1, ""},
      {"", false, std::nullopt, ""},
      {"   ", false, std::nullopt, ""},
      {"[\"1.2.3.4:5\"]", false, std::nullopt, ""},
      {"{\"addresses\":[1]}", false, std::nullopt, ""},
      {"{\"nonce\":5}", false, std::nullopt, ""},
      {"{\"addresses\":", false, std::nullopt, ""},
  };
  for (const auto& c : bodies) {
    auto b = ParseRequestBody(c.text);
    ASSERT_EQ(b.has_value(), c.ok) << c.text;
    if (!b) continue;
    EXPECT_EQ(b->addresses.has_value(), c.addresses.has_value()) << c.text;
    if (b->addresses && c.addresses) EXPECT_EQ(b->addresses->size(), *c.addresses) << c.text;
    EXPECT_EQ(b->nonce, c.nonce) << c.text;
  }

  struct IPCase {
    std::string header;  // the trusted header's value; empty: absent
    std::string remote;
    std::string want;
  };
  const IPCase ips[] = {
      {"", "192.0.2.7:4000", "192.0.2.7"},
      {"203.0.113.9, 10.0.0.1", "192.0.2.7:4000", "203.0.113.9"},
      {" 203.0.113.9:8443 ,x", "192.0.2.7:4000", "203.0.113.9"},
      {"[2001:db8::5]:80", "192.0.2.7:4000", "2001:db8::5"},
      {"::ffff:198.51.100.4", "192.0.2.7:4000", "198.51.100.4"},
      {"not-an-ip", "192.0.2.7:4000", "192.0.2.7"},
      {"", "[::ffff:192.0.2.8]:1", "192.0.2.8"},
  };
  for (const auto& c : ips) {
    component::httpserver::Request req;
    if (!c.header.empty()) req.header.push_back({"X-Forwarded-For", c.header});
    auto ap = AddrPort::Parse(c.remote);
    ASSERT_TRUE(ap) << c.remote;
    req.remote = NetAddr("tcp", *ap);
    EXPECT_EQ(ClientIP(req, "X-Forwarded-For"), c.want) << c.header;
    // With no trusted header configured, the value the request still carries must not count, so
    // the expected result is worked out from the connection alone.
    EXPECT_EQ(ClientIP(req, ""), AddrPort::Parse(c.remote)->Addr().Unmap().String()) << "no trusted header";
  }
}

TEST(RealmAPI, NewRefusals) {
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    auto rec = Record();
    rec.RealmNamePattern = "([a-z";
    auto bad = New(inbound::ListenConfig(), rec);
    EXPECT_FALSE(bad);
    if (!bad) {
      // Compares the start only; what follows the colon is the regex library's own wording.
      EXPECT_EQ(bad.error().Message().rfind("invalid realm name pattern \"([a-z\": ", 0), 0u) << bad.error().Message();
    }
    // A later item that cannot be opened closes the earlier one again.
    const uint16_t port = pki::FreePort();
    rec = Record();
    // Listen takes a comma-separated list. The first item can be opened, the second cannot because
    // 256 is out of range for an IPv4 part, so New fails with one listener already open.
    rec.Listen = "127.0.0.1:" + std::to_string(port) + ",256.0.0.1:1";
    EXPECT_FALSE(New(inbound::ListenConfig(), rec));
    rec.Listen = "127.0.0.1:" + std::to_string(port);
    auto again = New(inbound::ListenConfig(), rec);
    EXPECT_TRUE(again) << "the first address was freed";
    if (again) (void)(*again)->Close();
    // An empty pattern takes every name.
    rec = Record();
    rec.RealmNamePattern = "";
    auto open = New(inbound::ListenConfig(), rec);
    EXPECT_TRUE(open);
    if (open) {
      // A name with a space and an exclamation mark, the latter refused by the default pattern.
      // The empty pattern matches anywhere in any text.
      EXPECT_TRUE(RE2::PartialMatch("any thing!", (*open)->Registry()->Pattern()));
      (void)(*open)->Close();
    }
    (void)co_await Sleep(Context(), 50ms);
  }));
}

TEST(RealmKind, EntriesThroughTheFactory) {
  // Registers the kind in a process-wide table, which the last line of this test clears again so
  // that other tests are not affected.
  Install();
  auto parse = [](const std::string& yaml) {
    auto v = common::structure::LoadYAML(yaml);
    EXPECT_TRUE(v) << yaml;
    return manager::ParseListener(v->AsMap());
  };
  EXPECT_FALSE(parse("{type: hysteria2-realm, name: r, port: 1}")) << "token is required";
  const uint16_t port = pki::FreePort();
  auto e = parse("{type: hysteria2-realm, name: rz, listen: 127.0.0.1, port: " + std::to_string(port) + ", token: t}");
  ASSERT_TRUE(e) << e.error().Message();
  auto option = std::dynamic_pointer_cast<const Hysteria2RealmServerOption>((*e)->Config());
  ASSERT_TRUE(option);
  EXPECT_EQ(option->MaxRealms, 65536);
  EXPECT_EQ(option->MaxRealmsPerIP, 4);
  EXPECT_EQ(option->RealmNamePattern, kDefaultRealmNamePattern);
  EXPECT_EQ(option->ALPN, (std::vector<std::string>{"h2", "http/1.1"}));
  // The parsed option is const, so a copy is made for NewBase, which takes both the base part and
  // the whole option.
  auto own = std::make_shared<Hysteria2RealmServerOption>(*option);
  auto base = kinds::NewBase(own->BaseOpt, own);
  ASSERT_TRUE(base);
  const auto rec = BuildHysteria2RealmServer(*own, **base);
  EXPECT_TRUE(rec.Enable);
  EXPECT_EQ(rec.Listen, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(rec.Token, "t");
  // The record's text is compared byte for byte. Its keys come in a fixed order of their own, not
  // sorted as in the API's answers, so adding or moving a field changes this string.
  EXPECT_EQ(rec.String(),
            "{\"enable\":true,\"listen\":\"127.0.0.1:" + std::to_string(port) +
                "\",\"token\":\"t\",\"max-realms\":65536,\"max-realms-per-ip\":4,\"realm-name-pattern\":\"" +
                std::string(kDefaultRealmNamePattern) +
                "\",\"certificate\":\"\",\"private-key\":\"\",\"alpn\":[\"h2\",\"http/1.1\"]}");

  auto bad = parse("{type: hysteria2-realm, name: rb, listen: 127.0.0.1, port: " + std::to_string(pki::FreePort()) +
                   ", token: t, realm-name-pattern: '(['}");
  ASSERT_TRUE(bad) << "a bad pattern decodes and fails at Listen";
  ASSERT_TRUE(pki::HaveProgram("curl")) << "curl (Debian package curl) is this test's peer";
  Curl curl{"http://127.0.0.1:" + std::to_string(port)};
  ASSERT_TRUE(RunFor(10s, [&]() -> awaitable<void> {
    // The pattern is compiled only when the listener is opened, so the entry that parsed without
    // complaint fails here.
    auto r = (*bad)->Listen(nullptr);
    EXPECT_FALSE(r);
    auto l = (*e)->Listen(nullptr);
    EXPECT_TRUE(l) << (l ? "" : l.error().Message());
    EXPECT_EQ((*e)->Address(), "127.0.0.1:" + std::to_string(port));
    co_return;
  }));
  // The YAML entry gave no certificate, so the listener must answer plain HTTP.
  auto reg = curl("POST", "/v1/home", "Bearer t", Addresses({"192.0.2.1:1"}));
  EXPECT_EQ(reg.status, 200) << "plain HTTP: " << reg.body;
  RunFor(5s, [&]() -> awaitable<void> {
    EXPECT_TRUE((*e)->Close());
    (void)co_await Sleep(Context(), 50ms);
  });
  kinds::SetKindConstructor("hysteria2-realm", nullptr);
}

}  // namespace
}  // namespace engine::listener::hysteria2_realm
