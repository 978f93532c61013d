/*
 * Turns numbers and icon sources into the short texts the display widgets show or test, leaving
 * the formatting and the checks to the shared helpers.
 */
#include "client/widgets/display/display_texts.h"

#include "client/common/date_time.h"
#include "client/common/format.h"
#include "client/common/utils.h"
#include "client/models/common.h"

namespace zup::display {

QString DisplayTexts::traffic(double bytes) {
  return QString::fromStdString(models::traffic(common::Number(bytes)).show());
}

QString subscriptionText(double upload, double download, double total, qint64 expire, const QString& infinite) {
  // expire is in seconds and the date helper takes microseconds, hence the factor of 1000000.
  const QString expiry =
      expire != 0 ? QString::fromStdString(common::show(common::DateTime::fromMicrosecondsSinceEpoch(expire * 1000000)))
                  : infinite;
  return DisplayTexts::traffic(upload + download) + QStringLiteral(" / ") + DisplayTexts::traffic(total) +
         QStringLiteral(" · ") + expiry;
}

QString DisplayTexts::base64Data(const QString& src) {
  const std::string text = src.toStdString();
  if (!common::getBase64(text)) return {};
  const auto at = src.indexOf(QLatin1String("base64,"));
  // 7 is the length of "base64,"; the text ends at the first newline, if there is one.
  return src.mid(at + 7).section(QLatin1Char('\n'), 0, 0);
}

bool DisplayTexts::isSvg(const QString& src) { return common::isSvg(src.toStdString()); }

}  // namespace zup::display
