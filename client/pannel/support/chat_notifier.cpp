/*
 * Runs a support chat: it polls the tickets, caches the latest one, uploads drafts and delivers
 * queued messages in order. The visible state is replaced as a whole through publish, which
 * signals the watchers. Coroutines note the generation at their start and check it after waiting,
 * together with a guarded pointer, so that work begun before a reset or the destruction stops.
 * Opening shows the cached ticket, refreshes from the panel and starts the timer, which each poll
 * then sets again. Sending appends to the pending list, whose front the queue works on, and a
 * finished upload wakes the queue. Cache operations run one after another on a chain of futures.
 */
#include "client/pannel/support/chat_notifier.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <QPointer>
#include <QString>
#include <QtConcurrent/QtConcurrent>
#include <qcoro/qcorofuture.h>

#include "client/common/detached.h"
#include "client/common/json_read.h"
#include "client/pannel/support/support_picking.h"

namespace zup::pannel::support {
namespace chat_notifier_detail {

// The first `count` grapheme clusters of the text (ICU's character boundaries).
std::string FirstGraphemes(const std::string& text, int count) {
  // Cuts by grapheme cluster and not by byte or code unit, so an emoji built of several code
  // points is kept or dropped whole. If ICU cannot make the iterator, the text comes back uncut.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return text;
  it->setText(u);
  int32_t end = it->first();
  for (int i = 0; i < count; ++i) {
    const int32_t next = it->next();
    // The text is shorter than the limit: "abc" with a count of 30 gives boundaries 1, 2 and 3,
    // then DONE, and is kept whole.
    if (next == icu::BreakIterator::DONE) {
      end = u.length();
      break;
    }
    end = next;
  }
  std::string out;
  u.tempSubString(0, end).toUTF8String(out);
  return out;
}

// Spaces out the polls while requests fail: after three failures in a row a minute passes between
// them, and the next success zeroes the count and brings back five seconds.
common::Milliseconds IntervalFor(int failures) {
  if (failures <= 0) return std::chrono::seconds(5);
  if (failures == 1) return std::chrono::seconds(10);
  if (failures == 2) return std::chrono::seconds(30);
  return std::chrono::seconds(60);
}

}  // namespace chat_notifier_detail

std::string trimmedText(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

std::string buildSubject(const std::string& text, const std::vector<PendingAttachmentPtr>& attachments,
                         const SupportSubjectLabels& labels) {
  const std::string trimmed = trimmedText(text);
  if (!trimmed.empty()) return chat_notifier_detail::FirstGraphemes(trimmed, 30);
  if (attachments.empty()) return labels.file;
  // With no text the first attachment alone decides: an image followed by a video is labelled as
  // an image.
  if (attachments.front()->isImage()) return labels.image;
  if (attachments.front()->isVideo()) return labels.video;
  return labels.file;
}

SupportChatNotifier::SupportChatNotifier(ChatNotifierOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  // The chain starts with a finished future, so the first cache operation has nothing to wait for.
  common::Completer<bool> start;
  start.complete(true);
  cacheChain_ = start.future();
}

SupportChatNotifier::~SupportChatNotifier() {
  // Work still under way finds a new generation and stops.
  ++generation_;
  pollTimer_.reset();
}

std::int64_t SupportChatNotifier::nowSeconds() const {
  common::Clock& c = options_.clock != nullptr ? *options_.clock : common::processClock();
  const std::int64_t us = c.now().microsecondsSinceEpoch();
  // Rounds down before the epoch too: -1 microsecond gives -(1000000 / 1000000) = -1, where plain
  // division would give 0.
  return us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
}

common::Milliseconds SupportChatNotifier::pollInterval() const { return chat_notifier_detail::IntervalFor(failureCount_); }

void SupportChatNotifier::publish(SupportChatState next) {
  // The new state is in place before the signal, so a directly connected slot already reads it.
  state_ = std::move(next);
  emit stateChanged();
}

void SupportChatNotifier::touch() {
  // Fresh lists of the same objects, so that watchers see changes made in place.
  SupportChatState next = state_;
  publish(std::move(next));
}

common::Future<bool> SupportChatNotifier::enqueueCacheOp(std::function<QCoro::Task<void>()> op) {
  common::Completer<bool> done;
  // Take the old tail and install the new one before anything runs: an operation enqueued while
  // this one is under way then lines up behind it.
  common::Future<bool> previous = cacheChain_;
  cacheChain_ = done.future();
  // The lambda captures nothing and takes everything as parameters. Those live in the coroutine's
  // frame, whereas captures would vanish with this local lambda when the function returns.
  auto run = [](common::Future<bool> prev, std::function<QCoro::Task<void>()> op,
                common::Completer<bool> done) -> QCoro::Task<void> {
    try {
      co_await prev;
    } catch (...) {
    }
    try {
      co_await op();
    } catch (...) {
      // A failed cache operation never stops the chain.
    }
    // True means finished, not succeeded. It is set after a failure as well, or all later
    // operations would wait forever.
    done.complete(true);
  };
  common::runDetached(run(std::move(previous), std::move(op), done), "support cache");
  return done.future();
}

QCoro::Task<std::optional<std::string>> SupportChatNotifier::readCache() {
  auto result = std::make_shared<std::optional<std::string>>();
  std::shared_ptr<SupportCacheStore> store = options_.cache;
  std::shared_ptr<std::optional<std::string>> cached = cached_;
  // The operation captures shared pointers and not the notifier, so it can finish after the
  // notifier is gone. A failed read is swallowed by the chain and shows up here as no text.
  common::Future<bool> done = enqueueCacheOp([store, result, cached]() -> QCoro::Task<void> {
    if (!store) co_return;
    *result = co_await store->read();
    *cached = *result;
  });
  co_await done;
  co_return *result;
}

void SupportChatNotifier::clearCache() {
  std::shared_ptr<SupportCacheStore> store = options_.cache;
  std::shared_ptr<std::optional<std::string>> cached = cached_;
  enqueueCacheOp([store, cached]() -> QCoro::Task<void> {
    // Forget the remembered text along with the stored one; otherwise the same ticket arriving
    // again would look already written and be skipped.
    cached->reset();
    if (store) co_await store->clear();
  });
}

void SupportChatNotifier::setTickets(std::vector<TicketPtr> tickets, SupportChatState next) {
  // A later ticket of the same id replaces an earlier one.
  std::map<std::int64_t, TicketPtr> byId;
  for (TicketPtr& t : tickets) byId[t->id] = std::move(t);
  std::vector<TicketPtr> sorted;
  sorted.reserve(byId.size());
  for (auto& [id, t] : byId) sorted.push_back(std::move(t));
  std::stable_sort(sorted.begin(), sorted.end(), [](const TicketPtr& a, const TicketPtr& b) {
    // Ids are unique after the map, so the tie on equal times makes the order complete and stable
    // from one refresh to the next.
    return a->createdAt != b->createdAt ? a->createdAt < b->createdAt : a->id < b->id;
  });
  std::set<std::int64_t> ids;
  for (const TicketPtr& t : sorted) ids.insert(t->id);
  // Reads knownTickets_, so callers must update that list first. With 9, 8 and 7 known and only 9
  // shown there is more history; with all three shown there is none.
  next.hasMoreHistory = std::any_of(knownTickets_.begin(), knownTickets_.end(),
                                    [&](const TicketPtr& k) { return ids.count(k->id) == 0; });
  next.ticketsAsc = std::move(sorted);
  publish(std::move(next));
}

void SupportChatNotifier::upsert(TicketPtr ticket, bool clearOffline) {
  const bool known = std::any_of(knownTickets_.begin(), knownTickets_.end(),
                                 [&](const TicketPtr& k) { return k->id == ticket->id; });
  // The known list runs newest first, as its front is taken for the newest ticket elsewhere, so a
  // new ticket goes to the front.
  if (!known) knownTickets_.insert(knownTickets_.begin(), ticket);
  std::vector<TicketPtr> tickets;
  tickets.reserve(state_.ticketsAsc.size() + 1);
  bool replaced = false;
  for (const TicketPtr& t : state_.ticketsAsc) {
    if (t->id == ticket->id) {
      tickets.push_back(ticket);
      replaced = true;
    } else {
      tickets.push_back(t);
    }
  }
  if (!replaced) tickets.push_back(ticket);
  SupportChatState next = state_;
  if (clearOffline) next.offline = false;
  setTickets(std::move(tickets), std::move(next));
  // Must follow setTickets, because it reads the latest ticket from the published state.
  latestChanged();
}

void SupportChatNotifier::latestChanged() {
  TicketPtr latest = state_.latest();
  if (!latest) return;
  const std::uint64_t generation = generation_;
  std::shared_ptr<SupportCacheStore> store = options_.cache;
  std::shared_ptr<std::optional<std::string>> cached = cached_;
  QPointer<SupportChatNotifier> self(this);
  // The JSON of a ticket of thousands of messages is made on a worker, from the immutable
  // ticket, in chain order; a text equal to the stored one is not written again.
  enqueueCacheOp([self, generation, store, cached, latest]() -> QCoro::Task<void> {
    // Checked when the operation's turn comes, not when it is queued: a write left over from
    // before a reset does nothing.
    if (!self || self->generation_ != generation || !store) co_return;
    QFuture<std::string> job = QtConcurrent::run([latest] { return latest->toJson().dump(); });
    std::string text = co_await job;
    if (!self || self->generation_ != generation) co_return;
    if (*cached && **cached == text) co_return;
    *cached = text;
    co_await store->write(std::move(text));
  });
  // Reported at once and outside the cache chain, and not while paused, since messages arriving
  // then have not been seen.
  if (active_ && latest->lastMessageAt && options_.onSeen) options_.onSeen(*latest->lastMessageAt);
}

QCoro::Task<void> SupportChatNotifier::open() {
  QPointer<SupportChatNotifier> self(this);
  const std::uint64_t generation = generation_;
  active_ = true;
  if (state_.ticketsAsc.empty()) {
    std::optional<std::string> text = co_await readCache();
    if (!self || !alive(generation)) co_return;
    // Copied after the wait, not before it, so that drafts or messages added during the cache read
    // are kept.
    SupportChatState next = state_;
    if (text) {
      try {
        next.ticketsAsc = {readTicket(common::json::Parse(*text))};
      } catch (...) {
        // An unreadable cache is ignored and overwritten by the next write.
      }
    }
    // The loading sign is needed only if the cache gave nothing to show.
    next.initialLoading = next.ticketsAsc.empty();
    publish(std::move(next));
  }
  co_await refreshList(generation);
  if (!self || !alive(generation)) co_return;
  SupportChatState next = state_;
  next.initialLoading = false;
  publish(std::move(next));
  // Sets no timer if the chat was paused while the refresh was running.
  schedule();
}

// Stops the polling only. The generation stays the same, so uploads and deliveries under way carry
// on.
void SupportChatNotifier::pause() {
  active_ = false;
  pollTimer_.reset();
}

void SupportChatNotifier::resume() {
  // A chat that is already active has its own poll running; a second start would double it.
  // Otherwise the first poll comes at once, without waiting out the interval.
  if (active_) return;
  active_ = true;
  pollTimer_.reset();
  common::runDetached(tick(), "support poll");
}

// Reads the ticket list, then the full text of the newest ticket alone; older ones are left to
// loadOlder. Without a token it returns with nothing changed, and that does not count as a
// failure.
QCoro::Task<void> SupportChatNotifier::refreshList(std::uint64_t generation) {
  QPointer<SupportChatNotifier> self(this);
  std::optional<std::string> token = co_await options_.token();
  if (!self || !alive(generation) || !token) co_return;
  try {
    std::vector<TicketPtr> list = co_await options_.tickets->list(*token);
    if (!self || !alive(generation)) co_return;
    knownTickets_ = list;
    if (list.empty()) {
      listLoaded_ = true;
      failureCount_ = 0;
      SupportChatState next = state_;
      next.ticketsAsc.clear();
      next.hasMoreHistory = false;
      next.offline = false;
      publish(std::move(next));
      clearCache();
      // Waits for the chain, so the clearing has been carried out, or has failed, by the time the
      // refresh returns.
      co_await cacheChain_;
      co_return;
    }
    TicketPtr newest = list.front();
    TicketPtr detail = co_await options_.tickets->detail(*token, newest->id);
    if (!self || !alive(generation)) co_return;
    // Set after both replies have arrived. If the detail fails on the first load, the next tick
    // therefore goes through the list again.
    listLoaded_ = true;
    failureCount_ = 0;
    std::set<std::int64_t> listed;
    for (const TicketPtr& t : list) listed.insert(t->id);
    std::vector<TicketPtr> keep;
    for (const TicketPtr& t : state_.ticketsAsc) {
      // Keeps shown tickets that are still listed, and those created after the newest listed one,
      // which the list may not have known yet. If 9 is newest with time 100, a listed 8 stays, an
      // unlisted 7 of time 50 goes, and an unlisted 10 of time 120 stays. Ticket 9 itself is
      // replaced by its fresh detail.
      if (t->id != newest->id && (listed.count(t->id) > 0 || t->createdAt > newest->createdAt)) keep.push_back(t);
    }
    keep.push_back(detail);
    SupportChatState next = state_;
    next.offline = false;
    setTickets(std::move(keep), std::move(next));
    latestChanged();
  } catch (...) {
    if (!self || !alive(generation)) co_return;
    // The tickets shown so far stay; the higher count lengthens the wait that schedule picks next.
    ++failureCount_;
    SupportChatState next = state_;
    next.offline = true;
    publish(std::move(next));
  }
}

void SupportChatNotifier::schedule() {
  // Replaces the waiting timer, so at most one is held. The interval is read afresh here, which
  // lets the latest success or failure take effect at once.
  pollTimer_.reset();
  if (!active_) return;
  common::Clock& c = options_.clock != nullptr ? *options_.clock : common::processClock();
  QPointer<SupportChatNotifier> self(this);
  pollTimer_ = c.startTimer(pollInterval(), [self] {
    if (self) common::runDetached(self->tick(), "support poll");
  });
}

QCoro::Task<void> SupportChatNotifier::tick() {
  QPointer<SupportChatNotifier> self(this);
  const std::uint64_t generation = generation_;
  if (!active_) co_return;
  bool foreground = true;
  if (options_.foreground) {
    try {
      foreground = co_await options_.foreground();
    } catch (...) {
      // A failing check counts as foreground, so that it cannot silence the polling.
      foreground = true;
    }
  }
  if (!self || !alive(generation) || !active_) co_return;
  // In the background the timer keeps running, but nothing is requested and the tick is not
  // counted.
  if (!foreground) {
    schedule();
    co_return;
  }
  ++tickCount_;
  TicketPtr latest = state_.latest();
  // Once the list is loaded, ticks 1 to 5 read the latest ticket alone and the sixth rereads the
  // list, which is how tickets opened elsewhere are found. At five seconds a tick that is about
  // every 30 seconds.
  if (listLoaded_ && latest && tickCount_ % 6 != 0) {
    std::optional<std::string> token = co_await options_.token();
    if (!self || !alive(generation) || !token) co_return;
    try {
      TicketPtr detail = co_await options_.tickets->detail(*token, latest->id);
      if (!self || !alive(generation)) co_return;
      failureCount_ = 0;
      upsert(detail, true);
    } catch (...) {
      if (!self || !alive(generation)) co_return;
      ++failureCount_;
      SupportChatState next = state_;
      next.offline = true;
      publish(std::move(next));
    }
  } else {
    co_await refreshList(generation);
  }
  if (self && alive(generation)) schedule();
}

std::optional<AttachmentRejection> SupportChatNotifier::addDraftAttachment(const PickedFile& file) {
  if (state_.draftAttachments.size() >= 5) return AttachmentRejection::tooMany;
  if (file.size > kMaxAttachmentBytes) return AttachmentRejection::tooLarge;
  PendingAttachmentPtr draft = toPending(file, options_.clock);
  SupportChatState next = state_;
  // The draft is a shared object: its upload starts right away, before sending, and keeps writing
  // progress into it when it moves into a message.
  next.draftAttachments.push_back(draft);
  publish(std::move(next));
  common::runDetached(startUpload(draft), "support upload");
  return std::nullopt;
}

// The upload itself is not stopped; it runs on with its own reference to the attachment.
void SupportChatNotifier::removeDraftAttachment(const std::string& id) {
  SupportChatState next = state_;
  std::erase_if(next.draftAttachments, [&](const PendingAttachmentPtr& a) { return a->id == id; });
  publish(std::move(next));
}

void SupportChatNotifier::retryAttachment(PendingAttachmentPtr attachment) {
  common::runDetached(startUpload(std::move(attachment)), "support upload");
}

QCoro::Task<void> SupportChatNotifier::startUpload(PendingAttachmentPtr attachment) {
  QPointer<SupportChatNotifier> self(this);
  const std::uint64_t generation = generation_;
  // The queue reads an attachment with neither error nor id as still uploading. An old error left
  // in place would fail the message again at once.
  attachment->error = nullptr;
  attachment->progress = 0.0;
  attachment->uploadedId.reset();
  std::optional<std::string> token = co_await options_.token();
  if (!self || !alive(generation)) co_return;
  try {
    // Thrown inside the try so that the missing login ends up as this attachment's error.
    if (!token) throw SupportStateError("Not logged in");
    std::optional<std::int64_t> ticketId;
    // The upload is tied to a ticket just where deliver would reply to it, at status 0. Otherwise
    // the message will open a new ticket, so no id is given.
    if (TicketPtr latest = state_.latest(); latest && latest->status == 0) ticketId = latest->id;
    auto progress = [self, generation, attachment](std::int64_t sent, std::int64_t total) {
      // A total of zero would divide by zero. Otherwise 25 of 100 bytes gives 0.25.
      if (total <= 0) return;
      attachment->progress = static_cast<double>(sent) / static_cast<double>(total);
      if (self && self->alive(generation)) self->touch();
    };
    const std::int64_t id =
        co_await options_.attachments->upload(*token, attachment->name, attachment->path, progress, ticketId);
    if (!self || !alive(generation)) co_return;
    attachment->uploadedId = id;
    attachment->progress = 1.0;
  } catch (...) {
    if (!self || !alive(generation)) co_return;
    attachment->error = std::current_exception();
  }
  touch();
  // Reached after success and failure alike: a message waiting for this file is then sent or
  // marked as failed.
  runQueueDetached();
}

void SupportChatNotifier::runQueueDetached() { common::runDetached(processQueue(), "support send queue"); }

QCoro::Task<void> SupportChatNotifier::send(std::string text) {
  const std::string trimmed = trimmedText(text);
  if (trimmed.empty() && state_.draftAttachments.empty()) co_return;
  auto message = std::make_shared<PendingMessage>();
  message->localId = "local-" + std::to_string(localSeq_++);
  message->text = trimmed;
  // The same objects as the drafts, so uploads still running report into the message.
  message->attachments = state_.draftAttachments;
  message->createdAt = nowSeconds();
  // True for an empty list, so a message of text alone starts out as sending.
  const bool uploaded = std::all_of(message->attachments.begin(), message->attachments.end(),
                                    [](const PendingAttachmentPtr& a) { return a->uploadedId.has_value(); });
  message->state = uploaded ? PendingState::sending : PendingState::uploading;
  SupportChatState next = state_;
  next.pending.push_back(message);
  next.draftAttachments.clear();
  publish(std::move(next));
  co_await processQueue();
}

void SupportChatNotifier::mark(const PendingMessagePtr& message, PendingState state) {
  message->state = state;
  touch();
}

PendingMessagePtr SupportChatNotifier::findPending(const std::string& localId) const {
  for (const PendingMessagePtr& p : state_.pending) {
    if (p->localId == localId) return p;
  }
  return nullptr;
}

void SupportChatNotifier::removePending(const std::string& localId) {
  SupportChatState next = state_;
  std::erase_if(next.pending, [&](const PendingMessagePtr& p) { return p->localId == localId; });
  publish(std::move(next));
}

QCoro::Task<void> SupportChatNotifier::processQueue() {
  // Allows one loop per generation. A second caller can leave, since the running loop looks at the
  // pending list again after each delivery. After a reset the number differs, so a new loop may
  // start while the old one is still waiting.
  if (queueRun_ && *queueRun_ == generation_) co_return;
  QPointer<SupportChatNotifier> self(this);
  const std::uint64_t generation = generation_;
  queueRun_ = generation;
  try {
    while (alive(generation)) {
      if (state_.pending.empty()) break;
      PendingMessagePtr head = state_.pending.front();
      // Only the front is looked at, which keeps the order: a failed message holds back those
      // behind it until it is retried or discarded.
      if (head->state == PendingState::failed) break;
      const auto& atts = head->attachments;
      // One failed file fails the whole message, even while its other files are still uploading.
      if (std::any_of(atts.begin(), atts.end(), [](const PendingAttachmentPtr& a) { return a->error != nullptr; })) {
        mark(head, PendingState::failed);
        break;
      }
      if (std::all_of(atts.begin(), atts.end(), [](const PendingAttachmentPtr& a) { return a->uploadedId.has_value(); })) {
        mark(head, PendingState::sending);
        const bool delivered = co_await deliver(head, generation);
        if (!self) co_return;
        if (!alive(generation)) {
          // Clear the mark only if it is still this loop's own; a loop of a newer generation may
          // have set it since.
          if (queueRun_ == generation) queueRun_.reset();
          co_return;
        }
        if (delivered) {
          removePending(head->localId);
          continue;
        }
        mark(head, PendingState::failed);
        break;
      }
      // Files are still on their way. The loop ends here and startUpload starts it again when one
      // finishes.
      mark(head, PendingState::uploading);
      break;
    }
  } catch (...) {
  }
  if (self && queueRun_ == generation) queueRun_.reset();
}

QCoro::Task<bool> SupportChatNotifier::alreadyDelivered(std::string token, std::int64_t ticketId,
                                                        PendingMessagePtr message, std::uint64_t generation) {
  QPointer<SupportChatNotifier> self(this);
  TicketPtr detail = co_await options_.tickets->detail(token, ticketId);
  if (!self || !alive(generation)) co_return false;
  upsert(detail);
  if (!detail->messages) co_return false;
  for (const SupportMessage& m : *detail->messages) {
    // Messages carry no shared id, so a match is judged by sender, text, attachment count and
    // time. The five seconds allow for differing clocks: for a message made at 1000, a stamp of
    // 995 counts and 994 does not.
    if (m.isMe && m.message == message->text && m.attachments.size() == message->attachments.size() &&
        m.createdAt >= message->createdAt - 5) {
      co_return true;
    }
  }
  co_return false;
}

QCoro::Task<bool> SupportChatNotifier::deliver(PendingMessagePtr message, std::uint64_t generation) {
  QPointer<SupportChatNotifier> self(this);
  std::optional<std::string> token = co_await options_.token();
  if (!self || !alive(generation) || !token) co_return false;
  std::vector<std::int64_t> ids;
  // Relies on the check in processQueue that all attachments have their ids.
  for (const PendingAttachmentPtr& a : message->attachments) ids.push_back(*a->uploadedId);
  TicketPtr latest = state_.latest();
  std::int64_t target = 0;
  try {
    // With no ticket, or one whose status is not 0, the message becomes the opening text of a new
    // ticket; otherwise it is a reply.
    if (!latest || latest->status != 0) {
      std::optional<std::int64_t> created;
      try {
        created = co_await options_.tickets->create(*token, ids, message->text,
                                                    buildSubject(message->text, message->attachments, labels_));
      } catch (...) {
        // A lost or refused reply: the ticket may exist all the same.
      }
      if (!self || !alive(generation)) co_return false;
      if (created) {
        target = *created;
      } else {
        std::vector<TicketPtr> list = co_await options_.tickets->list(*token);
        if (!self || !alive(generation)) co_return false;
        knownTickets_ = list;
        // No ticket of status 0 at the front means there is nothing to reply to, so the message
        // fails and can be retried.
        if (list.empty() || list.front()->status != 0) co_return false;
        target = list.front()->id;
        // The create call may have gone through although its reply was lost. Replying without this
        // check would then post the text twice.
        const bool already = co_await alreadyDelivered(*token, target, message, generation);
        if (!self || !alive(generation)) co_return false;
        if (already) co_return true;
        co_await options_.tickets->reply(*token, target, ids, message->text);
      }
    } else {
      target = latest->id;
      co_await options_.tickets->reply(*token, target, ids, message->text);
    }
  } catch (...) {
    co_return false;
  }
  if (!self || !alive(generation)) co_return false;
  // The message has been sent by now, so a failed read here must not return false, or a retry
  // would send it again. Instead the list is marked as not loaded, and the next tick reads it
  // anew.
  try {
    TicketPtr detail = co_await options_.tickets->detail(*token, target);
    if (!self || !alive(generation)) co_return false;
    upsert(detail);
  } catch (...) {
    if (!self || !alive(generation)) co_return false;
    listLoaded_ = false;
  }
  co_return true;
}

QCoro::Task<void> SupportChatNotifier::retry(std::string localId) {
  QPointer<SupportChatNotifier> self(this);
  PendingMessagePtr message = findPending(localId);
  if (!message) co_return;
  const std::uint64_t generation = generation_;
  std::optional<std::string> token = co_await options_.token();
  if (!self || !alive(generation)) co_return;
  // The failed attempt may have arrived all the same, so look for it before sending again. If the
  // check itself fails, the resend goes ahead.
  if (TicketPtr latest = state_.latest(); token && latest) {
    bool already = false;
    try {
      already = co_await alreadyDelivered(*token, latest->id, message, generation);
    } catch (...) {
    }
    if (!self) co_return;
    if (already && alive(generation)) {
      removePending(localId);
      co_await processQueue();
      co_return;
    }
  }
  if (!self || !alive(generation)) co_return;
  int started = 0;
  for (const PendingAttachmentPtr& a : message->attachments) {
    if (a->error) {
      // A QCoro task runs up to its first suspension when called, so the old error is cleared
      // before processQueue looks at it. Files already uploaded keep their ids.
      common::runDetached(startUpload(a), "support upload");
      ++started;
    }
  }
  // Takes the message out of the failed state, at which processQueue would otherwise stop.
  mark(message, started > 0 ? PendingState::uploading : PendingState::sending);
  co_await processQueue();
}

void SupportChatNotifier::discard(const std::string& localId) {
  removePending(localId);
  // If the removed message was a failed one at the front, those behind it can go now.
  runQueueDetached();
}

QCoro::Task<void> SupportChatNotifier::loadOlder() {
  if (state_.loadingHistory || !state_.hasMoreHistory) co_return;
  QPointer<SupportChatNotifier> self(this);
  const std::uint64_t generation = generation_;
  std::set<std::int64_t> loaded;
  for (const TicketPtr& t : state_.ticketsAsc) loaded.insert(t->id);
  TicketPtr target;
  for (const TicketPtr& k : knownTickets_) {
    // The known list runs newest first, so this picks the newest ticket not yet shown: with 9, 8
    // and 7 known and 9 loaded, it is 8.
    if (loaded.count(k->id) == 0) {
      target = k;
      break;
    }
  }
  if (!target) co_return;
  SupportChatState loading = state_;
  loading.loadingHistory = true;
  publish(std::move(loading));
  std::optional<std::string> token = co_await options_.token();
  if (!self || !alive(generation)) co_return;
  if (!token) {
    SupportChatState next = state_;
    next.loadingHistory = false;
    publish(std::move(next));
    co_return;
  }
  try {
    TicketPtr detail = co_await options_.tickets->detail(*token, target->id);
    if (!self || !alive(generation)) co_return;
    // The fetched ticket goes first because setTickets lets a later one of the same id win: a copy
    // that arrived during the wait is kept.
    std::vector<TicketPtr> tickets{detail};
    tickets.insert(tickets.end(), state_.ticketsAsc.begin(), state_.ticketsAsc.end());
    setTickets(std::move(tickets), state_);
  } catch (...) {
    // An older ticket that cannot be read stays unloaded; offline and the back-off stay.
  }
  if (!self || !alive(generation)) co_return;
  // Done after success and failure alike; a flag left set would block all further loading.
  SupportChatState next = state_;
  next.loadingHistory = false;
  publish(std::move(next));
}

QCoro::Task<void> SupportChatNotifier::endSession() {
  QPointer<SupportChatNotifier> self(this);
  const std::uint64_t generation = generation_;
  TicketPtr latest = state_.latest();
  if (!latest || latest->status != 0) co_return;
  std::optional<std::string> token = co_await options_.token();
  if (!self || !token || !alive(generation)) co_return;
  // Nothing is caught here, so a failed close or reread reaches the caller.
  co_await options_.tickets->close(*token, latest->id);
  if (!self || !alive(generation)) co_return;
  TicketPtr detail = co_await options_.tickets->detail(*token, latest->id);
  if (!self || !alive(generation)) co_return;
  upsert(detail);
}

void SupportChatNotifier::reset() {
  // Raised before the signal below, so that work still waiting is already outdated when watchers
  // react to the empty state.
  ++generation_;
  active_ = false;
  pollTimer_.reset();
  failureCount_ = 0;
  tickCount_ = 0;
  listLoaded_ = false;
  knownTickets_.clear();
  publish(SupportChatState{});
  // Queued behind writes already on the chain, so it removes what they stored.
  clearCache();
}

}  // namespace zup::pannel::support
