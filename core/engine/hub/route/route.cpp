/*
 * Builds the route tree of the control API and answers requests with it. routes() gathers the
 * settings and the route table into one shared Tree and returns two closures over it: a gate that
 * judges a request by its head, and a handler that runs ServeTree. ServeTree works in fixed
 * stages: the local check when no secret is set, CORS, UI files, the DoH mount, the table lookup,
 * the secret, and last the route's own handler. GateTree tests the same conditions, so a change to
 * a stage has to be made in both. The UI folder is process-wide state behind a mutex, copied into
 * a tree when the tree is built.
 */
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/engine/common/netip/netip.h"
#include "core/engine/config/raw.h"
#include "core/engine/constant/path/path.h"
#include "core/engine/hub/route/routes.h"

namespace engine::hub::route {

// The header declares these extern, which gives the const objects external linkage, so other
// sources can refer to them.
const HTTPError ErrUnauthorized{"Unauthorized"};
const HTTPError ErrForbidden{"Forbidden"};
const HTTPError ErrBadRequest{"Body invalid"};
const HTTPError ErrNotFound{"Resource not found"};
const HTTPError ErrRequestTimeout{"Timeout"};

namespace route_detail {

// The mutex is allocated once and never destroyed, so it stays usable while other static objects
// are torn down at exit. UIDir follows the same pattern and must be touched only with this mutex
// held.
std::mutex& UIMutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::string& UIDir() {
  static auto* s = new std::string();
  return *s;
}

// Drops one leading "/" and cuts at the others, keeping empty segments. "/a/b" gives "a" and "b",
// "/" gives one empty segment, and "/version/" gives "version" and "", so it does not match the
// pattern "/version". Patterns and request paths both go through here, which is what makes them
// comparable.
std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (true) {
    size_t slash = p.find('/');
    out.emplace_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}


std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: toupper is undefined for negative values other than
  // EOF, which a plain char above 127 can be.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The CORS layer: a standard handler with the private network extension.
class CorsLayer {
 public:
  CorsLayer(const Cors& c, bool have_secret) {
    for (const auto& o : c.AllowOrigins) {
      // Without a secret only origins named in full are admitted: "*" or a pattern would let
      // any web page drive the engine through the browser.
      if (o == "*") {
        if (have_secret) all_ = true;
        continue;
      }
      size_t star = o.find('*');
      if (star != std::string::npos) {
        if (have_secret) patterns_.emplace_back(AsciiLower(o.substr(0, star)), AsciiLower(o.substr(star + 1)));
        continue;
      }
      exact_.push_back(AsciiLower(o));
    }
    // The private network grant needs a secret as well as the setting, so without a secret it
    // stays off whatever the configuration says.
    private_network_ = c.AllowPrivateNetwork && have_secret;
  }

  // Whether an Origin header's value is admitted (without a secret: named in full only).
  bool Admits(const std::string& origin) const { return OriginAllowed(origin); }

