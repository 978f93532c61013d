// The settings screens' decisions for QML (`SettingsLogic` of Zup.Settings): records go in
// and out in their JSON form, so the pages work the same over the shell's state and over
// the module's own store.
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace zup::settings {

class SettingsLogic : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString scriptTemplate READ scriptTemplate CONSTANT)
  Q_PROPERTY(double paletteStartColor READ paletteStartColor CONSTANT)
  Q_PROPERTY(QStringList ruleActions READ ruleActions CONSTANT)
  Q_PROPERTY(QStringList ruleTargets READ ruleTargets CONSTANT)
  Q_PROPERTY(QStringList localeChoices READ localeChoices CONSTANT)
  Q_PROPERTY(QStringList schemeVariants READ schemeVariants CONSTANT)

 public:
  using QObject::QObject;

  QString scriptTemplate() const;
  double paletteStartColor() const;
  QStringList ruleActions() const;
  QStringList ruleTargets() const;
  QStringList localeChoices() const;
  QStringList schemeVariants() const;

  // The start value of a provider the pages read, for the module's own store.
  Q_INVOKABLE QVariant defaultValue(const QString& provider) const;

  // Added rules.
  Q_INVOKABLE QVariantMap ruleDraft(const QString& line) const;
  Q_INVOKABLE QString ruleLine(const QVariantMap& draft) const;
  Q_INVOKABLE bool ruleTakesParams(const QString& action) const;
  // "" when the field is acceptable, else the text shown under it.
  Q_INVOKABLE QString ruleContentError(const QString& content) const;
  Q_INVOKABLE QString ruleTargetError(const QString& target) const;
  Q_INVOKABLE QVariantMap newRule(const QString& line) const;
  Q_INVOKABLE QVariantList rulesUpdateWith(const QVariantList& rules, const QVariantMap& rule) const;
  Q_INVOKABLE QVariantList reorder(const QVariantList& list, int from, int to) const;
  Q_INVOKABLE QStringList toggleSelected(const QStringList& selection, const QString& id) const;
  Q_INVOKABLE QStringList selectAll(const QStringList& selection, const QStringList& ids) const;
  Q_INVOKABLE bool sameList(const QVariant& a, const QVariant& b) const;

  // Override scripts. `edited` is the edited script's record or null.
  Q_INVOKABLE QString scriptNameError(const QVariantList& scripts, const QString& name, const QVariant& edited) const;
  // {step: "askName" | "exists" | "store", candidate}
  Q_INVOKABLE QVariantMap planScriptSave(const QVariantList& scripts, const QString& title, const QString& content,
                                         const QVariant& edited) const;
  // The plan after the name dialog; null ends the save.
  Q_INVOKABLE QVariant planScriptSaveWithName(const QVariantList& scripts, const QVariantMap& plan, const QVariant& name,
                                              const QVariant& edited) const;
  Q_INVOKABLE QVariantList scriptsSet(const QVariantList& scripts, const QVariantMap& script) const;
  Q_INVOKABLE QVariantList scriptsDelete(const QVariantList& scripts, const QString& id) const;
  // "close" | "keepOpen" | "save" for the answer of the save question (true, false, undefined).
  Q_INVOKABLE QString editorPopAction(const QVariant& answer) const;

  // Language: {keep: true} for a dismissal, else {keep: false, locale: text or null}.
  Q_INVOKABLE QVariantMap localeForChoice(const QVariant& answer) const;
  Q_INVOKABLE QString localeName(const QVariant& locale) const;
  // The key of the language item's subtitle: the stored locale name, or "defaultText" for none;
  // QML looks it up through Texts.get, so the subtitle follows a language change.
  Q_INVOKABLE QString localeNameKey(const QVariant& locale) const;
  // The stored locale as the dialog's current choice ("" for none).
  Q_INVOKABLE QString localeChoiceOf(const QVariant& locale) const;
  Q_INVOKABLE QVariantMap withLocale(const QVariantMap& appSetting, const QVariant& locale) const;

  // The loopback row's action: "start", "notWindows", "noPinnedDigest", "missing" or "mismatch".
  Q_INVOKABLE QString launchLoopbackTool() const;

  // Theme.
  Q_INVOKABLE QVariantMap colorBoxLayout(double width) const;
  Q_INVOKABLE bool isDefaultColorBlock(const QVariantMap& theme) const;
  Q_INVOKABLE QVariantMap resetColorBlock(const QVariantMap& theme) const;
  // Null when the list already holds the colour.
  Q_INVOKABLE QVariant addThemeColor(const QVariantMap& theme, double color) const;
  Q_INVOKABLE QVariantMap deleteThemeColor(const QVariantMap& theme, double color) const;
  Q_INVOKABLE QString textScalePercent(double scale) const;
  Q_INVOKABLE QString hexText(double color) const;
  // The colour as a QML colour (the stored ARGB integer).
  Q_INVOKABLE QColor toColor(double color) const;
  Q_INVOKABLE double toArgb(const QColor& color) const;

  // Engine settings.
  Q_INVOKABLE QVariantMap resetDns(const QVariantMap& patch) const;
};

}  // namespace zup::settings
