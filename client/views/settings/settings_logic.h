// The decisions of the settings screens, apart from their drawing: rule lines of the added
// rules dialog, the script save and close flow, the language choice, the loopback tool's
// start check, the theme page's colour block and the DNS reset. The QML pages reach them
// through `SettingsLogic` (settings_qml.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/enum/enums.h"
#include "client/models/common.h"
#include "client/models/config.h"
#include "client/models/engine_settings.h"

namespace zup::settings {

// ---- Added rules ----

// The parts of one rule line as the rule dialog edits them.
struct RuleDraft {
  enums::RuleAction action = enums::RuleAction::DOMAIN;
  std::string content;
  std::string target;
  bool src = false;
  bool noResolve = false;
  friend bool operator==(const RuleDraft&, const RuleDraft&) = default;
};

// The dialog's start for an existing line. A first field that is no known kind opens on
// DOMAIN with the fields after it, so the user sees what was stored and can mend it.
RuleDraft draftFromLine(std::string_view line);
// The line of the draft: kind, content, target, then "src" and "no-resolve" only for the
// kinds that take them.
std::string lineFromDraft(const RuleDraft& draft);

// What is wrong with a field of the rule dialog. A line break anywhere, or a comma in the
// target, gives a line the engine reads as something else (or not at all, and then the
// whole configuration falls back to its defaults), so both are refused.
enum class RuleFieldProblem { none, empty, invalid };
RuleFieldProblem ruleContentProblem(std::string_view content);
RuleFieldProblem ruleTargetProblem(std::string_view target);

// The list with the entry at `from` moved so that it lands before the entry that was at
// `to` (to counted as if the moved entry were still in place); out-of-range moves change
// nothing.
template <typename T>
std::vector<T> reorder(std::vector<T> list, std::size_t from, std::size_t to) {
  if (from >= list.size() || to > list.size()) return list;
  T moved = std::move(list[from]);
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(from));
  const std::size_t at = from < to ? to - 1 : to;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), std::move(moved));
  return list;
}

// The selection with the id removed when present, else added.
std::vector<std::string> toggleSelected(const std::vector<std::string>& selection, const std::string& id);
// Empty when every id is already selected, else every id.
std::vector<std::string> selectAll(const std::vector<std::string>& selection, const std::vector<std::string>& ids);

// ---- Override scripts ----

// The text a new script starts with.
inline constexpr std::string_view kScriptTemplate = "const main = (config) => {\n  return config;\n}";

enum class ScriptNameProblem { none, empty, exists };
// The name dialog's check: a name that differs from the edited script's label (any name
// when adding) must not be another script's.
ScriptNameProblem scriptNameProblem(const std::vector<models::Script>& scripts, std::string_view name,
                                    const std::optional<std::string>& editedLabel);

// The save's next step for the editor's title and text.
struct ScriptSavePlan {
  enum class Step { askName, exists, store } step = Step::store;
  models::Script candidate;
};
ScriptSavePlan planScriptSave(const std::vector<models::Script>& scripts, const std::string& title,
                              const std::string& content, const models::Script* edited);
// The candidate with the name the dialog gave, checked again (the dialog may be
// dismissed with an empty name): none ends the save with nothing stored.
std::optional<ScriptSavePlan> planScriptSaveWithName(const std::vector<models::Script>& scripts,
                                                     const ScriptSavePlan& asked, const std::optional<std::string>& name,
                                                     const models::Script* edited);

// What the "save changes?" answer does with the editor. Only an explicit Cancel drops the
// edits; a dismissal of the question keeps the editor open with its text.
enum class EditorPopAction { close, keepOpen, save };
EditorPopAction editorPopAction(std::optional<bool> answer);

// ---- Language ----

// The choices of the language dialog, in order; the Default entry is the empty text, so
// it differs from a dismissal.
const std::vector<std::string>& localeChoices();
// The locale to store for a dialog answer, or none to keep the stored one (a dismissal).
// The inner none is the Default choice (the system's language).
std::optional<std::optional<std::string>> localeForChoice(const std::optional<std::string>& answer);
// The message key naming a stored locale: the locale's own text, "defaultText" for none.
std::string localeNameKey(const std::optional<std::string>& locale);

// ---- Loopback tool ----

inline constexpr std::string_view kLoopbackToolName = "EnableLoopback.exe";

// Lower-case hexadecimal SHA-256 of the file; none when it cannot be read.
std::optional<std::string> fileSha256Hex(const std::string& path);

enum class LoopbackCheck { start, notWindows, noPinnedDigest, missing, mismatch };
// Whether the tool may be started: only on Windows, and only when the file's digest equals
// the one pinned at build time (an empty pin never starts it).
LoopbackCheck checkLoopbackTool(bool onWindows, const std::string& path, std::string_view pinnedHex);

struct LoopbackLaunch {
  bool onWindows = false;
  std::string pinnedHex;
  std::string toolPath;
  // The elevation layer's start: program and argument text.
  std::function<void(const std::string& program, const std::string& arguments)> runas;
  std::function<void(const std::string& line)> log;
};
// Runs the check and starts the tool when it passes; logs one line otherwise.
LoopbackCheck launchLoopbackTool(const LoopbackLaunch& launch);
// The pin of this build (the CMake setting ZUP_LOOPBACK_TOOL_SHA256).
std::string builtInLoopbackDigest();

// ---- Theme ----

struct ColorBoxLayout {
  int count = 3;
  double side = 0;
};
// n = max(3, ceil(w / 96)) boxes per row with 16 between them.
ColorBoxLayout colorBoxLayout(double width);

// The palette dialog's start: opaque black, so a colour confirmed without touching the
// palette (and every colour picked from there) is opaque.
inline constexpr std::uint32_t kPaletteStartColor = 0xFF000000u;

// The colour block as a new installation has it.
bool isDefaultColorBlock(const models::ThemeProps& props);
models::ThemeProps resetColorBlock(const models::ThemeProps& props);
// None when the list already holds the colour.
std::optional<models::ThemeProps> addThemeColor(const models::ThemeProps& props, std::int64_t color);
// The first occurrence goes; a selected deleted colour falls back to 0xFFD8C0C3 while the
// list still holds it, else to none (the system's colour).
models::ThemeProps deleteThemeColor(const models::ThemeProps& props, std::int64_t color);
// round(100 x scale) followed by "%".
std::string textScalePercent(double scale);

// ---- Engine settings ----

// The patch with `dns` back at its defaults and every other member as it was.
models::OrvexConfig resetDns(const models::OrvexConfig& patch);

}  // namespace zup::settings
