/*
 * Converts the provider enumerations to display names, turns configuration words into rule
 * behaviours and formats, and gives each behaviour its byte. The functions share no state and can
 * be called in any order.
 */
#include "core/engine/adapter/provider/provider.h"

namespace engine::adapter::provider {

std::string_view ToString(VehicleType t) {
  switch (t) {
    case VehicleType::File: return "File";
    case VehicleType::HTTP: return "HTTP";
    case VehicleType::Compatible: return "Compatible";
    case VehicleType::Inline: return "Inline";
  }
  // Reached only by a value with no enumerator, such as a cast 7; without a default case,
  // compilers can warn when a new enumerator is left out.
  return "Unknown";
}

std::string_view ToString(ProviderType t) {
  switch (t) {
    case ProviderType::Proxy: return "Proxy";
    case ProviderType::Rule: return "Rule";
  }
  return "Unknown";
}

std::string_view ToString(RuleBehavior b) {
  switch (b) {
    case RuleBehavior::Domain: return "Domain";
    case RuleBehavior::IPCIDR: return "IPCIDR";
    case RuleBehavior::Classical: return "Classical";
  }
  return "Unknown";
}

std::string_view ToString(RuleFormat f) {
  switch (f) {
    case RuleFormat::YamlRule: return "YamlRule";
    case RuleFormat::TextRule: return "TextRule";
    case RuleFormat::MrsRule: return "MrsRule";
  }
  return "Unknown";
}

// Spelled out rather than cast, so renumbering the enumeration would leave these bytes unchanged.
uint8_t Byte(RuleBehavior b) {
  switch (b) {
    case RuleBehavior::Domain: return 0;
    case RuleBehavior::IPCIDR: return 1;
    case RuleBehavior::Classical: return 2;
  }
  return 255;
}

// Does not accept ToString output: "Domain" fails here, "domain" parses.
Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior::Domain;
  if (text == "ipcidr") return RuleBehavior::IPCIDR;
  if (text == "classical") return RuleBehavior::Classical;
  return Errorf("unsupported behavior type: %s", text);
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  // Empty text selects YAML here, whereas ParseBehavior has no default and returns an error for
  // it.
  if (text.empty() || text == "yaml") return RuleFormat::YamlRule;
  if (text == "text") return RuleFormat::TextRule;
  if (text == "mrs") return RuleFormat::MrsRule;
  return Errorf("unsupported format type: %s", text);
}

}  // namespace engine::adapter::provider
