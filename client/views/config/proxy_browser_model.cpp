/*
 * Finds an installed browser and launches it through the local proxy, with a confirmed restart
 * when the source reports that one is needed. ProxyBrowserModel works against a source, either its
 * own or the process's, which answers from the real service or from a script. Its work runs in
 * coroutines that may resume after the model is gone, so they hold a copy of `alive_` and test it
 * before touching members again. `generation_` singles out the latest discovery, and `busy_` lets
 * one launch sequence run at a time. The restart question leaves as a signal and comes back
 * through answerConfirm().
 */
#include "client/views/config/proxy_browser_model.h"

#include <exception>

#include "client/common/app_path.h"
#include "client/common/detached.h"
#include "client/theme/texts.h"
#include "client/l10n/text_keys.h"

namespace zup::config {

using desktop::ProxyBrowser;
using desktop::ProxyBrowserKind;
using desktop::ProxyBrowserLaunchResult;

namespace proxy_browser_detail {

QString text(const char* key, const ProxyBrowser& browser) {
  return theme::lookupText(QString::fromLatin1(key), {QString::fromStdString(browser.displayName)});
}
QString text(const char* key) { return theme::lookupText(QString::fromLatin1(key)); }

// An unknown name gives none, which the scripted launch() turns into an exception; that is how a
// script plays a launch that fails.
std::optional<ProxyBrowserLaunchResult> resultNamed(const QString& name) {
  static const std::pair<const char*, ProxyBrowserLaunchResult> kNames[] = {
      {"launched", ProxyBrowserLaunchResult::launched},
      {"needsRestart", ProxyBrowserLaunchResult::needsRestart},
      {"unavailable", ProxyBrowserLaunchResult::unavailable},
      {"proxyUnavailable", ProxyBrowserLaunchResult::proxyUnavailable},
      {"proxyAuthenticationRequired", ProxyBrowserLaunchResult::proxyAuthenticationRequired},
  };
  for (const auto& [n, r] : kNames) {
    if (name == QLatin1String(n)) return r;
  }
  return std::nullopt;
}

}  // namespace proxy_browser_detail

// ---- ServiceProxyBrowser

ServiceProxyBrowser::ServiceProxyBrowser(desktop::ProxyBrowserService* service, QObject* parent)
    : ProxyBrowserSource(parent), service_(service) {}

// A service passed to the constructor wins and is not owned; otherwise one is made on first use. A
// failed home lookup gives null and is not remembered, so the next call tries again.
QCoro::Task<desktop::ProxyBrowserService*> ServiceProxyBrowser::service() {
  if (service_ != nullptr) co_return service_;
  if (!own_) {
    std::string home;
    try {
      home = co_await common::AppPath::instance().homeDirPath();
    } catch (const std::exception&) {
      co_return nullptr;
    }
    // Checked again because another call may have made the service during the wait; replacing
    // `own_` now would destroy the one that caller already points to.
    if (service_ != nullptr) co_return service_;
    if (!own_) {
      desktop::LinuxProxyBrowser::Options options;
      options.home = std::move(home);
      own_ = std::make_unique<desktop::ProxyBrowserService>(std::make_shared<desktop::LinuxProxyBrowser>(std::move(options)));
    }
  }
  co_return own_.get();
}

QCoro::Task<std::optional<ProxyBrowser>> ServiceProxyBrowser::discover() {
  desktop::ProxyBrowserService* s = co_await service();
  // Without a service nothing counts as installed; launch() then reports unavailable and quit()
  // gives false.
  if (s == nullptr) co_return std::nullopt;
  co_return s->discover();
}

QCoro::Task<ProxyBrowserLaunchResult> ServiceProxyBrowser::launch(ProxyBrowser browser, int port) {
  desktop::ProxyBrowserService* s = co_await service();
  if (s == nullptr) co_return ProxyBrowserLaunchResult::unavailable;
  ProxyBrowserLaunchResult result = co_await s->launch(std::move(browser), port);
  co_return result;
}

QCoro::Task<bool> ServiceProxyBrowser::quit(ProxyBrowser browser) {
  desktop::ProxyBrowserService* s = co_await service();
  co_return s != nullptr && s->quit(browser);
}

// ---- ScriptedProxyBrowser

ScriptedProxyBrowser::ScriptedProxyBrowser(QObject* parent) : ProxyBrowserSource(parent) {}

void ScriptedProxyBrowser::call(const QString& what) {
  calls_.append(what);
  emit callsChanged();
}

QCoro::Task<std::optional<ProxyBrowser>> ScriptedProxyBrowser::discover() {
  call(QStringLiteral("discover"));
  // What is installed when the discovery starts, answered when it ends.
  const QString kind = kind_;
  if (holdDiscovery_) {
    held_.emplace_back();
    // Taken before the wait, because finishDiscovery() empties the list and further discoveries
    // may move its elements.
    common::Future<bool> wait = held_.back().future();
    co_await wait;
  }
  if (kind == QLatin1String("chrome")) co_return desktop::proxyBrowserOf(ProxyBrowserKind::chrome);
  if (kind == QLatin1String("edge")) co_return desktop::proxyBrowserOf(ProxyBrowserKind::edge);
  co_return std::nullopt;
}

void ScriptedProxyBrowser::finishDiscovery() {
  // Moved out first, since completing may resume code that starts another held discovery; that one
  // joins the new list and not the one being walked.
  auto held = std::move(held_);
  held_.clear();
  for (auto& c : held) c.complete(true);
}

QCoro::Task<ProxyBrowserLaunchResult> ScriptedProxyBrowser::launch(ProxyBrowser browser, int port) {
  call(QStringLiteral("launch %1 %2").arg(QString::fromStdString(desktop::kindName(browser.kind))).arg(port));
  // An empty script means success; otherwise each call uses up one name. The script
  // "needsRestart", "launched" plays a restart that works on the second launch, once it is
  // confirmed.
  if (launchResults_.isEmpty()) co_return ProxyBrowserLaunchResult::launched;
  const QString next = launchResults_.takeFirst();
  emit scriptChanged();
  if (auto r = proxy_browser_detail::resultNamed(next)) co_return *r;
  throw std::runtime_error("scripted launch failure");
}

QCoro::Task<bool> ScriptedProxyBrowser::quit(ProxyBrowser browser) {
  call(QStringLiteral("quit %1").arg(QString::fromStdString(desktop::kindName(browser.kind))));
  co_return quitResult_;
}

// ---- ProxyBrowserModel

ProxyBrowserModel::ProxyBrowserModel(QObject* parent) : QObject(parent) {}

// Suspended coroutines share the flag, so they can still read it after the model is gone and leave
// without using its members.
ProxyBrowserModel::~ProxyBrowserModel() {
  *alive_ = false;
  ++generation_;
}

// Looked up on each call, so a process source set later takes effect for models without their own.
ProxyBrowserSource* ProxyBrowserModel::source() const { return source_ ? source_.data() : &processProxyBrowser(); }

void ProxyBrowserModel::setSource(ProxyBrowserSource* source) {
  if (source == source_.data()) return;
  source_ = source;
  emit sourceChanged();
}

void ProxyBrowserModel::setConnected(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  emit changed();
}

void ProxyBrowserModel::setPortFunction(const QJSValue& fn) {
  portFunction_ = fn;
  emit portFunctionChanged();
}

QString ProxyBrowserModel::kind() const {
  return browser_ ? QString::fromStdString(desktop::kindName(browser_->kind)) : QString();
}
QString ProxyBrowserModel::displayName() const {
  return browser_ ? QString::fromStdString(browser_->displayName) : QString();
}

QString ProxyBrowserModel::tooltip() const {
  if (!browser_) return {};
  return proxy_browser_detail::text(connected_ ? l10n::key::proxyBrowserTooltip : l10n::key::proxyBrowserDisconnectedTooltip, *browser_);
}

// A callable set from script wins over `port_`, and with neither the port is 0. The sequence asks
// again before each launch, as the port may change while the restart question is open.
int ProxyBrowserModel::port() {
  if (portFunction_.isCallable()) return portFunction_.call().toInt();
  return port_ ? port_() : 0;
}

void ProxyBrowserModel::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  emit changed();
}

