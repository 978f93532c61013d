// The queue of short notices: one visible at a time for 3 s, in the order they were sent.
// The waiting queue is bounded: when it is full the oldest waiting notice goes, and a text
// equal to the one queued last is not queued again while that one is still pending, so a
// burst of the same failure shows it once instead of for minutes.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "client/common/clock.h"
#include "client/models/app_state.h"

namespace zup::manager {

inline constexpr std::size_t kStatusQueueBound = 20;

class StatusManager : public QObject {
  Q_OBJECT
  // The visible notice, for the shell's card: empty id when none.
  Q_PROPERTY(QString visibleId READ visibleId NOTIFY visibleChanged)
  Q_PROPERTY(QString visibleText READ visibleText NOTIFY visibleChanged)
  Q_PROPERTY(QString visibleActionLabel READ visibleActionLabel NOTIFY visibleChanged)

 public:
  explicit StatusManager(common::Clock* clock = nullptr, QObject* parent = nullptr);
  ~StatusManager() override;

  // Queues a notice and logs "message: <text>".
  void message(std::string text, std::optional<models::MessageActionState> action = std::nullopt);
  // Swipe or action button: out of the queue, or off the screen at once when visible.
  void cancel(const std::string& id);
  // Cancels every timer and empties the queue.
  void dispose();

  const std::optional<models::CommonMessage>& visible() const { return visible_; }
  const std::deque<models::CommonMessage>& waiting() const { return waiting_; }
  bool busy() const { return busy_; }

  QString visibleId() const;
  QString visibleText() const;
  QString visibleActionLabel() const;
  // From the card: a swipe cancels; the button cancels, then runs the action.
  Q_INVOKABLE void swipe(const QString& id) { cancel(id.toStdString()); }
  Q_INVOKABLE void runAction(const QString& id);
  Q_INVOKABLE void show(const QString& text) { message(text.toStdString()); }

 signals:
  void visibleChanged();

 private:
  void process();
  void remove(const std::string& id);
  common::Clock& clock() const;

  common::Clock* clock_;
  std::deque<models::CommonMessage> waiting_;
  std::optional<models::CommonMessage> visible_;
  std::map<std::string, std::unique_ptr<common::Timer>> timers_;
  bool busy_ = false;
};

}  // namespace zup::manager
