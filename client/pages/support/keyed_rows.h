// A list model whose rows carry stable keys: a new list of rows is applied as removals,
// insertions and changes of the rows whose content stamp differs, never as a reset, so the
// views of rows that stay keep their state.
#pragma once

#include <cstdint>
#include <vector>

#include <QAbstractListModel>
#include <QHash>
#include <QString>

namespace zup::supportpages {

template <class Row>
class KeyedRowsModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  const std::vector<Row>& rows() const { return rows_; }

 protected:
  // Replaces rows [0, oldCount) by `next`; the rows after them stay as they are. Rows keep
  // their relative order (a list sorted by time); when they do not, the kept ones are
  // removed and inserted again.
  void applyPrefix(int oldCount, std::vector<Row> next) {
    QHash<QString, int> wanted;
    wanted.reserve(static_cast<qsizetype>(next.size()));
    for (int i = 0; i < static_cast<int>(next.size()); ++i) wanted.insert(next[i].key, i);
    // Removals, in runs from the end.
    int kept = oldCount;
    for (int i = oldCount - 1; i >= 0;) {
      if (wanted.contains(rows_[i].key)) {
        --i;
        continue;
      }
      int first = i;
      while (first > 0 && !wanted.contains(rows_[first - 1].key)) --first;
      removeRun(first, i);
      kept -= i - first + 1;
      i = first - 1;
    }
    // The kept rows must appear in the new order.
    int last = -1;
    bool ordered = true;
    for (int i = 0; i < kept && ordered; ++i) {
      const int at = wanted.value(rows_[i].key);
      ordered = at > last;
      last = at;
    }
    if (!ordered) {
      removeRun(0, kept - 1);
      kept = 0;
    }
    int j = 0;  // the next kept old row, at the model index i once the new rows before it are in
    for (int i = 0; i < static_cast<int>(next.size());) {
      if (j < kept && rows_[i].key == next[i].key) {
        if (rows_[i].stamp != next[i].stamp) {
          rows_[i] = std::move(next[i]);
          emit dataChanged(index(i), index(i));
        } else {
          rows_[i] = std::move(next[i]);
        }
        ++i;
        ++j;
        continue;
      }
      int end = i;
      const QString stop = j < kept ? rows_[i].key : QString();
      while (end < static_cast<int>(next.size()) && (j >= kept || next[end].key != stop)) ++end;
      beginInsertRows({}, i, end - 1);
      rows_.insert(rows_.begin() + i, std::make_move_iterator(next.begin() + i), std::make_move_iterator(next.begin() + end));
      endInsertRows();
      i = end;
    }
  }
  void removeRun(int first, int last) {
    if (last < first) return;
    beginRemoveRows({}, first, last);
    rows_.erase(rows_.begin() + first, rows_.begin() + last + 1);
    endRemoveRows();
  }
  void insertRow(int at, Row row) {
    beginInsertRows({}, at, at);
    rows_.insert(rows_.begin() + at, std::move(row));
    endInsertRows();
  }

  std::vector<Row> rows_;
};

}  // namespace zup::supportpages