  // True when the request was a preflight and has been answered.
  bool Apply(const Request& req, ResponseWriter& w) const {
    // Headers are added through this reference before WriteHeader is called, and they stay on the
    // response that a later handler completes when this returns false.
    auto& h = w.Header();
    const std::string origin = req.Header("Origin");
    // OPTIONS alone is not a preflight; the request-method header must be there too. A plain
    // OPTIONS request goes on to the routes.
    if (req.method == "OPTIONS" && HeaderPresent(req.header, "Access-Control-Request-Method")) {
      h.emplace_back("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
      if (private_network_) h.emplace_back("Vary", "Access-Control-Request-Private-Network");
      Preflight(req, origin, h);
      // A refused preflight also gets 200. The refusal lies in the missing Access-Control headers,
      // which the browser looks for before it sends the real request.
      w.WriteHeader(200);
      return true;
    }
    h.emplace_back("Vary", "Origin");
    // An origin that is not admitted does not stop the request here. It runs without the allow
    // header, and the browser then withholds the reply from the page.
    if (origin.empty() || !OriginAllowed(origin) || !MethodAllowed(req.method)) return false;
    h.emplace_back("Access-Control-Allow-Origin", all_ ? "*" : origin);
    return false;
  }

 private:
  // Adds the grant headers only after origin, method and all asked header names have passed, so a
  // refusal at any step leaves no partial grant behind.
  void Preflight(const Request& req, const std::string& origin, HeaderList& h) const {
    if (origin.empty() || !OriginAllowed(origin)) return;
    const std::string method = Upper(req.Header("Access-Control-Request-Method"));
    if (!MethodAllowed(method)) return;
    const std::string asked = req.Header("Access-Control-Request-Headers");
    std::string_view rest = asked;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string name = AsciiLower(TrimBlank(rest.substr(0, comma)));
      // One name outside these three refuses the whole preflight. Empty items, as in
      // "authorization,,origin", are skipped.
      if (!name.empty() && name != "content-type" && name != "authorization" && name != "origin") return;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    h.emplace_back("Access-Control-Allow-Origin", all_ ? "*" : origin);
    h.emplace_back("Access-Control-Allow-Methods", method);
    // The asked list is echoed as it was sent, which is possible because the loop above has
    // already checked each name in it.
    if (!asked.empty()) h.emplace_back("Access-Control-Allow-Headers", asked);
    h.emplace_back("Access-Control-Max-Age", "300");
    if (private_network_ && req.Header("Access-Control-Request-Private-Network") == "true")
      h.emplace_back("Access-Control-Allow-Private-Network", "true");
  }

  bool OriginAllowed(const std::string& origin) const {
    if (all_) return true;
    const std::string o = AsciiLower(origin);
    if (std::find(exact_.begin(), exact_.end(), o) != exact_.end()) return true;
    for (const auto& [pre, suf] : patterns_) {
      // The length check keeps prefix and suffix from sharing characters: for "ab*ba" the origin
      // "aba" starts and ends correctly but has 3 characters where at least 4 are needed.
      if (o.size() >= pre.size() + suf.size() && o.starts_with(pre) && o.ends_with(suf)) return true;
    }
    return false;
  }
  static bool MethodAllowed(std::string_view m) {
    return m == "GET" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "HEAD" || m == "OPTIONS";
  }

  // Set only when "*" is configured together with a secret. It admits any origin and makes the
  // reply name "*" instead of echoing the origin.
  bool all_ = false;
  std::vector<std::string> exact_;
  std::vector<std::pair<std::string, std::string>> patterns_;
  bool private_network_ = false;
};

// On a WebSocket upgrade a non-empty token in the query decides alone, and a wrong one is not
// rescued by a good Authorization header. Otherwise the header is split at its first blank: the
// scheme must be exactly "Bearer", and the rest must equal the secret byte for byte, so a second
// blank counts as part of the credential and fails.
bool Authenticated(const Request& req, const std::string& secret) {
  if (IsWebSocketRequest(req)) {
    std::string token = QueryGet(req.Query(), "token");
    if (!token.empty()) return safeEqual(token, secret);
  }
  const std::string header = req.Header("Authorization");
  size_t blank = header.find(' ');
  if (blank == std::string::npos) return false;
  return std::string_view(header).substr(0, blank) == "Bearer" &&
         safeEqual(std::string_view(header).substr(blank + 1), secret);
}

std::string_view ContentTypeOf(const std::filesystem::path& p) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".ico", "image/vnd.microsoft.icon"},
      {".webp", "image/webp"},               {".woff", "font/woff"},
      {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"}, {".map", "application/json"},
  };
  // Only the last extension counts, in any letter case: "app.js.map" is looked up as ".map". The
  // returned view points into string literals and so never dangles.
  const std::string ext = AsciiLower(p.extension().string());
  for (const auto& [e, t] : types) {
    if (e == ext) return t;
  }
  return "application/octet-stream";
}

// A file below the UI folder: ".." segments are refused, and the file is opened beneath the
// folder (a symbolic link that leads out of it, the "index.html" of a folder included, is
// not followed), so nothing outside it is ever served.
awaitable<void> ServeUIFile(std::string dir, std::string rel, ResponseWriter& w) {
  namespace fs = std::filesystem;
  auto notFound = [&w] { RenderPlain(w, 404, "404 page not found"); };
  for (const auto& seg : SplitPath(rel)) {
    if (seg == "..") {
      notFound();
      co_return;
    }
  }
  // The lambda holds its own copies of dir and rel and does all the file work inside RunBlocking.
  // Any error in opening comes back as a Result, which the caller turns into the same 404, so the
  // reply does not tell a refused path from a missing one.
  auto read = [dir, rel]() -> Result<std::pair<std::string, std::string>> {
    // Drops the leading "/" so that the path is taken relative to dir. For "/ui/" rel is "/",
    // inner is empty, and the folder itself is opened.
    fs::path inner = fs::path(rel).relative_path();
    auto fd = constant::OpenBeneath(dir, inner.string(), O_RDONLY);
    if (!fd) return fd.error();
    struct stat st{};
    if (::fstat(*fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      ::close(*fd);
      // A folder is answered with its index page. Extending inner also makes ContentTypeOf below
      // see "index.html" rather than the folder's name.
      inner /= "index.html";
      fd = constant::OpenBeneath(dir, inner.string(), O_RDONLY);
      if (!fd) return fd.error();
    }
    // Checked on the open descriptor, not on the path, so the answer concerns the very file that
    // is read. Devices, sockets and an index.html that is itself a folder end here.
    if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(*fd);
      return NewError("not found");
    }
    std::string data;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(*fd, buf, sizeof buf);
      // A read interrupted by a signal has failed without reaching the end of the file, so it is
      // tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    ::close(*fd);
    return std::make_pair(std::string(ContentTypeOf(inner)), std::move(data));
  };
  Result<std::pair<std::string, std::string>> file = co_await RunBlocking(read);
  if (!file) {
    notFound();
    co_return;
  }
  w.Header().emplace_back("Content-Type", file->first);
  w.Write(file->second);
}

// A Host header that names this computer: "localhost" or a loopback address, with any port
// or none. A page reached through a rebound DNS name sends that name instead.
bool HostIsLoopback(std::string_view host) {
  std::string_view name = host;
  // The brackets of an IPv6 literal are removed here: "[::1]:9090" has its "]" at index 4, leaves
  // ":9090" as the rest and "::1" as the name. Anything but a port after the bracket, as in
  // "[::1]x", is refused.
  if (name.starts_with('[')) {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    name = name.substr(1, close - 1);
  } else if (std::count(name.begin(), name.end(), ':') == 1) {
    // Exactly one colon means name and port. A bare "::1" has two, so it is kept whole and parsed
    // as an address.
    name = name.substr(0, name.find(':'));
  }
  if (AsciiLower(name) == "localhost") return true;
  auto ip = IP::Parse(name);
  return ip && ip->IsLoopback();
}

// Without a secret nothing proves who asks, so a request must come from a program on this
// computer rather than from a web page: its Host names this computer and any Origin is one
// the configuration names in full. WebSocket upgrades pass here first.
bool LocalRequest(const Request& req, const CorsLayer& cors) {
  const std::string host = req.host.empty() ? req.Header("Host") : req.host;
  // A request with no Host at all passes this step; a Host that is present must name this
  // computer.
  if (!host.empty() && !HostIsLoopback(host)) return false;
  // Presence is tested rather than content, so an Origin header with an empty value is still
  // checked below and refused.
  if (!HeaderPresent(req.header, "Origin")) return true;
  const std::string origin = AsciiLower(req.Header("Origin"));
  // The dashboard served at /ui sends its own origin, which is this loopback host.
  if (!host.empty() && (origin == "http://" + AsciiLower(host) || origin == "https://" + AsciiLower(host))) return true;
  // This runs when there is no secret, and then the CORS layer holds neither "*" nor patterns, so
  // only origins listed in full can pass.
  return cors.Admits(origin);
}

// What one server's handler and gate share through a shared_ptr. It is filled in by routes() and
// only read afterwards, which is why it carries no lock.
struct Tree {
  bool is_debug = false;
  // Served over TCP, where a browser can reach it (a socket file is not).
  bool browser_reachable = true;
  std::string secret;
  std::string doh_path;
  std::string ui_dir;
  std::unique_ptr<CorsLayer> cors;
  RouteTable table;
};

// The pointer is taken by value so that the coroutine keeps the tree, and with it the handler that
// the match points to, alive across its suspensions. The stage order matters: UI files, the DoH
// mount, 404 and 405 are all answered before the secret is asked for.
awaitable<void> ServeTree(std::shared_ptr<Tree> t, Request& req, ResponseWriter& w) {
  if (t->secret.empty() && t->browser_reachable && !LocalRequest(req, *t->cors)) {
    RenderError(w, 403, ErrForbidden);
    co_return;
  }
  if (t->cors->Apply(req, w)) co_return;
  if (!t->ui_dir.empty() && req.method == "GET") {
    if (req.path == "/ui") {
      w.Header().emplace_back("Location", "/ui/");
      w.WriteHeader(307);
      co_return;
    }
    if (req.path.starts_with("/ui/")) {
      // Cuts off "/ui" and keeps the slash: "/ui/assets/app.js" becomes "/assets/app.js".
      co_await ServeUIFile(t->ui_dir, req.path.substr(3), w);
      co_return;
    }
  }
  // The mount covers the path itself and everything below it. Adding the slash before the prefix
  // test keeps "/dns-query" from also taking "/dns-queryx".
  if (!t->doh_path.empty() && (req.path == t->doh_path || req.path.starts_with(t->doh_path.back() == '/' ? t->doh_path : t->doh_path + "/"))) {
    co_await dohHandler(req, w);
    co_return;
  }
  RouteTable::Match m = t->table.Find(req);
  if (m.status == 404) {
    RenderPlain(w, 404, "404 page not found");
    co_return;
  }
  if (m.status == 405) {
    w.WriteHeader(405);
    co_return;
  }
  if (m.authenticated && !t->secret.empty() && !Authenticated(req, t->secret)) {
    RenderError(w, 401, ErrUnauthorized);
    co_return;
  }
  co_await (*m.handler)(req, w);
}

HeadRefusal JSONRefusal(int status, const HTTPError& e) {
  common::structure::JSONWriter j;
  j.BeginObject();
  j.Key("message");
  j.String(e.Message);
  j.EndObject();
  // The line feed makes this body equal to the one RenderError writes, so a client sees the same
  // refusal from the gate and from the tree.
  return HeadRefusal{status, "application/json", j.Text() + "\n"};
}

// What ServeTree refuses without the body: a web page without a secret, and a request of
// an authenticated route without the secret. Everything else goes on to ServeTree.
std::optional<HeadRefusal> GateTree(const Tree& t, const Request& head) {
  if (t.secret.empty()) {
    if (t.browser_reachable && !LocalRequest(head, *t.cors)) return JSONRefusal(403, ErrForbidden);
    return std::nullopt;
  }
  // Browsers send preflights without credentials, so asking for the secret here would break
  // cross-origin use. ServeTree answers them in its CORS stage.
  if (head.method == "OPTIONS" && HeaderPresent(head.header, "Access-Control-Request-Method")) return std::nullopt;
  if (!t.ui_dir.empty() && head.method == "GET" && (head.path == "/ui" || head.path.starts_with("/ui/"))) {
    return std::nullopt;
  }
  if (!t.doh_path.empty() &&
      (head.path == t.doh_path ||
       head.path.starts_with(t.doh_path.back() == '/' ? t.doh_path : t.doh_path + "/"))) {
    return std::nullopt;
  }
  // Find stores the path parameters in the request it is given, and head is const, so the lookup
  // works on a copy.
  Request probe = head;
  RouteTable::Match m = t.table.Find(probe);
  // Only a full match is judged. For 404 and 405 the gate lets the request through, and ServeTree
  // gives those answers.
  if (m.status == 0 && m.authenticated && !Authenticated(head, t.secret)) return JSONRefusal(401, ErrUnauthorized);
  return std::nullopt;
}

awaitable<void> Hello(Request&, ResponseWriter& w) {
  RenderJSONText(w, 0, R"({"hello":"dravik"})");
  co_return;
}

awaitable<void> VersionHandler(Request&, ResponseWriter& w) {
  common::structure::JSONWriter j;
  j.BeginObject();
  j.Key("halden");
  j.Bool(true);
  j.Key("version");
  j.String(Version());
  j.EndObject();
  RenderJSONText(w, 0, j.Text());
  co_return;
}

awaitable<void> DebugGC(Request&, ResponseWriter& w) {
  // Asks the C library to hand free heap memory back to the system, with no spare room kept at the
  // top of the heap.
  malloc_trim(0);
  w.WriteHeader(200);
  co_return;
}

awaitable<void> DebugIndex(Request&, ResponseWriter& w) {
  // The process's own memory and allocator figures stand in for a profiler's pages.
  auto read = [] {
    std::ifstream in("/proc/self/status");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string status = co_await RunBlocking(read);
  RenderPlain(w, 200, status);
}

}  // namespace route_detail

void RouteTable::Add(std::string method, std::string_view pattern, Handler h, bool authenticated) {
  entries_.push_back(Entry{std::move(method), route_detail::SplitPath(pattern), std::move(h), authenticated});
}

RouteTable::Match RouteTable::Find(Request& req) const {
  // Segments are matched as sent, so an escaped "/" (%2F) stays inside its parameter; the
  // handlers decode parameters themselves.
  const auto segs = route_detail::SplitPath(req.raw_path.empty() ? req.path : req.raw_path);
  Match out;
  for (const auto& e : entries_) {
    std::map<std::string, std::string> params;
    bool ok = true;
    size_t i = 0;
    for (; i < e.segments.size(); i++) {
      const auto& s = e.segments[i];
      if (s == "*" && i + 1 == e.segments.size()) {
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
        break;
      }
      // The length test makes a bare "{}" an ordinary literal. A parameter never matches an empty
      // segment, so "/x/" does not fit "/x/{id}".
      if (s.size() > 2 && s.front() == '{' && s.back() == '}') {
        if (segs[i].empty()) {
          ok = false;
          break;
        }
        params[s.substr(1, s.size() - 2)] = segs[i];
      } else if (s != segs[i]) {
        ok = false;
        break;
      }
    }
    // Segments left over mean that the path is longer than the pattern.
    if (!ok || i != segs.size()) continue;
    if (e.method != req.method && !(e.method == "*")) {
      out.status = 405;
      continue;
    }
    req.params = std::move(params);
    out.status = 0;
    out.handler = &e.handler;
    out.authenticated = e.authenticated;
    return out;
  }
  return out;
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value is compared exactly, so "WebSocket" does not count as an upgrade and a query token is
// then ignored.
bool IsWebSocketRequest(const Request& req) { return req.Header("Upgrade") == "websocket"; }

// Differences are gathered with OR over the full length instead of stopping at the first, so the
// running time does not show where two texts part. Unequal lengths return at once.
bool safeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); i++) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

