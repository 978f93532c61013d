// The composer's draft attachments as a list model in the order of the chat state's
// drafts, keyed by draft id: a progress tick changes one row, a removal removes one.
#pragma once

#include <cstdint>
#include <vector>

#include <QObject>
#include <QString>

#include "client/pages/support/keyed_rows.h"
#include "client/pannel/support/support_records.h"

namespace zup::supportpages {

struct DraftRow {
  QString key;
  std::uint64_t stamp = 0;
  pannel::support::PendingAttachmentPtr draft;
};

class SupportDraftModel : public KeyedRowsModel<DraftRow> {
  Q_OBJECT

 public:
  enum Role { IdRole = Qt::UserRole + 1, NameRole, SourceRole, IsImageRole, IsVideoRole, ExtensionRole, ProgressRole,
              StateRole };

  using KeyedRowsModel<DraftRow>::KeyedRowsModel;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void update(const std::vector<pannel::support::PendingAttachmentPtr>& drafts);
  pannel::support::PendingAttachmentPtr find(const QString& id) const;
};

}  // namespace zup::supportpages
