// What the user types into the engine settings' fields: integers, keep-alive intervals,
// test URLs and the five ports (split at newlines). The first byte picks the reader. Besides
// crashes, an integer that does not print back as the trimmed text (less a plus sign and
// leading zeros), and a ports submit that passes while a shown field has a message, are faults.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <QString>
#include <QStringList>

#include "client/views/config/settings_checks.h"

namespace {

void FuzzInteger(const QString& text) {
  const auto value = zup::config::parseInteger(text);
  (void)zup::config::keepAliveIntervalCheck(text);
  (void)zup::config::testUrlCheck(text);
  if (!value) return;
  QString t = text.trimmed();
  const bool negative = t.startsWith(QLatin1Char('-'));
  if (t.startsWith(QLatin1Char('+')) || negative) t.remove(0, 1);
  while (t.size() > 1 && t.startsWith(QLatin1Char('0'))) t.remove(0, 1);
  const QString want = (negative && t != QLatin1String("0") ? QStringLiteral("-") : QString()) + t;
  if (QString::number(*value) != want) std::abort();
}

void FuzzPorts(const QString& text, bool expanded) {
  const zup::config::PortTexts texts = zup::config::portTextsOf(text.split(QLatin1Char('\n')));
  const auto values = zup::config::portsToSubmit(texts, expanded);
  if (!values) return;
  for (std::size_t i = 0; i < (expanded ? zup::config::kPortCount : 1); ++i) {
    if (!zup::config::portCheck(static_cast<zup::config::PortField>(i), texts).isEmpty()) std::abort();
  }
  if ((*values)[0] < zup::config::kMinPort || (*values)[0] > zup::config::kMaxPort) std::abort();
}

void FuzzSettingsInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const QString rest = QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
  switch (data[0] % 3) {
    case 0: FuzzInteger(rest); break;
    case 1: FuzzPorts(rest, false); break;
    default: FuzzPorts(rest, true); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzSettingsInput(data, size);
  return 0;
}
