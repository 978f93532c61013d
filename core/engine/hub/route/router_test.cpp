/*
 * Drives the route tree without a network: router() builds a handler, MakeRequest makes a request,
 * and Exchange runs the two and returns a recorded response to compare. Most tests are tables
 * whose rows hold a request and the reply it must get. Together they pin the order of the stages
 * in the tree, such as 404 before the secret and the local check before CORS. The settings are
 * fixed when a tree is built, so a row that needs other settings builds its own router.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <tuple>

#include "core/engine/hub/route/routes.h"
#include "core/engine/hub/route/testutil_test.h"

namespace engine::hub::route {
namespace {

using route_testing::MakeRequest;
using route_testing::Exchange;
using route_testing::RecordingWriter;

// Pins which credentials are accepted and how exactly they are compared: the scheme's case, the
// single blank and the full length all count. "Bearer  s3cret" fails because the second blank
// becomes part of the credential, 7 characters against 6.
TEST(RouteAuthentication, Table) {
  const Handler h = router(false, "s3cret", "", Cors{{"*"}, true});
  struct Case {
    std::string target;
    HeaderList header;
    int want;
  };
  // The Upgrade header is all that the authentication code looks at to recognise a WebSocket
  // request, so these rows need no complete handshake.
  const HeaderList ws = {{"Upgrade", "websocket"}};
  auto with = [](HeaderList a, HeaderList b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"/version", {}, 401},
      {"/version", {{"Authorization", "Bearer s3cret"}}, 200},
      {"/version", {{"Authorization", "bearer s3cret"}}, 401},
      {"/version", {{"Authorization", "Bearer"}}, 401},
      {"/version", {{"Authorization", "Bearer  s3cret"}}, 401},
      {"/version", {{"Authorization", "Bearer s3cre"}}, 401},
      {"/version", {{"Authorization", "Basic s3cret"}}, 401},
      // The token counts only on a WebSocket upgrade, and there it decides alone.
      {"/version?token=s3cret", ws, 200},
      {"/version?token=s3cret", {}, 401},
      {"/version?token=s3cret", {{"Authorization", "Bearer s3cret"}}, 200},
      {"/version?token=wrong", with(ws, {{"Authorization", "Bearer s3cret"}}), 401},
      {"/version", with(ws, {{"Authorization", "Bearer s3cret"}}), 200},
      {"/version?token=s3cret", {{"Upgrade", "WebSocket"}}, 401},
      // Unknown paths and methods are answered before authentication.
      {"/nowhere", {}, 404},
  };
  for (const auto& c : cases) {
    auto w = Exchange(h, MakeRequest("GET", c.target, c.header));
    EXPECT_EQ(w.status, c.want) << c.target << " " << (c.header.empty() ? "" : c.header.back().second);
    // The body is compared with its final line feed, which clients receive as part of the reply.
    if (c.want == 401) {
      EXPECT_EQ(w.body, "{\"message\":\"Unauthorized\"}\n") << c.target;
      EXPECT_EQ(w.Get("Content-Type"), "application/json");
    }
  }
  // With an empty secret no credentials are asked for, and a request without an Origin passes the
  // local check.
  auto open = router(false, "", "", Cors{});
  EXPECT_EQ(Exchange(open, MakeRequest("GET", "/version")).status, 200);
}

// Separates a path that exists under another method, 405 with an empty body, from a path that fits
// no route, 404 with a text. GET /restart is the first kind; /connections/extra/segment has one
// segment too many and is the second.
TEST(RouteRouter, MethodsAndBodies) {
  const Handler h = router(false, "", "", Cors{});
  struct Case {
    std::string method, target;
    int want;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/", 200, "{\"hello\":\"dravik\"}\n"},
      {"GET", "/version", 200, "{\"halden\":true,\"version\":\"" + std::string(Version()) + "\"}\n"},
      {"POST", "/version", 405, ""},
      {"GET", "/restart", 405, ""},
      {"GET", "/configs/geo", 405, ""},
      {"DELETE", "/connections/some-id-that-is-not-there", 204, ""},
      {"GET", "/connections/extra/segment", 404, "404 page not found"},
      {"PUT", "/debug/gc", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto w = Exchange(h, MakeRequest(c.method, c.target));
    EXPECT_EQ(w.status, c.want) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
  }
  // The debug routes exist only in a tree built with the flag, which is why the same PUT got 404
  // above. "/debug/pprof/" is caught by the trailing "*".
  const Handler debug = router(true, "", "", Cors{});
  EXPECT_EQ(Exchange(debug, MakeRequest("PUT", "/debug/gc")).status, 200);
  EXPECT_EQ(Exchange(debug, MakeRequest("GET", "/debug/pprof/")).status, 200);
}

TEST(RouteJSON, EscapesMarkupCharacters) {
  RecordingWriter w;
  RenderError(w, 500, newError("<a href=\"x\">&</a>"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"message\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\"}\n");
}

TEST(RouteSafeEqual, Table) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Two empty texts are equal. Callers therefore have to rule out an empty secret beforehand, as
  // ServeTree and GateTree do.
  const Case cases[] = {{"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
                        {"x", "", false}};
  for (const auto& c : cases) EXPECT_EQ(safeEqual(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// Each row builds a tree from a secret and an origin list, sends one request to /version and
// checks the status and three CORS headers. With a secret, a refused preflight shows as 200
// without those headers; without one, an origin that is not listed is stopped with 403 before the
// CORS layer runs.
TEST(RouteCors, PreflightsAndActualRequests) {
  struct Case {
    std::string name;
    std::string secret;
    std::vector<std::string> origins;
    bool private_network;
    std::string method;
    HeaderList header;
    int want_status;
    std::string want_origin;  // Access-Control-Allow-Origin, empty: none
    std::string want_max_age;
    std::string want_pna;     // Access-Control-Allow-Private-Network
  };
  // No Authorization header here, as in a browser's preflight, so the rows with a secret also show
  // that preflights are answered before authentication.
  const HeaderList preflight = {{"Origin", "http://dash.example"}, {"Access-Control-Request-Method", "PATCH"}};
  auto plus = [](HeaderList a, HeaderList b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // With "*" the reply names "*"; with a pattern or a full name it echoes the origin that was
  // sent. The max age appears on granted preflights and not on actual requests. In the row "no
  // secret, named" the "*" is ignored, the full name still admits the origin, and the private
  // network header stays away.
  const Case cases[] = {
      {"preflight without credentials", "s", {"*"}, true, "OPTIONS", preflight, 200, "*", "300", ""},
      {"private network asked", "s", {"*"}, true, "OPTIONS",
       plus(preflight, {{"Access-Control-Request-Private-Network", "true"}}), 200, "*", "300", "true"},
      {"private network not granted", "s", {"*"}, false, "OPTIONS",
       plus(preflight, {{"Access-Control-Request-Private-Network", "true"}}), 200, "*", "300", ""},
      {"header not allowed", "s", {"*"}, true, "OPTIONS",
       plus(preflight, {{"Access-Control-Request-Headers", "X-Other"}}), 200, "", "", ""},
      {"allowed headers", "s", {"*"}, true, "OPTIONS",
       plus(preflight, {{"Access-Control-Request-Headers", "content-type, Authorization"}}), 200, "*", "300", ""},
      {"wildcard pattern", "s", {"http://*.example"}, true, "OPTIONS", preflight, 200, "http://dash.example", "300",
       ""},
      {"actual request", "s", {"*"}, true, "GET", {{"Origin", "http://dash.example"}, {"Authorization", "Bearer s"}},
       200, "*", "", ""},
      {"actual request of a named origin", "s", {"http://dash.example"}, true, "GET",
       {{"Origin", "http://dash.example"}, {"Authorization", "Bearer s"}}, 200, "http://dash.example", "", ""},
      // Without a secret only origins named in full are admitted, and never the private
      // network grant.
      // An origin that is not named is refused outright.
      {"no secret, star", "", {"*"}, true, "OPTIONS",
       plus(preflight, {{"Access-Control-Request-Private-Network", "true"}}), 403, "", "", ""},
      {"no secret, pattern", "", {"http://*.example"}, true, "OPTIONS", preflight, 403, "", "", ""},
      {"no secret, named", "", {"*", "http://dash.example"}, true, "OPTIONS",
       plus(preflight, {{"Access-Control-Request-Private-Network", "true"}}), 200, "http://dash.example", "300", ""},
      {"no secret, actual from elsewhere", "", {"*"}, true, "GET", {{"Origin", "http://evil.example"}}, 403, "", "",
       ""},
  };
  for (const auto& c : cases) {
    const Handler h = router(false, c.secret, "", Cors{c.origins, c.private_network});
    auto w = Exchange(h, MakeRequest(c.method, "/version", c.header));
    EXPECT_EQ(w.status, c.want_status) << c.name;
    EXPECT_EQ(w.Get("Access-Control-Allow-Origin"), c.want_origin) << c.name;
    EXPECT_EQ(w.Get("Access-Control-Max-Age"), c.want_max_age) << c.name;
    EXPECT_EQ(w.Get("Access-Control-Allow-Private-Network"), c.want_pna) << c.name;
    // An answered preflight must end there: a body would mean that the request had gone on to a
    // route.
    if (c.method == "OPTIONS" && c.want_status == 200) {
      EXPECT_EQ(w.body, "") << c.name;
    }
  }
}

// Without a secret a web page must not reach the API: neither through a name rebound to
// 127.0.0.1 (its Host is that name) nor from its own origin (the browser sends Origin).
TEST(RouteLocalOnly, HostAndOriginWithoutASecret) {
  // Hosts are given in the forms a client may send, and the origin is optional so that a missing
  // header and an empty one stay distinct: the first is accepted, the second refused.
  struct Case {
    std::string host;                  // empty: no Host at all
    std::optional<std::string> origin;  // none: no Origin header
    int want_without_secret;
  };
  const Case cases[] = {
      {"127.0.0.1", std::nullopt, 200},
      {"127.0.0.1:9090", std::nullopt, 200},
      {"127.8.9.10:1", std::nullopt, 200},
      {"localhost", std::nullopt, 200},
      {"LocalHost:9090", std::nullopt, 200},
      {"[::1]:9090", std::nullopt, 200},
      {"[::1]", std::nullopt, 200},
      {"::1", std::nullopt, 200},
      {"", std::nullopt, 200},
      {"127.0.0.1:9090", "http://dash.example", 200},  // named in the allow-list
      {"127.0.0.1:9090", "HTTP://DASH.EXAMPLE", 200},
      {"127.0.0.1:9090", "http://127.0.0.1:9090", 200},  // the dashboard under /ui, same origin
      {"localhost:9090", "http://localhost:9090", 200},
      {"127.0.0.1:9090", "http://127.0.0.1:9091", 403},  // another page on this computer
      {"rebind.attacker.example:9090", std::nullopt, 403},
      {"rebind.attacker.example", std::nullopt, 403},
      {"127.0.0.1.attacker.example", std::nullopt, 403},
      {"localhost.attacker.example:9090", std::nullopt, 403},
      {"192.168.1.2:9090", std::nullopt, 403},
      {"0.0.0.0:9090", std::nullopt, 403},
      {"[::1]x", std::nullopt, 403},
      {"[::ffff:1.2.3.4]:9090", std::nullopt, 403},
      {"127.0.0.1:9090", "http://evil.example", 403},
      {"127.0.0.1:9090", "http://dash.example:8080", 403},  // not the origin named
      {"127.0.0.1:9090", "https://dash.example", 403},
      {"127.0.0.1:9090", "null", 403},
      {"127.0.0.1:9090", "", 403},
      {"localhost", "http://localhost:8000", 403},  // another page on this computer
  };
  // Two trees get the same hosts and origins: one without a secret, where the local check applies,
  // and one with a secret, where it must not.
  const Handler open = router(false, "", "", Cors{{"http://dash.example"}, false});
  const Handler guarded = router(false, "s3cret", "", Cors{{"*"}, false});
  for (const auto& c : cases) {
    const std::string name = c.host + " " + c.origin.value_or("(no origin)");
    HeaderList header;
    if (c.origin) header.emplace_back("Origin", *c.origin);
    // The same for a plain request, a change and a WebSocket upgrade of a live stream.
    const HeaderList ws = {{"Upgrade", "websocket"}, {"Connection", "Upgrade"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
    // The check comes ahead of routing, so a read, a change and a stream upgrade must be refused
    // alike.
    for (const auto& [method, target, extra] :
         {std::tuple<std::string, std::string, HeaderList>{"GET", "/version", {}},
          {"POST", "/cache/fakeip/flush", {}},
          {"GET", "/logs", ws}}) {
      HeaderList h = header;
      h.insert(h.end(), extra.begin(), extra.end());
      Request req = MakeRequest(method, target, h);
      // Sets the field that the local check reads first. When it is empty, the check falls back to
      // a Host header.
      req.host = c.host;
      auto w = Exchange(open, req);
      if (c.want_without_secret == 403) {
        EXPECT_EQ(w.status, 403) << name << " " << target;
        EXPECT_EQ(w.body, "{\"message\":\"Forbidden\"}\n") << name << " " << target;
      } else {
        // The three targets answer with different statuses, so the accepted rows only rule out the
        // refusal and a status of 0.
        EXPECT_NE(w.status, 403) << name << " " << target;
        EXPECT_NE(w.status, 0) << name << " " << target;
      }
    }
    // With a secret the secret decides: the Host and Origin checks stand aside.
    Request req = MakeRequest("GET", "/version", header);
    req.host = c.host;
    // The guarded tree must answer 200 even for the hosts and origins that the open tree refuses.
    req.header.emplace_back("Authorization", "Bearer s3cret");
    EXPECT_EQ(Exchange(guarded, req).status, 200) << name;
  }
}

// Lays out a UI folder with files beside it and links leading out of it, then checks that inside
// files are served with their type and that whatever leads outside looks like a missing file.
TEST(RouteUI, RedirectFilesAndNothingOutside) {
  zup::interop::dialer::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/ui/assets");
  dir.Write("ui/index.html", "<html>index</html>");
  dir.Write("ui/assets/app.js", "console.log(1)");
  dir.Write("secret.txt", "outside");
  // This link sits in the folder under a harmless name with no ".." in the request, so the segment
  // check cannot catch it; the refusal has to come from opening the file beneath the folder.
  ASSERT_EQ(::symlink((dir.path() + "/secret.txt").c_str(), (dir.path() + "/ui/link.txt").c_str()), 0);
  // A folder whose index is a link out of the UI folder, a link to an outside folder, and a
  // link that stays inside.
  std::filesystem::create_directories(dir.path() + "/ui/sub");
  std::filesystem::create_directories(dir.path() + "/elsewhere");
  dir.Write("elsewhere/index.html", "outside index");
  // Relative to ui/sub, "../.." leads to the temporary folder, so this index is a link to the
  // outside file. Opening the folder succeeds, and the second open, for index.html, must fail.
  ASSERT_EQ(::symlink("../../secret.txt", (dir.path() + "/ui/sub/index.html").c_str()), 0);
  ASSERT_EQ(::symlink((dir.path() + "/elsewhere").c_str(), (dir.path() + "/ui/away").c_str()), 0);
  ASSERT_EQ(::symlink("../elsewhere", (dir.path() + "/ui/away-rel").c_str()), 0);
  // The counterpart: a link whose target stays within the folder is followed.
  ASSERT_EQ(::symlink("assets/app.js", (dir.path() + "/ui/alias.js").c_str()), 0);
  SetUIPath(dir.path() + "/ui");
  const Handler h = router(false, "s3cret", "", Cors{});
  // The folder was copied when the router was built, so clearing the shared setting here does not
  // affect h and keeps later trees in this process free of /ui.
  SetUIPath("");
  struct Case {
    std::string target;
    int want;
    std::string body;
    std::string type;
  };
  // The tree has a secret and these requests carry none, so the rows also show that UI files are
  // served before authentication. The type of alias.js follows from the requested name, not from
  // the link's target.
  const Case cases[] = {
      {"/ui", 307, "", ""},
      {"/ui/", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/ui/assets/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/ui/../secret.txt", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"/ui/assets/../../secret.txt", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"/ui/link.txt", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"/ui/missing.css", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"/ui/sub/", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"/ui/sub", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"/ui/away/", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"/ui/away/index.html", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"/ui/away-rel/index.html", 404, "404 page not found", "text/plain; charset=utf-8"},
      {"/ui/alias.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto w = Exchange(h, MakeRequest("GET", c.target));
    EXPECT_EQ(w.status, c.want) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    // The redirect row leaves the type empty, which skips this check.
    if (!c.type.empty()) {
      EXPECT_EQ(w.Get("Content-Type"), c.type) << c.target;
    }
  }
  EXPECT_EQ(Exchange(h, MakeRequest("GET", "/ui")).Get("Location"), "/ui/");
  // A tree built without the folder has no /ui routes.
  EXPECT_EQ(Exchange(router(false, "", "", Cors{}), MakeRequest("GET", "/ui")).status, 404);
}

// A 500 with the handler's own text proves that the request reached the DoH handler, and without
// credentials although a secret is set. "/dns-queryx" shows that the mount ends at a segment
// border, and "dns-query" that a path without a leading slash mounts nothing.
TEST(RouteDoHMount, OnlyAbsolutePathsAndWithoutAuthentication) {
  struct Case {
    std::string doh;
    std::string target;
    int want;
  };
  // No resolver is installed here, so the mounted handler answers 500 with its text.
  const Case cases[] = {
      {"/dns-query", "/dns-query", 500},
      {"/dns-query", "/dns-query/sub", 500},
      {"/dns-query", "/dns-queryx", 404},
      {"dns-query", "/dns-query", 404},
      {"", "/dns-query", 404},
  };
  // The DoH path is fixed when a tree is built, so each row needs its own router.
  for (const auto& c : cases) {
    auto w = Exchange(router(false, "s3cret", c.doh, Cors{}), MakeRequest("GET", c.target));
    EXPECT_EQ(w.status, c.want) << c.doh << " " << c.target;
    if (c.want == 500) {
      EXPECT_EQ(w.body, "DNS section is disabled");
    }
  }
}

// Pins how odd query pieces are treated: repeated keys keep their values in order, "+" becomes a
// blank, "%41" becomes "A", and a key without "=" has one empty value.
TEST(RouteQuery, ParseLikeGo) {
  auto q = ParseQuery("a=1&a=2&b=x+y&c=%41&bad=%zz&d&;e=1");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(QueryGet(q, "b"), "x y");
  EXPECT_EQ(QueryGet(q, "c"), "A");
  // "%zz" is not a valid escape, so the whole pair is dropped instead of being kept undecoded.
  EXPECT_FALSE(q.contains("bad"));
  EXPECT_EQ(q["d"], (std::vector<std::string>{""}));
  // A piece containing ";" is dropped as well, and the semicolon does not act as a separator.
  EXPECT_FALSE(q.contains(";e"));
}

}  // namespace
}  // namespace engine::hub::route
