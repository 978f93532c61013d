#pragma once
// The engine's own HTTP requests (provider and geo downloads, update checks). A request
// enters the engine's tunnel as an Inner connection, so the rules (or a named proxy) decide
// its road; only while no tunnel is registered does it go out directly. HTTP/1.1 over any
// Conn, TLS from the certificate store, at most 10 requests per call (redirects included).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/runtime/context.h"
#include "core/engine/common/socket/conn.h"
#include "core/engine/component/ca/ca.h"
#include "core/engine/constant/adapters.h"

namespace engine::component::http {

// Header names in canonical form ("Content-Type"), each with its values in order.
using Header = std::map<std::string, std::vector<std::string>>;
std::string CanonicalHeaderKey(std::string_view name);

// A request body.
class Reader {
 public:
  virtual ~Reader() = default;
  // ErrEOF at the end.
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
};
std::shared_ptr<Reader> NewStringReader(std::string text);

// A response body; the caller reads it and closes it.
class Body {
 public:
  virtual ~Body() = default;
  virtual awaitable<Result<size_t>> Read(std::span<uint8_t> b) = 0;
  virtual Result<void> Close() = 0;
  // The whole rest of the body.
  awaitable<Result<std::string>> ReadAll();
};

struct Response {
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  std::string Proto;   // "HTTP/1.1"
  http::Header Header;
  int64_t ContentLength = -1;  // -1: unknown
  std::shared_ptr<http::Body> Body;
  std::string URL;  // of the request that gave this response
  std::string HeaderValue(std::string_view name) const;
};
using ResponsePtr = std::shared_ptr<Response>;

struct option {
  std::string specialProxy;
  constant::DialerPtr dialer;
  ca::Option caOption;
};
using Option = std::function<void(option&)>;
Option WithSpecialProxy(std::string name);
Option WithCAOption(ca::Option o);
Option WithDialer(constant::DialerPtr d);

awaitable<Result<ResponsePtr>> HttpRequest(Context ctx, std::string url, std::string method, Header header,
                                           std::shared_ptr<Reader> body, std::vector<Option> options = {});

// HTTP/1.1 over one connection the caller dialled (the delay tests' client). It never dials
// and follows no redirect: a 3xx answer is the response. For an https URL the first request
// runs TLS with the given configuration over the connection (10 s for the handshake). A
// request may follow once the previous response's body is closed; the connection stays
// open until CloseIdleConnections or the end of the client. Each request (header included)
// is bounded by timeout. Loop-only.
namespace detail {
struct Target;
// The bytes of an answer's head that ConnClient::Head reads into its own frame.
inline constexpr size_t kHeadInlineBytes = 256;
}  // namespace detail

class ConnClient {
 public:
  ConnClient(ConnPtr conn, std::shared_ptr<tls::stdtls::Config> tls_cfg, std::chrono::milliseconds timeout);
  ~ConnClient();
  ConnClient(const ConnClient&) = delete;
  ConnClient& operator=(const ConnClient&) = delete;

  awaitable<Result<ResponsePtr>> Do(Context ctx, std::string url, std::string method, Header header);
  // A HEAD request for its status code alone (the delay tests' request), with "Connection:
  // close" when close is set; the bytes are those Do writes for it. The request head is made
  // once per URL (and thread), and the answer's head is checked for form (a status line, then
  // lines that name a field before a colon) but not kept.
  awaitable<Result<int>> Head(Context ctx, const std::string& url, bool close);
  // Closes the connection.
  void CloseIdleConnections();

 private:
  // The time-out's context for one request, after the TLS set-up the first one runs.
  awaitable<Result<Context>> Begin(Context ctx, const detail::Target& t, const std::string& op);
  // The same without the TLS set-up: for a plain-text request, or once the set-up ran.
  Result<Context> RequestContext(const Context& ctx, const detail::Target& t, const std::string& op);

  ConnPtr conn_;
  std::shared_ptr<tls::stdtls::Config> tls_cfg_;
  std::chrono::milliseconds timeout_;
  bool tls_done_ = false;
  std::vector<std::function<void()>> cancels_;
};

// ctx with one set of waits for ConnClient::Head calls made under it: each such call under
// the returned context itself whose request needs no time-out of its own puts its
// connection in the set rather than registering with ctx, and the set's one registration
// closes them all when ctx is done. For a caller that makes many requests under one context
// (a group's delay test, one per member). Loop-only.
Context WithSharedHeadCloser(const Context& ctx);

// The engine-wide user agent (the configuration's global-ua).
void SetUA(std::string ua);
std::string UA();

// The inner listener's entry: one end of an in-memory connection whose other end the tunnel
// serves as an Inner connection to address (through special_proxy when not empty). It fails
// with "tunnel uninitialized" before the tunnel is registered.
using InnerHandler = std::function<Result<ConnPtr>(std::string address, std::string special_proxy)>;
void SetInnerHandler(InnerHandler h);

}  // namespace engine::component::http
