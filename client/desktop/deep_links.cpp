/*
 * Turns an incoming deep link into a question to the user and, on a yes, into a new profile. A
 * link enters at LinkStream::push, goes to the listener set by LinkManager, is narrowed down by
 * installConfigUrl and ends in a detached handleInstallConfig. The link's own scheme is not
 * examined; its host decides, and isProfileUrl then limits the address inside. The log and the
 * question share linkForLog, while the whole address goes to addProfile.
 */
#include "client/desktop/deep_links.h"

#include <QUrl>
#include <QUrlQuery>

#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/desktop/desktop_texts.h"
#include "client/l10n/text_keys.h"

namespace zup::desktop {

void LinkStream::push(const QString& link) {
  if (listener_) {
    listener_(link);
    return;
  }
  waiting_.push_back(link);
}

void LinkStream::listen(Listener listener) {
  listener_ = std::move(listener);
  if (!listener_) return;
  // The queue is emptied before the first call, so a link pushed from within the listener is
  // delivered at once and cannot disturb this loop.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (const QString& link : waiting) listener_(link);
}

std::string linkForLog(const QString& link) {
  const QUrl url(link);
  if (!url.isValid()) return "<invalid link>";
  return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toStdString();
}

std::optional<std::string> installConfigUrl(const QString& link) {
  const QUrl url(link);
  if (!url.isValid() || url.host() != "install-config") return std::nullopt;
  const QUrlQuery query(url);
  if (!query.hasQueryItem("url")) return std::nullopt;
  return query.queryItemValue("url", QUrl::FullyDecoded).toStdString();
}

bool isProfileUrl(const std::string& text) {
  const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
  return url.isValid() && (url.scheme() == "http" || url.scheme() == "https") && !url.host().isEmpty();
}

void LinkManager::initAppLinksListen(std::function<void(std::string url)> handler) {
  common::commonPrint().log("initAppLinksListen");
  destroy();
  listening_ = true;
  stream_->listen([handler = std::move(handler)](const QString& link) {
    common::commonPrint().log("onAppLink: " + linkForLog(link));
    if (auto url = installConfigUrl(link)) handler(*url);
  });
}

void LinkManager::destroy() {
  // A manager that is not listening leaves the stream alone, so its destruction cannot drop a
  // listener another one set.
  if (!listening_) return;
  listening_ = false;
  stream_->listen({});
}

QCoro::Task<void> handleInstallConfig(InitLinkOptions options, std::string url) {
  if (!isProfileUrl(url)) {
    common::commonPrint().log("install-config refused: not an http or https URL", enums::LogLevel::warning);
    co_return;
  }
  auto text = [&](const std::string& key) { return options.text ? options.text(key) : desktopText(key); };
  state::MessageRequest request;
  request.title = text(l10n::key::add) + text(l10n::key::profile);
  // The profile replaces every other one, so the question says so. The address is shown
  // without its query and user information, which carry the subscription token.
  const std::string shown = linkForLog(QString::fromStdString(url));
  const std::string color = options.linkColor ? options.linkColor() : std::string();
  if (color.empty()) {
    request.text = text(l10n::key::doYouWantToPass) + " " + shown + " " + text(l10n::key::create) + text(l10n::key::profile) + "\n" +
                   text(l10n::key::installConfigReplacesProfiles);
  } else {
    // Rich text: every text is escaped, the address cannot bring markup of its own.
    auto escaped = [](const std::string& t) { return QString::fromStdString(t).toHtmlEscaped().toStdString(); };
    request.text = escaped(text(l10n::key::doYouWantToPass)) + " <u><font color=\"" + escaped(color) + "\">" + escaped(shown) +
                   "</font></u> " + escaped(text(l10n::key::create) + text(l10n::key::profile)) + "<br>" +
                   escaped(text(l10n::key::installConfigReplacesProfiles));
  }
  std::optional<bool> answer;
  if (options.showMessage) answer = co_await options.showMessage(std::move(request));
  // A no, a dismissed question (no value) and a missing showMessage all differ from true, so an
  // explicit yes is required.
  if (answer != true || !options.addProfile) co_return;
  co_await options.addProfile(url);
}

void initLink(LinkManager& links, InitLinkOptions options) {
  links.initAppLinksListen([options = std::move(options)](std::string url) {
    // The handler may run for several links, so each coroutine gets its own copy of options, which
    // lives in its frame across the waits.
    common::runDetached(handleInstallConfig(options, std::move(url)), "install-config");
  });
}

}  // namespace zup::desktop
