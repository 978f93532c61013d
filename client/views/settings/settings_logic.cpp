/*
 * Turns what a settings screen holds, such as a rule line, a selection, a script list or a theme,
 * into the next value or step, and returns it instead of storing it. Rule text goes through
 * models::ParsedRule both ways: draftFromLine opens a stored line and lineFromDraft writes the
 * edited one. Saving a script can take two stages, as a plan that answers askName is handed on to
 * planScriptSaveWithName together with the name. Effects outside the return value are confined to
 * the loopback part, which reads a file and calls the callbacks it is given.
 */
#include "client/views/settings/settings_logic.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <QCryptographicHash>
#include <QFile>

#include "client/models/parsed_rule.h"
#include "client/models/rule.h"

namespace zup::settings {

namespace {

// Splits at each comma and keeps empty fields: "a,,b" gives "a", "", "b". Brackets are not looked
// at, and an empty line still gives one empty field, so the result is never empty.
std::vector<std::string> splitRuleFields(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = line.find(',', start);
    out.emplace_back(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    // After a trailing comma, start equals line.size(). The next find then gives npos and substr
    // gives a last empty field, without going out of range.
    start = comma + 1;
  }
  return out;
}

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// The model's parser is tried first. Just its RuleSyntaxError leads to the plain split below; any
// other exception reaches the caller.
RuleDraft draftFromLine(std::string_view line) {
  RuleDraft draft;
  try {
    const auto parsed = models::ParsedRule::parseString(line);
    draft.action = parsed.ruleAction();
    // The dialog has one content and one target box, so a line without content shows its rule
    // provider there, and one without a target shows its sub-rule. Empty text stands in when both
    // are absent.
    draft.content = parsed.content().value_or(parsed.ruleProvider().value_or(""));
    draft.target = parsed.ruleTarget().value_or(parsed.subRule().value_or(""));
    draft.src = parsed.src();
    draft.noResolve = parsed.noResolve();
    return draft;
  } catch (const models::RuleSyntaxError&) {
  }
  // Unknown kind (or too few fields): the kind's field is dropped, the rest kept in place.
  std::vector<std::string> fields = splitRuleFields(line);
  // The last field becomes the target and those between the kind and it become the content, so
  // "FOO,a,b,Proxy" gives content "a,b" and target "Proxy". Action and flags keep the draft's
  // defaults.
  if (fields.size() >= 3) {
    draft.target = fields.back();
    std::string middle;
    // Field 0 is the kind and is skipped. Putting the commas back restores a content that the
    // split took apart.
    for (std::size_t i = 1; i + 1 < fields.size(); ++i) {
      if (i > 1) middle += ',';
      middle += fields[i];
    }
    draft.content = std::move(middle);
  } else if (fields.size() == 2) {
    // With two fields the second is taken as the target and the content stays empty. A lone field
    // leaves both empty.
    draft.target = fields[1];
  }
  return draft;
}

// Content and target are written without a check, so ruleContentProblem and ruleTargetProblem have
// to be asked beforehand. Which flags get written is left to ParsedRule::value().
std::string lineFromDraft(const RuleDraft& draft) {
  return models::ParsedRule({.ruleAction = draft.action,
                             .content = draft.content,
                             .ruleTarget = draft.target,
                             .noResolve = draft.noResolve,
                             .src = draft.src})
      .value();
}

// Commas pass here because logical rules carry them inside their content. Blanks are not trimmed,
// so a content of spaces does not count as empty.
RuleFieldProblem ruleContentProblem(std::string_view content) {
  if (content.empty()) return RuleFieldProblem::empty;
  if (hasLineBreak(content)) return RuleFieldProblem::invalid;
  return RuleFieldProblem::none;
}

RuleFieldProblem ruleTargetProblem(std::string_view target) {
  if (target.empty()) return RuleFieldProblem::empty;
  // A comma in the target would add a field to the line: target "a,b" with content "x" would give
  // "DOMAIN,x,a,b".
  if (hasLineBreak(target) || target.find(',') != std::string_view::npos) return RuleFieldProblem::invalid;
  return RuleFieldProblem::none;
}

// The other ids keep their order and a new one goes to the end. Should the id occur more than
// once, all its copies are removed.
std::vector<std::string> toggleSelected(const std::vector<std::string>& selection, const std::string& id) {
  std::vector<std::string> out;
  bool found = false;
  for (const auto& s : selection) {
    if (s == id) {
      found = true;
      continue;
    }
    out.push_back(s);
  }
  if (!found) out.push_back(id);
  return out;
}

std::vector<std::string> selectAll(const std::vector<std::string>& selection, const std::vector<std::string>& ids) {
  // Order does not matter, and ids in the selection that are not in the list are ignored. For an
  // empty list all_of is true, so the result is empty as well.
  const bool all = std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::find(selection.begin(), selection.end(), id) != selection.end();
  });
  if (all) return {};
  return ids;
}