HTTPError newError(std::string message) { return HTTPError{std::move(message)}; }

// The content type goes in before WriteHeader or the first Write, since HTTP sends headers ahead
// of the body. Status 0 leaves the status to the writer.
void RenderJSONText(ResponseWriter& w, int status, std::string_view json) {
  HeaderReplace(w.Header(), "Content-Type", "application/json");
  if (status != 0) w.WriteHeader(status);
  w.Write(json);
  w.Write("\n");
}

void RenderError(ResponseWriter& w, int status, const HTTPError& e) {
  common::structure::JSONWriter j;
  j.BeginObject();
  j.Key("message");
  j.String(e.Message);
  j.EndObject();
  RenderJSONText(w, status, j.Text());
}

void RenderPlain(ResponseWriter& w, int status, std::string_view text) {
  HeaderReplace(w.Header(), "Content-Type", "text/plain; charset=utf-8");
  if (status != 0) w.WriteHeader(status);
  w.Write(text);
}

void NoContent(ResponseWriter& w) { w.WriteHeader(204); }

std::string_view Version() { return config::EngineVersion(); }

// Affects trees built afterwards; those already running keep the folder they copied in routes().
void SetUIPath(std::string dir) {
  std::lock_guard l(route_detail::UIMutex());
  route_detail::UIDir() = std::move(dir);
}

