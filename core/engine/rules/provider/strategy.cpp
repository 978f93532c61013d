/*
 * Turns rule-set content into a searchable strategy and answers matches from it. For text, YAML
 * and inline lists the order is Reset, one Insert per entry, then FinishInsert, and a domain
 * strategy matches nothing until that last step has built its set. The binary form goes to
 * rulesMrsParse instead and bypasses the line loop. An entry that Insert refuses is logged and
 * dropped without failing the load, while an unknown format is an error.
 */
#include "core/engine/rules/provider/strategy.h"

#include "core/engine/common/structure/structure.h"
#include "core/engine/common/structure/yaml.h"
#include "core/engine/log/log.h"

namespace engine::rules::provider {
namespace {
namespace structure = engine::common::structure;

// The result is a view into s, so it must not outlive the caller's bytes. Input of nothing but
// whitespace gives an empty view, which the parsers skip. With " a.b " b is 1 and e is 3, giving
// length 3.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The two lists a rule-set YAML document may carry, read by the configuration file's rules.
struct RulePayload {
  std::vector<std::string> Payload;
  std::vector<std::string> Rules;
};

const structure::Table<RulePayload>& StructureFields(const RulePayload*) {
  static const structure::Table<RulePayload> t{"provider.RulePayload",
                                               "yaml",
                                               {
                                                   structure::F("payload,omitempty", &RulePayload::Payload),
                                                   structure::F("rules,omitempty", &RulePayload::Rules),
                                               }};
  return t;
}

const structure::DecoderSettings& RulePayloadSettings() {
  static const structure::DecoderSettings s = [] {
    structure::DecoderSettings d;
    d.Tag = "yaml";
    d.YAMLRules = true;
    return d;
  }();
  return s;
}

// False when the text is not such a document (a syntax error, a list, a list element that is
// no scalar); an empty document is one with two empty lists.
bool DecodeRulePayload(const std::string& text, RulePayload* out) {
  // ParseYaml reuses one RulePayload for every line, so entries of the previous line must be gone
  // even when loading fails early.
  out->Payload.clear();
  out->Rules.clear();
  auto doc = structure::LoadYAML(text);
  if (!doc) return false;
  return static_cast<bool>(structure::Decoder(RulePayloadSettings()).Decode(*doc, out));
}

Result<void> ParseYaml(std::string_view bytes, RuleStrategy& strategy) {
  // A header line ("payload:" or "rules:") is found by parsing each candidate line with a
  // probe item after it; then every following line is parsed together with the header, so
  // one bad line costs only itself.
  constexpr std::string_view kProbe = "  - ''";
  std::string buf;
  size_t headerLen = 0;
  bool header = false;
  RulePayload doc;
  size_t off = 0;
  while (off < bytes.size()) {
    std::string_view rest = bytes.substr(off);
    // A header needs a line after it, so an unterminated last line cannot be one. "a.test\nb.test"
    // fails here, while the same text with a final line feed runs out of input and returns success
    // with nothing inserted.
    if (!header && rest.find('\n') == std::string_view::npos) return NewError("file must have a `payload` field");
    size_t nl = rest.find('\n');
    // The line keeps its line feed so that the probe or item appended to it starts on a line of
    // its own.
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
    off += line.size();
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (!header) {
      buf.assign(line);
      size_t remembered = buf.size();
      // "payload:" plus the probe decodes to a list holding one empty string, so the header is
      // accepted although the item has no text; "name: x" fills neither list and is dropped.
      buf += kProbe;
      bool ok = DecodeRulePayload(buf, &doc);
      buf.resize(remembered);
      if (!ok || (doc.Payload.empty() && doc.Rules.empty())) {
        buf.clear();
        continue;
      }
      header = true;
      headerLen = buf.size();
      continue;
    }
    buf += line;
    bool ok = DecodeRulePayload(buf, &doc);
    // Cutting back to the header makes each item the only one in its document, which is why index
    // 0 is read below. It also means an item has to fit on one line.
    buf.resize(headerLen);
    if (!ok) continue;
    // Both lists can be empty after a successful decode, hence the null case.
    const std::string* entry = !doc.Payload.empty() ? &doc.Payload[0] : !doc.Rules.empty() ? &doc.Rules[0] : nullptr;
    if (entry && !entry->empty()) strategy.Insert(*entry);
  }
  return Ok();
}

}  // namespace

// Also drops the finished set, so Match returns false until FinishInsert or FromMrs supplies
// another.
void DomainStrategy::Reset() {
  count_ = 0;
  domainSetBuilder_.Reset();
  domainSet_.reset();
}

void DomainStrategy::Insert(const std::string& line) {
  if (line.find('/') != std::string::npos) {
    log::Warnln("skip invalid domain from rule provider: invalid domain %q: slash is not allowed", line);
    return;
  }
  if (auto r = domainSetBuilder_.Insert(line); !r) {
    log::Warnln("skip invalid domain from rule provider: %s", r.error().Message());
    return;
  }
  count_++;
}

// The builder is emptied after building so that its patterns cannot leak into a later fill.
void DomainStrategy::FinishInsert() {
  domainSet_ = domainSetBuilder_.Build();
  domainSetBuilder_.Reset();
}

bool DomainStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return domainSet_ && domainSet_->Has(metadata.RuleHost());
}

