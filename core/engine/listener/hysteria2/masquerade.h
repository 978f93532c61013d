#pragma once
// The masquerade's readers of outside input, on their own for the tests and the fuzz target:
// a visitor's path resolved below the file root, and the head of an upstream's answer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/transport/http3/frames.h"

namespace engine::listener::hysteria2 {

// The regular file a request path names below root (a directory gives its index.html);
// none for "..", its escaped forms, a NUL, a backslash, a bad escape, or a symbolic link
// whose target lies outside root.
std::optional<std::filesystem::path> ResolveBelow(const std::filesystem::path& root, std::string_view target);

struct ResponseHead {
  int status = 0;
  std::vector<transport::http3::Field> headers;  // lower-case names, without hop-by-hop ones
  int64_t length = -1;                           // -1: up to the end (or chunked)
  bool chunked = false;
};
// The status line and header lines of an HTTP/1.x answer, each ended by "\n".
Result<ResponseHead> ParseResponseHead(std::string_view head);

}  // namespace engine::listener::hysteria2
