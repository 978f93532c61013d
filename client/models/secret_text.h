// Texts that must not reach log lines. Both are plain texts for every use but the text
// form of the records that hold them: a secret shows as a mask, a URL without what may
// carry a token (user info, path, query, fragment).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "client/common/values.h"

namespace zup::models {

class SecretText : public std::string {
 public:
  using std::string::string;
  SecretText() = default;
  SecretText(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit by design

  const std::string& text() const { return *this; }
  std::string toString() const { return empty() ? std::string() : std::string("********"); }
  std::size_t hashCode() const { return common::HashText(*this); }
};

class UrlText : public std::string {
 public:
  using std::string::string;
  UrlText() = default;
  UrlText(std::string s) : std::string(std::move(s)) {}  // NOLINT: implicit by design

  const std::string& text() const { return *this; }
  // "https://host:port/***" for a URL with anything past its host; the text itself when it
  // holds nothing beyond scheme and host.
  std::string toString() const;
  std::size_t hashCode() const { return common::HashText(*this); }
};

}  // namespace zup::models
