/*
 * Adapts the settings decisions, which work on C++ records and standard types, to the values QML
 * passes. A call usually turns its arguments into JSON and from there into records, hands them to
 * a free function of the settings namespace, and turns the result back into a map, list or string.
 * The methods are const and keep no state, so the caller must store what they return; the lists
 * and maps passed in stay as they were. Saving a script can take two calls: when planScriptSave
 * answers askName, its map goes back into planScriptSaveWithName together with the name given.
 */
#include "client/views/settings/settings_qml.h"

#include <QCoreApplication>
#include <QDir>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLoggingCategory>

#include "client/common/color.h"
#include "client/models/parsed_rule.h"
#include "client/models/rule.h"
#include "client/theme/texts.h"
#include "client/views/settings/settings_logic.h"
#include "client/l10n/text_keys.h"

Q_LOGGING_CATEGORY(lcSettingsPages, "zup.settings")

namespace zup::settings {

namespace {

using common::Json;

std::string text(const QString& s) { return s.toStdString(); }
QString qtext(const std::string& s) { return QString::fromStdString(s); }

// Records cross to QML in their JSON form, through Qt's JSON values.
Json jsonOf(const QVariant& value) {
  // A JS array or object given as a plain QVariant arrives wrapped in a QJSValue.
  const QVariant v = value.metaType() == QMetaType::fromType<QJSValue>() ? value.value<QJSValue>().toVariant() : value;
  if (!v.isValid() || v.isNull()) return Json();
  // A QJsonDocument holds only an array or an object at its top, so the value travels as the one
  // element of an array: the text a becomes ["a"], and at(0) takes it out again.
  const QJsonDocument doc(QJsonArray{QJsonValue::fromVariant(v)});
  return Json::parse(doc.toJson(QJsonDocument::Compact).toStdString()).at(0);
}

// The way back from jsonOf, with the same one-element array, so strings, numbers and null pass as
// well as objects.
QVariant variantOf(const Json& j) {
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(Json::array({j}).dump()));
  return doc.array().at(0).toVariant();
}

// An unreadable record is logged and left out instead of failing the whole list, so the result can
// be shorter than the input and its positions need not match.
std::vector<models::Script> scriptsOf(const QVariantList& list) {
  std::vector<models::Script> out;
  for (const auto& v : list) {
    try {
      out.push_back(models::Script::fromJson(jsonOf(v)));
    } catch (const std::exception& e) {
      qCWarning(lcSettingsPages) << "script record skipped:" << e.what();
    }
  }
  return out;
}

// Null, undefined, a value that is not an object and an unreadable record all give nullopt, which
// the callers take as having no script.
std::optional<models::Script> scriptOf(const QVariant& v) {
  const Json j = jsonOf(v);
  if (!j.is_object()) return std::nullopt;
  try {
    return models::Script::fromJson(j);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

QVariantMap mapOf(const Json& j) { return variantOf(j).toMap(); }

models::ThemeProps themeOf(const QVariantMap& m) {
  const Json j = jsonOf(m);
  return models::ThemeProps::safeFromJson(&j);
}

std::vector<std::string> stringsOf(const QStringList& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& s : list) out.push_back(text(s));
  return out;
}

QStringList qstringsOf(const std::vector<std::string>& list) {
  QStringList out;
  for (const auto& s : list) out.push_back(qtext(s));
  return out;
}

QString fieldError(RuleFieldProblem problem, const char* labelKey) {
  const QString label = theme::lookupText(QString::fromLatin1(labelKey));
  switch (problem) {
    case RuleFieldProblem::none:
      return {};
    case RuleFieldProblem::empty:
      return theme::lookupText(QString::fromLatin1(l10n::key::emptyTip), {label});
    case RuleFieldProblem::invalid:
      return theme::lookupText(QString::fromLatin1(l10n::key::invalidTip), {label});
  }
  return {};
}

const char* stepName(ScriptSavePlan::Step step) {
  switch (step) {
    case ScriptSavePlan::Step::askName:
      return "askName";
    case ScriptSavePlan::Step::exists:
      return "exists";
    case ScriptSavePlan::Step::store:
      return "store";
  }
  return "store";
}

// The whole candidate record goes along, because planScriptSaveWithName reads the candidate back
// from this map; no plan is kept in C++ between the two calls.
QVariantMap planMap(const ScriptSavePlan& plan) {
  return {{"step", QString::fromLatin1(stepName(plan.step))}, {"candidate", mapOf(plan.candidate.toJson())}};
}

}  // namespace

QString SettingsLogic::scriptTemplate() const { return qtext(std::string(kScriptTemplate)); }
// A double because an ARGB value with the top alpha bit set, such as 0xFF000000 = 4278190080, does
// not fit a signed 32-bit int, while a double holds each 32-bit value exactly.
double SettingsLogic::paletteStartColor() const { return static_cast<double>(kPaletteStartColor); }

QStringList SettingsLogic::ruleActions() const {
  QStringList out;
  for (auto a : models::addedRuleActions()) out.push_back(qtext(std::string(models::ruleActionText(a))));
  return out;
}

QStringList SettingsLogic::ruleTargets() const { return {"DIRECT", "REJECT", "MATCH"}; }
// The namespace must be spelled out here and in the methods below that share a name with a free
// function: the bare name would find the member itself.
QStringList SettingsLogic::localeChoices() const { return qstringsOf(settings::localeChoices()); }

QStringList SettingsLogic::schemeVariants() const {
  return {"tonalSpot", "fidelity", "monochrome", "neutral", "vibrant", "expressive", "content", "rainbow", "fruitSalad"};
}

QVariant SettingsLogic::defaultValue(const QString& provider) const {
  if (provider == QLatin1String("appSettingProvider")) return mapOf(models::AppSettingProps().toJson());
  if (provider == QLatin1String("themeSettingProvider")) return mapOf(models::defaultThemeProps().toJson());
  if (provider == QLatin1String("patchOrvexConfigProvider")) return mapOf(models::OrvexConfig().toJson());
  if (provider == QLatin1String("rulesProvider") || provider == QLatin1String("scriptsProvider")) return QVariantList();
  return {};
}

// The keys are those ruleLine reads, so a page can edit this map and pass it back to get the new
// line.
QVariantMap SettingsLogic::ruleDraft(const QString& line) const {
  const RuleDraft d = draftFromLine(text(line));
  return {{"action", qtext(std::string(models::ruleActionText(d.action)))},
          {"content", qtext(d.content)},
          {"target", qtext(d.target)},
          {"src", d.src},
          {"noResolve", d.noResolve}};
}

namespace {
// Compares the texts exactly, case included; a keyword that matches none becomes DOMAIN.
enums::RuleAction actionOf(const QString& keyword) {
  for (auto a : models::addedRuleActions()) {
    if (qtext(std::string(models::ruleActionText(a))) == keyword) return a;
  }
  return enums::RuleAction::DOMAIN;
}
}  // namespace

// A key missing from the map reads as an empty text or false, and a missing action therefore ends
// in the DOMAIN fallback of actionOf.
QString SettingsLogic::ruleLine(const QVariantMap& draft) const {
  RuleDraft d;
  d.action = actionOf(draft.value("action").toString());
  d.content = text(draft.value("content").toString());
  d.target = text(draft.value("target").toString());
  d.src = draft.value("src").toBool();
  d.noResolve = draft.value("noResolve").toBool();
  return qtext(lineFromDraft(d));
}

bool SettingsLogic::ruleTakesParams(const QString& action) const { return enums::hasParams(actionOf(action)); }

QString SettingsLogic::ruleContentError(const QString& content) const {
  return fieldError(ruleContentProblem(text(content)), "content");
}

QString SettingsLogic::ruleTargetError(const QString& target) const {
  return fieldError(ruleTargetProblem(text(target)), "ruleTarget");
}

QVariantMap SettingsLogic::newRule(const QString& line) const { return mapOf(models::Rule::value(text(line)).toJson()); }

QVariantList SettingsLogic::rulesUpdateWith(const QVariantList& rules, const QVariantMap& rule) const {
  std::vector<models::Rule> list;
  for (const auto& v : rules) list.push_back(models::Rule::fromJson(jsonOf(v)));
  QVariantList out;
  for (const auto& r : models::updateWith(list, models::Rule::fromJson(jsonOf(rule)))) out.push_back(mapOf(r.toJson()));
  return out;
}

QVariantList SettingsLogic::reorder(const QVariantList& list, int from, int to) const {
  // Checked before the casts below: -1 as std::size_t would wrap to the largest index. The entries
  // stay QVariants and are never parsed, so a list of any record kind can be reordered.
  if (from < 0 || to < 0) return list;
  std::vector<QVariant> items(list.begin(), list.end());
  items = settings::reorder(std::move(items), static_cast<std::size_t>(from), static_cast<std::size_t>(to));
  return QVariantList(items.begin(), items.end());
}

QStringList SettingsLogic::toggleSelected(const QStringList& selection, const QString& id) const {
  return qstringsOf(settings::toggleSelected(stringsOf(selection), text(id)));
}

QStringList SettingsLogic::selectAll(const QStringList& selection, const QStringList& ids) const {
  return qstringsOf(settings::selectAll(stringsOf(selection), stringsOf(ids)));
}

// Compares contents in JSON form, so a JS array and a QVariantList with equal entries are the
// same; the order of entries counts, the order of object keys does not.
bool SettingsLogic::sameList(const QVariant& a, const QVariant& b) const { return jsonOf(a) == jsonOf(b); }

QString SettingsLogic::scriptNameError(const QVariantList& scripts, const QString& name, const QVariant& edited) const {
  const auto e = scriptOf(edited);
  const auto problem = scriptNameProblem(scriptsOf(scripts), text(name),
                                         e ? std::optional<std::string>(e->label()) : std::nullopt);
  const QString label = theme::lookupText(QString::fromLatin1(l10n::key::name));
  switch (problem) {
    case ScriptNameProblem::none:
      return {};
    case ScriptNameProblem::empty:
      return theme::lookupText(QString::fromLatin1(l10n::key::emptyTip), {label});
    case ScriptNameProblem::exists:
      return theme::lookupText(QString::fromLatin1(l10n::key::existsTip), {label});
  }
  return {};
}

QVariantMap SettingsLogic::planScriptSave(const QVariantList& scripts, const QString& title, const QString& content,
                                          const QVariant& edited) const {
  // Must stay a local: the plan function receives a pointer into it, or nullptr when no script is
  // being edited.
  const auto e = scriptOf(edited);
  return planMap(settings::planScriptSave(scriptsOf(scripts), text(title), text(content), e ? &*e : nullptr));
}

// Two outcomes give an invalid QVariant and end the save: a candidate that cannot be read, and a
// nullopt from the plan function. The step inside the map is not read; the plan is rebuilt as
// askName.
QVariant SettingsLogic::planScriptSaveWithName(const QVariantList& scripts, const QVariantMap& plan, const QVariant& name,
                                               const QVariant& edited) const {
  const auto e = scriptOf(edited);
  auto candidate = scriptOf(plan.value("candidate"));
  if (!candidate) return {};
  ScriptSavePlan asked{ScriptSavePlan::Step::askName, *candidate};
  // A missing name and an empty one stay apart: null or undefined becomes nullopt, while an empty
  // text is passed on as a name.
  const std::optional<std::string> given =
      name.isValid() && !name.isNull() ? std::optional<std::string>(text(name.toString())) : std::nullopt;
  auto next = settings::planScriptSaveWithName(scriptsOf(scripts), asked, given, e ? &*e : nullptr);
  if (!next) return {};
  return planMap(*next);
}

// Matches by id. With ids a and b, setting b replaces the second entry in its place, and setting c
// appends it; an unreadable script returns the list unchanged.
QVariantList SettingsLogic::scriptsSet(const QVariantList& scripts, const QVariantMap& script) const {
  auto list = scriptsOf(scripts);
  auto s = scriptOf(script);
  if (!s) return scripts;
  bool replaced = false;
  for (auto& item : list) {
    if (item.id() == s->id()) {
      item = *s;
      replaced = true;
    }
  }
  if (!replaced) list.push_back(*s);
  QVariantList out;
  for (const auto& item : list) out.push_back(mapOf(item.toJson()));
  return out;
}

QVariantList SettingsLogic::scriptsDelete(const QVariantList& scripts, const QString& id) const {
  QVariantList out;
  for (const auto& item : scriptsOf(scripts)) {
    if (item.id() != text(id)) out.push_back(mapOf(item.toJson()));
  }
  return out;
}

QString SettingsLogic::editorPopAction(const QVariant& answer) const {
  std::optional<bool> a;
  // The type is checked because toBool would accept other values too: the text "no" converts to
  // true. Here a value that is not a bool counts as no answer.
  if (answer.isValid() && !answer.isNull() && answer.typeId() == QMetaType::Bool) a = answer.toBool();
  switch (settings::editorPopAction(a)) {
    case EditorPopAction::close:
      return QStringLiteral("close");
    case EditorPopAction::keepOpen:
      return QStringLiteral("keepOpen");
    case EditorPopAction::save:
      return QStringLiteral("save");
  }
  return QStringLiteral("keepOpen");
}

QVariantMap SettingsLogic::localeForChoice(const QVariant& answer) const {
  std::optional<std::string> a;
  if (answer.isValid() && !answer.isNull()) a = text(answer.toString());
  const auto chosen = settings::localeForChoice(a);
  // Two levels of optional: an empty outer one means keep the stored locale, an empty inner one
  // means a choice of no locale, sent to QML as null.
  if (!chosen) return {{"keep", true}};
  return {{"keep", false}, {"locale", *chosen ? QVariant(qtext(**chosen)) : QVariant::fromValue(nullptr)}};
}

QString SettingsLogic::localeName(const QVariant& locale) const {
  std::optional<std::string> l;
  if (locale.isValid() && !locale.isNull()) l = text(locale.toString());
  return theme::lookupText(qtext(settings::localeNameKey(l)));
}

QString SettingsLogic::localeNameKey(const QVariant& locale) const {
  std::optional<std::string> l;
  if (locale.isValid() && !locale.isNull()) l = text(locale.toString());
  return qtext(settings::localeNameKey(l));
}

QString SettingsLogic::localeChoiceOf(const QVariant& locale) const {
  if (!locale.isValid() || locale.isNull()) return {};
  return locale.toString();
}

// Works on a copy and changes only the locale entry. Undefined is stored as an explicit null, so
// the key is present either way.
QVariantMap SettingsLogic::withLocale(const QVariantMap& appSetting, const QVariant& locale) const {
  QVariantMap out = appSetting;
  out.insert(QStringLiteral("locale"), locale.isValid() && !locale.isNull() ? locale : QVariant::fromValue(nullptr));
  return out;
}

QString SettingsLogic::launchLoopbackTool() const {
  LoopbackLaunch launch;
#ifdef Q_OS_WIN
  launch.onWindows = true;
#endif
  launch.pinnedHex = builtInLoopbackDigest();
  launch.toolPath = QDir(QCoreApplication::applicationDirPath()).filePath(qtext(std::string(kLoopbackToolName))).toStdString();
  launch.log = [](const std::string& line) { qCInfo(lcSettingsPages).noquote() << qtext(line); };
  // On Windows the elevation layer starts the tool; this build has none to reach.
  launch.runas = [](const std::string& program, const std::string&) {
    qCInfo(lcSettingsPages).noquote() << "loopback tool: elevation requested for" << qtext(program);
  };
  switch (settings::launchLoopbackTool(launch)) {
    case LoopbackCheck::start:
      return QStringLiteral("start");
    case LoopbackCheck::notWindows:
      return QStringLiteral("notWindows");
    case LoopbackCheck::noPinnedDigest:
      return QStringLiteral("noPinnedDigest");
    case LoopbackCheck::missing:
      return QStringLiteral("missing");
    case LoopbackCheck::mismatch:
      return QStringLiteral("mismatch");
  }
  return {};
}

QVariantMap SettingsLogic::colorBoxLayout(double width) const {
  const auto l = settings::colorBoxLayout(width);
  return {{"count", l.count}, {"side", l.side}};
}

bool SettingsLogic::isDefaultColorBlock(const QVariantMap& theme) const {
  return settings::isDefaultColorBlock(themeOf(theme));
}

QVariantMap SettingsLogic::resetColorBlock(const QVariantMap& theme) const {
  return mapOf(settings::resetColorBlock(themeOf(theme)).toJson());
}

QVariant SettingsLogic::addThemeColor(const QVariantMap& theme, double color) const {
  auto next = settings::addThemeColor(themeOf(theme), static_cast<std::int64_t>(color));
  // A variant made from nullptr reaches QML as null, whereas an empty QVariant would arrive as
  // undefined.
  if (!next) return QVariant::fromValue(nullptr);
  return mapOf(next->toJson());
}

QVariantMap SettingsLogic::deleteThemeColor(const QVariantMap& theme, double color) const {
  return mapOf(settings::deleteThemeColor(themeOf(theme), static_cast<std::int64_t>(color)).toJson());
}

QString SettingsLogic::textScalePercent(double scale) const { return qtext(settings::textScalePercent(scale)); }

QString SettingsLogic::hexText(double color) const {
  // The step through int64 keeps negative input defined: converting a negative double straight to
  // uint32 is undefined, but an int64 wraps modulo 2^32, so -16777216 gives 0xFF000000.
  return qtext(common::Color(static_cast<std::uint32_t>(static_cast<std::int64_t>(color))).hex());
}

QColor SettingsLogic::toColor(double color) const {
  // fromRgba keeps the alpha byte; the QColor constructor that takes a QRgb would make the colour
  // opaque.
  return QColor::fromRgba(static_cast<QRgb>(static_cast<std::uint32_t>(static_cast<std::int64_t>(color))));
}

// The way back from toColor, alpha included; opaque red gives 0xFFFF0000 = 4294901760.
double SettingsLogic::toArgb(const QColor& color) const { return static_cast<double>(color.rgba()); }

QVariantMap SettingsLogic::resetDns(const QVariantMap& patch) const {
  models::OrvexConfig config;
  try {
    // When this throws, config keeps its default value, so the page gets a full set of defaults
    // instead of its own other settings.
    config = models::OrvexConfig::fromJson(jsonOf(patch));
  } catch (const std::exception& e) {
    qCWarning(lcSettingsPages) << "engine settings unreadable, reset from defaults:" << e.what();
  }
  return mapOf(settings::resetDns(config).toJson());
}

}  // namespace zup::settings
