/*
 * Flattens the chat state's timeline into keyed rows, newest first, and tells views only what
 * differs. update() takes the items oldest first, turns them round with rowOf() and hands them to
 * applyPrefix() with the count of old rows they replace; a spinner, while history loads, is the
 * last row. Rows point into the ticket records held in tickets_, which data() and findAttachment()
 * read. View states of attachments live apart from the rows, by attachment id, so they outlast row
 * changes.
 */
#include "client/pages/support/support_timeline_model.h"

#include <functional>
#include <utility>
#include <variant>

#include <QDateTime>

#include "client/l10n/l10n.h"
#include "client/pages/support/support_view_texts.h"
#include "client/pannel/support/support_files.h"

namespace zup::supportpages {

using pannel::support::MessageItem;
using pannel::support::PendingItem;
using pannel::support::PendingState;
using pannel::support::SessionEndedItem;
using pannel::support::SupportAttachment;
using pannel::support::TimeLabelItem;
using pannel::support::TimelineItem;

namespace {

// Folds one more value into a stamp. The result depends on the order of the calls, so the same
// attachments in another order give another stamp.
std::uint64_t mix(std::uint64_t seed, std::uint64_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// The prefixes keep a delivered id and a local id with the same digits apart. Labels and dividers
// have no key of their own here; rowOf() derives theirs from a neighbour.
QString itemKey(const TimelineItem& item) {
  if (const auto* m = std::get_if<MessageItem>(&item)) return QStringLiteral("m-") + QString::number(m->message->id);
  if (const auto* p = std::get_if<PendingItem>(&item)) return QStringLiteral("p-") + QString::fromStdString(p->pending->localId);
  return {};
}

TimelineRow rowOf(const std::vector<TimelineItem>& items, std::size_t i) {
  TimelineRow row;
  const TimelineItem& item = items[i];
  if (const auto* m = std::get_if<MessageItem>(&item)) {
    row.kind = TimelineKind::message;
    row.key = itemKey(item);
    row.message = m->message;
    row.at = m->message->createdAt;
    // The stamp covers text, sender flags and attachment ids. A further field that can change
    // under the same message id must be mixed in too, or views won't hear of it.
    std::uint64_t s = std::hash<std::string>{}(m->message->message);
    s = mix(s, static_cast<std::uint64_t>(m->message->isMe) | (static_cast<std::uint64_t>(m->message->isSystem) << 1));
    for (const SupportAttachment& a : m->message->attachments) s = mix(s, static_cast<std::uint64_t>(a.id));
    row.stamp = s;
  } else if (const auto* p = std::get_if<PendingItem>(&item)) {
    row.kind = TimelineKind::pending;
    row.key = itemKey(item);
    row.pending = p->pending;
    row.at = p->pending->createdAt;
    // The record is changed in place, so a send that fails shows only through the state mixed in
    // here. Upload progress is left out, as data() offers no role for it.
    std::uint64_t s = std::hash<std::string>{}(p->pending->text);
    s = mix(s, static_cast<std::uint64_t>(p->pending->state));
    s = mix(s, p->pending->attachments.size());
    row.stamp = s;
  } else if (const auto* l = std::get_if<TimeLabelItem>(&item)) {
    row.kind = TimelineKind::label;
    row.at = l->at;
    // A label always precedes the entry it stands over.
    row.key = QStringLiteral("l-") + (i + 1 < items.size() ? itemKey(items[i + 1]) : QString());
    // The neighbour's key rather than the row's position names a label, so older history arriving
    // above leaves it in place.
    row.stamp = static_cast<std::uint64_t>(l->at);
  } else if (const auto* e = std::get_if<SessionEndedItem>(&item)) {
    row.kind = TimelineKind::ended;
    row.at = e->at;
    // A divider always follows the last message of its ticket.
    row.key = QStringLiteral("e-") + (i > 0 ? itemKey(items[i - 1]) : QString());
    row.stamp = static_cast<std::uint64_t>(e->at);
  }
  return row;
}

const char* kindName(TimelineKind kind) {
  switch (kind) {
    case TimelineKind::label: return "label";
    case TimelineKind::ended: return "ended";
    case TimelineKind::message: return "message";
    case TimelineKind::pending: return "pending";
    case TimelineKind::spinner: return "spinner";
  }
  return "";
}

const char* pendingStateName(PendingState state) {
  switch (state) {
    case PendingState::sending: return "sending";
    case PendingState::uploading: return "uploading";
    case PendingState::failed: return "failed";
  }
  return "";
}

}  // namespace

QVariantMap attachmentFields(const SupportAttachment& a) {
  const QSize thumb = thumbnailSize(a.width, a.height);
  QStringList subtitle;
  if (a.isVideo()) {
    // Without a formatted duration the subtitle is the size alone, with no separator.
    if (auto d = pannel::support::formatAttachmentDuration(a.duration)) subtitle << QString::fromStdString(*d);
  }
  subtitle << QString::fromStdString(pannel::support::formatAttachmentSize(a.fileSize));
  const QString name = QString::fromStdString(a.originalName);
  return {
      {QStringLiteral("id"), static_cast<qint64>(a.id)},
      {QStringLiteral("isImage"), a.isImage()},
      {QStringLiteral("isVideo"), a.isVideo()},
      {QStringLiteral("name"), name},
      {QStringLiteral("title"), ellipsizeMiddle(name)},
      {QStringLiteral("subtitle"), subtitle.join(QStringLiteral(" · "))},
      {QStringLiteral("fileSize"), static_cast<qint64>(a.fileSize)},
      {QStringLiteral("thumbWidth"), thumb.width()},
      {QStringLiteral("thumbHeight"), thumb.height()},
  };
}

// A given clock isn't owned and must outlive the model.
SupportTimelineModel::SupportTimelineModel(common::Clock* clock, QObject* parent)
    : KeyedRowsModel<TimelineRow>(parent), clock_(clock != nullptr ? clock : &common::processClock()) {}

SupportTimelineModel::~SupportTimelineModel() = default;

QHash<int, QByteArray> SupportTimelineModel::roleNames() const {
  return {{KeyRole, "key"},         {KindRole, "kind"},           {TextRole, "text"},
          {IsMeRole, "isMe"},       {IsSystemRole, "isSystem"},   {AtRole, "at"},
          {TimeTextRole, "timeText"}, {MessageIdRole, "messageId"}, {LocalIdRole, "localId"},
          {PendingStateRole, "pendingState"}, {AttachmentsRole, "attachments"}};
}

QString SupportTimelineModel::keyAt(int row) const {
  return row >= 0 && row < rowCount() ? rows_[static_cast<std::size_t>(row)].key : QString();
}

QVariant SupportTimelineModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TimelineRow& row = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case KeyRole: return row.key;
    case KindRole: return QString::fromLatin1(kindName(row.kind));
    case TextRole:
      if (row.message) return QString::fromStdString(row.message->message);
      if (row.pending) return QString::fromStdString(row.pending->text);
      return QString();
    // A pending message is the user's own, whatever its record holds.
    case IsMeRole: return row.pending != nullptr || (row.message && row.message->isMe);
    case IsSystemRole: return row.message != nullptr && row.message->isSystem;
    case AtRole: return static_cast<qint64>(row.at);
    case TimeTextRole: {
      if (row.kind != TimelineKind::label && row.kind != TimelineKind::ended) return QString();
      // Worked out at each read, since the form of the label depends on the current day. Entry
      // times are in seconds, so they are multiplied by 1000 for Qt.
      const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock_->now().millisecondsSinceEpoch());
      return formatSupportTime(QDateTime::fromMSecsSinceEpoch(row.at * 1000), now, l10n::currentLocaleName());
    }
    case MessageIdRole: return row.message ? static_cast<qint64>(row.message->id) : qint64{0};
    case LocalIdRole: return row.pending ? QString::fromStdString(row.pending->localId) : QString();
    case PendingStateRole: return row.pending ? QString::fromLatin1(pendingStateName(row.pending->state)) : QString();
    case AttachmentsRole: {
      QVariantList list;
      // System messages fall through both branches and give an empty list. Delivered attachments
      // carry a numeric id, pending ones a string id and a local source address.
      if (row.message && !row.message->isSystem) {
        for (const SupportAttachment& a : row.message->attachments) list.push_back(attachmentFields(a));
      } else if (row.pending) {
        for (const auto& a : row.pending->attachments) {
          list.push_back(QVariantMap{{QStringLiteral("id"), QString::fromStdString(a->id)},
                                     {QStringLiteral("source"), QUrl::fromLocalFile(QString::fromStdString(a->path))},
                                     {QStringLiteral("isImage"), a->isImage()},
                                     {QStringLiteral("isVideo"), a->isVideo()}});
        }
      }
      return list;
    }
    default: return {};
  }
}

