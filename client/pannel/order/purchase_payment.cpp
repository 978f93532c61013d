/*
 * Pays one existing order by gateway, by account balance or by both, and then waits until the
 * result can be seen. submitPayment() either learns at once that the order is paid or opens an
 * outside address and lets watcher_ poll the order. The immediate payment, the watcher and
 * reportPaid() all lead to onPaymentSuccess(), where handled_ lets a single follow-up run. That
 * follow-up polls the subscription for a plan and the funds for a top-up, and looks up the machine
 * for a dedicated order. Much of this runs detached and can outlast the page, hence the repeated
 * tests of a QPointer and closed_.
 */
#include "client/pannel/order/purchase_payment.h"

#include <QPointer>
#include <QUrl>
#include <QVariantMap>

#include "client/common/detached.h"
#include "client/pannel/order/order_async.h"
#include "client/pannel/order/purchase_segment.h"
#include "client/pannel/panel_errors.h"
#include "client/l10n/text_keys.h"

namespace zup::pannel {
namespace purchase_payment_detail {

constexpr int kSyncAttempts = 6;
constexpr std::int64_t kSyncBudgetUs = 20'000'000;

// Balance and commission count together. Unknown user information also gives 0, so a caller that
// must tell it from empty funds has to check separately, as onDepositPaid() does.
std::int64_t fundsOf(const UserInfoNotifier* info) {
  if (info == nullptr || !info->state().userInfo) return 0;
  const UserInfo& u = *info->state().userInfo;
  return roundCents(u.balance + u.commissionBalance);
}

std::optional<std::int64_t> jsonInteger(const Json& v) {
  // A JSON number with a fraction part, such as 3.0, is refused too, because it is not stored as
  // an integer.
  if (!v.is_number_integer()) return std::nullopt;
  return asIntOrNull(&v);
}

// A plain function with parameters by value: the coroutine frame owns the service and both texts,
// so nothing it uses depends on the caller's lambda.
QCoro::Task<std::optional<std::int64_t>> lookupMachine(OrderService orders, std::string tradeNo, std::string token) {
  Json detail = co_await orders.getOrderDetails(std::move(tradeNo), std::move(token));
  co_return machineIdFromOrderDetail(detail);
}

}  // namespace purchase_payment_detail

PlanSnapshot PlanSnapshot::from(const std::optional<UserSubscribe>& s) {
  // No subscription gives the default snapshot, so a first subscription can be compared with the
  // state before it.
  if (!s) return {};
  return PlanSnapshot{s->planId, s->expiredAt, s->transferEnable, s->token};
}

bool isAcceptablePaymentUrl(const std::string& url) {
  const QUrl u(QString::fromStdString(url), QUrl::StrictMode);
  if (!u.isValid() || u.host().isEmpty()) return false;
  const QString scheme = u.scheme().toLower();
  return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

PurchasePaymentModel::PurchasePaymentModel(PaymentPageArgs args, OrderEnvironment env, QObject* parent)
    : QObject(parent),
      args_(std::move(args)),
      env_(std::move(env)),
      payments_(env_.http()),
      orders_(env_.http(), env_.authHandler) {
  // The watcher gets its own copy of the service, so a fetch does not reach into the model's
  // members.
  OrderService detail(env_.http(), env_.authHandler);
  watcher_ = std::make_unique<OrderPaymentWatcher>(OrderPaymentWatcher::Options{
      .fetcher = [detail](std::string tradeNo, std::string token) mutable -> QCoro::Task<Json> {
        co_return co_await detail.getOrderDetails(std::move(tradeNo), std::move(token));
      },
      .clock = env_.clock,
      .interval = std::chrono::seconds(5),
      .maxDuration = std::chrono::seconds(1200)});
  // A machine id is kept for a renewal only, so later code may take args_.machineId as the renewed
  // machine.
  if (args_.kind != PaymentOrderKind::dedicatedRenew) args_.machineId.reset();
}

PurchasePaymentModel::~PurchasePaymentModel() {
  closed_ = true;
  // QObject would drop the connection too, but only in its base destructor, after this class's
  // members are gone. Cutting it here keeps a state change from reaching a half-destroyed model.
  QObject::disconnect(userInfoConnection_);
}

void PurchasePaymentModel::notify(const std::string& key, const std::vector<std::string>& args) {
  // Calling an empty std::function throws, so an environment without a notifier is silent.
  if (env_.notify) env_.notify(key, args);
}

void PurchasePaymentModel::start() {
  // Goes first, because the set of machines is useful only if it dates from before the payment.
  captureKnownMachineIds();
  common::runDetached(fetchPaymentMethods(), "payment methods");
  common::runDetached(fetchPaymentMinAmount(), "payment minimum");
  if (env_.userInfo != nullptr) {
    userInfoConnection_ = connect(env_.userInfo, &UserInfoNotifier::stateChanged, this, [this] {
      if (closed_) return;
      // New user information can lower the funds, so the balance switch is corrected before the
      // page redraws.
      syncBalanceSelection();
      emit changed();
    });
  }
}

void PurchasePaymentModel::firstFrameShown() {
  if (env_.userInfo != nullptr) common::runDetached(env_.userInfo->fetchUserInfo(), "user information refetch");
}

// Stops the polling of the order, but a follow-up already running goes on and sees closed_ at its
// next test.
void PurchasePaymentModel::close() {
  closed_ = true;
  watcher_->stop();
}

QVariantList PurchasePaymentModel::methods() const {
  QVariantList out;
  for (const auto& m : methods_) {
    QVariantMap row;
    row.insert("id", static_cast<qint64>(m.id));
    row.insert("name", QString::fromStdString(m.name));
    row.insert("icon", m.icon ? QString::fromStdString(*m.icon) : QString());
    // With nothing selected the empty optional equals no id, so each row reads false.
    row.insert("selected", selectedMethodId_ == m.id);
    out.push_back(row);
  }
  return out;
}

// Takes any id; submitPayment() checks that it is in the list before using it.
void PurchasePaymentModel::selectMethod(int id) {
  selectedMethodId_ = id;
  emit changed();
}

void PurchasePaymentModel::setUseBalance(bool on) {
  // The switch is offered only while the balance can be used.
  if (on == useBalance_ || (on && !balance().canUseBalance())) return;
  useBalance_ = on;
  emit changed();
}

// Built anew from the current funds, minimum and switch on each call, so there is no stored copy
// to keep up to date.
BalancePayment PurchasePaymentModel::balance() const {
  return BalancePayment{.totalCents = yuanToCents(args_.amount),
                        .availableFundsCents = purchase_payment_detail::fundsOf(env_.userInfo),
                        .minimumCents = gatewayMinimum_,
                        .useBalance = useBalance_,
                        .allowBalance = allowBalance()};
}

// Called whenever the funds or the gateway minimum change. Without it the switch could stay on for
// a balance that can no longer be used.
void PurchasePaymentModel::syncBalanceSelection() {
  if (useBalance_ && !balance().canUseBalance()) {
    useBalance_ = false;
    emit changed();
  }
}

void PurchasePaymentModel::copyOrderNo() { notify(l10n::key::paymentOrderNoCopied); }

QCoro::Task<void> PurchasePaymentModel::fetchPaymentMethods() {
  QPointer<PurchasePaymentModel> self(this);
  std::optional<std::string> t = token();
  if (!t) {
    notify(l10n::key::paymentNoAccessToken);
    loadingMethods_ = false;
    emit changed();
    co_return;
  }
  try {
    Json list = co_await payments_.getPaymentMethods(*t);
    if (!self || closed_) co_return;
    // Filled aside and moved in at the end, so a failed refresh leaves the former methods in
    // place.
    std::vector<Method> methods;
    for (const Json& m : list) {
      if (!m.is_object()) continue;
      auto id = m.find("id");
      auto name = m.find("name");
      // A method without an integer id or a text name cannot be shown or chosen.
      if (id == m.end() || name == m.end() || !name->is_string()) continue;
      auto idValue = purchase_payment_detail::jsonInteger(*id);
      if (!idValue) continue;
      Method method{*idValue, name->get<std::string>(), m.value("payment", Json()), std::nullopt};
      if (auto icon = m.find("icon"); icon != m.end() && icon->is_string() && !icon->get_ref<const std::string&>().empty()) {
        method.icon = icon->get<std::string>();
      }
      methods.push_back(std::move(method));
    }
    methods_ = std::move(methods);
    // A selection survives a refresh only if its method is still offered; otherwise the user has
    // to choose again.
    if (selectedMethodId_) {
      bool present = false;
      for (const auto& m : methods_) present = present || m.id == *selectedMethodId_;
      if (!present) selectedMethodId_.reset();
    }
    loadingMethods_ = false;
    emit changed();
  } catch (...) {
    if (!self || closed_) co_return;
    loadingMethods_ = false;
    emit changed();
    const std::string message = errorToMessage(std::current_exception(), "");
    if (message.empty()) {
      notify(l10n::key::paymentFetchMethodsFailed);
    } else {
      env_.notifyText(message);
    }
  }
}

void PurchasePaymentModel::refreshMethods() { common::runDetached(fetchPaymentMethods(), "payment methods"); }

QCoro::Task<void> PurchasePaymentModel::fetchPaymentMinAmount() {
  QPointer<PurchasePaymentModel> self(this);
  std::optional<std::string> t = token();
  // Silent, because fetchPaymentMethods() already reports the missing token when the page starts.
  if (!t) co_return;
  std::int64_t minimum = co_await payments_.getPaymentMinAmount(*t);
  if (!self || closed_) co_return;
  gatewayMinimum_ = minimum;
  emit changed();
  // The new minimum can rule out the balance, so the switch is checked once it is stored.
  syncBalanceSelection();
}

void PurchasePaymentModel::pay() {
  if (submitting_) return;
  // Set before the run starts, so that a second click returns above and does not submit twice.
  submitting_ = true;
  emit changed();
  common::runDetached(runPay(), "payment submit");
}

QCoro::Task<void> PurchasePaymentModel::runPay() {
  QPointer<PurchasePaymentModel> self(this);
  try {
    co_await submitPayment();
  } catch (...) {
  }
  if (!self || closed_) co_return;
  submitting_ = false;
  emit changed();
}

QCoro::Task<void> PurchasePaymentModel::submitPayment() {
  QPointer<PurchasePaymentModel> self(this);
  // Taken before the request, so the cover test and the submitted balance flag rest on the same
  // figures.
  const BalancePayment b = balance();
  const bool useBalance = useBalance_ && b.canUseBalance();
  const bool covered = useBalance && b.balanceCovers();
  bool methodChosen = false;
  // The selected id must also be in the current list; a remembered id alone is not enough.
  for (const auto& m : methods_) methodChosen = methodChosen || (selectedMethodId_ && m.id == *selectedMethodId_);
  if (!covered && !methodChosen) {
    notify(l10n::key::paymentSelectMethodHint);
    co_return;
  }
  // "0" goes out when the balance covers all and no gateway is needed. Otherwise methodChosen is
  // true, which proves that selectedMethodId_ holds a value.
  const std::string method = covered ? std::string("0") : std::to_string(*selectedMethodId_);
  std::optional<std::string> t = token();
  if (!t) {
    notify(l10n::key::paymentNoAccessToken);
    co_return;
  }
  Json reply;
  try {
    reply = co_await payments_.submitOrder(args_.tradeNo, method, *t, useBalance);
  } catch (...) {
    std::exception_ptr error = std::current_exception();
    if (!self || closed_) co_return;
    // A failed call does not prove that the balance is untouched, so the funds are read again.
    if (useBalance && env_.userInfo != nullptr) {
      common::runDetached(env_.userInfo->fetchUserInfo(), "user information refetch");
    }
    const std::string message = errorToMessage(error, "");
    if (message.empty()) {
      notify(l10n::key::paymentSubmitFailed);
    } else {
      env_.notifyText(message);
    }
    co_return;
  }
  if (useBalance && env_.userInfo != nullptr) {
    common::runDetached(env_.userInfo->fetchUserInfo(), "user information refetch");
  }
  if (!self || closed_) co_return;
  auto type = reply.find("type");
  auto data = reply.find("data");
  if (!reply.is_object() || type == reply.end() || data == reply.end() || !type->is_number()) {
    notify(l10n::key::paymentSubmitFailed);
    co_return;
  }
  // Two replies are accepted: -1 with true means already paid, and 1 with a non-empty text gives
  // an address to open. Anything else, including -1 with false, ends in the failure notice at the
  // bottom.
  const double kind = type->get<double>();
  if (kind == -1 && data->is_boolean() && data->get<bool>()) {
    common::runDetached(onPaymentSuccess(), "payment follow-up");
    co_return;
  }
  if (kind == 1 && data->is_string() && !data->get_ref<const std::string&>().empty()) {
    const std::string url = data->get<std::string>();
    // The address comes from the panel; only a web page is handed to the browser.
    if (!isAcceptablePaymentUrl(url)) {
      notify(l10n::key::paymentSubmitFailed);
      co_return;
    }
    awaitingOutside_ = true;
    emit changed();
    watcher_->start(
        *t,
        [this, self] {
          if (!self) return;
          // Marks the order as finished, so a later reportPaid() starts no follow-up for a
          // cancelled order.
          handled_ = true;
          awaitingOutside_ = false;
          emit changed();
          emit dismissPaymentWebView();
          notify(l10n::key::orderCancelledNotice);
        },
        [this, self] {
          if (!self) return;
          emit dismissPaymentWebView();
          common::runDetached(onPaymentSuccess(), "payment follow-up");
        },
        [this, self] {
          // handled_ stays false on this path, so reportPaid() can still start the follow-up. The
          // subscription is fetched once in case the payment has already taken effect.
          if (!self) return;
          awaitingOutside_ = false;
          emit changed();
          if (env_.subscription != nullptr) {
            auto refetch = [](UserSubscribeNotifier* s) -> QCoro::Task<void> { co_await s->fetchSubscription(); };
            common::runDetached(refetch(env_.subscription), "subscription refetch");
          }
        },
        args_.tradeNo);
    env_.openUrl(url);
    emit openPaymentWebView(QString::fromStdString(url));
    co_return;
  }
  notify(l10n::key::paymentSubmitFailed);
}

void PurchasePaymentModel::reportPaid() { common::runDetached(onPaymentSuccess(), "payment follow-up"); }

// Only sets flags: the loop sees them after its current delay or before the next attempt. An
// attempt already running is not interrupted, and if it finds the change the sync still counts as
// successful.
void PurchasePaymentModel::cancelSync() {
  if (!syncDialogOpen_) return;
  syncCancelled_ = true;
  syncDialogOpen_ = false;
  emit changed();
}

namespace purchase_payment_detail {

// The follow-up's polling: up to six attempts with doubling delays from 400 ms while less
// than 20 s have passed before an attempt; `attempt` says whether the change showed.
// Returns whether it did; stops early when the model goes or the user cancels.
QCoro::Task<bool> syncLoop(QPointer<PurchasePaymentModel> self, common::Clock& clock, std::function<bool()> cancelled,
                           std::function<void(int)> setAttempt, std::function<QCoro::Task<bool>()> attempt) {
  const std::int64_t startUs = clock.now().microsecondsSinceEpoch();
  common::Milliseconds delay(400);
  int n = 0;
  while (n < kSyncAttempts && clock.now().microsecondsSinceEpoch() - startUs < kSyncBudgetUs && !cancelled()) {
    ++n;
    setAttempt(n);
    co_await sleepOn(clock, delay);
    // The pointer is tested first, because cancelled() reads a member of the model.
    if (!self || cancelled()) break;
    bool changedNow = co_await attempt();
    if (!self) co_return false;
    if (changedNow) co_return true;
    delay *= 2;
  }
  co_return false;
}

}  // namespace purchase_payment_detail

// The follow-up's polling with its dialog open; whether the change showed, or nothing when
// the model went meanwhile.
QCoro::Task<std::optional<bool>> PurchasePaymentModel::syncShowingDialog(std::function<QCoro::Task<bool>()> attempt) {
  QPointer<PurchasePaymentModel> self(this);
  syncCancelled_ = false;
  syncAttempt_ = 0;
  syncDialogOpen_ = true;
  emit changed();
  bool showed = co_await purchase_payment_detail::syncLoop(
      self, env_.clockRef(), [this] { return syncCancelled_; },
      [this](int n) {
        syncAttempt_ = n;
        emit changed();
      },
      std::move(attempt));
  if (!self) co_return std::nullopt;
  // cancelSync() has already closed the dialog and signalled it, so the second signal is left out
  // in that case.
  if (!closed_ && syncDialogOpen_) {
    syncDialogOpen_ = false;
    emit changed();
  }
  co_return showed;
}

QCoro::Task<void> PurchasePaymentModel::onPaymentSuccess() {
  // Dedicated orders leave before handled_ is set, because onDedicatedPaid() makes the same test
  // itself and would return at once.
  if (isDedicatedKind(args_.kind)) {
    co_await onDedicatedPaid();
    co_return;
  }
  if (handled_) co_return;
  // Set before the first co_await, so the watcher and reportPaid() cannot both start a follow-up.
  handled_ = true;
  watcher_->stop();
  if (closed_) co_return;
  if (args_.kind == PaymentOrderKind::deposit) {
    co_await onDepositPaid();
    co_return;
  }
  QPointer<PurchasePaymentModel> self(this);
  UserSubscribeNotifier* subscription = env_.subscription;
  // The baseline is the last known subscription, read before the first fetch; each attempt
  // compares against it.
  const PlanSnapshot first = PlanSnapshot::from(subscription ? subscription->state().subscription : std::nullopt);
  // The captures live in the lambda object and not in the coroutine frame. syncLoop holds it in a
  // std::function for its whole run, which keeps them alive during each awaited attempt.
  auto attempt = [subscription, first]() -> QCoro::Task<bool> {
    if (subscription == nullptr) co_return false;
    SubscriptionFetch result = co_await subscription->fetchSubscription();
    // A failed fetch counts as no change, so the loop goes on to its next attempt.
    if (!std::holds_alternative<FetchResultOk<std::optional<UserSubscribe>>>(result)) co_return false;
    co_return PlanSnapshot::from(subscription->state().subscription) != first;
  };
  auto sync = syncShowingDialog(attempt);
  const std::optional<bool> shown = co_await std::move(sync);
  // An empty result means that the model is gone, so this test has to come before syncCancelled_
  // is read.
  if (!self || !shown) co_return;
  const bool planChanged = *shown;
  const bool cancelled = syncCancelled_;
  if (env_.userInfo != nullptr) common::runDetached(env_.userInfo->fetchUserInfo(), "user information refetch");
  if (planChanged && subscription != nullptr && subscription->state().subscription) {
    if (AccountController* c = env_.controller ? env_.controller() : nullptr) {
      common::runDetached(
          [](AccountController* c, UserSubscribe s) -> QCoro::Task<void> {
            // The lambda captures nothing and takes its data as parameters, so the frame owns them
            // after the temporary lambda is gone.
            co_await c->replaceProfileFromSubscription(std::move(s));
          }(c, *subscription->state().subscription),
          "subscription profile replacement");
    }
  } else if (!planChanged && !cancelled && subscription != nullptr) {
    // These belong to no page: the panel may apply the plan after the user has left.
    QPointer<UserSubscribeNotifier> s(subscription);
    // Both timers count from now, so the second fetch comes 60 s after the first. The QPointer
    // covers a notifier that is destroyed before they fire.
    for (int seconds : {30, 90}) {
      env_.clockRef().startDetachedTimer(std::chrono::seconds(seconds), [s] {
        if (!s) return;
        auto refetch = [](UserSubscribeNotifier* n) -> QCoro::Task<void> { co_await n->fetchSubscription(); };
        common::runDetached(refetch(s.data()), "delayed subscription refetch");
      });
    }
  }
  if (closed_) co_return;
  // A change that showed wins over a cancellation; the timeout text is left for the case with
  // neither.
  emit finishedToFirstPage(planChanged ? l10n::key::paymentPlanApplied : cancelled ? l10n::key::paymentSyncCancelled : l10n::key::paymentSyncTimeout);
}

// A top-up changes the funds, not the subscription: the follow-up waits for the funds.
QCoro::Task<void> PurchasePaymentModel::onDepositPaid() {
  QPointer<PurchasePaymentModel> self(this);
  UserInfoNotifier* info = env_.userInfo;
  const std::int64_t before = purchase_payment_detail::fundsOf(info);
  const bool hadInfo = info != nullptr && info->state().userInfo.has_value();
  auto attempt = [info, before, hadInfo]() -> QCoro::Task<bool> {
    if (info == nullptr) co_return false;
    co_await info->fetchUserInfo();
    if (!info->state().userInfo) co_return false;
    // With 500 cents before and 2500 after, the difference ends the wait. If no user information
    // was loaded before, `before` is a mere 0 and proves nothing, so the first loaded state counts
    // as credited.
    co_return !hadInfo || purchase_payment_detail::fundsOf(info) != before;
  };
  auto sync = syncShowingDialog(attempt);
  const std::optional<bool> shown = co_await std::move(sync);
  if (!self || !shown) co_return;
  const bool credited = *shown;
  const bool cancelled = syncCancelled_;
  if (closed_) co_return;
  emit finishedToFirstPage(credited ? l10n::key::paymentDepositApplied : cancelled ? l10n::key::paymentSyncCancelled : l10n::key::paymentSyncTimeout);
}

// Remembers which machines existed before the payment. onDedicatedPaid() needs the set when the
// order does not lead to a machine id and a new machine has to be recognised by comparison.
void PurchasePaymentModel::captureKnownMachineIds() {
  if (!isDedicatedKind(args_.kind) || env_.dedicated == nullptr) return;
  auto idsOf = [](const std::vector<DedicatedMachine>& list) {
    std::set<std::int64_t> ids;
    for (const auto& m : list) ids.insert(m.id);
    return ids;
  };
  if (auto list = env_.dedicated->machines()) {
    knownMachineIds_ = idsOf(*list);
    return;
  }
  QPointer<PurchasePaymentModel> self(this);
  DedicatedAccess* dedicated = env_.dedicated;
  auto load = [](QPointer<PurchasePaymentModel> self, DedicatedAccess* dedicated,
                 std::function<std::set<std::int64_t>(const std::vector<DedicatedMachine>&)> idsOf) -> QCoro::Task<void> {
    co_await dedicated->refreshMachines(false);
    // Once the payment is handled, a loaded list may already contain the new machine. Taking it as
    // the known set would hide that machine, so a late list is dropped.
    if (!self || self->closed_ || self->handled_ || self->knownMachineIds_) co_return;
    if (auto list = dedicated->machines()) self->knownMachineIds_ = idsOf(*list);
  };
  common::runDetached(load(self, dedicated, idsOf), "known machines");
}

QCoro::Task<void> PurchasePaymentModel::onDedicatedPaid() {
  if (handled_) co_return;
  handled_ = true;
  watcher_->stop();
  emit dismissPaymentWebView();
  if (closed_) co_return;
  QPointer<PurchasePaymentModel> self(this);
  finishing_ = true;
  emit changed();
  DedicatedAccess* dedicated = env_.dedicated;
  std::optional<std::int64_t> machineId;
  bool wasExpiredBlock = false;
  if (args_.kind == PaymentOrderKind::dedicatedRenew) {
    machineId = args_.machineId;
    if (machineId && dedicated != nullptr) {
      // Read before refreshMachines(true) below, since a paid renewal may lift the block and the
      // expiry could then no longer be seen.
      if (auto m = dedicated->machine(*machineId); m && m->status == DedicatedStatus::blocked) {
        for (auto r : m->blockReasons) wasExpiredBlock = wasExpiredBlock || r == DedicatedBlockReason::expired;
      }
    }
  } else {
    std::optional<std::string> t = token();
    if (t) {
      // The lookup gets copies of the service and the token, so it stays usable if the model goes
      // while resolvePaidMachineId() is waiting.
      OrderService orders = orders_;
      const std::string tokenText = *t;
      // Not a coroutine lambda: its captures would have to outlive every call's frame.
      MachineLookup lookup = [orders, tokenText](std::string tradeNo) {
        return purchase_payment_detail::lookupMachine(orders, std::move(tradeNo), tokenText);
      };
      std::optional<std::int64_t> found = co_await resolvePaidMachineId(args_.tradeNo, lookup, env_.clock);
      if (!self) co_return;
      machineId = found;
    }
  }
  if (dedicated != nullptr) {
    co_await dedicated->refreshMachines(true);
    if (!self) co_return;
  }
  if (closed_) co_return;
  if (env_.userInfo != nullptr) common::runDetached(env_.userInfo->fetchUserInfo(), "user information refetch");
  emit finishedToFirstPage(QString());
  if (AccountController* c = env_.controller ? env_.controller() : nullptr) c->toPage(enums::PageLabel::purchase);
  if (env_.segment != nullptr) env_.segment->select(PurchaseSegment::dedicated);
  if (dedicated == nullptr) co_return;
  // Without an id no machine page can be opened. The provisioning machines are watched, and a new
  // one is looked for only if the earlier set was captured.
  if (!machineId) {
    dedicated->watchProvisioning(dedicated->machines().value_or(std::vector<DedicatedMachine>{}));
    if (knownMachineIds_) dedicated->watchForNewMachine(*knownMachineIds_);
    co_return;
  }
  // Only a new machine, or one that was blocked as expired, is watched for a change. Renewing a
  // machine in another state just opens its page.
  if (args_.kind == PaymentOrderKind::dedicatedNew || wasExpiredBlock) dedicated->watch(*machineId);
  dedicated->openMachinePage(*machineId);
}

// One environment for the whole process, built with defaults on the first call. It is returned by
// reference, so what one caller fills in is seen by later callers.
OrderEnvironment& processOrderEnvironment() {
  static OrderEnvironment env;
  return env;
}

}  // namespace zup::pannel
