/*
 * Runs the referral page: it shows cached invite data first, then the panel's, and refreshes it
 * periodically. start() arms the timer and launches the load; data_ and loadFailed_ hold the
 * outcome, and changed() tells the view to read them again. Coroutines keep a QPointer to the
 * model, since the page may be closed while they wait. The copy, save and share actions work from
 * the same data and report through notice().
 */
#include "client/pages/account/invite_page_model.h"

#include <exception>
#include <utility>

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>

#include "client/common/detached.h"
#include "client/pages/account/account_pages_wiring.h"
#include "client/common/format.h"
#include "client/pages/account/invite_code_service.h"
#include "client/pages/account/qr_code.h"
#include "client/pannel/panel_errors.h"
#include "client/prefs/preferences.h"
#include "client/l10n/text_keys.h"

namespace zup::accountpages {

InvitePageModel::InvitePageModel(QObject* parent) : InvitePageModel(programAccountPagesEnvironment(), parent) {}
InvitePageModel::InvitePageModel(AccountPagesEnvironment* env, QObject* parent) : QObject(parent), env_(env) {}
InvitePageModel::~InvitePageModel() = default;

QString InvitePageModel::code() const {
  return hasData() ? QString::fromStdString(data_->codes.front().code) : QString();
}

QString InvitePageModel::inviteLink() const {
  return QString::fromStdString(getInviteLink(env_->links.inviteWebOrigin, code().toStdString()));
}

int InvitePageModel::invitedCount() const { return data_ ? static_cast<int>(data_->stat.invitedCount) : 0; }

QString InvitePageModel::totalCommission() const {
  return QString::fromStdString("¥" + common::cenToYuanStr(data_ ? data_->stat.totalCommission : 0));
}

QString InvitePageModel::invitationText() const {
  return QString::fromStdString(accountText(
      l10n::key::invitationText, {env_->links.downloadLink, env_->links.downloadLinkAlt, code().toStdString()}));
}

void InvitePageModel::start() {
  armTimer();
  auto run = common::runDetached(startTask(), "referral page start");
  (void)run;
}

// Each tick arms the next one before it starts the request, so a slow or failed refresh doesn't
// stop the cycle.
void InvitePageModel::armTimer() {
  timer_ = env_->clockRef().startTimer(kRefreshPeriod, [this] {
    armTimer();
    auto run = common::runDetached(updateInviteDataFromServer(), "referral refresh");
    (void)run;
  });
}

// The cache is read to the end before the panel is asked; run side by side, a late cache read
// could overwrite newer data from the panel.
QCoro::Task<void> InvitePageModel::startTask() {
  QPointer<InvitePageModel> self(this);
  co_await loadInviteDataFromPrefs();
  if (!self) co_return;
  co_await self->updateInviteDataFromServer();
}

QCoro::Task<void> InvitePageModel::loadInviteDataFromPrefs() {
  if (env_->preferences == nullptr) co_return;
  QPointer<InvitePageModel> self(this);
  // Kept in a local because the catch block may run after the model is gone, when env_ can't be
  // read.
  AccountPagesEnvironment* env = env_;
  std::optional<std::string> cached = co_await env->preferences->getStringByKey(prefs::keys::userInvite);
  if (!self || !cached) co_return;
  // A cached empty list counts as no data. Without this test it would parse as an array and be
  // logged as an error below.
  if (QString::fromStdString(*cached).trimmed() == QLatin1String("[]")) co_return;
  try {
    common::Json json = common::Json::parse(*cached);
    // The throw lands in the catch below, so bad cached text is only logged and data_ keeps its
    // earlier value.
    if (!json.is_object()) throw std::runtime_error("the cached invite data is not a JSON object");
    self->data_ = InviteCodesData::fromJson(json);
    emit self->changed();
  } catch (const std::exception& e) {
    env->debug(std::string("解析邀请信息失败: ") + e.what());
  }
}

QCoro::Task<void> InvitePageModel::updateInviteDataFromServer() {
  const std::optional<std::string> token = env_->token();
  // Without a token nothing is requested and no failure is marked.
  if (!token) co_return;
  QPointer<InvitePageModel> self(this);
  AccountPagesEnvironment* env = env_;
  try {
    InviteCodeService service(env->newHttpService(), env->authHandler);
    std::optional<common::Json> data = usableInviteData(co_await service.fetchInviteCodes(*token));
    // When the first answer holds nothing usable, one code is generated and the data fetched
    // again. This happens once per call: fetch, save, fetch, so three requests at most.
    if (!data) {
      co_await service.generateInviteCode(*token);
      data = usableInviteData(co_await service.fetchInviteCodes(*token));
    }
    // Checked after the last request and before any member is touched; if the page has closed, the
    // answer is dropped and not cached.
    if (!self) co_return;
    if (!data) {
      self->markLoadFailedIfEmpty();
      co_return;
    }
    // If fromJson throws, data_ keeps its old value and the catch takes over. The flag is cleared
    // before changed() so that the view reads both new values together.
    self->data_ = InviteCodesData::fromJson(*data);
    self->loadFailed_ = false;
    emit self->changed();
    // The whole data object, keys the page does not read included.
    if (env->preferences != nullptr) co_await env->preferences->saveStringByKey(prefs::keys::userInvite, data->dump());
  } catch (const std::exception& e) {
    env->debug(std::string("更新邀请信息失败: ") + e.what());
    // Also reached when only the saving of the cache fails; data already on show then keeps the
    // failure flag from being set.
    if (self) self->markLoadFailedIfEmpty();
  }
}

// A failed refresh doesn't hide data already shown. The loadFailed_ test keeps repeated failures
// from emitting changed() again.
void InvitePageModel::markLoadFailedIfEmpty() {
  if (hasData() || loadFailed_) return;
  loadFailed_ = true;
  emit changed();
}

void InvitePageModel::retry() {
  // Cleared first so that the view leaves its failed state while the request runs, and so that
  // another failure can be marked and signalled.
  loadFailed_ = false;
  emit changed();
  auto run = common::runDetached(updateInviteDataFromServer(), "referral retry");
  (void)run;
}

void InvitePageModel::copyText(const QString& text, const QString& noticeKey) {
  // Only a GUI application has a clipboard (the models' own tests run without one).
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) QGuiApplication::clipboard()->setText(text);
  // An empty key copies without a notice.
  if (!noticeKey.isEmpty()) emit notice(QString::fromStdString(accountText(noticeKey.toStdString())));
}

