// The plan list page's segment (shared plans or dedicated machines), kept for the process
// and across restarts under "purchase_segment". A choice the user makes before the stored
// one is read wins over it.
#pragma once

#include <optional>
#include <string_view>

#include <QObject>
#include <qcoro/qcorotask.h>

#include "client/common/async.h"

namespace zup::prefs {
class Preferences;
}

namespace zup::pannel {

enum class PurchaseSegment { shared, dedicated };
std::string_view purchaseSegmentName(PurchaseSegment segment);
std::optional<PurchaseSegment> purchaseSegmentFromName(std::string_view name);

class PurchaseSegmentNotifier : public QObject {
  Q_OBJECT
  Q_PROPERTY(int segment READ segmentIndex NOTIFY segmentChanged)

 public:
  explicit PurchaseSegmentNotifier(prefs::Preferences* preferences, QObject* parent = nullptr);

  // Starts the restore without waiting for it; the segment is shared until it ends.
  PurchaseSegment build();
  PurchaseSegment segment() const { return segment_; }
  int segmentIndex() const { return static_cast<int>(segment_); }
  bool userChose() const { return userChose_; }
  void select(PurchaseSegment segment);
  Q_INVOKABLE void selectIndex(int index);
  // The restore's end (for tests and the page's first frame).
  QCoro::Task<void> restored();

 signals:
  void segmentChanged();

 private:
  QCoro::Task<void> restore();
  prefs::Preferences* preferences_;
  PurchaseSegment segment_ = PurchaseSegment::shared;
  bool userChose_ = false;
  common::Completer<bool> restoredDone_;
  bool restoreStarted_ = false;
};

}  // namespace zup::pannel
