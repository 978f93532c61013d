// The support chat of the running client: one ticket service, attachment service, chat
// notifier and unread notifier for the process, over the process's panel context, the
// global state's token and user agent, and the preferences store. Configured by the shell
// after panel access (the window's foreground test and the HTTP overrides); made on first use.
#pragma once

#include <memory>

#include "client/http/http_overrides.h"
#include "client/pannel/support/attachment_service.h"
#include "client/pannel/support/chat_notifier.h"
#include "client/pannel/support/ticket_service.h"
#include "client/pannel/support/unread_notifier.h"

namespace zup::pannel::support {

struct SupportProcessOptions {
  const http::HttpOverrides* overrides = nullptr;  // required, lives as long as the process
  ForegroundSources foreground;
};

void configureProcessSupport(SupportProcessOptions options);
// None before configureProcessSupport.
SupportChatNotifier* processSupportChat();
SupportUnreadNotifier* processSupportUnread();
std::shared_ptr<TicketAttachmentService> processSupportAttachments();
SupportToken processSupportToken();
std::function<QCoro::Task<bool>()> processSupportForeground();

// The sign-out steps in their order: the chat's reset, then the unread flag's clear.
void resetProcessSupportChat();
void clearProcessSupportUnread();

}  // namespace zup::pannel::support
