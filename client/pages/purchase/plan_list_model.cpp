#include "client/pages/purchase/plan_list_model.h"

#include <QPointer>
#include <QVariantMap>

#include "client/common/detached.h"
#include "client/pannel/order/order_environment.h"
#include "client/pannel/order/order_service.h"

namespace zup::purchase {

PlanListModel::PlanListModel(QObject* parent) : QObject(parent) {}
PlanListModel::~PlanListModel() = default;

QVariantList PlanListModel::rows(const std::vector<pannel::Plan>& plans) {
  QVariantList out;
  for (const auto& p : plans) {
    QVariantMap row;
    row.insert("id", static_cast<qint64>(p.id));
    row.insert("name", QString::fromStdString(p.name));
    row.insert("content", QString::fromStdString(p.content.value_or("")));
    row.insert("transferEnable", p.transferEnable);
    row.insert("speedLimit", static_cast<qint64>(p.speedLimit));
    row.insert("deviceLimit", p.deviceLimit ? static_cast<qint64>(*p.deviceLimit) : -1);
    QVariantList prices;
    for (const auto& period : pannel::listedPeriods()) {
      const auto price = p.priceOf(period.key);
      if (!price) continue;
      QVariantMap chip;
      chip.insert("key", QString::fromUtf8(period.key.data(), period.key.size()));
      chip.insert("labelKey", QString::fromUtf8(period.labelKey.data(), period.labelKey.size()));
      chip.insert("price", *price / 100);
      prices.push_back(chip);
    }
    row.insert("prices", prices);
    const auto lowest = p.lowestPrice();
    row.insert("hasPrice", lowest.has_value());
    row.insert("lowestPrice", lowest.value_or(0) / 100);
    out.push_back(row);
  }
  return out;
}

QVariantList PlanListModel::plans() const { return rows(plans_); }

void PlanListModel::load() { common::runDetached(runLoad(), "plan list"); }

QCoro::Task<void> PlanListModel::runLoad() {
  QPointer<PlanListModel> self(this);
  const std::uint64_t generation = ++generation_;
  loading_ = true;
  failed_ = false;
  emit changed();
  const pannel::OrderEnvironment env = pannel::processOrderEnvironment();
  pannel::PurchaseService service(env.http(), env.accessToken, env.authHandler);
  std::vector<pannel::Plan> plans;
  bool failed = false;
  try {
    plans = co_await service.fetchPlanData();
  } catch (...) {
    failed = true;
  }
  if (!self || closed_ || generation != generation_) co_return;
  if (failed) env.notify("planListLoadFailed", {});
  plans_ = pannel::onSaleSorted(std::move(plans));
  failed_ = failed;
  loading_ = false;
  emit changed();
}

}  // namespace zup::purchase