// A null image has already been reported when this returns nullopt, so callers just stop.
std::optional<QImage> InvitePageModel::capture(const QImage& grabbed) {
  if (grabbed.isNull()) {
    captureFailed();
    return std::nullopt;
  }
  return composeOnWhite(grabbed);
}

void InvitePageModel::captureFailed() {
  env_->debug("捕获二维码图片失败: the QR code box could not be rendered");
  emit notice(QString::fromStdString(accountText(l10n::key::referQrCaptureFailed)));
}

// Returns the written file's path, or an empty string after a failure notice. The image is encoded
// before the path is built, so an encoding error leaves no file behind.
QString InvitePageModel::saveQrCode(const QImage& grabbed) {
  std::optional<QImage> image = capture(grabbed);
  if (!image) return {};
  try {
    const std::string bytes = encodePng(*image);
    const std::string folder = qrSaveFolder(env_->userProfileValue(), env_->documents());
    const std::string path = qrFilePath(folder, env_->clockRef().now().millisecondsSinceEpoch());
    writeQrFile(path, bytes);
    emit notice(QString::fromStdString(accountText(l10n::key::referQrSavedTo, {path})));
    return QString::fromStdString(path);
  } catch (const std::exception& e) {
    emit notice(QString::fromStdString(pannel::errorToMessage(e, accountText(l10n::key::referSaveQrFailed))));
    return {};
  }
}

QString InvitePageModel::shareQrCode(const QImage& grabbed) {
  std::optional<QImage> image = capture(grabbed);
  if (!image) return {};
  try {
    const std::string bytes = encodePng(*image);
    // The file name is built from the current time in milliseconds.
    const std::string path = qrFilePath(env_->temporary(), env_->clockRef().now().millisecondsSinceEpoch());
    // The file must exist before shareFile is given its path. If sharing then throws, the result
    // is empty although the file has been written.
    writeQrFile(path, bytes);
    env_->share->shareFile(path, accountText(l10n::key::referMyInviteQr));
    return QString::fromStdString(path);
  } catch (const std::exception& e) {
    emit notice(QString::fromStdString(pannel::errorToMessage(e, accountText(l10n::key::referShareQrFailed))));
    return {};
  }
}

void InvitePageModel::shareInvitation() {
  try {
    env_->share->shareText(invitationText().toStdString(), accountText(l10n::key::vpnInvitation));
  } catch (const std::exception& e) {
    // "Share now" has no failure message: without a share sheet it does nothing.
    env_->debug(std::string("share invitation: ") + e.what());
  }
}

}  // namespace zup::accountpages
