#include "client/pannel/support/support_wiring.h"

#include <optional>

#include "client/common/detached.h"
#include "client/prefs/preferences.h"
#include "client/state/global_state.h"

namespace zup::pannel::support {
namespace support_wiring_detail {

struct Process {
  SupportProcessOptions options;
  std::shared_ptr<TicketService> tickets;
  std::shared_ptr<TicketAttachmentService> attachments;
  SupportToken token;
  std::function<QCoro::Task<bool>()> foreground;
  std::unique_ptr<SupportUnreadNotifier> unread;
  std::unique_ptr<SupportChatNotifier> chat;
};

std::optional<SupportProcessOptions>& Configured() {
  static std::optional<SupportProcessOptions> options;
  return options;
}

// Made on first use and kept to the end of the process (its notifiers outlive the window).
Process* Get() {
  static Process* process = nullptr;
  if (process != nullptr) return process;
  if (!Configured()) return nullptr;
  auto* p = new Process();
  p->options = *Configured();
  state::GlobalState& global = state::GlobalState::instance();
  auto userAgent = [&global] { return global.ua(); };
  p->tickets = std::make_shared<TicketService>(HttpService(), userAgent);
  p->attachments = std::make_shared<TicketAttachmentService>(
      AttachmentServiceOptions{HttpService(), userAgent, nullptr, p->options.overrides, nullptr});
  p->token = makeSupportToken([&global] { return global.accessToken(); },
                              []() -> QCoro::Task<std::optional<std::string>> {
                                co_return co_await prefs::Preferences::instance().getStringByKey(prefs::keys::accessToken);
                              });
  p->foreground = makeSupportForeground(p->options.foreground);
  p->unread = std::make_unique<SupportUnreadNotifier>(UnreadNotifierOptions{
      p->tickets, p->token, p->foreground,
      std::make_shared<PrefsSupportLastSeenStore>(&prefs::Preferences::instance()), nullptr});
  ChatNotifierOptions chat;
  chat.tickets = p->tickets;
  chat.attachments = p->attachments;
  chat.token = p->token;
  chat.foreground = p->foreground;
  chat.cache = std::make_shared<PrefsSupportCacheStore>(&prefs::Preferences::instance());
  SupportUnreadNotifier* unread = p->unread.get();
  chat.onSeen = [unread](std::int64_t at) { common::runDetached(unread->markSeen(at), "support seen"); };
  p->chat = std::make_unique<SupportChatNotifier>(std::move(chat));
  process = p;
  return process;
}

}  // namespace support_wiring_detail

void configureProcessSupport(SupportProcessOptions options) { support_wiring_detail::Configured() = std::move(options); }

SupportChatNotifier* processSupportChat() {
  auto* p = support_wiring_detail::Get();
  return p != nullptr ? p->chat.get() : nullptr;
}

SupportUnreadNotifier* processSupportUnread() {
  auto* p = support_wiring_detail::Get();
  return p != nullptr ? p->unread.get() : nullptr;
}

std::shared_ptr<TicketAttachmentService> processSupportAttachments() {
  auto* p = support_wiring_detail::Get();
  return p != nullptr ? p->attachments : nullptr;
}

SupportToken processSupportToken() {
  auto* p = support_wiring_detail::Get();
  return p != nullptr ? p->token : SupportToken{};
}

std::function<QCoro::Task<bool>()> processSupportForeground() {
  auto* p = support_wiring_detail::Get();
  return p != nullptr ? p->foreground : std::function<QCoro::Task<bool>()>{};
}

void resetProcessSupportChat() {
  if (SupportChatNotifier* chat = processSupportChat()) chat->reset();
}

void clearProcessSupportUnread() {
  if (SupportUnreadNotifier* unread = processSupportUnread()) unread->clear();
}

}  // namespace zup::pannel::support