void SupportTimelineModel::update(const pannel::support::SupportChatState& state) {
  // The spinner goes first and comes back last, so the rows compared are the timeline's.
  if (!rows_.empty() && rows_.back().kind == TimelineKind::spinner && !state.loadingHistory) {
    removeRun(rowCount() - 1, rowCount() - 1);
  }
  const bool spinner = !rows_.empty() && rows_.back().kind == TimelineKind::spinner;
  const int timelineRows = rowCount() - (spinner ? 1 : 0);

  const std::vector<TimelineItem> items = state.timeline();
  // The pending messages and their labels close the timeline.
  std::size_t deliveredEnd = items.size();
  // Walks back over the pending tail. With the items label, message 1, label, pending x, it steps
  // over x, then over the label because a pending entry follows it, and stops at message 1:
  // deliveredEnd is 2 and two rows are pending.
  while (deliveredEnd > 0) {
    const TimelineItem& item = items[deliveredEnd - 1];
    const bool pendingLabel = std::holds_alternative<TimeLabelItem>(item) && deliveredEnd < items.size() &&
                              std::holds_alternative<PendingItem>(items[deliveredEnd]);
    if (!std::holds_alternative<PendingItem>(item) && !pendingLabel) break;
    --deliveredEnd;
  }
  // Same tickets (the same immutable records): the delivered rows stand as they are, and only
  // the pending rows at the front are compared (an upload's progress, a failed send).
  const bool sameTickets = state.ticketsAsc == tickets_;
  // The comparison is by record pointer, so a ticket must be replaced, not edited in place, for
  // its rows to be rebuilt.
  const std::size_t firstNew = sameTickets ? deliveredEnd : 0;
  std::vector<TimelineRow> next;
  next.reserve(items.size() - firstNew);
  for (std::size_t i = items.size(); i > firstNew; --i) next.push_back(rowOf(items, i - 1));
  const int pendingRows = static_cast<int>(items.size() - deliveredEnd);
  // The old records stay alive until every row points into the new ones.
  const std::vector<pannel::support::TicketPtr> previous = std::exchange(tickets_, state.ticketsAsc);
  // pendingRows_ must still hold the old count here, as it says how many front rows the new ones
  // replace. A first queued message with its label compares none against two, which inserts both;
  // the new count is stored afterwards for the next update.
  applyPrefix(sameTickets ? pendingRows_ : timelineRows, std::move(next));
  pendingRows_ = pendingRows;

  // A spinner kept from the last update is still the last row, so a second one is never added.
  if (state.loadingHistory && (rows_.empty() || rows_.back().kind != TimelineKind::spinner)) {
    TimelineRow row;
    row.kind = TimelineKind::spinner;
    row.key = QStringLiteral("spinner");
    insertRow(rowCount(), std::move(row));
  }
}

// Made on first use and kept under its id, so the pointer stays the same across updates. Having
// the model as parent also keeps the QML engine from taking ownership when the object is returned
// to a page.
SupportAttachmentState* SupportTimelineModel::attachmentState(std::int64_t id) {
  auto& slot = attachments_[id];
  if (!slot) slot = std::make_unique<SupportAttachmentState>(this);
  return slot.get();
}

// Searches delivered messages only. The pointer leads into a record held by tickets_, so it may
// dangle after the next update(); copy what is needed before waiting on anything.
const SupportAttachment* SupportTimelineModel::findAttachment(std::int64_t id) const {
  for (const auto& ticket : tickets_) {
    // A ticket may come without its messages loaded.
    if (!ticket->messages) continue;
    for (const auto& m : *ticket->messages) {
      for (const auto& a : m.attachments) {
        if (a.id == id) return &a;
      }
    }
  }
  return nullptr;
}

}  // namespace zup::supportpages
