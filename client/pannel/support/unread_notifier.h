// `SupportUnreadNotifier`: whether support answered since the user last looked. Once a
// minute while signed in and in the foreground it lists the tickets and compares the newest
// one's last message time with the stored last-seen time; the open chat moves that time
// forward (`markSeen`). Checks are not serialised; a generation keeps a check that outlives a
// sign-out from setting the flag. `isSupportForeground` is also the chat's poll gate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/pannel/support/support_records.h"
#include "client/pannel/support/support_stores.h"
#include "client/pannel/support/ticket_service.h"

namespace zup::pannel::support {

// Unread: a ticket whose last reply is support's, with a last message time after `lastSeen`.
bool isUnread(const TicketPtr& newest, std::int64_t lastSeen);

// False when the lifecycle state is known and not active; else whether the main window is
// shown (visible and not minimised); true when that question fails.
struct ForegroundSources {
  std::function<std::optional<Qt::ApplicationState>()> lifecycle;
  std::function<bool()> windowShown;  // may raise
};
std::function<QCoro::Task<bool>()> makeSupportForeground(ForegroundSources sources);

struct UnreadNotifierOptions {
  std::shared_ptr<TicketService> tickets;
  SupportToken token;
  std::function<QCoro::Task<bool>()> foreground;
  std::shared_ptr<SupportLastSeenStore> lastSeen;
  common::Clock* clock = nullptr;  // the process clock when none
};

class SupportUnreadNotifier : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::seconds kInterval{60};

  explicit SupportUnreadNotifier(UnreadNotifierOptions options, QObject* parent = nullptr);
  ~SupportUnreadNotifier() override;

  bool unread() const { return unread_; }
  bool running() const { return timer_ != nullptr; }
  // A check at once, then one every 60 s; none is waited for.
  void start();
  void stop();
  // Sign-out: the flag off, the newest ticket forgotten, the stored time removed.
  void clear();
  QCoro::Task<void> check();
  QCoro::Task<void> markSeen(std::int64_t seconds);

 signals:
  void unreadChanged();

 private:
  void setUnread(bool value);
  void arm();

  UnreadNotifierOptions options_;
  bool unread_ = false;
  std::uint64_t generation_ = 0;
  TicketPtr newest_;
  std::unique_ptr<common::Timer> timer_;
};

}  // namespace zup::pannel::support
