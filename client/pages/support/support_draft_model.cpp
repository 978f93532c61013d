/*
 * Turns the chat state's pending attachments into list rows keyed by draft id. The records are
 * shared and change in place, so update() gives each row a stamp of its progress and outcome to
 * make a change visible, while data() reads the live record through the row's pointer.
 */
#include "client/pages/support/support_draft_model.h"

#include <cmath>

#include <QUrl>

#include "client/pages/support/support_view_texts.h"

namespace zup::supportpages {

QHash<int, QByteArray> SupportDraftModel::roleNames() const {
  return {{IdRole, "draftId"},       {NameRole, "name"},           {SourceRole, "source"},
          {IsImageRole, "isImage"},  {IsVideoRole, "isVideo"},     {ExtensionRole, "extension"},
          {ProgressRole, "progress"}, {StateRole, "uploadState"}};
}

QVariant SupportDraftModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto& d = *rows_[static_cast<std::size_t>(index.row())].draft;
  switch (role) {
    case IdRole: return QString::fromStdString(d.id);
    case NameRole: return QString::fromStdString(d.name);
    case SourceRole: return QUrl::fromLocalFile(QString::fromStdString(d.path));
    case IsImageRole: return d.isImage();
    case IsVideoRole: return d.isVideo();
    case ExtensionRole: return draftExtension(QString::fromStdString(d.name));
    case ProgressRole: return d.progress;
    case StateRole:
      // Failure is tested first, so it wins over a finished upload.
      return d.isFailed() ? QStringLiteral("failed") : d.isUploaded() ? QStringLiteral("uploaded") : QStringLiteral("uploading");
    default: return {};
  }
}

void SupportDraftModel::update(const std::vector<pannel::support::PendingAttachmentPtr>& drafts) {
  std::vector<DraftRow> next;
  next.reserve(drafts.size());
  for (const auto& d : drafts) {
    // Progress counts in thousandths above two outcome bits: 0.25 gives 250, shifted to 1000, and
    // 1002 once uploaded. A tick that rounds to the same thousandth leaves the stamp, and so the
    // row, unchanged.
    const auto permille = static_cast<std::uint64_t>(std::lround(d->progress * 1000));
    next.push_back({QString::fromStdString(d->id),
                    permille << 2 | (d->isFailed() ? 1U : 0U) | (d->isUploaded() ? 2U : 0U), d});
  }
  applyPrefix(rowCount(), std::move(next));
}

pannel::support::PendingAttachmentPtr SupportDraftModel::find(const QString& id) const {
  for (const auto& r : rows_) {
    if (r.key == id) return r.draft;
  }
  return nullptr;
}

}  // namespace zup::supportpages
