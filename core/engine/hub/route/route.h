#pragma once
// The HTTP control API: the settings of one re-creation, the four servers (TCP, TLS, a local
// socket file, a named pipe), the route tree with CORS first and then authentication, and the
// reply conventions every handler follows.
//
//   route::ReCreateServer(cfg);   // closes the running servers, starts the configured ones

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/structure/json.h"
#include "core/engine/hub/route/http_server.h"

namespace engine::hub::route {

struct Cors {
  std::vector<std::string> AllowOrigins;
  bool AllowPrivateNetwork = false;
};

struct Config {
  std::string Addr;
  std::string TLSAddr;
  std::string UnixAddr;
  std::string PipeAddr;
  int RoutingMark = 0;
  std::string Secret;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string DohServer;
  bool IsDebug = false;
  ::engine::hub::route::Cors Cors;
};

// Starts the four start tasks on the engine loop and returns at once (callable from any
// thread). Re-creations of one kind run in call order.
void ReCreateServer(Config cfg);
// Awaitable form: done when every kind's server is serving or given up.
awaitable<void> ReCreateServerAndWait(Config cfg);
// Closes every server (tests; the process's end).
awaitable<void> CloseAll();

enum class ServerKind { kTCP, kTLS, kUnix, kPipe };
// The bound address of a running kind ("127.0.0.1:9090", a socket path); empty when none.
std::string ServerAddr(ServerKind kind);

// The external UI folder read when a tree is built; empty: no /ui routes.
void SetUIPath(std::string dir);
std::string UIPath();

// The route tree of one server.
Handler router(bool is_debug, std::string secret, std::string doh_path, Cors cors);
// The same route tree with the gate its servers ask once a request's head has arrived:
// what the handler would refuse without reading the body (a web page without a secret,
// a missing or wrong secret) is refused there, before the body is read.
struct Routes {
  Handler handler;
  HeadGate gate;
};
// browser_reachable: served over TCP. Without a secret such a tree answers only requests
// whose Host names this computer and whose Origin, if any, is named in the CORS list (or is
// the request's own); a socket file, which no browser reaches, skips that check.
Routes routes(bool is_debug, std::string secret, std::string doh_path, Cors cors, bool browser_reachable = true);

// Constant-time comparison of equal-length texts.
bool safeEqual(std::string_view a, std::string_view b);

// {"message": ...}; the common replies.
struct HTTPError {
  std::string Message;
};
HTTPError newError(std::string message);
extern const HTTPError ErrUnauthorized;      // "Unauthorized"
extern const HTTPError ErrForbidden;         // "Forbidden"
extern const HTTPError ErrBadRequest;        // "Body invalid"
extern const HTTPError ErrNotFound;          // "Resource not found"
extern const HTTPError ErrRequestTimeout;    // "Timeout"

// A JSON reply: "application/json", the status when not 0, the text and a line feed.
void RenderJSONText(ResponseWriter& w, int status, std::string_view json);
void RenderError(ResponseWriter& w, int status, const HTTPError& e);
void RenderPlain(ResponseWriter& w, int status, std::string_view text);
void NoContent(ResponseWriter& w);

// The engine's version text for GET /version.
std::string_view Version();

// Hooks a later package fills: the geo database update (POST /configs/geo, /upgrade/geo).
using GeoUpdater = std::function<awaitable<Result<void>>()>;
void SetGeoUpdater(GeoUpdater fn);

// Tests shorten the server's time limits and the streams' period.
struct Knobs {
  ServeOptions serve;
  Duration tick = std::chrono::seconds(1);  // traffic and memory streams
};
Knobs& TestingKnobs();

}  // namespace engine::hub::route

namespace engine::hub::route {

// Makes ReCreateServer the control-server step of every configuration apply.
void InstallRecreate();

}  // namespace engine::hub::route
