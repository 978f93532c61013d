/*
 * Tests an e-mail address against one pattern, built on the first call and reused, after trimming
 * the blanks around it.
 */
#include "client/pannel/account/validators.h"

#include <QRegularExpression>

namespace zup::pannel {

bool isValidEmail(const QString& text) {
  static const QRegularExpression emailPattern(
      QStringLiteral("\\A[^@\\s]+@[^@\\s]+\\.[A-Za-z][A-Za-z0-9-]+\\z"),
      QRegularExpression::UseUnicodePropertiesOption);
  return emailPattern.match(text.trimmed()).hasMatch();
}

}  // namespace zup::pannel
