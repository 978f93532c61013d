#pragma once
// The simple-obfs disguises: the proxy stream dressed as an HTTP request that upgrades to
// WebSocket, or as a TLS 1.2 session whose every later chunk is an application-data record.
// Client and server sides; the first messages are byte-exact, since the peers read them at
// fixed offsets. Nothing here encrypts or authenticates.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/socket/conn.h"

namespace engine::transport::simpleobfs {

// The disguise host of the adapters when none is configured.
inline constexpr std::string_view kDefaultHost = "bing.com";

// HTTP mode. port is the server port as decimal text ("80" leaves it out of Host).
ConnPtr NewHTTPObfs(ConnPtr c, std::string host, std::string port);
// The server side; the request body it keeps is at most kMaxRequestBody bytes, whatever
// Content-Length says (the rest reaches the reader as ordinary stream bytes).
ConnPtr NewHTTPObfsServer(ConnPtr c);
inline constexpr size_t kMaxRequestBody = 64 * 1024;

// TLS mode.
ConnPtr NewTLSObfs(ConnPtr c, std::string server);
ConnPtr NewTLSObfsServer(ConnPtr c);

inline constexpr size_t kChunkSize = 16 * 1024;

// The first TLS messages, for the connections and the tests.
std::vector<uint8_t> makeClientHelloMsg(std::span<const uint8_t> data, std::string_view server);
std::vector<uint8_t> makeServerHello(std::span<const uint8_t> data);

}  // namespace engine::transport::simpleobfs
