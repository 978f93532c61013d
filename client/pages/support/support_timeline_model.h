// The chat's message list as a list model: the timeline reversed (row 0 the newest entry,
// for a list drawn bottom to top), one row per entry plus the history spinner as the last
// (topmost) row while older history loads. Rows are keyed ("m-<id>" a delivered message,
// "p-<local id>" a pending one, "l-<key>" the time label above the entry of that key,
// "e-<key>" the ended divider after the message of that key) and every state is applied as
// insertions, removals and changes, so an upload's progress or one new message touches a few
// rows of 10,000. The state of each attachment view (its image, its download) lives here by
// attachment id, so a view made again for the same attachment finds it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QUrl>
#include <QVariantList>

#include "client/common/clock.h"
#include "client/pages/support/keyed_rows.h"
#include "client/pannel/support/support_records.h"

namespace zup::supportpages {

enum class TimelineKind { label, ended, message, pending, spinner };

struct TimelineRow {
  QString key;
  std::uint64_t stamp = 0;  // differs when what the row shows differs
  TimelineKind kind = TimelineKind::label;
  std::int64_t at = 0;
  const pannel::support::SupportMessage* message = nullptr;  // owned by the model's tickets
  pannel::support::PendingMessagePtr pending;
};

// What an attachment view shows beyond the attachment itself.
class SupportAttachmentState : public QObject {
  Q_OBJECT
  // The local file of the image, once loaded.
  Q_PROPERTY(QUrl imageSource READ imageSource NOTIFY changed)
  Q_PROPERTY(bool imageLoading READ imageLoading NOTIFY changed)
  Q_PROPERTY(bool imageFailed READ imageFailed NOTIFY changed)
  Q_PROPERTY(bool downloading READ downloading NOTIFY changed)
  // 0 to 1, or -1 while unknown.
  Q_PROPERTY(double progress READ progress NOTIFY changed)

 public:
  using QObject::QObject;
  QUrl imageSource() const { return imageSource_; }
  bool imageLoading() const { return imageLoading_; }
  bool imageFailed() const { return imageFailed_; }
  bool downloading() const { return downloading_; }
  double progress() const { return progress_; }
  bool imageStarted() const { return imageStarted_; }
  QString imagePath() const { return imagePath_; }

  void startImage() {
    imageStarted_ = true;
    imageLoading_ = true;
    emit changed();
  }
  void setImage(const QString& path) {
    imageLoading_ = false;
    imageFailed_ = path.isEmpty();
    imagePath_ = path;
    imageSource_ = path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
    emit changed();
  }
  void setDownloading(bool on) {
    downloading_ = on;
    progress_ = -1;
    emit changed();
  }
  void setProgress(double value) {
    if (value == progress_) return;
    progress_ = value;
    emit changed();
  }

 signals:
  void changed();

 private:
  QUrl imageSource_;
  QString imagePath_;
  bool imageStarted_ = false;
  bool imageLoading_ = false;
  bool imageFailed_ = false;
  bool downloading_ = false;
  double progress_ = -1;
};

// The fields of an attachment as a view reads them (sizes, texts, thumbnail box).
QVariantMap attachmentFields(const pannel::support::SupportAttachment& attachment);

class SupportTimelineModel : public KeyedRowsModel<TimelineRow> {
  Q_OBJECT

 public:
  enum Role {
    KeyRole = Qt::UserRole + 1,
    KindRole,
    TextRole,
    IsMeRole,
    IsSystemRole,
    AtRole,
    TimeTextRole,
    MessageIdRole,
    LocalIdRole,
    PendingStateRole,
    AttachmentsRole,
  };

  explicit SupportTimelineModel(common::Clock* clock = nullptr, QObject* parent = nullptr);
  ~SupportTimelineModel() override;

  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void update(const pannel::support::SupportChatState& state);
  // The state object of the attachment, made on first use.
  SupportAttachmentState* attachmentState(std::int64_t id);
  bool hasAttachmentState(std::int64_t id) const { return attachments_.count(id) != 0; }
  // The delivered attachment of the id among the loaded messages, or none.
  const pannel::support::SupportAttachment* findAttachment(std::int64_t id) const;
  Q_INVOKABLE QString keyAt(int row) const;

 private:
  common::Clock* clock_;
  std::vector<pannel::support::TicketPtr> tickets_;
  int pendingRows_ = 0;  // the rows of the pending messages and their labels, at the front
  std::map<std::int64_t, std::unique_ptr<SupportAttachmentState>> attachments_;
};

}  // namespace zup::supportpages
