/*
 * Turns the notifier's state into card lists, phases and signals for the tab. Each state change
 * runs onState, which rebuilds the card values, feeds the keyed row models, emits changed and then
 * lets onMachines take or release the poll request. Phases are read live from the notifier, while
 * the cards are copies made at the last onState. Network work runs detached and may outlast the
 * model, so it carries alive_ to find out. Once close has set closed_, starts, refreshes, retries
 * and payment pages do nothing.
 */
#include "client/pages/dedicated/dedicated_tab_model.h"

#include <optional>
#include <utility>

#include <QPointer>

#include "client/common/detached.h"
#include "client/l10n/l10n.h"
#include "client/pages/dedicated/dedicated_view_texts.h"
#include "client/pannel/order/purchase_flows.h"
#include "client/state/global_state.h"

namespace zup::dedicatedpages {

namespace {

constexpr std::chrono::seconds kSetUpPoll{15};

// A null list, meaning nothing loaded, counts as no set-up, so onMachines drops its poll request
// then as well.
bool anySettingUp(const dd::DedicatedMachines* machines) {
  if (machines == nullptr) return false;
  for (const auto& m : *machines) {
    if (m.status == dd::DedicatedStatus::pending || m.status == dd::DedicatedStatus::provisioning) return true;
  }
  return false;
}

}  // namespace

// The payment page opened by payOrder, as a signal the tab turns into a push.
class DedicatedTabModel::Navigation : public pannel::PurchaseNavigation {
 public:
  explicit Navigation(DedicatedTabModel* owner) : owner_(owner) {}
  void pushPayment(pannel::PaymentPageArgs args) override {
    // A closed tab can still exist for a while, so both the pointer and closed_ are tested.
    if (!owner_ || owner_->closed_) return;
    // An order without a machine id is sent as -1, since the signal's double has no empty value.
    emit owner_->openPayment(QString::fromStdString(args.tradeNo), args.amount, QString::fromStdString(args.name),
                             QString::fromStdString(args.nameKey),
                             QString::fromUtf8(pannel::paymentOrderKindName(args.kind).data()),
                             args.machineId ? static_cast<double>(*args.machineId) : -1.0);
  }
  // Completes once the signal is out, not when the payment page closes: the tab pushes the page
  // and reports nothing back here.
  QCoro::Task<void> pushPaymentAndWait(pannel::PaymentPageArgs args) override {
    pushPayment(std::move(args));
    co_return;
  }
  // These two finish at once and show nothing, so a flow awaiting them goes straight on.
  QCoro::Task<void> pushOrderRecordsAndWait() override { co_return; }
  QCoro::Task<void> showProcessingDialog() override { co_return; }
  QCoro::Task<std::optional<std::string>> askPendingDedicated() override { co_return std::nullopt; }

