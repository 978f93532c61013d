/*
 * Builds the masked text form of a URL, keeping scheme, host and port.
 */
#include "client/models/secret_text.h"

namespace zup::models {

std::string UrlText::toString() const {
  const std::string& s = *this;
  std::size_t scheme = s.find("://");
  std::size_t host_start = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t host_end = s.find_first_of("/?#", host_start);
  std::string authority = s.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
  // User info may be a credential of its own.
  if (std::size_t at = authority.rfind('@'); at != std::string::npos) authority = "***@" + authority.substr(at + 1);
  std::string out = s.substr(0, host_start) + authority;
  // A lone character after the host, such as a closing "/", hides nothing and is dropped without a
  // mask.
  if (host_end != std::string::npos && host_end + 1 < s.size()) out += "/***";
  return out;
}

}  // namespace zup::models
