/*
 * Backs the page of one rented machine and its renew and refund sheets. The page rebuilds its
 * whole view map from the notifier's state on a state change, on a one-second ticker and after its
 * own steps, while the renew sheet works on a copy of the machine and the refund sheet on a quote
 * it fetches. Requests run as detached coroutines that hold their own copy of the alive flag,
 * because the model can be destroyed while an answer is awaited. Closing a model cancels no
 * request; it stops the late answer from being shown.
 */
#include "client/pages/dedicated/dedicated_machine_model.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

#include <QPointer>
#include <QQmlEngine>

#include "client/common/detached.h"
#include "client/l10n/l10n.h"
#include "client/l10n/text_keys.h"
#include "client/pages/dedicated/dedicated_buy_model.h"
#include "client/pages/dedicated/dedicated_view_texts.h"
#include "client/pannel/dedicated/dedicated_display.h"
#include "client/pannel/dedicated/dedicated_notifier.h"
#include "client/pannel/dedicated/dedicated_sync.h"
#include "client/pannel/order/order_environment.h"
#include "client/pannel/panel_errors.h"

namespace zup::dedicatedpages {
namespace {

namespace key = l10n::key;

// The polling interval the page asks of the notifier from its construction until close() calls the
// release function.
constexpr std::chrono::seconds kPagePoll{15};

QString machineText(const char* k, const QStringList& args = {}) { return l10n::textOfKey(QString::fromLatin1(k), args); }
QString machineQ(const std::string& s) { return QString::fromStdString(s); }
QString machineApi(dd::DedicatedPeriod p) {
  const std::string_view v = dd::apiValue(p);
  return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
}
// The general "action failed" text is the fallback handed over for errors that bring no message of
// their own.
QString failureText(const std::exception_ptr& e) {
  return machineQ(pannel::errorToMessage(e, machineText(key::dedicatedActionFailed).toStdString()));
}

// One row of the page's action list. The three flags at the end are enabled, danger and busy, so
// refund's true, true, false is an enabled, dangerous row that is not busy.
QVariantMap action(const char* id, const char* icon, const QString& title, const QString& subtitle, bool enabled,
                   bool danger, bool busy) {
  return QVariantMap{{"id", QString::fromLatin1(id)}, {"icon", QString::fromLatin1(icon)}, {"title", title},
                     {"subtitle", subtitle},          {"enabled", enabled},                 {"danger", danger},
                     {"busy", busy}};
}

// Machines whose kind keeps its IPv6 address get the text for an IPv4 change, the others the text
// for both. The action's subtitle and changeIpScope() share it, so they cannot disagree.
QString scopeText(const dd::DedicatedMachine& m) {
  return dd::ipChangeKeepsIpv6(m.kind) ? machineText(key::dedicatedChangeIpV4Only) : machineText(key::dedicatedChangeIpBoth);
}

// A header part that never wraps.
QString unbroken(QString part) { return part.replace(QLatin1Char(' '), QChar(0x00A0)); }

}  // namespace

// An empty optional compares unequal to each code, so a missing reason ends in the general text
// just as an unknown code does.
QString dedicatedRefundDenyText(const std::optional<std::string>& reason) {
  if (reason == "already_refunded") return machineText(key::dedicatedRefundDenyAlreadyRefunded);
  if (reason == "terminated") return machineText(key::dedicatedRefundDenyTerminated);
  if (reason == "failed") return machineText(key::dedicatedRefundDenyFailed);
  return machineText(key::dedicatedRefundDenyOther);
}

// --- the machine page ---

DedicatedMachineModel::DedicatedMachineModel(QObject* parent) : QObject(parent), env_(dedicatedPageEnvironment()) {
  // Polling starts with the model and not with start(). Without a notifier machine() stays null,
  // and the page has nothing to rebuild from.
  if (env_.notifier != nullptr) {
    release_ = env_.notifier->requestPolling(kPagePoll);
    connect(env_.notifier, &dd::DedicatedNotifier::stateChanged, this, &DedicatedMachineModel::rebuild);
  }
}

DedicatedMachineModel::~DedicatedMachineModel() {
  *alive_ = false;
  // Gives the polling back when the page did not close the model itself; after an earlier close()
  // this does nothing.
  close();
}

// The id comes as a double, which holds whole numbers exactly up to 2^53. The rebuild uses the
// state already there, so a known machine shows before start() has refreshed anything.
void DedicatedMachineModel::setMachineId(double id) {
  id_ = static_cast<std::int64_t>(id);
  rebuild();
}

// Looked up anew on each call and null when the state has no such machine. Don't keep the pointer
// across an await: a refresh may replace the list. runChangeIp() copies the one value it needs
// first.
const dd::DedicatedMachine* DedicatedMachineModel::machine() const {
  return env_.notifier != nullptr ? env_.notifier->state().machine(id_) : nullptr;
}

// A machine that is found wins over the load's state. Otherwise the page is "loading" until the
// first refresh has ended, and after that a list without this machine means "gone": with machines
// 3 and 5 loaded, a page for 7 is gone. With no list at all it is "loading" or "error".
QString DedicatedMachineModel::phase() const {
  if (machine() != nullptr) return QStringLiteral("machine");
  if (!loadedOnce_ || env_.notifier == nullptr) return QStringLiteral("loading");
  const auto& machines = env_.notifier->state().machines;
  if (machines.data() != nullptr) return QStringLiteral("gone");
  if (machines.isLoading()) return QStringLiteral("loading");
  return QStringLiteral("error");
}

QString DedicatedMachineModel::title() const {
  const dd::DedicatedMachine* m = machine();
  return m != nullptr ? sheetTitle() : QString();
}

QString DedicatedMachineModel::sheetTitle() const {
  const dd::DedicatedMachine* m = machine();
  if (m == nullptr) return {};
  return machineTitle(*m, env_.notifier->state().catalog.data());
}

QString DedicatedMachineModel::refundTitle() const {
  const dd::DedicatedMachine* m = machine();
  if (m == nullptr) return {};
  return sheetTitle() + QStringLiteral(" · ") + machineQ(dd::dedicatedOfferName(m->name));
}

// True while the request runs, and afterwards until the list shows a newer change or the set-up
// budget is used up. With 500 remembered as the earlier change, a listed 500 still waits and 900
// ends the wait; with none remembered, the first listed change ends it. A budget of 10 minutes and
// a mark at second 1000 wait through second 1599.
bool DedicatedMachineModel::ipChangePending(const dd::DedicatedMachine& m, std::int64_t nowSeconds) const {
  if (changingIp_) return true;
  if (!mark_ || m.status != dd::DedicatedStatus::active) return false;
  if (m.ipChangedAt) {
    if (!mark_->before) return false;
    if (*mark_->before < *m.ipChangedAt) return false;
  }
  return nowSeconds - mark_->at < m.provisioningBudgetMinutes * 60;
}

// Builds the view from nothing, so no entry survives from an earlier state. Without the machine
// the view stays empty, and changed is still emitted because phase() has to be read again.
void DedicatedMachineModel::rebuild() {
  if (closed_) return;
  const dd::DedicatedMachine* found = machine();
  view_.clear();
  if (found == nullptr) {
    syncTicker(false);
    emit changed();
    return;
  }
  const dd::DedicatedMachine& m = *found;
  const dd::DedicatedCatalog* catalog = env_.notifier->state().catalog.data();
  // One reading of the clock for everything on the page.
  const common::DateTime now = env_.notifier->clock().now();
  const std::int64_t nowMs = now.millisecondsSinceEpoch();
  const std::int64_t nowS = nowMs / 1000;
  const QString locale = l10n::currentLocaleName();
  const QVariantMap card = machineCard(m, catalog, nowMs, locale);
  const dd::IpChangeAvailability availability = dd::ipChangeAvailability(m, now);

  QStringList detail;
  for (QString part : {machineQ(dd::dedicatedProviderName(m.kind)), QStringLiteral("#") + QString::number(m.id),
                       m.createdAt > 0 ? machineText(key::dedicatedOpenedOn, {dedicatedShortDate(m.createdAt, nowS, locale)})
                                       : QString()}) {
    // A missing opening date is an empty part; joined in, it would leave a bare separator at the
    // end.
    if (!part.isEmpty()) detail << unbroken(part);
  }
  view_.insert("header", QVariantMap{{"flag", m.regionCountry ? machineQ(*m.regionCountry) : QString()},
                                     {"name", machineQ(dd::dedicatedOfferName(m.name))},
                                     {"detail", detail.join(QStringLiteral(" · "))},
                                     {"chip", card.value("chip")}});
  // Takes what follows the first dot: "a.b" gives "b", and a text without a dot gives an empty
  // string.
  view_.insert("status", machineQ(dd::toString(m.status)).section(QLatin1Char('.'), 1));

  const bool hasIp = m.ipv4.has_value() || m.ipv6.has_value();
  QStringList sections;
  // Names the parts that apply to the status; the other entries of the view are filled regardless.
  // So a failed machine or one being set up has a refund row in "actions", but no "actions"
  // section to show it in. Statuses without a case show at most the addresses.
  switch (m.status) {
    case dd::DedicatedStatus::pending:
    case dd::DedicatedStatus::provisioning: sections << "progress" << "hint"; break;
    case dd::DedicatedStatus::active:
      if (hasIp) sections << "ip";
      sections << "usage" << "actions";
      break;
    case dd::DedicatedStatus::blocked:
      sections << "blocked";
      if (hasIp) sections << "ip";
      sections << "usage" << "actions";
      break;
    case dd::DedicatedStatus::failed: sections << "failed"; break;
    default:
      if (hasIp) sections << "ip";
  }
  view_.insert("sections", sections);

  // Set-up progress.
  const bool slow = m.provisioning && dd::isOverBudget(*m.provisioning, now);
  // The budget of the running set-up goes before the machine's general one, which serves while no
  // set-up details are there.
  const std::int64_t budget = m.provisioning ? m.provisioning->budgetMinutes : m.provisioningBudgetMinutes;
  QStringList stageLabels;
  // Listed by hand, so a stage added to the enum gets a label here too, while "stage" below is the
  // enum's own number.
  for (auto s : {dd::DedicatedStage::preparing, dd::DedicatedStage::creating, dd::DedicatedStage::installing,
                 dd::DedicatedStage::verifying}) {
    stageLabels << dedicatedStageLabel(s);
  }
  view_.insert("progress",
               QVariantMap{{"hasElapsed", m.provisioning.has_value()},
                           {"elapsed", m.provisioning ? machineQ(dd::formatElapsed(dd::elapsedSince(m.provisioning->startedAt, now)))
                                                      : QString()},
                           {"slow", slow},
                           {"note", slow ? machineText(key::dedicatedSlowerThanUsual)
                                         : machineText(key::dedicatedUsuallyWithin, {QString::number(budget)})},
                           {"noteSub", slow ? QString() : machineText(key::dedicatedCanLeave)},
                           {"stage", static_cast<int>(m.provisioning ? m.provisioning->stage : dd::DedicatedStage::preparing)},
                           {"labels", stageLabels},
                           {"installingHint", machineText(key::dedicatedStageInstallingHint)}});
  view_.insert("reason", card.value("reason"));

  QVariantList ips;
  if (m.ipv4) ips << QVariantMap{{"label", QStringLiteral("IPv4")}, {"address", machineQ(*m.ipv4)}, {"key", QStringLiteral("ipv4")}};
  if (m.ipv6) ips << QVariantMap{{"label", QStringLiteral("IPv6")}, {"address", machineQ(*m.ipv6)}, {"key", QStringLiteral("ipv6")}};
  view_.insert("ips", ips);

  // Traffic and service period.
  QString periodLine;
  bool expired = false;
  if (!m.expiredAt) {
    periodLine = machineText(key::dedicatedNeverExpires);
  } else {
    const std::int64_t days = dd::remainingDays(m.expiredAt, now).value_or(0);
    const QString date = dedicatedShortDate(*m.expiredAt, nowS, locale);
    // The last day still counts as running: 0 days left reads as "expires on" with 0 days, and -1
    // reads as "expired on" without a count.
    expired = days < 0;
    periodLine = expired ? machineText(key::dedicatedExpiredOn, {date})
                         : machineText(key::dedicatedExpiresOn, {date}) + QStringLiteral(" · ") +
                               machineText(key::dedicatedDaysLeft, {QString::number(days)});
  }
  // A quota or reset time of zero counts as unknown and gives an empty text. The renewal switch is
  // shown while renewal is on even if it is no longer available, since it could not be turned off
  // here otherwise.
  view_.insert("usage",
               QVariantMap{{"tone", toneName(dd::usageTone(m))},
                           {"used", machineQ(dd::formatBytes(m.usedBytes))},
                           {"quota", m.quotaBytes > 0 ? QStringLiteral("/ ") + machineQ(dd::formatBytes(m.quotaBytes)) : QString()},
                           {"resets", m.quotaResetAt && *m.quotaResetAt > 0
                                          ? machineText(key::dedicatedResetsOn, {dedicatedShortDate(*m.quotaResetAt, nowS, locale)})
                                          : QString()},
                           {"bar", card.value("usage")},
                           {"period", periodLine},
                           {"expired", expired},
                           {"autoShown", m.autoRenewalAvailable || m.autoRenewal},
                           {"autoOn", m.autoRenewal},
                           {"autoHint", m.autoRenewal ? machineText(key::dedicatedAutoRenewHint) : machineText(key::dedicatedAutoRenewOffHint)}});

  // Actions.
  bool expiredBlock = false;
  // One expiry among several block reasons is enough to take the renew action away; a machine
  // blocked for other reasons keeps it if it has renewal prices.
  for (auto r : m.blockReasons) expiredBlock = expiredBlock || r == dd::DedicatedBlockReason::expired;
  QVariantList actions;
  if (!m.renewPrices.empty() && !expiredBlock) {
    actions << action("renew", "autorenew", machineText(key::dedicatedRenew), machineText(key::dedicatedRenewHint), true, false, false);
  }
  bool cooldown = false;
  // A blocked machine has the "actions" section as well, but gets no row for changing the address.
  if (m.status == dd::DedicatedStatus::active) {
    const bool pending = ipChangePending(m, nowS);
    QString subtitle;
    switch (availability.block) {
      case dd::IpChangeBlock::none:
        subtitle = machineText(key::dedicatedChangeIpRemaining, {QString::number(availability.remaining)}) +
                   QStringLiteral(" · ") + scopeText(m);
        break;
      case dd::IpChangeBlock::notActive: subtitle = machineText(key::dedicatedChangeIpNotReady); break;
      case dd::IpChangeBlock::limit:
        subtitle = machineText(key::dedicatedChangeIpLimit,
                        {dedicatedShortDate(availability.resetAt.millisecondsSinceEpoch() / 1000, nowS, locale)});
        break;
      case dd::IpChangeBlock::cooldown: {
        cooldown = true;
        // Measured from the same clock reading as the availability: a next change at nowMs + 90000
        // shows 90 seconds left. Without a next time it shows zero.
        const std::int64_t left = availability.nextAt ? availability.nextAt->millisecondsSinceEpoch() - nowMs : 0;
        subtitle = machineText(key::dedicatedChangeIpCooldown, {machineQ(dd::formatElapsed(std::chrono::milliseconds(left)))});
        break;
      }
    }
    // A change still on its way disables the row and marks it busy, even when the availability has
    // no objection.
    actions << action("change-ip", "swap_horiz", machineText(key::dedicatedChangeIp), subtitle,
                      availability.block == dd::IpChangeBlock::none && !pending, false, pending);
  }
  // Offered without looking at the status; whether a refund is possible is decided by the quote
  // that the refund sheet loads.
  actions << action("refund", "undo", machineText(key::dedicatedRefund), machineText(key::dedicatedRefundHint), true, true, false);
  view_.insert("actions", actions);

  const bool settingUp = m.status == dd::DedicatedStatus::pending || m.status == dd::DedicatedStatus::provisioning;
  // The elapsed set-up time and the rest of the cooldown have to move each second. Without them
  // the view waits for the next state change or a step of the model.
  syncTicker((settingUp && m.provisioning) || cooldown);
  emit changed();
}

void DedicatedMachineModel::syncTicker(bool needed) {
  if (!needed || closed_) {
    ticker_.reset();
    return;
  }
  // A timer already running is kept, so rebuilds from state changes in between neither delay the
  // tick nor add a second one.
  if (ticker_ && ticker_->isActive()) return;
  QPointer<DedicatedMachineModel> self(this);
  // The callback takes the timer out of ticker_ before rebuilding. The rebuild then finds none and
  // can arm a new one, while the fired timer lives until its own callback has ended instead of
  // being destroyed in the middle of it.
  ticker_ = env_.notifier->clock().startTimer(std::chrono::seconds(1), [self] {
    if (!self) return;
    // Armed again by the rebuild while still needed.
    std::unique_ptr<common::Timer> fired = std::move(self->ticker_);
    self->rebuild();
  });
}

void DedicatedMachineModel::start() {
  if (!alive() || env_.notifier == nullptr) return;
  common::runDetached(runStart(), "dedicated machine page");
}

QCoro::Task<void> DedicatedMachineModel::runStart() {
  std::shared_ptr<bool> alive = alive_;
  dd::DedicatedNotifier* notifier = env_.notifier;
  // The titles and the card are built with the catalog, but the page does not wait for it; its
  // arrival comes through stateChanged.
  if (notifier->state().catalog.data() == nullptr) ordering::reloadCatalogLater(notifier);
  try {
    co_await notifier->refreshMachines(true);
  } catch (...) {
  }
  // The copied flag is tested first, because closed_ belongs to a model that may be gone by now.
  if (!*alive || closed_) co_return;
  // Set after a failed refresh too. Until then phase() answers "loading"; from here on it can tell
  // "gone" and "error" apart.
  loadedOnce_ = true;
  rebuild();
}

void DedicatedMachineModel::refresh() {
  if (!alive() || env_.notifier == nullptr) return;
  ordering::reloadMachinesLater(env_.notifier);
}

// One request at a time. The switch keeps showing the machine's stored value until the panel has
// answered, so a failure needs nothing undone.
void DedicatedMachineModel::setAutoRenewal(bool wanted) {
  if (saving_ || !alive() || env_.notifier == nullptr) return;
  saving_ = true;
  rebuild();
  common::runDetached(runAutoRenewal(wanted), "dedicated auto-renewal");
}

QCoro::Task<void> DedicatedMachineModel::runAutoRenewal(bool wanted) {
  std::shared_ptr<bool> alive = alive_;
  dd::DedicatedNotifier* notifier = env_.notifier;
  // Copied before the first await, so a later setMachineId() cannot send the request to another
  // machine.
  const std::int64_t id = id_;
  try {
    std::optional<std::string> token = co_await notifier->options().token();
    // A missing login takes the same way as a failed call: one message from the catch below, then
    // saving_ is cleared.
    if (!token) throw std::logic_error("Not logged in");
    const bool confirmed = co_await notifier->options().service->setAutoRenewal(*token, wanted, id);
    // The panel's answer goes into the list, not the value asked for. closed_ is not tested,
    // because the list belongs to the notifier and not to the page.
    if (*alive) notifier->updateMachine(id, [confirmed](const dd::DedicatedMachine& m) { return m.copyWith(confirmed); });
  } catch (...) {
    if (*alive && !closed_) emit message(failureText(std::current_exception()));
  }
  if (!*alive || closed_) co_return;
  saving_ = false;
  rebuild();
}

// Judged by the clock now and not by the view, which may be older. changeIp() asks again before it
// starts, and changingIp_ refuses a second request while one runs.
bool DedicatedMachineModel::canChangeIp() const {
  const dd::DedicatedMachine* m = machine();
  if (m == nullptr || changingIp_ || closed_) return false;
  return dd::ipChangeAvailability(*m, env_.notifier->clock().now()).block == dd::IpChangeBlock::none;
}

QString DedicatedMachineModel::changeIpScope() const {
  const dd::DedicatedMachine* m = machine();
  return m != nullptr ? scopeText(*m) : QString();
}

void DedicatedMachineModel::changeIp() {
  if (!canChangeIp()) return;
  changingIp_ = true;
  rebuild();
  common::runDetached(runChangeIp(), "dedicated IP change");
}

QCoro::Task<void> DedicatedMachineModel::runChangeIp() {
  std::shared_ptr<bool> alive = alive_;
  dd::DedicatedNotifier* notifier = env_.notifier;
  dd::DedicatedSyncWatcher* watcher = env_.watcher;
  const std::int64_t id = id_;
  const dd::DedicatedMachine* m = machine();
  // The time of the last change before this request. The watcher's goal and the page's mark are
  // both built on it, so it is read before anything is sent.
  const std::optional<std::int64_t> before = m != nullptr ? m->ipChangedAt : std::nullopt;
  try {
    std::optional<std::string> token = co_await notifier->options().token();
    if (!token) throw std::logic_error("Not logged in");
    co_await notifier->options().service->changeIp(*token, id);
    // Reached once the service has accepted the request, so a refused change is not watched. It
    // does not depend on the page still being there.
    if (watcher != nullptr) watcher->watch(id, dd::DedicatedSyncGoal::ipChanged(before));
    // A QCoro task starts when it is called, so the refresh is already under way when the mark is
    // set, and the mark is in place before the wait for it. Once changingIp_ is cleared, the mark
    // alone keeps the row busy.
    QCoro::Task<bool> reload = notifier->refreshMachines(true);
    if (*alive && !closed_) mark_ = IpChangeMark{notifier->clock().now().millisecondsSinceEpoch() / 1000, before};
    co_await std::move(reload);
  } catch (...) {
    if (*alive && !closed_) emit message(failureText(std::current_exception()));
    // The list is fetched again after a failure as well, with or without the page, so that it
    // shows the panel's state and not a guess.
    ordering::reloadMachinesLater(notifier);
  }
  if (!*alive || closed_) co_return;
  changingIp_ = false;
  rebuild();
}

void DedicatedMachineModel::close() {
  if (closed_) return;
  // Set before the release, so a state change during it rebuilds nothing. The function is moved
  // out and release_ cleared because a moved-from std::function has no defined content.
  closed_ = true;
  ticker_.reset();
  if (release_) {
    std::function<void()> release = std::move(release_);
    release_ = nullptr;
    release();
  }
}

// --- the renew sheet ---

DedicatedRenewModel::DedicatedRenewModel(QObject* parent) : QObject(parent), env_(dedicatedPageEnvironment()) {
  if (env_.notifier != nullptr) {
    connect(env_.notifier, &dd::DedicatedNotifier::stateChanged, this, &DedicatedRenewModel::changed);
  }
}

DedicatedRenewModel::~DedicatedRenewModel() { *alive_ = false; }

// Keeps a copy of the machine, so polling does not change prices or dates while the user decides.
// An unknown id gives a default machine with that id. The first entry of the renewal prices is
// preselected.
void DedicatedRenewModel::setMachineId(double id) {
  const auto wanted = static_cast<std::int64_t>(id);
  const dd::DedicatedMachine* m = env_.notifier != nullptr ? env_.notifier->state().machine(wanted) : nullptr;
  machine_ = m != nullptr ? *m : dd::DedicatedMachine{};
  machine_.id = wanted;
  chosenPeriod_ = machine_.renewPrices.empty() ? std::nullopt
                                               : std::optional<dd::DedicatedPeriod>(machine_.renewPrices.begin()->first);
  emit changed();
}

QString DedicatedRenewModel::subtitle() const {
  if (!machine_.expiredAt || env_.notifier == nullptr) return title_;
  const std::int64_t nowS = env_.notifier->clock().now().millisecondsSinceEpoch() / 1000;
  return title_ + QStringLiteral(" · ") +
         machineText(key::dedicatedExpiresOn, {dedicatedShortDate(*machine_.expiredAt, nowS, l10n::currentLocaleName())});
}

QVariantMap DedicatedRenewModel::prices() const {
  QVariantMap out;
  // Cents, not yuan: 3000 stands for ¥30.00.
  for (const auto& [p, cents] : machine_.renewPrices) out.insert(machineApi(p), static_cast<double>(cents));
  return out;
}

QString DedicatedRenewModel::selectedPeriod() const { return chosenPeriod_ ? machineApi(*chosenPeriod_) : QString(); }

// None without a period, and also for a period this machine has no price for, which choosePeriod()
// accepts. priceText() then shows "--" and submit() does nothing.
std::optional<std::int64_t> DedicatedRenewModel::price() const {
  if (!chosenPeriod_) return std::nullopt;
  auto it = machine_.renewPrices.find(*chosenPeriod_);
  if (it == machine_.renewPrices.end()) return std::nullopt;
  return it->second;
}

QString DedicatedRenewModel::priceText() const {
  const auto p = price();
  return p ? dedicatedYuan(*p) : QStringLiteral("--");
}

// Without a catalog this is 0. An agreement recorded then holds 0, so if the submit finds version
// 4 in the reloaded catalog, it asks the user to agree again.
std::int64_t DedicatedRenewModel::currentTermsVersion() const {
  const dd::DedicatedCatalog* c = env_.notifier != nullptr ? env_.notifier->state().catalog.data() : nullptr;
  return c != nullptr ? c->termsVersion : 0;
}

void DedicatedRenewModel::setError(const QString& t) {
  if (!alive()) return;
  error_ = t;
  emit changed();
}

void DedicatedRenewModel::start() {
  if (!alive() || env_.notifier == nullptr) return;
  ordering::reloadPendingLater(env_.notifier);
  if (env_.notifier->state().catalog.data() == nullptr) ordering::reloadCatalogLater(env_.notifier);
}

void DedicatedRenewModel::choosePeriod(const QString& value) {
  // The choice is frozen while an order runs, so the sheet keeps showing the period being ordered.
  if (submitting_) return;
  if (auto p = periodOfApi(value)) {
    chosenPeriod_ = p;
    emit changed();
  }
}

void DedicatedRenewModel::toggleAgree(bool on) {
  if (submitting_) return;
  // The agreement is kept as the version agreed to and not as a yes or no, which lets runSubmit()
  // notice newer terms.
  agreedTermsVersion_ = on ? std::optional<std::int64_t>(currentTermsVersion()) : std::nullopt;
  error_.reset();
  emit changed();
}

QObject* DedicatedRenewModel::loadTerms() {
  // The failure callback is empty because the load object carries the error message to the terms
  // sheet itself.
  return startTermsLoad(
      this, env_, alive_, [this](const dd::DedicatedTerms& terms) { loadedTermsVersion_ = terms.version; },
      [](const std::exception_ptr&) {});
}

// Forgets the version of an earlier opening, so termsAgreed() cannot record a text that this
// opening did not load.
void DedicatedRenewModel::termsOpening() { loadedTermsVersion_.reset(); }

void DedicatedRenewModel::termsAgreed() {
  if (!alive()) return;
  // The version read in the sheet goes before the catalog's. With 3 in the catalog and 4 in the
  // sheet, 4 is recorded, and a reloaded catalog at 4 raises no second question.
  agreedTermsVersion_ = loadedTermsVersion_ ? *loadedTermsVersion_ : currentTermsVersion();
  error_.reset();
  emit changed();
}

void DedicatedRenewModel::submit() {
  // These checks are what lets runSubmit() dereference the period and the price, which it does
  // before its first await.
  if (!agreedTermsVersion_ || !chosenPeriod_ || !price() || submitting_ || closed_ || env_.notifier == nullptr) return;
  submitting_ = true;
  error_.reset();
  emit changed();
  common::runDetached(runSubmit(), "dedicated renewal");
}

QCoro::Task<void> DedicatedRenewModel::runSubmit() {
  std::shared_ptr<bool> alive = alive_;
  auto present = [this, alive] { return *alive && !closed_; };
  // Unlocks the sheet after close() too, but does nothing once the model is gone.
  auto finish = [this, alive] {
    if (!*alive) return;
    submitting_ = false;
    emit changed();
  };
  auto openOrders = [this] { emit finished(QVariantMap{{"kind", QStringLiteral("orders")}}); };
  dd::DedicatedNotifier* notifier = env_.notifier;
  const dd::DedicatedPeriod period = *chosenPeriod_;
  const std::int64_t cents = *price();
  const std::int64_t id = machine_.id;
  const QString planName = machineQ(dd::dedicatedOfferName(machine_.name));
  // Kept until finish() has run, so a dialog or the order list opens from a sheet that is no
  // longer submitting.
  std::function<void()> followUp;
  try {
    const bool fresh = co_await ordering::reloadCatalog(notifier);
    if (!present()) co_return finish();
    // Without a fresh catalog the current terms version is unknown, so the renewal stops before
    // anything is ordered.
    if (!fresh) {
      setError(machineText(key::dedicatedActionFailed));
      co_return finish();
    }
    const std::int64_t current = currentTermsVersion();
    // Agreed to 3 with 4 now current, the agreement is dropped and the user has to give it again.
    // An equal or lower current version goes on.
    if (agreedTermsVersion_ && current > *agreedTermsVersion_) {
      agreedTermsVersion_.reset();
      setError(machineText(key::dedicatedTermsReagree, {QString::number(current)}));
      co_return finish();
    }
    std::optional<std::string> token = co_await notifier->options().token();
    if (!present()) co_return finish();
    if (!token) {
      setError(machineText(key::planDetailOrderCreateFailed));
      co_return finish();
    }
    const QString name = machineText(key::dedicatedOrderDescription, {title_, dedicatedPeriodLabel(period)});
    // The orders as they were before the call, for telling a new one apart later. A failed fetch
    // does not stop the renewal; it decides what happens after an uncertain answer.
    const std::optional<std::vector<pannel::Order>> before = co_await ordering::fetchOrders(notifier, *token);
    if (!present()) co_return finish();
    const std::int64_t since = notifier->clock().now().millisecondsSinceEpoch() / 1000;
    std::exception_ptr failure;
    std::string tradeNo;
    try {
      tradeNo = co_await notifier->options().service->renew(*token, id, period);
    } catch (...) {
      // The error is carried out of the handler because co_await is not allowed inside a catch
      // block, and the steps after a failure have to wait for answers.
      failure = std::current_exception();
    }
    if (!failure) {
      ordering::reloadPendingLater(notifier);
      // The sheet is unlocked before it reports its result. The amount is in yuan, from the price
      // read when the user submitted: 3000 cents become 30.0.
      finish();
      if (present()) {
        emit finished(QVariantMap{{"kind", QStringLiteral("pay")},
                                  {"tradeNo", machineQ(tradeNo)},
                                  {"amount", static_cast<double>(cents) / 100.0},
                                  {"name", name}});
      }
      co_return;
    }
    // Uncertain means the order may exist although the call failed. That case needs a search among
    // the orders, while a clear refusal shows its message.
    const bool uncertain = dd::isUncertainOrderError(failure);
    // Also when the sheet has gone: the page then shows the panel's real state.
    if (!uncertain) ordering::reloadMachinesLater(notifier);
    if (!present()) co_return finish();
    const std::string failed = machineText(key::planDetailOrderCreateFailed).toStdString();
    if (!uncertain) {
      setError(machineQ(pannel::errorToMessage(failure, failed)));
    } else if (!before) {
      // With no earlier list there is nothing to compare with, so the user is sent to the order
      // list.
      followUp = openOrders;
    } else {
      const std::optional<std::vector<pannel::Order>> found =
          co_await ordering::findJustCreated(notifier, *token, cents, *before, planName.toStdString(), since);
      // No answer to the search says that the order may have been made. An empty result shows the
      // call's own error, several matches open the order list, and a single match is offered for
      // confirmation.
      if (!found) {
        setError(machineText(key::dedicatedOrderMaybeCreatedBody));
      } else if (found->empty()) {
        setError(machineQ(pannel::errorToMessage(failure, failed)));
      } else if (found->size() > 1) {
        followUp = openOrders;
      } else {
        const pannel::Order order = found->front();
        // Only API values: a plan-period name shows the period the user chose.
        const dd::DedicatedPeriod shown = periodOfOrder(order.period, false).value_or(period);
        const QVariantMap view = foundOrderView(order, planName, shown, name);
        followUp = [this, view] { emit confirmFoundOrder(view); };
      }
    }
    finish();
    // finish() emits changed, and a receiver may close the sheet, so its presence is asked once
    // more.
    if (present() && followUp) followUp();
  } catch (...) {
    // Frees the sheet before passing an unexpected error on to the detached runner.
    finish();
    throw;
  }
}

void DedicatedRenewModel::close() { closed_ = true; }

// --- the refund sheet ---

DedicatedRefundModel::DedicatedRefundModel(QObject* parent) : QObject(parent), env_(dedicatedPageEnvironment()) {}

DedicatedRefundModel::~DedicatedRefundModel() { *alive_ = false; }

void DedicatedRefundModel::setMachineId(double id) {
  id_ = static_cast<std::int64_t>(id);
  // Setting the machine starts the load of its quote at once; no separate start is needed.
  retry();
}

QVariantMap DedicatedRefundModel::lines() const {
  if (!quote_) return {};
  const dd::DedicatedRefundQuote& r = *quote_;
  // What was used is the rest: 10000 paid less 1000 set-up fee less 6000 refund leaves 3000, shown
  // as ¥30.00 behind a minus sign (U+2212). A rest below one cent gives an empty text.
  const std::int64_t used = r.paidAmount - r.setupFee - r.refundAmount;
  const QString minus = QString(QChar(0x2212));
  return QVariantMap{{"paid", dedicatedYuan(r.paidAmount)},
                     {"usedLabel", machineText(key::dedicatedRefundUsed, {QString::number(r.usedDays)})},
                     {"used", used >= 1 ? minus + dedicatedYuan(used) : QString()},
                     {"setupFee", minus + dedicatedYuan(r.setupFee)},
                     {"refund", dedicatedYuan(r.refundAmount)}};
}

QString DedicatedRefundModel::denyText() const {
  return quote_ && !quote_->refundable ? dedicatedRefundDenyText(quote_->denyReason) : QString();
}

void DedicatedRefundModel::retry() {
  if (closed_) return;
  // Numbers the loads, so a new machine or another try makes the answer of an earlier load stale.
  const std::uint64_t serial = ++serial_;
  phase_ = QStringLiteral("loading");
  quote_.reset();
  emit changed();
  common::runDetached(runLoad(serial), "dedicated refund quote");
}

QCoro::Task<void> DedicatedRefundModel::runLoad(std::uint64_t serial) {
  std::shared_ptr<bool> alive = alive_;
  dd::DedicatedNotifier* notifier = env_.notifier;
  const std::int64_t id = id_;
  std::optional<dd::DedicatedRefundQuote> quote;
  try {
    if (notifier == nullptr) throw std::logic_error("Not logged in");
    std::optional<std::string> token = co_await notifier->options().token();
    if (!token) throw std::logic_error("Not logged in");
    quote = co_await notifier->options().service->refundQuote(*token, id);
  } catch (...) {
    // The error itself is not kept; a missing quote is what turns the phase to "failed" below.
    quote.reset();
  }
  // After a second try serial_ is 2, and the late answer of load 1 is dropped here instead of
  // replacing the newer one.
  if (!*alive || serial != serial_) co_return;
  quote_ = quote;
  // A quote that says no is "denied", with its reason in denyText(), and stays apart from a quote
  // that could not be loaded.
  phase_ = !quote ? QStringLiteral("failed") : quote->refundable ? QStringLiteral("quote") : QStringLiteral("denied");
  emit changed();
}

void DedicatedRefundModel::confirm() {
  // Keeps a second tap from asking for a second refund. The flag is cleared after a failure but
  // not after success, when the sheet is finished.
  if (submitting_ || closed_) return;
  submitting_ = true;
  error_.clear();
  emit changed();
  common::runDetached(runConfirm(), "dedicated refund");
}

QCoro::Task<void> DedicatedRefundModel::runConfirm() {
  std::shared_ptr<bool> alive = alive_;
  dd::DedicatedNotifier* notifier = env_.notifier;
  dd::DedicatedSyncWatcher* watcher = env_.watcher;
  const std::int64_t id = id_;
  try {
    if (notifier == nullptr) throw std::logic_error("Not logged in");
    std::optional<std::string> token = co_await notifier->options().token();
    if (!token) throw std::logic_error("Not logged in");
    const std::int64_t cents = co_await notifier->options().service->refund(*token, id);
    // The watch, the user information and the machine list follow an accepted refund even if the
    // sheet has gone meanwhile.
    if (watcher != nullptr) watcher->watch(id, dd::DedicatedSyncGoal::gone());
    // The balance changed.
    if (pannel::UserInfoNotifier* info = pannel::processOrderEnvironment().userInfo) {
      common::runDetached(info->fetchUserInfo(), "user information after a refund");
    }
    ordering::reloadMachinesLater(notifier);
    // The amount goes out in cents, unlike the yuan amount of the renew sheet's result.
    if (*alive && !closed_) emit finished(static_cast<double>(cents));
  } catch (...) {
    // With the sheet gone there is nowhere to show the error. The copied flag comes first, as the
    // members may no longer exist.
    if (!*alive || closed_) co_return;
    submitting_ = false;
    error_ = failureText(std::current_exception());
    emit changed();
  }
}

void DedicatedRefundModel::close() { closed_ = true; }

}  // namespace zup::dedicatedpages
