#include "client/pannel/support/unread_notifier.h"

#include <QPointer>

#include "client/common/detached.h"

namespace zup::pannel::support {

bool isUnread(const TicketPtr& newest, std::int64_t lastSeen) {
  return newest && !newest->lastReplyIsMe && newest->lastMessageAt && lastSeen < *newest->lastMessageAt;
}

std::function<QCoro::Task<bool>()> makeSupportForeground(ForegroundSources sources) {
  return [sources = std::move(sources)]() -> QCoro::Task<bool> {
    if (sources.lifecycle) {
      std::optional<Qt::ApplicationState> state = sources.lifecycle();
      if (state && *state != Qt::ApplicationActive) co_return false;
    }
    if (!sources.windowShown) co_return true;
    try {
      co_return sources.windowShown();
    } catch (...) {
      co_return true;
    }
  };
}

SupportUnreadNotifier::SupportUnreadNotifier(UnreadNotifierOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

SupportUnreadNotifier::~SupportUnreadNotifier() {
  ++generation_;
  timer_.reset();
}

void SupportUnreadNotifier::setUnread(bool value) {
  const bool changed = value != unread_;
  unread_ = value;
  if (changed) emit unreadChanged();
}

void SupportUnreadNotifier::arm() {
  common::Clock& c = options_.clock != nullptr ? *options_.clock : common::processClock();
  QPointer<SupportUnreadNotifier> self(this);
  timer_ = c.startTimer(kInterval, [self] {
    if (!self) return;
    self->arm();
    common::runDetached(self->check(), "support unread check");
  });
}

void SupportUnreadNotifier::start() {
  timer_.reset();
  common::runDetached(check(), "support unread check");
  arm();
}

void SupportUnreadNotifier::stop() { timer_.reset(); }

void SupportUnreadNotifier::clear() {
  ++generation_;
  timer_.reset();
  newest_.reset();
  setUnread(false);
  if (std::shared_ptr<SupportLastSeenStore> store = options_.lastSeen) {
    auto remove = [](std::shared_ptr<SupportLastSeenStore> s) -> QCoro::Task<void> {
      try {
        co_await s->clear();
      } catch (...) {
      }
    };
    common::runDetached(remove(store), "support last seen clear");
  }
}

QCoro::Task<void> SupportUnreadNotifier::check() {
  QPointer<SupportUnreadNotifier> self(this);
  const std::uint64_t generation = generation_;
  try {
    bool foreground = true;
    if (options_.foreground) foreground = co_await options_.foreground();
    if (!self || !foreground || generation != generation_) co_return;
    std::optional<std::string> token = co_await options_.token();
    if (!self || !token || generation != generation_) co_return;
    std::vector<TicketPtr> list = co_await options_.tickets->list(*token);
    if (!self || generation != generation_) co_return;
    newest_ = list.empty() ? nullptr : list.front();
    const std::int64_t lastSeen = co_await options_.lastSeen->read();
    if (!self || generation != generation_) co_return;
    setUnread(isUnread(newest_, lastSeen));
  } catch (...) {
    // The flag keeps its value; the next check comes a minute later.
  }
}

QCoro::Task<void> SupportUnreadNotifier::markSeen(std::int64_t seconds) {
  QPointer<SupportUnreadNotifier> self(this);
  const std::uint64_t generation = generation_;
  try {
    const std::int64_t stored = co_await options_.lastSeen->read();
    if (!self || generation != generation_) co_return;
    const std::int64_t next = std::max(stored, seconds);
    if (next != stored) {
      co_await options_.lastSeen->write(next);
      if (!self || generation != generation_) co_return;
    }
    setUnread(isUnread(newest_, next));
  } catch (...) {
  }
}

}  // namespace zup::pannel::support
