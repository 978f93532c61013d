// The plan list page's view model: the plans on sale (ascending by their sort) with their
// prices in the list's period order, fetched through the purchase service.
#pragma once

#include <vector>

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "client/pannel/order/plan_model.h"

namespace zup::purchase {

class PlanListModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(QVariantList plans READ plans NOTIFY changed)

 public:
  explicit PlanListModel(QObject* parent = nullptr);
  ~PlanListModel() override;

  bool loading() const { return loading_; }
  bool failed() const { return failed_; }
  QVariantList plans() const;
  const std::vector<pannel::Plan>& planList() const { return plans_; }

  Q_INVOKABLE void load();
  Q_INVOKABLE void close() { closed_ = true; }

  // The rows of plans as the page shows them (also for tests of the C++ side).
  static QVariantList rows(const std::vector<pannel::Plan>& plans);

 signals:
  void changed();

 private:
  QCoro::Task<void> runLoad();

  std::vector<pannel::Plan> plans_;
  bool loading_ = false;
  bool failed_ = false;
  bool closed_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace zup::purchase
