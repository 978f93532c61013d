/*
 * Splits a domain pattern into lower-case labels and refuses malformed ones. Whole-string checks
 * run first, then empty labels, then wildcards, and the first broken rule gives the error. Each
 * refusal goes through one helper that wraps the same base error, so callers can test for the kind
 * and still read the reason.
 */
#include "core/engine/component/resolver/trie.h"

#include <cctype>

namespace engine::component::resolver {

const Error ErrInvalidDomain = NewError("invalid domain");

namespace {

// Wrapping with %w keeps the base error findable by Is. For "a..b" the text reads: invalid domain
// "a..b": label 2 is empty.
Error Invalid(std::string_view domain, const std::string& reason) {
  return Errorf("%w %q: %s", ErrInvalidDomain, domain, reason);
}

bool IsSpaceAt(std::string_view s, bool front) {
  if (s.empty()) return false;
  // The cast matters: passing a negative char to isspace is undefined.
  unsigned char c = static_cast<unsigned char>(front ? s.front() : s.back());
  if (c < 0x80) return std::isspace(c);
  // U+0085 and U+00A0 in UTF-8, the non-ASCII blanks that names meet in practice.
  auto has = [&](std::string_view seq) {
    // The size test keeps the subtraction from wrapping on short input; at the front, substr
    // simply clips.
    return front ? s.substr(0, seq.size()) == seq : s.size() >= seq.size() && s.substr(s.size() - seq.size()) == seq;
  };
  return has("\xC2\x85") || has("\xC2\xA0") || has("\xE3\x80\x80");
}

}  // namespace

// Labels come back in written order. A single leading dot is legal and yields an empty first
// label, so ".a.b" gives "", "a", "b".
Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (domain.empty()) return Invalid(domain, "domain is empty");
  if (domain.back() == '.') return Invalid(domain, "trailing dot is not allowed");
  if (IsSpaceAt(domain, true)) return Invalid(domain, "leading whitespace is not allowed");
  if (IsSpaceAt(domain, false)) return Invalid(domain, "trailing whitespace is not allowed");
  std::vector<std::string> labels;
  std::string cur;
  for (char ch : domain) {
    if (ch == '.') {
      labels.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    }
  }
  labels.push_back(std::move(cur));
  if (labels.size() >= 2) {
    // Starts at the second label to let the leading dot through; messages count labels from 1.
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

}  // namespace engine::component::resolver
