// List models over the large lists of the state (logs, requests, groups). They follow the
// providers and tell views of inserted, removed and changed rows; a row becomes a QVariant
// only when a view asks for it.
#pragma once

#include <cstdint>
#include <memory>

#include <QAbstractListModel>

#include "client/bridge/json_value.h"
#include "client/models/common.h"
#include "client/providers/app_notifiers.h"
#include "client/providers/store.h"

namespace zup::bridge {

class ListModelBase : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { ValueRole = Qt::UserRole + 1 };
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : rows_; }
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override { return {{ValueRole, "value"}, {Qt::DisplayRole, "display"}}; }
  int count() const { return rows_; }
  // The JSON form of one row.
  Q_INVOKABLE QVariant get(int row) const;

 signals:
  void countChanged();

 protected:
  virtual Json rowJson(int row) const = 0;
  int rows_ = 0;
};

// A bounded list: appends become row inserts at the end, drops of the oldest row removals
// at the front; a replaced list resets the model.
template <class T, class N>
class FixedListModel : public ListModelBase {
 public:
  FixedListModel(providers::Container& container, const providers::NotifierProvider<N>& provider,
                 QObject* parent = nullptr)
      : ListModelBase(parent) {
    list_ = container.read(provider);
    rows_ = static_cast<int>(list_.size());
    seenAdded_ = list_.added();
    sub_ = container.listen(provider, [this](const auto&, const models::FixedList<T>& next) { follow(next); });
  }

 protected:
  Json rowJson(int row) const override { return toJsonValue(list_[static_cast<std::size_t>(row)]); }

 private:
  void follow(const models::FixedList<T>& next) {
    const bool same = next.storage() == list_.storage();
    list_ = next;
    const int size = static_cast<int>(next.size());
    if (!same || next.added() < seenAdded_) {
      beginResetModel();
      rows_ = size;
      seenAdded_ = next.added();
      endResetModel();
      emit countChanged();
      return;
    }
    const auto added = static_cast<int>(std::min<std::uint64_t>(next.added() - seenAdded_, size));
    seenAdded_ = next.added();
    const int dropped = rows_ + added - size;
    if (dropped < 0 || dropped > rows_) {  // cleared or otherwise rewritten
      beginResetModel();
      rows_ = size;
      endResetModel();
      emit countChanged();
      return;
    }
    if (dropped > 0) {
      beginRemoveRows(QModelIndex(), 0, dropped - 1);
      rows_ -= dropped;
      endRemoveRows();
    }
    if (added > 0) {
      beginInsertRows(QModelIndex(), rows_, rows_ + added - 1);
      rows_ += added;
      endInsertRows();
    }
    if (dropped > 0 || added > 0) emit countChanged();
  }

  models::FixedList<T> list_;
  std::uint64_t seenAdded_ = 0;
  providers::Subscription sub_;
};

using LogListModel = FixedListModel<models::Log, providers::Logs>;
using RequestListModel = FixedListModel<models::TrackerInfo, providers::Requests>;

// The proxy groups with their members: rows compared in place; changed rows are reported
// as changed, extra rows inserted or removed at the end.
class GroupListModel : public ListModelBase {
  Q_OBJECT
 public:
  GroupListModel(providers::Container& container, QObject* parent = nullptr);

 protected:
  Json rowJson(int row) const override;

 private:
  void follow(const models::Shared<models::GroupList>& next);
  models::Shared<models::GroupList> groups_;
  providers::Subscription sub_;
};

}  // namespace zup::bridge
