/*
 * Serves state rows to views as QVariants and keeps the group model in step with its provider. A
 * provider change reaches follow, which announces added or removed tail rows first and changed
 * rows after, while data and get convert a row when it is asked for. Conversion passes through
 * JSON text in both directions, so toVariant and fromVariant are also what the bridge uses for its
 * own values.
 */
#include "client/bridge/list_models.h"

#include <algorithm>

#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>

namespace zup::bridge {

QVariant ListModelBase::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rows_) return {};
  if (role != ValueRole && role != Qt::DisplayRole) return {};
  return toVariant(rowJson(index.row()));
}

QVariant ListModelBase::get(int row) const {
  if (row < 0 || row >= rows_) return {};
  return toVariant(rowJson(row));
}

GroupListModel::GroupListModel(providers::Container& container, QObject* parent) : ListModelBase(parent) {
  groups_ = container.read(providers::groupsProvider);
  rows_ = static_cast<int>(groups_->size());
  sub_ = container.listen(providers::groupsProvider,
                          [this](const auto&, const models::Shared<models::GroupList>& next) { follow(next); });
}

Json GroupListModel::rowJson(int row) const { return (*groups_)[static_cast<std::size_t>(row)].toJson(); }

void GroupListModel::follow(const models::Shared<models::GroupList>& next) {
  // Keeps the former list alive for the comparison below, since groups_ is replaced before the
  // rows are compared.
  const auto old = groups_;
  const int oldRows = rows_;
  const int newRows = static_cast<int>(next->size());
  const int common = std::min(oldRows, newRows);
  if (newRows < oldRows) {
    // The list and rows_ change between begin and end, so that views see the old count before and
    // the new one after. Going from 5 groups to 3 removes rows 3 to 4.
    beginRemoveRows(QModelIndex(), newRows, oldRows - 1);
    groups_ = next;
    rows_ = newRows;
    endRemoveRows();
  } else if (newRows > oldRows) {
    beginInsertRows(QModelIndex(), oldRows, newRows - 1);
    groups_ = next;
    rows_ = newRows;
    endInsertRows();
  } else {
    groups_ = next;
  }
  // Rows present both before and after are compared by position: a group inserted at the front
  // therefore shows as changed rows plus one new row at the end.
  for (int i = 0; i < common; ++i) {
    if (!((*old)[static_cast<std::size_t>(i)] == (*next)[static_cast<std::size_t>(i)])) {
      emit dataChanged(index(i), index(i), {ValueRole, Qt::DisplayRole});
    }
  }
  if (oldRows != newRows) emit countChanged();
}

QVariant toVariant(const Json& j) {
  // The array around the value lets a bare scalar or null pass through QJsonDocument, whose root
  // is an array or an object; at(0) unwraps it again.
  const std::string text = Json::array({j}).dump();
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text));
  return doc.array().at(0).toVariant();
}

namespace {

// The value a script meant: its objects and arrays come as QJSValue, which QJsonValue
// would turn into null. Maps and lists are walked, since their members may be such too.
QVariant plainVariant(const QVariant& v) {
  if (v.metaType() == QMetaType::fromType<QJSValue>()) return plainVariant(v.value<QJSValue>().toVariant());
  if (v.metaType() == QMetaType::fromType<QVariantMap>()) {
    QVariantMap map = v.toMap();
    for (auto it = map.begin(); it != map.end(); ++it) *it = plainVariant(*it);
    return map;
  }
  if (v.metaType() == QMetaType::fromType<QVariantList>()) {
    QVariantList list = v.toList();
    for (QVariant& item : list) item = plainVariant(item);
    return list;
  }
  return v;
}

}  // namespace

Json fromVariant(const QVariant& v) {
  // An invalid QVariant comes out as JSON null, which is how a missing argument looks to the
  // readers.
  const QJsonDocument doc(QJsonArray{QJsonValue::fromVariant(plainVariant(v))});
  return Json::parse(doc.toJson(QJsonDocument::Compact).toStdString()).at(0);
}

}  // namespace zup::bridge