ScriptNameProblem scriptNameProblem(const std::vector<models::Script>& scripts, std::string_view name,
                                    const std::optional<std::string>& editedLabel) {
  if (name.empty()) return ScriptNameProblem::empty;
  // This has to come before the loop, which would otherwise find the edited script itself and
  // report its unchanged name as taken.
  if (editedLabel && *editedLabel == name) return ScriptNameProblem::none;
  for (const auto& s : scripts) {
    if (s.label() == name) return ScriptNameProblem::exists;
  }
  return ScriptNameProblem::none;
}

ScriptSavePlan planScriptSave(const std::vector<models::Script>& scripts, const std::string& title,
                              const std::string& content, const models::Script* edited) {
  ScriptSavePlan plan;
  // Built before the title is checked, so that an askName plan already carries the content and the
  // id for the second stage. Editing copies the given script; otherwise a new one is created.
  plan.candidate = edited ? edited->copyWith({.label = title, .content = content}) : models::Script::create(title, content);
  if (title.empty()) {
    plan.step = ScriptSavePlan::Step::askName;
    return plan;
  }
  const std::optional<std::string> editedLabel = edited ? std::optional<std::string>(edited->label()) : std::nullopt;
  // An empty title has already returned above, so the check can answer just none or exists here.
  plan.step = scriptNameProblem(scripts, title, editedLabel) == ScriptNameProblem::exists ? ScriptSavePlan::Step::exists
                                                                                          : ScriptSavePlan::Step::store;
  return plan;
}

std::optional<ScriptSavePlan> planScriptSaveWithName(const std::vector<models::Script>& scripts,
                                                     const ScriptSavePlan& asked, const std::optional<std::string>& name,
                                                     const models::Script* edited) {
  if (!name || name->empty()) return std::nullopt;
  ScriptSavePlan plan;
  // Content and id come from the first plan, and the label alone changes. Pass the same edited
  // script as in the first stage, or its own label would be reported as taken.
  plan.candidate = asked.candidate.copyWith({.label = *name});
  const std::optional<std::string> editedLabel = edited ? std::optional<std::string>(edited->label()) : std::nullopt;
  plan.step = scriptNameProblem(scripts, *name, editedLabel) == ScriptNameProblem::exists ? ScriptSavePlan::Step::exists
                                                                                          : ScriptSavePlan::Step::store;
  return plan;
}

EditorPopAction editorPopAction(std::optional<bool> answer) {
  if (!answer) return EditorPopAction::keepOpen;
  return *answer ? EditorPopAction::save : EditorPopAction::close;
}

// Built on the first call and kept until the program ends, so the returned reference stays valid.
const std::vector<std::string>& localeChoices() {
  static const std::vector<std::string> choices{"", "en", "ja", "ru", "zh_CN"};
  return choices;
}

std::optional<std::optional<std::string>> localeForChoice(const std::optional<std::string>& answer) {
  if (!answer) return std::nullopt;
  const auto& choices = localeChoices();
  // A text outside the list, such as "xx", is handled like a dismissal, so it cannot replace the
  // stored locale.
  if (std::find(choices.begin(), choices.end(), *answer) == choices.end()) return std::nullopt;
  // The inner type must be spelled out: a plain std::nullopt would make the outer optional empty,
  // which means "keep the stored locale" and not "store none".
  if (answer->empty()) return std::optional<std::string>();
  return std::optional<std::string>(*answer);
}

// Empty text and none give the same key, so this serves the entries of localeChoices() as well as
// a stored locale.
std::string localeNameKey(const std::optional<std::string>& locale) {
  if (!locale || locale->empty()) return "defaultText";
  return *locale;
}

std::optional<std::string> fileSha256Hex(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QCryptographicHash hash(QCryptographicHash::Sha256);
  // Reads the open device to its end; a read error gives none, not the digest of a part of the
  // file.
  if (!hash.addData(&file)) return std::nullopt;
  return hash.result().toHex().toStdString();
}

