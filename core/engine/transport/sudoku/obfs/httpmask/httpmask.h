#pragma once
// The legacy HTTP mask: a client writes one random HTTP/1.1 request header in front of its
// Sudoku stream; a server recognises it by its first four bytes and reads it away up to the
// blank line. No response is ever sent. Also the path-root, tunnel-mode and host rules of
// the HTTP tunnel modes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/net/bufio.h"
#include "core/engine/common/socket/conn.h"

namespace engine::transport::sudoku::httpmask {

// The most header bytes a server reads before it gives up on a prober's header.
inline constexpr size_t kMaxHeaderBytes = 32768;

awaitable<Result<void>> WriteRandomRequestHeaderWithPathRoot(Conn* w, std::string host, std::string root);
// The header text WriteRandomRequestHeaderWithPathRoot sends (one random choice).
std::string RandomRequestHeader(std::string_view host, std::string_view root);
// One browser-like User-Agent, Accept and Accept-Language of the legacy header's lists.
struct BrowserHeaderValues {
  std::string_view userAgent, accept, acceptLanguage, acceptEncoding;
};
BrowserHeaderValues RandomBrowserHeaderValues();
bool LooksLikeHTTPRequestStart(std::span<const uint8_t> first);

struct ConsumedHeader {
  std::vector<uint8_t> bytes;  // every byte consumed, also on failure
  Error err;
};
awaitable<ConsumedHeader> ConsumeHeader(common::net::BufReader* r);

std::string normalizePathRoot(std::string_view root);
std::string joinPathRoot(std::string_view root, std::string_view path);
std::pair<std::string, bool> stripPathRoot(std::string_view root, std::string_view path);
std::string normalizeTunnelMode(std::string_view mode);
std::string trimPortForHost(std::string_view host);

// A connection that has finished the handshake inside the HTTP tunnel names its user.
class EarlyHandshakeConn {
 public:
  virtual ~EarlyHandshakeConn() = default;
  virtual std::optional<std::string> EarlyHandshakeUserHash() const = 0;
};
std::optional<std::string> EarlyHandshakeUserHash(const Conn* c);

}  // namespace engine::transport::sudoku::httpmask