 private:
  QPointer<DedicatedTabModel> owner_;
};

QVariant DedicatedCardsModel::data(const QModelIndex& index, int role) const {
  // The role number must equal the one roleNames maps to "card", or the views get empty values.
  if (!index.isValid() || index.row() >= rowCount() || role != Qt::UserRole + 1) return {};
  return rows_[static_cast<std::size_t>(index.row())].stamp;
}

QHash<int, QByteArray> DedicatedCardsModel::roleNames() const { return {{Qt::UserRole + 1, "card"}}; }

void DedicatedCardsModel::apply(const QVariantList& cards) {
  // Kept from before the update: countChanged fires only when the number of rows differs, so three
  // cards replaced by three others stay silent here.
  const int before = rowCount();
  std::vector<DedicatedCardRow> next;
  next.reserve(static_cast<std::size_t>(cards.size()));
  for (const QVariant& c : cards) {
    QVariantMap map = c.toMap();
    // Braced initialisers are evaluated left to right, so the key is read before the map is moved
    // away.
    next.push_back({map.value(QStringLiteral("key")).toString(), std::move(map)});
  }
  applyPrefix(before, std::move(next));
  if (rowCount() != before) emit countChanged();
}

DedicatedTabModel::DedicatedTabModel(QObject* parent)
    : QObject(parent), env_(dedicatedPageEnvironment()), navigation_(std::make_unique<Navigation>(this)) {
  // Seeds the remembered flag, so that onLogin can tell a real sign-in from a repeated signal.
  signedIn_ = signedIn();
  if (env_.notifier != nullptr) {
    connect(env_.notifier, &dd::DedicatedNotifier::stateChanged, this, &DedicatedTabModel::onState);
  }
  if (env_.loginState != nullptr) {
    connect(env_.loginState, &state::LoginState::loggedInChanged, this, &DedicatedTabModel::onLogin);
  }
  // The notifier may already hold data, and its signal tells only of later changes.
  onState();
}

// Detached coroutines share ownership of the flag, so they can still read it after the model is
// gone. close then gives back the poll request, which would otherwise outlive the tab.
DedicatedTabModel::~DedicatedTabModel() {
  *alive_ = false;
  close();
}

bool DedicatedTabModel::signedIn() const { return env_.loginState != nullptr && env_.loginState->loggedIn(); }

std::int64_t DedicatedTabModel::nowMs() const {
  return env_.notifier != nullptr ? env_.notifier->clock().now().millisecondsSinceEpoch()
                                  : QDateTime::currentMSecsSinceEpoch();
}

// Reloading with an old value present is not full loading, and one section with a value is enough
// to end the wait.
bool DedicatedTabModel::fullLoading() const {
  if (env_.notifier == nullptr) return false;
  const dd::DedicatedState& s = env_.notifier->state();
  return s.catalog.isLoading() && s.catalog.data() == nullptr && s.machines.isLoading() && s.machines.data() == nullptr;
}

QString DedicatedTabModel::machinesPhase() const {
  if (env_.notifier == nullptr) return QStringLiteral("spinner");
  const auto& m = env_.notifier->state().machines;
  // Data is tested first: a failed reload that still has an earlier list shows that list, and
  // "error" appears only when there is nothing to show.
  if (m.data() == nullptr) return m.hasError() ? QStringLiteral("error") : QStringLiteral("spinner");
  return m.data()->empty() ? QStringLiteral("empty") : QStringLiteral("list");
}

QString DedicatedTabModel::catalogPhase() const {
  if (env_.notifier == nullptr) return QStringLiteral("spinner");
  const auto& c = env_.notifier->state().catalog;
  if (c.data() == nullptr) return c.hasError() ? QStringLiteral("error") : QStringLiteral("spinner");
  return QStringLiteral("data");
}

bool DedicatedTabModel::hasCatalog() const {
  return env_.notifier != nullptr && env_.notifier->state().catalog.data() != nullptr;
}

int DedicatedTabModel::pendingOrders() const {
  if (env_.notifier == nullptr || !env_.notifier->state().pendingOrders) return 0;
  return static_cast<int>(env_.notifier->state().pendingOrders->size());
}

void DedicatedTabModel::onState() {
  machines_.clear();
  offers_.clear();
  const dd::DedicatedState* s = env_.notifier != nullptr ? &env_.notifier->state() : nullptr;
  // The catalog may be missing while machines are present: the offers then stay empty and the
  // machine cards are built from a null catalog.
  const dd::DedicatedCatalog* catalog = s != nullptr ? s->catalog.data() : nullptr;
  // One clock reading for the whole list.
  const std::int64_t now = nowMs();
  const QString locale = l10n::currentLocaleName();
  if (s != nullptr && s->machines.data() != nullptr) {
    for (const auto& m : *s->machines.data()) machines_ << machineCard(m, catalog, now, locale);
  }
  if (catalog != nullptr) {
    for (const dd::DedicatedOffer* offer : sellableOffers(*catalog)) offers_ << offerCard(*offer);
  }
  facts_ = dedicatedpages::aboutFacts(catalog);
  // Both row models are updated before changed goes out, so its handlers find rows and lists in
  // agreement.
  machineRows_.apply(machines_);
  offerRows_.apply(offers_);
  emit changed();
  onMachines();
}

void DedicatedTabModel::onMachines() {
  if (closed_ || env_.notifier == nullptr) return;
  const dd::DedicatedMachines* machines = env_.notifier->state().machines.data();
  if (!anySettingUp(machines)) {
    stopPolling();
    return;
  }
  // release_ doubles as the mark that a request is held, so repeated states during a set-up do not
  // stack requests. The watcher below gets the list every time.
  if (!release_) {
    release_ = env_.notifier->requestPolling(kSetUpPoll);
    emit pollingChanged();
  }
  if (env_.watcher != nullptr) env_.watcher->watchProvisioning(*machines);
}

void DedicatedTabModel::stopPolling() {
  if (!release_) return;
  // The member is emptied before the call: should the release lead back here, it finds nothing
  // held and cannot run twice. The explicit null is needed because a moved-from std::function has
  // an unspecified value.
  std::function<void()> release = std::move(release_);
  release_ = nullptr;
  release();
  emit pollingChanged();
}

void DedicatedTabModel::onLogin(bool loggedIn) {
  const bool was = signedIn_;
  signedIn_ = loggedIn;
  emit signedInChanged();
  // Only the step from signed out to signed in reloads; a repeated true emits signedInChanged
  // alone.
  if (loggedIn && !was) {
    emit signedInNow();
    if (env_.notifier != nullptr) common::runDetached(env_.notifier->refreshAll(), "dedicated tab sign-in");
  }
  if (!loggedIn && release_) {
    // The notifier's reset at sign-out drops every request: this one is only forgotten.
    release_ = nullptr;
    emit pollingChanged();
  }
}

void DedicatedTabModel::start() {
  if (closed_ || env_.notifier == nullptr || !signedIn()) return;
  common::runDetached(env_.notifier->refreshAll(), "dedicated tab start");
}

void DedicatedTabModel::refresh() {
  if (closed_ || refreshing_ || env_.notifier == nullptr || !signedIn()) return;
  common::runDetached(runRefresh(), "dedicated tab refresh");
}

QCoro::Task<void> DedicatedTabModel::runRefresh() {
  // Copied into the coroutine's frame, because members may not be read after an await until this
  // flag has been checked.
  std::shared_ptr<bool> alive = alive_;
  dd::DedicatedNotifier* notifier = env_.notifier;
  dd::DedicatedSyncWatcher* watcher = env_.watcher;
  refreshing_ = true;
  emit refreshingChanged();
  // Both run at once; the indicator ends when both have.
  const bool retry = watcher != nullptr && !watcher->state().syncFailures.empty();
  // A QCoro task starts running when called, so both are under way before the first co_await.
  // Awaiting them in turn takes as long as the slower one: 2 s and 5 s end after 5 s, not 7.
  QCoro::Task<void> all = notifier->refreshAll();
  std::optional<QCoro::Task<void>> sync;
  if (retry) sync.emplace(watcher->retryFailedSync());
  co_await std::move(all);
  if (sync) co_await std::move(*sync);
  if (!*alive) co_return;
  refreshing_ = false;
  emit refreshingChanged();
}

void DedicatedTabModel::retryMachines() {
  if (closed_ || env_.notifier == nullptr) return;
  // The notifier is a parameter and not a capture: the closure dies at the end of this statement,
  // while parameters are copied into the coroutine's frame.
  common::runDetached(
      [](dd::DedicatedNotifier* n) -> QCoro::Task<void> { co_await n->refreshMachines(true); }(env_.notifier),
      "dedicated machines retry");
}

void DedicatedTabModel::retryCatalog() {
  if (closed_ || env_.notifier == nullptr) return;
  common::runDetached([](dd::DedicatedNotifier* n) -> QCoro::Task<void> { co_await n->refreshCatalog(); }(env_.notifier),
                      "dedicated catalog retry");
}

void DedicatedTabModel::openPendingOrders() {
  if (closed_ || env_.notifier == nullptr) return;
  const auto orders = env_.notifier->state().pendingOrders;
  // Two orders, a single one without a trade number, or no loaded orders all lead to the list.
  if (orders && orders->size() == 1 && orders->front().hasTradeNo()) {
    const pannel::Order order = orders->front();
    std::string label = order.plan ? order.plan->name : std::string();
    std::shared_ptr<bool> alive = alive_;
    QPointer<DedicatedTabModel> self(this);
    // The predicate turns false once the tab is closed or destroyed. It captures by value, so it
    // can be called after the model is gone.
    common::runDetached(pannel::payOrder(pannel::processOrderEnvironment(), navigation_.get(), order, std::move(label),
                                         *order.tradeNo, [self, alive] { return *alive && self && !self->closed_; }),
                        "dedicated order payment");
    return;
  }
  emit openOrderList();
}

QString DedicatedTabModel::machineSubtitle(qint64 id) const {
  if (env_.notifier == nullptr) return {};
  const dd::DedicatedMachine* m = env_.notifier->state().machine(id);
  if (m == nullptr) return {};
  return dedicatedpages::machineSubtitle(*m, nowMs(), l10n::currentLocaleName());
}

void DedicatedTabModel::close() {
  if (closed_) return;
  // Set before the release, so that nothing triggered by pollingChanged can take a new poll
  // request. A second call, such as the destructor's after the tab's own, returns above.
  closed_ = true;
  stopPolling();
}

}  // namespace zup::dedicatedpages