// The platform and the pin are tested first, so the file is not opened when either already rules
// out a start.
LoopbackCheck checkLoopbackTool(bool onWindows, const std::string& path, std::string_view pinnedHex) {
  if (!onWindows) return LoopbackCheck::notWindows;
  if (pinnedHex.empty()) return LoopbackCheck::noPinnedDigest;
  const auto digest = fileSha256Hex(path);
  if (!digest) return LoopbackCheck::missing;
  std::string pin(pinnedHex);
  // toHex gives lower-case digits, so the pin is lowered to match: "AB12" equals "ab12". The
  // unsigned char parameter matters because tolower is undefined for negative values.
  std::transform(pin.begin(), pin.end(), pin.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return *digest == pin ? LoopbackCheck::start : LoopbackCheck::mismatch;
}

// Both callbacks may be unset and are tested before use. The returned value is the check's result;
// it says nothing about how the start itself went.
LoopbackCheck launchLoopbackTool(const LoopbackLaunch& launch) {
  const LoopbackCheck check = checkLoopbackTool(launch.onWindows, launch.toolPath, launch.pinnedHex);
  auto log = [&](const std::string& line) {
    if (launch.log) launch.log(line);
  };
  switch (check) {
    case LoopbackCheck::start:
      // The elevation layer quotes the program itself; the tool takes no arguments.
      if (launch.runas) launch.runas(launch.toolPath, "");
      break;
    case LoopbackCheck::notWindows:
      log("loopback tool: only available on Windows");
      break;
    case LoopbackCheck::noPinnedDigest:
      log("loopback tool: no digest pinned in this build, not started");
      break;
    case LoopbackCheck::missing:
      log("loopback tool: cannot read " + launch.toolPath);
      break;
    case LoopbackCheck::mismatch:
      log("loopback tool: " + launch.toolPath + " does not match the pinned digest, not started");
      break;
  }
  return check;
}

// Without the build setting the pin is empty, which checkLoopbackTool answers with noPinnedDigest.
std::string builtInLoopbackDigest() {
#ifdef ZUP_LOOPBACK_TOOL_SHA256
  return ZUP_LOOPBACK_TOOL_SHA256;
#else
  return {};
#endif
}

ColorBoxLayout colorBoxLayout(double width) {
  ColorBoxLayout out;
  // For width 300, 300 / 96 = 3.125 rounds up to 4 boxes; three gaps take 48, leaving (300 - 48) /
  // 4 = 63 for each side.
  out.count = std::max(3, static_cast<int>(std::ceil(width / 96.0)));
  // Three boxes need 32 for their gaps, so a width below 32 would give a negative side without the
  // lower bound of 0.
  out.side = std::max(0.0, (width - (out.count - 1) * 16.0) / out.count);
  return out;
}

// Compares the same three members that resetColorBlock sets. Keep the two in step, or a block just
// reset may not count as default.
bool isDefaultColorBlock(const models::ThemeProps& props) {
  return props.primaryColor() == std::optional<std::int64_t>(models::kDefaultPrimaryColor) &&
         props.primaryColors() == models::defaultPrimaryColors() &&
         props.schemeVariant() == enums::SchemeVariant::content;
}

models::ThemeProps resetColorBlock(const models::ThemeProps& props) {
  return props.copyWith({.primaryColor = std::optional<std::int64_t>(models::kDefaultPrimaryColor),
                         .primaryColors = models::defaultPrimaryColors(),
                         .schemeVariant = enums::SchemeVariant::content});
}

// The new colour goes to the end of the list and is not selected: primaryColor stays as it was.
std::optional<models::ThemeProps> addThemeColor(const models::ThemeProps& props, std::int64_t color) {
  const auto& list = props.primaryColors();
  if (std::find(list.begin(), list.end(), color) != list.end()) return std::nullopt;
  models::ColorList next = list;
  next.push_back(color);
  return props.copyWith({.primaryColors = std::move(next)});
}

models::ThemeProps deleteThemeColor(const models::ThemeProps& props, std::int64_t color) {
  models::ColorList next = props.primaryColors();
  auto it = std::find(next.begin(), next.end(), color);
  if (it != next.end()) next.erase(it);
  std::optional<std::int64_t> primary = props.primaryColor();
  if (primary == std::optional<std::int64_t>(color)) {
    // Searched after the erase, so deleting the default itself counts what is left: {blue,
    // default} ends with no selection, while {default, blue, default} keeps the default selected.
    const bool keepsDefault = std::find(next.begin(), next.end(), models::kDefaultPrimaryColor) != next.end();
    primary = keepsDefault ? std::optional<std::int64_t>(models::kDefaultPrimaryColor) : std::nullopt;
  }
  return props.copyWith({.primaryColor = primary, .primaryColors = std::move(next)});
}

// Rounding matters because the product can fall just short of a whole number: 0.29 * 100 is
// slightly below 29 and would be cut to 28.
std::string textScalePercent(double scale) { return std::to_string(static_cast<long long>(std::lround(scale * 100))) + "%"; }

models::OrvexConfig resetDns(const models::OrvexConfig& patch) { return patch.copyWith({.dns = models::Dns()}); }

}  // namespace zup::settings
