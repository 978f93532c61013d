// The masquerade's readers of outside input: the first byte picks the visitor's path, resolved
// below a fixed root that must never give a file outside it, or an upstream's answer head,
// whose headers never carry hop-by-hop names and whose length is -1 when chunked.

#include <cstdint>
#include <string_view>

#include "core/engine/listener/hysteria2/masquerade.h"

namespace h2 = engine::listener::hysteria2;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    static const std::filesystem::path root = "/usr/share/doc";
    auto p = h2::ResolveBelow(root, in);
    if (p && p->string().rfind("/usr/share/doc/", 0) != 0) __builtin_trap();
    return 0;
  }
  auto h = h2::ParseResponseHead(in);
  if (!h) return 0;
  if (h->status < 100 || h->status > 999) __builtin_trap();
  if (h->chunked && h->length != -1) __builtin_trap();
  for (const auto& f : h->headers) {
    if (f.name == "connection" || f.name == "transfer-encoding" || f.name == "host") __builtin_trap();
  }
  return 0;
}
