#pragma once
// HTTP/1.1 heads as the carriers write and read them: the request layout (request
// line, Host, User-Agent, Content-Length, the other headers sorted by name), a bounded reader
// of a head's lines, and the response and request heads parsed from them.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/net/bufio.h"

namespace engine::transport::vmess {

// Header names in canonical form, each with its values in order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// "content-type" -> "Content-Type"; a name with bytes outside a token stays as it is.
std::string CanonicalHeaderKey(std::string_view name);
// The first value under a name, matched ignoring case; empty when there is none.
std::string HeaderGet(const HeaderMap& h, std::string_view name);
bool HeaderHas(const HeaderMap& h, std::string_view name);
// ASCII comparison ignoring case.
bool EqualFold(std::string_view a, std::string_view b);

// The most a head may take (lines and their ends) before the read fails.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;

// The User-Agent sent when the headers hold none.
inline constexpr std::string_view kDefaultUserAgent = "Go-http-client/1.1";

struct OutgoingRequest {
  std::string method = "GET";
  std::string request_uri = "/";  // escaped path and "?" query, as sent
  std::string host;
  HeaderMap header;               // "Host" here is ignored; a "User-Agent" replaces the default (empty: none sent)
  int64_t content_length = -1;    // -1: no Content-Length line
};
// The bytes of the head, ending with the empty line.
std::string WriteRequestHead(const OutgoingRequest& r);

// URL path escaping (segment escaping with "/" kept): unreserved bytes and "$&+,/:;=@"
// stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path);

// The lines of one head, without their line ends, up to (not including) the empty line.
// ErrUnexpectedEOF when the stream ends inside the head, an error past max bytes.
awaitable<Result<std::vector<std::string>>> ReadHeadLines(common::net::BufReader& r, size_t max = kMaxHeadBytes);

struct ResponseHead {
  std::string proto;
  int status = 0;
  std::string status_text;  // "101 Switching Protocols"
  HeaderMap header;
};
Result<ResponseHead> ParseResponseHead(const std::vector<std::string>& lines);

struct RequestHead {
  std::string method, target, proto;
  HeaderMap header;
};
Result<RequestHead> ParseRequestHead(const std::vector<std::string>& lines);

}  // namespace engine::transport::vmess
