/*
 * Supplies the chat page with one shared environment object that is completed on request. The
 * support services come from the process once its chat exists, while the clipboard and opener get
 * desktop defaults whenever they are unset.
 */
#include "client/pages/support/support_page_env.h"

#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QImage>

#include "client/controller/app_controller_wiring.h"
#include "client/pages/account/share_sheet.h"
#include "client/pannel/support/support_wiring.h"
#include "client/state/global_state.h"

namespace zup::supportpages {

namespace {

std::optional<QByteArray> applicationClipboardPng() {
  QClipboard* clipboard = QGuiApplication::clipboard();
  if (clipboard == nullptr) return std::nullopt;
  const QImage image = clipboard->image();
  // A clipboard without a picture yields a null image, which means nothing to paste.
  if (image.isNull()) return std::nullopt;
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return std::nullopt;
  return png;
}

}  // namespace

SupportPageEnvironment& supportPageEnvironment() {
  static SupportPageEnvironment env;
  // A chat set beforehand skips this whole block, so the login state and share sheet stay as the
  // caller left them. While the process has no chat either, the next call tries again.
  if (env.chat == nullptr && pannel::support::processSupportChat() != nullptr) {
    env.chat = pannel::support::processSupportChat();
    env.unread = pannel::support::processSupportUnread();
    env.attachments = pannel::support::processSupportAttachments();
    env.token = pannel::support::processSupportToken();
    env.loginState = &state::GlobalState::instance().loginState();
    env.overrides = controller::processHttpOverrides();
    if (!env.share) env.share = std::make_shared<accountpages::LinuxShareSheet>();
  }
  if (!env.clipboard) env.clipboard = applicationClipboardPng;
  if (!env.opener) env.opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  return env;
}

}  // namespace zup::supportpages
