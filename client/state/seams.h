// What the global state needs from parts of the client that later pieces build: the
// window preparation, the dialog host that presents messages and notices, localisation,
// the panel's sign-in-expiry handler, the application controller, the system's accent
// colour and the URL launcher. Each is a small interface; the global state works without
// any of them (the accent colour and the launcher have Linux implementations here).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QUrl>
#include <qcoro/qcorotask.h>

#include "client/models/app_state.h"

namespace zup::state {

// The desktop window's preparation at start-up (single instance, URL schemes, size).
class WindowPreparation {
 public:
  virtual ~WindowPreparation() = default;
  virtual QCoro::Task<void> prepare() = 0;
};

struct MessageRequest {
  std::string text;
  std::optional<std::string> title;
  std::optional<std::string> confirmText;
  std::optional<std::string> cancelText;
  bool cancelable = true;
  bool dismissible = true;
};

// Presents dialogs and notices in the window.
class DialogHost {
 public:
  virtual ~DialogHost() = default;
  // Whether the window can show anything now.
  virtual bool hasContext() const = 0;
  // true: confirmed, false: cancelled, none: dismissed.
  virtual QCoro::Task<std::optional<bool>> showMessage(MessageRequest request) = 0;
  virtual void showNotice(std::string text, std::optional<models::MessageActionState> action) = 0;
};

// The message tables.
class Localisation {
 public:
  virtual ~Localisation() = default;
  // Loads the tables for the locale ("en", "zh_CN", ...).
  virtual void load(const std::string& locale) = 0;
  virtual std::string text(const std::string& key) const = 0;
};

// The localisation frame (client/l10n) as the global state's seam: `load` takes a locale
// name as the settings store it or as the platform gives it ("en", "zh_CN", "ja_JP"); a name
// that is no locale, and the platform's "C" and "POSIX", load "en".
class FrameLocalisation : public Localisation {
 public:
  void load(const std::string& locale) override;
  std::string text(const std::string& key) const override;
};

// The locale to load for a stored "locale" setting: the stored name when it is one, else the
// platform's.
std::string localeToLoad(const std::optional<std::string>& stored);

// What the panel's sign-in-expiry handler runs, in this order.
struct SessionExpiryHooks {
  std::function<QCoro::Task<void>()> stopProxy;
  std::function<QCoro::Task<void>()> removeTokens;
  std::function<void()> logout;
  std::function<void()> notify;
};

class SessionExpiryHandler {
 public:
  virtual ~SessionExpiryHandler() = default;
  virtual void setHooks(SessionExpiryHooks hooks) = 0;
};

// The application controller's operations the global state calls.
class AppControllerSeam {
 public:
  virtual ~AppControllerSeam() = default;
  virtual void clearUserSession() = 0;
  virtual QCoro::Task<void> updateStatus(bool running) = 0;
};

// The system's appearance: the accent colour (32-bit ARGB) and light or dark; none when
// the system gives none.
class SystemAppearance {
 public:
  virtual ~SystemAppearance() = default;
  virtual QCoro::Task<std::optional<std::uint32_t>> accentColor() = 0;
  virtual QCoro::Task<std::optional<enums::Brightness>> brightness() = 0;
};

// The desktop portal's appearance settings over the session bus ("accent-color", three
// doubles in 0..1; "color-scheme", 1 dark and 2 light), as the window frame reads them.
class PortalAppearance : public SystemAppearance {
 public:
  QCoro::Task<std::optional<std::uint32_t>> accentColor() override;
  QCoro::Task<std::optional<enums::Brightness>> brightness() override;
};

// Hands a URL to the system's default handler without waiting for it.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual void open(const QUrl& url) = 0;
};

// xdg-open with the URL as its one argument.
class XdgUrlOpener : public UrlOpener {
 public:
  void open(const QUrl& url) override;
};

}  // namespace zup::state
