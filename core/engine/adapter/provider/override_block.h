#pragma once
// The "override" block of a proxy provider: options forced into every proxy mapping of the
// provider's content, renaming rules, a fixed prefix and suffix, and override expressions,
// applied in one fixed order before the mapping becomes a proxy. Every key is optional; a key
// written with false, 0 or "" is applied, an absent (or null) one is not.
//
// Read-only once decoded: one block may be applied from several tasks at once, each on its
// own mapping.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/adapter/provider/override/override.h"
#include "core/engine/adapter/provider/regexp.h"
#include "core/engine/common/structure/structure.h"

namespace engine::adapter::provider {

// One compiled override expression, read through the decoder's text hook.
class OverrideExpr {
 public:
  static constexpr std::string_view kTypeName = "provider.OverrideExpr";
  // The lexer's or parser's error unchanged; the stored expression stays as it was then.
  Result<void> UnmarshalText(std::string_view text);
  std::string MarshalText() const { return source_; }
  const std::string& String() const { return source_; }
  Result<void> Apply(common::structure::Map& mapping) const;

 private:
  std::string source_;
  std::optional<OverrideExpression> expr_;
};
Result<OverrideExpr> NewOverrideExpr(std::string_view source);

// A renaming pattern, compiled when the block is decoded.
class OverridePattern {
 public:
  static constexpr std::string_view kTypeName = "*regexp2.Regexp";
  Result<void> UnmarshalText(std::string_view text);
  std::string MarshalText() const { return re_ ? re_->String() : std::string(); }
  const RegexpPtr& Get() const { return re_; }

 private:
  RegexpPtr re_;
};

struct overrideProxyNameSchema {
  OverridePattern Pattern;
  std::string Target;
};

struct overrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTcp;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> NameCertVerify;
  std::optional<std::string> Interface;
  std::optional<int> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::optional<std::vector<overrideProxyNameSchema>> ProxyName;
  std::optional<std::vector<OverrideExpr>> OverrideExprs;

  // Changes the mapping in place; "proxy name replace error: %w" or
  // "override-expr[%d] %q: %w". The mapping may keep the earlier steps' changes on failure.
  Result<void> Apply(common::structure::Map& mapping) const;
};

const common::structure::Table<overrideProxyNameSchema>& StructureFields(const overrideProxyNameSchema*);
const common::structure::Table<overrideSchema>& StructureFields(const overrideSchema*);

}  // namespace engine::adapter::provider
