// `SupportChatNotifier`: the one support conversation of the signed-in user. It shows the
// cached newest ticket at once, refreshes from the panel, polls with back-off while the chat
// is open and the application in the foreground, uploads drafts as soon as they are added,
// delivers messages strictly in order through the send queue (a new ticket when none is
// open, recovering a lost creation reply without sending twice), pages older tickets in and
// closes the conversation. Every asynchronous step notes the generation and stops when a
// reset raised it meanwhile. Everything runs on the user-interface thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/clock.h"
#include "client/pannel/support/attachment_service.h"
#include "client/pannel/support/support_records.h"
#include "client/pannel/support/support_stores.h"
#include "client/pannel/support/ticket_service.h"

namespace zup::pannel::support {

// The first 30 user-perceived characters of the trimmed text; without text the label of the
// first attachment's kind (`file` without attachments).
std::string buildSubject(const std::string& text, const std::vector<PendingAttachmentPtr>& attachments,
                         const SupportSubjectLabels& labels);
// Trimmed of white space as the composer's text is.
std::string trimmedText(const std::string& text);

struct ChatNotifierOptions {
  std::shared_ptr<TicketService> tickets;
  std::shared_ptr<TicketAttachmentService> attachments;
  SupportToken token;
  // Whether the application is in the foreground; an error counts as foreground.
  std::function<QCoro::Task<bool>()> foreground;
  std::shared_ptr<SupportCacheStore> cache;
  // Moves the unread notifier's last-seen time forward.
  std::function<void(std::int64_t)> onSeen;
  common::Clock* clock = nullptr;  // the process clock when none
};

class SupportChatNotifier : public QObject {
  Q_OBJECT

 public:
  explicit SupportChatNotifier(ChatNotifierOptions options, QObject* parent = nullptr);
  ~SupportChatNotifier() override;

  const SupportChatState& state() const { return state_; }
  void setSubjectLabels(SupportSubjectLabels labels) { labels_ = std::move(labels); }
  const SupportSubjectLabels& subjectLabels() const { return labels_; }

  QCoro::Task<void> open();
  void pause();
  void resume();
  std::optional<AttachmentRejection> addDraftAttachment(const PickedFile& file);
  void removeDraftAttachment(const std::string& id);
  void retryAttachment(PendingAttachmentPtr attachment);
  QCoro::Task<void> send(std::string text);
  QCoro::Task<void> retry(std::string localId);
  void discard(const std::string& localId);
  QCoro::Task<void> loadOlder();
  // Errors of the calls reach the caller.
  QCoro::Task<void> endSession();
  void reset();

  // The current time of the notifier's clock in whole seconds.
  std::int64_t nowSeconds() const;
  bool active() const { return active_; }
  int failureCount() const { return failureCount_; }
  int tickCount() const { return tickCount_; }
  bool hasPollTimer() const { return pollTimer_ != nullptr && pollTimer_->isActive(); }
  common::Milliseconds pollInterval() const;
  // Completes when the cache operations enqueued so far have run.
  common::Future<bool> cacheIdle() const { return cacheChain_; }

 signals:
  void stateChanged();

 private:
  bool alive(std::uint64_t generation) const { return generation == generation_; }
  void publish(SupportChatState next);
  void touch();
  common::Future<bool> enqueueCacheOp(std::function<QCoro::Task<void>()> op);
  QCoro::Task<std::optional<std::string>> readCache();
  void clearCache();
  void setTickets(std::vector<TicketPtr> tickets, SupportChatState next);
  void upsert(TicketPtr ticket, bool clearOffline = false);
  void latestChanged();
  QCoro::Task<void> refreshList(std::uint64_t generation);
  void schedule();
  QCoro::Task<void> tick();
  QCoro::Task<void> startUpload(PendingAttachmentPtr attachment);
  void runQueueDetached();
  QCoro::Task<void> processQueue();
  QCoro::Task<bool> deliver(PendingMessagePtr message, std::uint64_t generation);
  QCoro::Task<bool> alreadyDelivered(std::string token, std::int64_t ticketId, PendingMessagePtr message,
                                     std::uint64_t generation);
  void mark(const PendingMessagePtr& message, PendingState state);
  void removePending(const std::string& localId);
  PendingMessagePtr findPending(const std::string& localId) const;

  ChatNotifierOptions options_;
  SupportChatState state_;
  SupportSubjectLabels labels_;
  std::uint64_t generation_ = 0;
  bool active_ = false;
  std::unique_ptr<common::Timer> pollTimer_;
  int failureCount_ = 0;
  int tickCount_ = 0;
  bool listLoaded_ = false;
  std::vector<TicketPtr> knownTickets_;
  std::optional<std::uint64_t> queueRun_;
  std::uint64_t localSeq_ = 0;
  common::Future<bool> cacheChain_;
  // The text the cache holds as far as this notifier knows; an equal write is skipped.
  std::shared_ptr<std::optional<std::string>> cached_ = std::make_shared<std::optional<std::string>>();
};

}  // namespace zup::pannel::support
