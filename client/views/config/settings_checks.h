// The input checks of the engine settings screens and the switch mappings of the basic
// configuration, kept apart from the screens so they are tested as tables. A check gives
// the message shown under the field, or the empty text when the input is accepted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <QString>
#include <QStringList>

#include "client/enum/enums.h"

namespace zup::config {

// A decimal integer with an optional sign ("+5", "-5", "0"); blanks around it are allowed,
// anything else (letters, inner blanks, hex, a bare sign) is refused.
std::optional<std::int64_t> parseInteger(const QString& text);

// The keep-alive interval in whole seconds. A negative interval is refused with the same
// message as a non-number: the engine hands it to the socket layer unchecked. 0 is kept,
// since the engine reads it as its own default.
QString keepAliveIntervalCheck(const QString& text);
// The delay-test URL: not empty and starting with http://, https:// or ftp:// (case as written).
QString testUrlCheck(const QString& text);
// A text field that may hold anything but nothing; `labelKey` names the field.
QString emptyCheck(const QString& text, const QString& labelKey);

// The ports dialog's fields, in this order.
enum class PortField { mixed, http, socks, redir, tproxy };
inline constexpr std::size_t kPortCount = 5;
using PortTexts = std::array<QString, kPortCount>;
using PortValues = std::array<std::int64_t, kPortCount>;

inline constexpr std::int64_t kDefaultMixedPort = 7890;
inline constexpr std::int64_t kMinPort = 1024;
inline constexpr std::int64_t kMaxPort = 49151;

// The label message key of a port field ("mixedPort", "port", "socksPort", ...).
QString portLabelKey(PortField field);
// One field against all five texts (hidden ones included): empty, not a number, the extra
// ports' 0, the range, then a conflict. Conflicts compare the numbers, not the texts, so
// "07890" and "7890" conflict; two zeros never do (0 leaves an extra port off).
QString portCheck(PortField field, const PortTexts& texts);
// The five numbers to store, or none when a shown field fails its check or any field
// (shown or hidden) is not a number. Only the mixed port is shown unless `expanded`.
std::optional<PortValues> portsToSubmit(const PortTexts& texts, bool expanded);
PortTexts portTextsOf(const QStringList& list);

// The basic configuration's switches that stand for a choice of two.
inline bool findProcessOn(enums::FindProcessMode mode) { return mode == enums::FindProcessMode::always; }
inline enums::FindProcessMode findProcessModeOf(bool on) {
  return on ? enums::FindProcessMode::always : enums::FindProcessMode::off;
}
inline bool geodataLowMemoryOn(enums::GeodataLoader loader) { return loader == enums::GeodataLoader::memconservative; }
inline enums::GeodataLoader geodataLoaderOf(bool on) {
  return on ? enums::GeodataLoader::memconservative : enums::GeodataLoader::standard;
}
inline bool externalControllerOn(enums::ExternalControllerStatus s) { return s == enums::ExternalControllerStatus::open; }
inline enums::ExternalControllerStatus externalControllerOf(bool on) {
  return on ? enums::ExternalControllerStatus::open : enums::ExternalControllerStatus::close;
}

// The hint of the capture switches while the first connection is not ready.
inline const QString& preReadyHint() {
  static const QString text = QString::fromUtf8("请先登录并点击\"启动\"后启用");
  return text;
}

}  // namespace zup::config
