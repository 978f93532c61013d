// What the chat screen needs from the rest of the client: the process's chat and unread
// notifiers, the attachment service and token, the sign-in flag, the trust of downloads,
// the clipboard, the desktop's opener, the share sheet and the image cache. The program's
// environment is filled from the process on first use; tests fill their own before.
#pragma once

#include <memory>

#include "client/common/clock.h"
#include "client/pannel/support/attachment_service.h"
#include "client/pannel/support/chat_notifier.h"
#include "client/pannel/support/support_files.h"
#include "client/pannel/support/support_picking.h"
#include "client/pannel/support/ticket_service.h"
#include "client/pannel/support/unread_notifier.h"

namespace zup::accountpages {
class ShareSheet;
}
namespace zup::display {
class ImageCacheStore;
}
namespace zup::http {
class HttpOverrides;
}
namespace zup::state {
class LoginState;
}

namespace zup::supportpages {

struct SupportPageEnvironment {
  pannel::support::SupportChatNotifier* chat = nullptr;
  pannel::support::SupportUnreadNotifier* unread = nullptr;
  std::shared_ptr<pannel::support::TicketAttachmentService> attachments;
  pannel::support::SupportToken token;
  state::LoginState* loginState = nullptr;  // signed out while none
  const http::HttpOverrides* overrides = nullptr;  // the downloads' trust
  pannel::support::ClipboardPng clipboard;   // the application's clipboard when none
  pannel::support::DesktopOpener opener;     // the desktop's default application when none
  std::shared_ptr<accountpages::ShareSheet> share;
  display::ImageCacheStore* images = nullptr;  // the default store when none
  common::Clock* clock = nullptr;              // the process clock when none
};

// The process's environment, filled from the process's support chat on first use when no
// chat was set.
SupportPageEnvironment& supportPageEnvironment();

}  // namespace zup::supportpages
