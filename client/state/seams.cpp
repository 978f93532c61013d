/*
 * Implements the points where the client's state meets the system: translated texts, the choice of
 * locale, the desktop's accent colour and brightness, and the opening of links. Both appearance
 * questions go through ReadAppearance, which asks the desktop portal over D-Bus and turns an
 * absent bus or an error reply into no value. The callers then decode the value and again answer
 * nothing when its form is unexpected.
 */
#include "client/state/seams.h"

#include <cmath>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QLocale>
#include <QProcess>

#include "client/common/async.h"
#include "client/common/utils.h"
#include "client/l10n/l10n.h"

namespace zup::state {

// The system names C and POSIX stand for no language, so they load English, as does a name that
// cannot be parsed.
void FrameLocalisation::load(const std::string& locale) {
  std::optional<l10n::Locale> parsed;
  if (locale != "C" && locale != "POSIX") parsed = l10n::Locale::fromName(QString::fromStdString(locale));
  l10n::AppLocalizations::load(parsed.value_or(l10n::Locale{QStringLiteral("en"), std::nullopt, std::nullopt}));
}

std::string FrameLocalisation::text(const std::string& key) const {
  return l10n::textOfKey(QString::fromStdString(key)).toStdString();
}

// A stored locale is used if it is a known one, otherwise the system's. Reading *stored relies on
// getLocaleForString giving nothing for an absent string.
std::string localeToLoad(const std::optional<std::string>& stored) {
  const bool known = common::utils().getLocaleForString(stored).has_value();
  return known ? *stored : QLocale::system().name().toStdString();
}

namespace {

// The portal answers a variant, older versions a variant inside one.
QVariant Unwrap(QVariant v) {
  while (v.canConvert<QDBusVariant>() && v.metaType() == QMetaType::fromType<QDBusVariant>()) {
    v = v.value<QDBusVariant>().variant();
  }
  return v;
}

std::optional<std::uint32_t> ColorOf(const QVariant& value) {
  if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
  const QDBusArgument arg = value.value<QDBusArgument>();
  if (arg.currentType() != QDBusArgument::StructureType) return std::nullopt;
  double rgb[3] = {-1, -1, -1};
  arg.beginStructure();
  for (double& c : rgb) {
    if (arg.atEnd()) return std::nullopt;
    arg >> c;
  }
  arg.endStructure();
  std::uint32_t out = 0xFF000000u;
  for (int i = 0; i < 3; ++i) {
    // Outside 0..1 is how the portal says "no accent colour chosen".
    if (!(rgb[i] >= 0.0 && rgb[i] <= 1.0)) return std::nullopt;
    out |= static_cast<std::uint32_t>(std::lround(rgb[i] * 255.0)) << (16 - 8 * i);
  }
  return out;
}

// One appearance setting, none without a session bus, a portal or the key.
QCoro::Task<std::optional<QVariant>> ReadAppearance(QString key) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) co_return std::nullopt;
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                     "org.freedesktop.portal.Settings", "Read");
  call << QString("org.freedesktop.appearance") << key;
  // Shared between this coroutine and the reply handler, so the completer exists for as long as
  // either of them needs it.
  auto done = std::make_shared<common::Completer<std::optional<QVariant>>>();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 2000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [done](QDBusPendingCallWatcher* w) {
    // The watcher has no parent and must delete itself, but not at once, since its own signal is
    // still being delivered.
    w->deleteLater();
    QDBusPendingReply<QVariant> reply = *w;
    done->complete(reply.isError() ? std::nullopt : std::optional<QVariant>(Unwrap(reply.value())));
  });
  std::optional<QVariant> value = co_await done->future();
  co_return value;
}

}  // namespace

QCoro::Task<std::optional<std::uint32_t>> PortalAppearance::accentColor() {
  std::optional<QVariant> value = co_await ReadAppearance("accent-color");
  if (!value) co_return std::nullopt;
  co_return ColorOf(*value);
}

QCoro::Task<std::optional<enums::Brightness>> PortalAppearance::brightness() {
  std::optional<QVariant> value = co_await ReadAppearance("color-scheme");
  if (!value || !value->canConvert<uint>()) co_return std::nullopt;
  const uint scheme = value->toUInt();
  // The values 1 and 2 are preferences for dark and light; 0 means no preference and, like unknown
  // numbers, gives no brightness.
  if (scheme == 1) co_return enums::Brightness::dark;
  if (scheme == 2) co_return enums::Brightness::light;
  co_return std::nullopt;
}

void XdgUrlOpener::open(const QUrl& url) {
  // An argument list, never a shell line: the URL cannot become a command.
  QProcess::startDetached("xdg-open", {url.toString(QUrl::FullyEncoded)});
}

}  // namespace zup::state
