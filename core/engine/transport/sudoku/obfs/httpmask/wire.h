#pragma once
// The wire format of the HTTP tunnel's session modes: the request URLs and their queries,
// the tunnel headers, the authorize answer, the byte form of the requests our client sends,
// and the rules by which tunnel code tells a failure worth retrying.
//
//   authorize  GET  {root}/session[?ed=<early>]
//   pull       GET  {root}/stream?token=T
//   push       POST {root}/api/v1/upload?seq=N&token=T
//   fin/close  POST {root}/api/v1/upload?token=T&fin=1 | &close=1

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::transport::sudoku::httpmask {

// Header fields in the order they are sent.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A URL as the tunnel writes it: scheme "://" host path ["?" query].
struct TunnelURL {
  std::string scheme, host, path, rawQuery;
  std::string String() const;
  // path and "?" query: the request target of HTTP/1.1.
  std::string RequestURI() const;
};
// Parses what String gives (and any absolute http(s) URL without user info).
Result<TunnelURL> parseTunnelURL(std::string_view url);

// Query maps: keys sorted, every value kept in order.
using QueryValues = std::map<std::string, std::vector<std::string>>;
QueryValues parseQuery(std::string_view raw);
// Keys in sorted order, values query-escaped.
std::string encodeQuery(const QueryValues& q);
std::string queryEscape(std::string_view s);
// The first value of key, or empty.
std::string queryGet(const QueryValues& q, std::string_view key);

// Sets the headers of every tunnel request; the browser-like values are drawn anew each time.
void applyTunnelHeaders(HeaderList* h, std::string_view headerHost, std::string_view mode);

// The URL with "ed" set to the payload (URL-safe base64 without padding); unchanged when
// the payload is empty.
Result<std::string> setEarlyDataQuery(std::string_view url, std::span<const uint8_t> payload);
// The server's reading of "ed": none when absent or empty.
Result<std::vector<uint8_t>> parseEarlyDataQuery(const QueryValues& q);
// The push URL with "seq" set (before "token", keys being sorted).
Result<std::string> uploadURL(std::string_view pushURL, uint64_t seq);

struct authorizeResponse {
  std::string token;
  std::vector<uint8_t> earlyPayload;
};
Result<authorizeResponse> parseAuthorizeResponse(std::string_view body);
std::string findAuthorizeField(std::string_view body, std::string_view prefix);

// The error of an answer with an unexpected status: "bad status: <status text>".
struct httpStatusDetail {
  int code = 0;
  std::string status;
};
Error httpStatusError(int code, std::string status);
const httpStatusDetail* asHTTPStatusError(const Error& e);
// Marks an error of opening a connection (the tunnel's dial functions wrap theirs).
Error dialError(Error cause);

bool isDialError(const Error& e);
bool isRetryableStatusCode(int code);
bool isRetryableHTTPTransportError(const Error& e);

// The target of a tunnel client: how URLs name the server and where it is really dialled.
struct httpDialTarget {
  std::string scheme, urlHost, dialAddr, serverName;
};
Result<httpDialTarget> normalizeHTTPDialTarget(std::string_view serverAddress, bool tls, std::string_view hostOverride);
// The URL host without the scheme's default port (the host bracketed when it has ":").
std::string canonicalHeaderHost(std::string_view urlHost, std::string_view scheme);

// The authorize URL, and the four URLs of a session under its token.
std::string authorizeURL(std::string_view scheme, std::string_view urlHost, std::string_view pathRoot);
struct sessionURLs {
  std::string push, pull, fin, close;
};
sessionURLs buildSessionURLs(std::string_view scheme, std::string_view urlHost, std::string_view pathRoot,
                             std::string_view token);

// The byte form of one request of our client: the request line, Host, the given fields, a
// Content-Length for a request with a body (POST always has one), the blank line.
std::string requestHead(std::string_view method, const TunnelURL& url, std::string_view host, const HeaderList& h,
                        bool hasBody, size_t bodyLen);

}  // namespace engine::transport::sudoku::httpmask