// The count comes from the caller because no lines are counted here. Members change only after the
// read has succeeded.
Result<void> DomainStrategy::FromMrs(component::trie::BinReader& r, int64_t count) {
  auto set = component::trie::ReadDomainSetBin(r);
  if (!set) return set.error();
  count_ = count;
  domainSet_ = std::move(*set);
  return Ok();
}

void IPCidrStrategy::Reset() {
  // A new set is made instead of emptying the old one, because ToIpCidr shares the pointer and its
  // holders keep what they were given.
  cidrSet_ = std::make_shared<component::cidr::IpCidrSet>();
  count_ = 0;
}

void IPCidrStrategy::Insert(const std::string& line) {
  if (auto r = cidrSet_->AddIpCidrForString(line); !r) {
    log::Warnln("invalid Ipcidr:[%s]", line);
    return;
  }
  count_++;
}

void IPCidrStrategy::FinishInsert() { (void)cidrSet_->Merge(); }

bool IPCidrStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // Runs before DstIP is read, so an address the resolver fills in is the one tested. A rule that
  // must not resolve passes a helper with no ResolveIP.
  if (helper.ResolveIP) helper.ResolveIP();
  return cidrSet_ && cidrSet_->IsContain(metadata.DstIP);
}

Result<void> IPCidrStrategy::FromMrs(component::trie::BinReader& r, int64_t count) {
  auto set = ReadIpCidrSet(r);
  if (!set) return set.error();
  count_ = count;
  cidrSet_ = std::move(*set);
  return Ok();
}

void ClassicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

void ClassicalStrategy::Insert(const std::string& line) {
  auto p = rules::common::ParseRulePayload(line, false);
  // Starting as an error lets a strategy built without a parser report each line instead of
  // calling an empty function.
  Result<constant::RulePtr> rule = NewError("no rule parser");
  if (p.type == "MATCH" || p.type == "RULE-SET" || p.type == "SUB-RULE") {
    rule = Errorf("unsupported rule type on classical rule-set: %s", p.type);
  } else if (parse_) {
    // The adapter is left empty because the enclosing RuleSet returns its own; Match here yields
    // only true or false.
    rule = parse_(p.type, p.payload, "", p.params, nullptr);
  }
  if (!rule) {
    log::Warnln("parse classical rule [%s] error: %s", line, rule.error().Message());
    return;
  }
  rules_.push_back(std::move(*rule));
  count_++;
}

bool ClassicalStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  for (const auto& r : rules_)
    if (r->Match(metadata, helper).matched) return true;
  return false;
}

std::shared_ptr<DomainStrategy> NewDomainStrategy() { return std::make_shared<DomainStrategy>(); }
std::shared_ptr<IPCidrStrategy> NewIPCidrStrategy() { return std::make_shared<IPCidrStrategy>(); }
std::shared_ptr<ClassicalStrategy> NewClassicalStrategy(ParseRuleFunc parse) {
  return std::make_shared<ClassicalStrategy>(std::move(parse));
}

// Only the classical strategy uses parse. Callers must check for null before rulesParse, which
// dereferences the strategy at once.
RuleStrategyPtr NewStrategy(RuleBehavior behavior, const ParseRuleFunc& parse) {
  switch (behavior) {
    case RuleBehavior::Domain: return NewDomainStrategy();
    case RuleBehavior::IPCIDR: return NewIPCidrStrategy();
    case RuleBehavior::Classical: return NewClassicalStrategy(parse);
  }
  return nullptr;
}

Result<RuleStrategyPtr> rulesParse(std::string_view bytes, RuleStrategyPtr strategy, RuleFormat format) {
  strategy->Reset();
  switch (format) {
    case RuleFormat::MrsRule:
      return rulesMrsParse(bytes, std::move(strategy));
    case RuleFormat::TextRule: {
      size_t off = 0;
      while (off < bytes.size()) {
        size_t nl = bytes.find('\n', off);
        size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
        std::string_view line = TrimSpace(bytes.substr(off, end - off));
        off = end;
        // Tested after trimming, so indented comments are skipped too. Only whole lines count:
        // "a.test # x" goes to Insert complete.
        if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
        strategy->Insert(std::string(line));
      }
      break;
    }
    case RuleFormat::YamlRule:
      if (auto r = ParseYaml(bytes, *strategy); !r) return r.error();
      break;
    default:
      return NewError("invalid format");
  }
  strategy->FinishInsert();
  return strategy;
}

RuleStrategyPtr rulesParseInline(const std::vector<std::string>& entries, RuleStrategyPtr strategy) {
  strategy->Reset();
  // Unlike the text format, comment markers are not filtered here; only empty elements are left
  // out.
  for (const auto& e : entries)
    if (!e.empty()) strategy->Insert(e);
  strategy->FinishInsert();
  return strategy;
}

}  // namespace engine::rules::provider