std::string UIPath() {
  std::lock_guard l(route_detail::UIMutex());
  return route_detail::UIDir();
}

Handler router(bool is_debug, std::string secret, std::string doh_path, Cors cors) {
  return routes(is_debug, std::move(secret), std::move(doh_path), std::move(cors)).handler;
}

Routes routes(bool is_debug, std::string secret, std::string doh_path, Cors cors, bool browser_reachable) {
  auto t = std::make_shared<route_detail::Tree>();
  t->is_debug = is_debug;
  t->browser_reachable = browser_reachable;
  // Must come before the next line, which moves the secret away; afterwards the test for an empty
  // secret would no longer be reliable.
  t->cors = std::make_unique<route_detail::CorsLayer>(cors, !secret.empty());
  t->secret = std::move(secret);
  // A path without a leading "/" is dropped, which leaves the DoH mount off.
  if (!doh_path.empty() && doh_path.front() == '/') t->doh_path = std::move(doh_path);
  t->ui_dir = UIPath();
  auto& r = t->table;
  r.Add("GET", "/", route_detail::Hello);
  streamRoutes(r);
  r.Add("GET", "/version", route_detail::VersionHandler);
  configRouter(r);
  connectionRouter(r);
  dnsRouter(r);
  restartRouter(r);
  proxyRouter(r);
  groupRouter(r);
  providerRouter(r);
  ruleRouter(r);
  storageRouter(r);
  cacheRouter(r);
  upgradeRouter(r);
  if (is_debug) {
    r.Add("PUT", "/debug/gc", route_detail::DebugGC);
    r.Add("GET", "/debug/*", route_detail::DebugIndex);
  }
  Routes out;
  // Both closures own a share of the tree. This lambda is not a coroutine itself: it passes a copy
  // of the pointer into ServeTree, so a running request does not depend on the closure staying
  // alive.
  out.handler = [t](Request& req, ResponseWriter& w) -> awaitable<void> { return route_detail::ServeTree(t, req, w); };
  out.gate = [t](const Request& head) { return route_detail::GateTree(*t, head); };
  return out;
}

}  // namespace engine::hub::route