void ProxyBrowserModel::discover() { common::runDetached(discovery(), "proxy browser discovery"); }

QCoro::Task<void> ProxyBrowserModel::discovery() {
  std::shared_ptr<bool> alive = alive_;
  // Numbers this discovery. If 4 and 5 overlap and 4 ends last, 4 no longer equals `generation_`
  // and its result is dropped.
  const int mine = ++generation_;
  emit changed();
  QPointer<ProxyBrowserSource> from = source();
  std::optional<ProxyBrowser> found;
  try {
    if (from) found = co_await from->discover();
  } catch (const std::exception&) {
    // An error counts as no browser found.
    found.reset();
  }
  // A newer discovery or the button's end drops this result.
  if (!*alive || mine != generation_) co_return;
  // The previous browser stays in place up to here, so kind() and displayName() keep their answers
  // while a new discovery runs.
  browser_ = found;
  emit changed();
}

void ProxyBrowserModel::open() {
  if (busy_ || !browser_) return;
  common::runDetached(sequence(), "proxy browser launch");
}

// Launches at most three times: at once, after the user confirms the restart, and after the
// browser was asked to quit. For example needsRestart, yes, needsRestart, a successful quit and
// launched ends without a message. Declining the restart also ends silently.
QCoro::Task<void> ProxyBrowserModel::sequence() {
  if (busy_ || !browser_) co_return;
  std::shared_ptr<bool> alive = alive_;
  // A copy, because a discovery may replace or clear `browser_` during the waits, while the later
  // launches, the quit and the messages must concern the same browser.
  const ProxyBrowser browser = *browser_;
  QPointer<ProxyBrowserSource> from = source();
  setBusy(true);
  bool failed = false;
  try {
    if (!from) throw std::runtime_error("no proxy browser service");
    ProxyBrowserLaunchResult first = co_await from->launch(browser, port());
    if (!*alive) co_return;
    if (first != ProxyBrowserLaunchResult::needsRestart) {
      handleResult(first, browser);
    } else {
      bool confirmed = co_await confirmRestart(browser);
      // The source is held weakly and may be destroyed while the question is open, so it is tested
      // again before use.
      if (*alive && confirmed && from) {
        // Tried once more before quitting; if the restart is no longer needed by now, the quit is
        // skipped.
        ProxyBrowserLaunchResult second = co_await from->launch(browser, port());
        if (!*alive) co_return;
        if (second != ProxyBrowserLaunchResult::needsRestart) {
          handleResult(second, browser);
        } else {
          bool quit = false;
          if (from) quit = co_await from->quit(browser);
          if (!*alive) co_return;
          if (!quit || !from) {
            emit message(proxy_browser_detail::text(l10n::key::proxyBrowserQuitFailed, browser));
          } else {
            ProxyBrowserLaunchResult third = co_await from->launch(browser, port());
            if (!*alive) co_return;
            // Another needsRestart here becomes the "quit failed" message in handleResult(), so
            // the sequence ends instead of asking again.
            handleResult(third, browser);
          }
        }
      }
    }
  } catch (const std::exception&) {
    failed = true;
  }
  // The exception path arrives here without a check of its own. With the model alive, each outcome
  // must reach setBusy(false), or open() would ignore further requests.
  if (!*alive) co_return;
  if (failed) emit message(proxy_browser_detail::text(l10n::key::proxyBrowserLaunchFailed, browser));
  setBusy(false);
}

