/*
 * Checks a domain name or pattern and cuts it at the dots into lower-cased labels.
 * ValidAndSplitDomain first tests the text as a whole, decoding just its first and last characters
 * to look for whitespace, then splits it and tests the labels. An accepted text gives at least one
 * label, so callers may read the first without checking.
 */
#include "core/engine/component/trie/domain.h"

namespace engine::component::trie {
namespace {

// Decodes the UTF-8 sequence starting at i; invalid bytes decode as themselves.
uint32_t RuneAt(std::string_view s, size_t i, size_t* len) {
  auto c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (n == 1 || i + n > s.size()) {
    *len = 1;
    return c;
  }
  // The shifted mask keeps the payload bits of the lead byte: for C2 A0, n is 2, the mask 0x1F
  // leaves 2, and the low six bits of A0 complete it to 0xA0, a no-break space.
  uint32_t r = c & (0x7F >> n);
  for (int k = 1; k < n; k++) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = n;
  return r;
}

uint32_t LastRune(std::string_view s) {
  // The text must not be empty, or the subtraction would wrap around.
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) start--;
  size_t len;
  return RuneAt(s, start, &len);
}

bool IsSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

Error Invalid(std::string_view domain, const std::string& reason) {
  return Errorf("%w %q: %s", ErrInvalidDomain, domain, reason);
}

}  // namespace

const Error ErrInvalidDomain = NewError("invalid domain");

Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (domain.empty()) return Invalid(domain, "domain is empty");
  if (domain.back() == '.') return Invalid(domain, "trailing dot is not allowed");
  size_t len;
  if (IsSpace(RuneAt(domain, 0, &len))) return Invalid(domain, "leading whitespace is not allowed");
  if (IsSpace(LastRune(domain))) return Invalid(domain, "trailing whitespace is not allowed");
  // Labels compare in lower case; only ASCII letters change (domain names on the wire are
  // ASCII; internationalised names arrive in their punycode form).
  std::vector<std::string> labels;
  std::string cur;
  for (char c : domain) {
    if (c == '.') {
      labels.push_back(std::move(cur));
      // A moved-from string holds an unspecified value, so it is cleared before the next label.
      cur.clear();
      continue;
    }
    cur += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  labels.push_back(std::move(cur));
  // The first label may be empty, which is the leading-dot form: ".a.b" gives "", "a", "b", while
  // "a..b" fails at label 2.
  if (labels.size() >= 2) {
    for (size_t i = 1; i < labels.size(); i++)
      if (labels[i].empty()) return Invalid(domain, Sprintf("label %d is empty", i + 1));
  }
  for (size_t i = 0; i < labels.size(); i++) {
    const auto& l = labels[i];
    if (l.find('+') != std::string::npos) {
      if (l != "+") return Invalid(domain, Sprintf("%q wildcard must occupy the entire label %d", "+", i + 1));
      if (i != 0) return Invalid(domain, Sprintf("%q wildcard is only allowed in the first label", "+"));
      if (labels.size() == 1) return Invalid(domain, Sprintf("%q wildcard must be followed by another label", "+"));
    }
    if (l.find('*') != std::string::npos && l != "*")
      return Invalid(domain, Sprintf("%q wildcard must occupy the entire label %d", "*", i + 1));
  }
  return labels;
}

}  // namespace engine::component::trie
