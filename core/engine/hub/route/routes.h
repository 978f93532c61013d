#pragma once
// Inside the control API: the route table the handlers register into, and the handlers'
// registration functions.

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/hub/route/route.h"

namespace engine::hub::route {

class RouteTable {
 public:
  // pattern: "/a/{name}/b"; a last segment "*" takes the rest of the path.
  void Add(std::string method, std::string_view pattern, Handler h, bool authenticated = true);

  struct Match {
    int status = 404;  // 0 when a route matched, else 404 or 405
    const Handler* handler = nullptr;
    bool authenticated = true;
  };
  Match Find(Request& req) const;

 private:
  struct Entry {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    bool authenticated;
  };
  std::vector<Entry> entries_;
};

void streamRoutes(RouteTable& t);      // /logs /traffic /memory
void configRouter(RouteTable& t);      // /configs, /upgrade/geo
void connectionRouter(RouteTable& t);  // /connections
void dnsRouter(RouteTable& t);         // /dns/query
void restartRouter(RouteTable& t);     // /restart
void proxyRouter(RouteTable& t);       // /proxies
void groupRouter(RouteTable& t);       // /group
void providerRouter(RouteTable& t);    // /providers/proxies, /providers/rules
void ruleRouter(RouteTable& t);        // /rules
void storageRouter(RouteTable& t);     // /storage
void cacheRouter(RouteTable& t);       // /cache
void upgradeRouter(RouteTable& t);     // /upgrade, /upgrade/ui
awaitable<void> dohHandler(Request& req, ResponseWriter& w);

// ASCII letters in lower case.
std::string AsciiLower(std::string_view s);

// True when the request's "Upgrade" header is exactly "websocket".
bool IsWebSocketRequest(const Request& req);

// The JSON text of a decimal literal string, a text value etc. are written by the handlers
// with common::structure::JSONWriter; a map built by a handler is written in key order.

}  // namespace engine::hub::route