QCoro::Task<bool> ProxyBrowserModel::confirmRestart(ProxyBrowser browser) {
  std::shared_ptr<bool> alive = alive_;
  confirming_ = true;
  emit changed();
  confirm_.emplace();
  // The future is taken before the signal goes out, because a handler may call answerConfirm() at
  // once and so reset `confirm_`; the await below then finds the answer ready.
  common::Future<bool> answer = confirm_->future();
  emit confirmRequested(proxy_browser_detail::text(l10n::key::proxyBrowserRestartTitle, browser),
                        proxy_browser_detail::text(l10n::key::proxyBrowserRestartDescription, browser),
                        proxy_browser_detail::text(l10n::key::proxyBrowserRestartConfirm), proxy_browser_detail::text(l10n::key::cancel));
  bool confirmed = false;
  try {
    confirmed = co_await answer;
  } catch (const std::exception&) {
    confirmed = false;
  }
  if (*alive) {
    confirming_ = false;
    emit changed();
  }
  co_return confirmed;
}

void ProxyBrowserModel::answerConfirm(bool confirmed) {
  // A second answer, or one with no question open, is ignored.
  if (!confirm_ || confirm_->isCompleted()) return;
  // Moved out first: completing resumes the sequence, which may ask again.
  common::Completer<bool> c = *confirm_;
  confirm_.reset();
  c.complete(confirmed);
}

// Turns an outcome into a message for the user; a successful launch stays silent.
void ProxyBrowserModel::handleResult(ProxyBrowserLaunchResult result, const ProxyBrowser& browser) {
  using proxy_browser_detail::text;
  switch (result) {
    case ProxyBrowserLaunchResult::launched:
      return;
    case ProxyBrowserLaunchResult::needsRestart:
      emit message(text(l10n::key::proxyBrowserQuitFailed, browser));
      return;
    case ProxyBrowserLaunchResult::unavailable:
      emit message(text(l10n::key::proxyBrowserUnavailable, browser));
      // The known browser may be out of date, so a new discovery replaces it, with none if nothing
      // is found.
      discover();
      return;
    case ProxyBrowserLaunchResult::proxyUnavailable:
      emit message(text(l10n::key::proxyBrowserProxyUnavailable));
      return;
    case ProxyBrowserLaunchResult::proxyAuthenticationRequired:
      emit message(text(l10n::key::proxyBrowserAuthenticationRequired));
      return;
  }
}

// ---- the process's source

namespace {

QPointer<ProxyBrowserSource>& processProxyBrowserSlot() {
  static QPointer<ProxyBrowserSource> slot;
  return slot;
}

}  // namespace

// Keeps a weak pointer without taking ownership: once the source is destroyed, or null is set,
// processProxyBrowser() goes back to its fallback.
void setProcessProxyBrowser(ProxyBrowserSource* source) { processProxyBrowserSlot() = source; }

ProxyBrowserSource& processProxyBrowser() {
  auto& slot = processProxyBrowserSlot();
  if (slot) return *slot;
  // Made only when first needed with no source set, and kept from then on; a source set later
  // still wins, since the slot is checked first.
  static ServiceProxyBrowser fallback;
  return fallback;
}

}  // namespace zup::config
