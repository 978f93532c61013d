#include "client/pages/login/account_view_models.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <QQmlEngine>

#include "client/common/common_print.h"
#include "client/common/detached.h"
#include "client/pannel/account/validators.h"
#include "client/pannel/panel_errors.h"
#include "client/prefs/preferences.h"
#include "client/theme/texts.h"
#include "client/l10n/text_keys.h"

namespace zup::login {
namespace view_models_detail {

std::string Trimmed(const std::string& text) { return QString::fromStdString(text).trimmed().toStdString(); }

// The answer's "message" for a refusal: the fallback when absent or null, its JSON string
// content when a text (`strict` fails on bad content, else the text stays), and a
// failure for any other kind.
std::string RefusalMessage(const common::Json& answer, const std::string& fallback, bool strict) {
  auto m = answer.find("message");
  if (m == answer.end() || m->is_null()) return fallback;
  if (!m->is_string()) throw std::runtime_error("the panel's message is not a text");
  const std::string text = m->get<std::string>();
  return strict ? pannel::decodeJsonStringContent(text) : pannel::decodeUnicode(text);
}

bool Succeeded(const common::Json& answer) {
  auto s = answer.find("status");
  return s != answer.end() && s->is_string() && s->get<std::string>() == "success";
}

std::string MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace view_models_detail

common::Future<std::optional<pannel::GuestConfig>> GuestConfigOnce::get(std::shared_ptr<pannel::PanelContext> panel) {
  if (!started_) {
    started_ = true;
    auto fetch = [](std::shared_ptr<pannel::PanelContext> context,
                    common::Completer<std::optional<pannel::GuestConfig>> done) -> QCoro::Task<void> {
      std::optional<pannel::GuestConfig> config;
      try {
        pannel::AuthService auth(pannel::HttpService(std::move(context)));
        config = co_await auth.fetchGuestConfig();
      } catch (...) {
        config.reset();
      }
      done.complete(std::move(config));
    };
    auto task = fetch(std::move(panel), done_);
    auto run = common::runDetached(std::move(task), "guest configuration");
    (void)run;
  }
  return done_.future();
}

pannel::HttpService AccountEnvironment::newHttpService() const {
  return panel ? pannel::HttpService(panel) : pannel::HttpService();
}

std::string AccountEnvironment::tr(const std::string& key, const std::vector<std::string>& args) const {
  if (text) return text(key, args);
  QVariantList list;
  for (const auto& a : args) list.push_back(QString::fromStdString(a));
  return theme::lookupText(QString::fromStdString(key), list).toStdString();
}

common::Clock& AccountEnvironment::clockRef() const { return clock != nullptr ? *clock : common::processClock(); }

AccountEnvironment& processAccountEnvironment() {
  static AccountEnvironment env;
  return env;
}

void Countdown::start(common::Clock& clock, std::function<void()> changed, int seconds) {
  clock_ = &clock;
  left_ = seconds;
  changed_ = std::move(changed);
  arm();
}

void Countdown::arm() {
  timer_ = clock_->startTimer(common::Milliseconds(1000), [this] {
    if (--left_ > 0) {
      arm();
    } else {
      timer_.reset();
    }
    if (changed_) changed_();
  });
}

// ---- sign-in

LoginViewModel::LoginViewModel(AccountEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env)), auth_(env_.newHttpService()) {}

LoginViewModel& LoginViewModel::instance() {
  static auto* model = new LoginViewModel(processAccountEnvironment());
  return *model;
}

void LoginViewModel::setState(bool loading, std::optional<std::string> error) {
  loading_ = loading;
  error_ = std::move(error);
  emit stateChanged();
}

void LoginViewModel::resetState() { setState(false, std::nullopt); }

bool LoginViewModel::isValidEmail(const QString& text) const { return pannel::isValidEmail(text); }

QVariantMap LoginViewModel::validate(const QString& email) const {
  QVariantMap errors;
  if (email.trimmed().isEmpty()) {
    errors.insert(QStringLiteral("email"), QString::fromStdString(env_.tr(l10n::key::loginEmailRequired)));
  } else if (!pannel::isValidEmail(email)) {
    errors.insert(QStringLiteral("email"), QString::fromStdString(env_.tr(l10n::key::loginEmailInvalid)));
  }
  return errors;
}

void LoginViewModel::restoreRemembered(QObject* form) {
  auto run = [](QPointer<QObject> guard, prefs::Preferences* preferences) -> QCoro::Task<void> {
    std::optional<std::string> email = co_await preferences->getStringByKey(prefs::keys::rememberedEmail);
    co_await preferences->clearStringByKey(prefs::keys::rememberedPassword);
    if (guard && email && !email->empty()) {
      QMetaObject::invokeMethod(guard.data(), "applyRemembered", Q_ARG(QVariant, QString::fromStdString(*email)));
    }
  };
  if (env_.preferences == nullptr) return;
  auto task = run(QPointer<QObject>(form), env_.preferences);
  auto detached = common::runDetached(std::move(task), "remembered e-mail");
  (void)detached;
}

void LoginViewModel::submit(QObject* form, const QString& email, const QString& password, bool remember) {
  if (loading_) return;
  auto task = login(QPointer<QObject>(form), email.trimmed().toStdString(), password.toStdString(), remember);
  auto detached = common::runDetached(std::move(task), "sign-in");
  (void)detached;
}

QCoro::Task<void> LoginViewModel::login(QPointer<QObject> form, std::string email, std::string password,
                                        bool remember) {
  co_await signIn(std::move(form), std::move(email), std::move(password), remember);
}

QCoro::Task<void> LoginViewModel::signIn(QPointer<QObject> form, std::string email, std::string password,
                                         bool remember) {
  setState(true, std::nullopt);
  std::exception_ptr failure;
  try {
    prefs::Preferences* preferences = env_.preferences;
    if (preferences == nullptr) throw std::logic_error("the account environment is not installed");
    if (remember) {
      co_await preferences->saveStringByKey(prefs::keys::rememberedEmail, email);
    } else {
      co_await preferences->clearStringByKey(prefs::keys::rememberedEmail);
    }
    co_await preferences->clearStringByKey(prefs::keys::rememberedPassword);

    common::Json answer = co_await auth_.login(email, password);
    auto data = answer.find("data");
    if (!view_models_detail::Succeeded(answer) || data == answer.end() || data->is_null()) {
      std::string message = view_models_detail::RefusalMessage(answer, env_.tr(l10n::key::loginFailed), true);
      if (form) setState(false, std::move(message));
      co_return;
    }
    auto token = data->is_object() ? data->find("token") : data->end();
    auto authData = data->is_object() ? data->find("auth_data") : data->end();
    if (!data->is_object() || token == data->end() || !token->is_string() || authData == data->end() ||
        !authData->is_string()) {
      throw std::runtime_error("the sign-in answer carries no tokens");
    }
    const std::string userToken = token->get<std::string>();
    const std::string accessToken = authData->get<std::string>();
    co_await preferences->saveStringByKey(prefs::keys::userToken, userToken);
    co_await preferences->saveStringByKey(prefs::keys::accessToken, accessToken);
    if (env_.login) env_.login(accessToken);

    if (env_.userInfo != nullptr) co_await env_.userInfo->fetchUserInfo();
    std::optional<pannel::UserSubscribe> subscription;
    if (env_.subscription != nullptr) {
      co_await env_.subscription->fetchSubscription();
      subscription = env_.subscription->state().subscription;
    }
    pannel::AccountController* controller = env_.controller();
    const bool usable = subscription && env_.subscription->isSubscriptionValid(*subscription);
    if (controller != nullptr) {
      if (!subscription) {
        co_await controller->showReloginPromptIfNeeded(env_.tr(l10n::key::loginSubscriptionSyncFailed));
      } else if (usable) {
        co_await controller->autoAddProfileFromURL();
      }
      const bool shop = !usable || pannel::isTrialSubscription(*subscription);
      controller->toPage(shop ? enums::PageLabel::purchase : enums::PageLabel::dashboard);
    }
    if (form) emit notice(QString::fromStdString(env_.tr(l10n::key::loginSuccess)));
    if (form) setState(false, std::nullopt);
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  common::commonPrint().log("Login error: " + view_models_detail::MessageOf(failure), enums::LogLevel::debug);
  std::string text = pannel::errorToMessage(failure, env_.tr(l10n::key::loginFailedRetry));
  if (form) setState(false, std::move(text));
}

// ---- registration

const QStringList& RegisterViewModel::builtInSuffixes() {
  static const QStringList suffixes{QStringLiteral("@gmail.com"),   QStringLiteral("@outlook.com"),
                                    QStringLiteral("@hotmail.com"), QStringLiteral("@yahoo.com"),
                                    QStringLiteral("@icloud.com"),  QStringLiteral("@qq.com"),
                                    QStringLiteral("@163.com"),     QStringLiteral("@proton.me")};
  return suffixes;
}

RegisterViewModel::RegisterViewModel(QObject* parent) : RegisterViewModel(processAccountEnvironment(), parent) {}

RegisterViewModel::RegisterViewModel(AccountEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env)) {}

RegisterViewModel::~RegisterViewModel() = default;

void RegisterViewModel::setSelectedSuffix(const QString& suffix) {
  if (!suffixes_.contains(suffix) || suffix == selected_) return;
  selected_ = suffix;
  emit changed();
}

void RegisterViewModel::applyConfig(const std::optional<pannel::GuestConfig>& config) {
  configLoading_ = false;
  if (config && !config->emailWhitelistSuffix.empty()) {
    suffixes_.clear();
    for (const auto& entry : config->emailWhitelistSuffix) suffixes_.push_back(QStringLiteral("@") + QString::fromStdString(entry));
  } else {
    suffixes_ = builtInSuffixes();
  }
  if (!suffixes_.contains(selected_)) selected_ = suffixes_.front();
  inviteRequired_ = config && config->isInviteForce == 1;
  emailCodeShown_ = config && config->isEmailVerify == 1;
  emit changed();
}

void RegisterViewModel::load() {
  auto task = loadConfig();
  auto detached = common::runDetached(std::move(task), "registration page");
  (void)detached;
}

QCoro::Task<void> RegisterViewModel::loadConfig() {
  QPointer<RegisterViewModel> self(this);
  std::optional<pannel::GuestConfig> config = co_await env_.guestConfig->get(env_.panel);
  if (self) applyConfig(config);
}

QString RegisterViewModel::address(const QString& localPart) const { return localPart.trimmed() + selected_; }

QVariantMap RegisterViewModel::validate(const QString& localPart, const QString& password, const QString& inviteCode,
                                        const QString& emailCode) const {
  QVariantMap errors;
  auto put = [&](const char* field, const std::string& text) {
    errors.insert(QString::fromLatin1(field), QString::fromStdString(text));
  };
  if (localPart.isEmpty()) put("email", env_.tr(l10n::key::registerEmailPrefixRequired));
  if (password.size() < 8) put("password", env_.tr(l10n::key::registerPasswordTooShort, {"8"}));
  if (inviteRequired_ && inviteCode.isEmpty()) put("invite", env_.tr(l10n::key::registerInviteCodeRequired));
  if (emailCodeShown_ && emailCode.trimmed().isEmpty()) put("emailCode", env_.tr(l10n::key::registerEmailCodeRequired));
  return errors;
}

bool RegisterViewModel::canSendCode(const QString& localPart) const {
  return !counting() && pannel::isValidEmail(address(localPart));
}

void RegisterViewModel::sendCode(const QString& localPart) {
  if (!canSendCode(localPart)) return;
  auto task = sendEmailCode(address(localPart).toStdString());
  auto detached = common::runDetached(std::move(task), "registration code");
  (void)detached;
}

QCoro::Task<void> RegisterViewModel::sendEmailCode(std::string address) {
  QPointer<RegisterViewModel> self(this);
  sending_ = true;
  emit changed();
  std::exception_ptr failure;
  try {
    pannel::AuthService auth(env_.newHttpService());
    co_await auth.sendVerificationCode(address);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  sending_ = false;
  if (!failure) countdown_.start(env_.clockRef(), [this] { emit changed(); });
  emit changed();
  if (failure) {
    emit notice(QString::fromStdString(pannel::errorToMessage(failure, env_.tr(l10n::key::registerCodeSendFailedRetry))), true);
    co_return;
  }
  emit notice(QString::fromStdString(env_.tr(l10n::key::registerCodeSent)), false);
}

void RegisterViewModel::submit(const QString& localPart, const QString& password, const QString& inviteCode,
                               const QString& emailCode) {
  if (registering_) return;
  if (!validate(localPart, password, inviteCode, emailCode).isEmpty()) return;
  auto task = registerAccount(localPart.toStdString(), password.toStdString(), inviteCode.toStdString(),
                              emailCode.toStdString());
  auto detached = common::runDetached(std::move(task), "registration");
  (void)detached;
}

QCoro::Task<void> RegisterViewModel::registerAccount(std::string localPart, std::string password,
                                                     std::string inviteCode, std::string emailCode) {
  QPointer<RegisterViewModel> self(this);
  registering_ = true;
  emit changed();
  const std::string email = address(QString::fromStdString(localPart)).toStdString();
  // The password goes as typed: a trimmed one would differ from what the sign-in sends.
  const std::string code = emailCodeShown_ ? view_models_detail::Trimmed(emailCode) : std::string();
  std::optional<std::string> refusal;
  std::exception_ptr failure;
  try {
    pannel::AuthService auth(env_.newHttpService());
    common::Json answer =
        co_await auth.registerAccount(email, password, view_models_detail::Trimmed(inviteCode), code);
    if (self && !view_models_detail::Succeeded(answer)) {
      refusal = view_models_detail::RefusalMessage(answer, env_.tr(l10n::key::registerFailed), false);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!self) co_return;
  if (failure) {
    emit notice(QString::fromStdString(pannel::errorToMessage(failure, env_.tr(l10n::key::registerFailedRetry))), true);
  } else if (refusal) {
    emit notice(QString::fromStdString(*refusal), true);
  } else {
    emit notice(QString::fromStdString(env_.tr(l10n::key::registerSuccess)), false);
    emit closeRequested();
  }
  if (!self) co_return;
  registering_ = false;
  emit changed();
}

// ---- password reset

ForgetPasswordViewModel::ForgetPasswordViewModel(AccountEnvironment env, QObject* parent)
    : QObject(parent), env_(std::move(env)) {}

ForgetPasswordViewModel& ForgetPasswordViewModel::instance() {
  static auto* model = new ForgetPasswordViewModel(processAccountEnvironment());
  return *model;
}

void ForgetPasswordViewModel::setEmail(const QString& v) {
  if (v == email_) return;
  email_ = v;
  emit changed();
}
void ForgetPasswordViewModel::setEmailCode(const QString& v) {
  if (v == code_) return;
  code_ = v;
  emit changed();
}
void ForgetPasswordViewModel::setPassword(const QString& v) {
  if (v == password_) return;
  password_ = v;
  emit changed();
}

bool ForgetPasswordViewModel::sendEnabled() const { return !counting() && pannel::isValidEmail(email_); }

void ForgetPasswordViewModel::togglePasswordVisibility() {
  passwordHidden_ = !passwordHidden_;
  emit changed();
}

QVariantMap ForgetPasswordViewModel::validate() const {
  QVariantMap errors;
  auto put = [&](const char* field, const std::string& text) {
    errors.insert(QString::fromLatin1(field), QString::fromStdString(text));
  };
  if (email_.trimmed().isEmpty()) {
    put("email", env_.tr(l10n::key::forgetPwdEmailRequired));
  } else if (!pannel::isValidEmail(email_)) {
    put("email", env_.tr(l10n::key::forgetPwdEmailInvalid));
  }
  if (code_.trimmed().isEmpty()) put("emailCode", env_.tr(l10n::key::forgetPwdEmailCodeRequired));
  if (password_.trimmed().size() < 6) put("password", env_.tr(l10n::key::forgetPwdPasswordTooShort, {"6"}));
  return errors;
}

void ForgetPasswordViewModel::sendCode(QObject* page) {
  if (!sendEnabled()) return;
  auto task = sendVerificationCode(QPointer<QObject>(page));
  auto detached = common::runDetached(std::move(task), "reset code");
  (void)detached;
}

QCoro::Task<void> ForgetPasswordViewModel::sendVerificationCode(QPointer<QObject> page) {
  const std::string email = email_.trimmed().toStdString();
  sending_ = true;
  emit changed();
  std::exception_ptr failure;
  try {
    pannel::AuthService auth(env_.newHttpService());
    co_await auth.sendVerificationCode(email);
  } catch (...) {
    failure = std::current_exception();
  }
  sending_ = false;
  if (!failure) countdown_.start(env_.clockRef(), [this] { emit changed(); });
  emit changed();
  if (failure) {
    emit notice(page.data(),
                QString::fromStdString(pannel::errorToMessage(failure, env_.tr(l10n::key::forgetPwdCodeSendFailedRetry))), true);
  }
}

void ForgetPasswordViewModel::reset(QObject* page) {
  if (resetting_ || !validate().isEmpty()) return;
  auto task = resetPassword(QPointer<QObject>(page));
  auto detached = common::runDetached(std::move(task), "password reset");
  (void)detached;
}

QCoro::Task<void> ForgetPasswordViewModel::resetPassword(QPointer<QObject> page) {
  resetting_ = true;
  emit changed();
  // The new password goes as typed, so the sign-in with the same text succeeds.
  const std::string email = email_.trimmed().toStdString();
  const std::string password = password_.toStdString();
  const std::string code = code_.trimmed().toStdString();
  std::exception_ptr failure;
  try {
    pannel::AuthService auth(env_.newHttpService());
    co_await auth.resetPassword(email, password, code);
  } catch (...) {
    failure = std::current_exception();
  }
  resetting_ = false;
  emit changed();
  if (failure) {
    emit notice(page.data(),
                QString::fromStdString(pannel::errorToMessage(failure, env_.tr(l10n::key::forgetPwdResetFailedRetry))), true);
    co_return;
  }
  if (!page) co_return;
  emit closeRequested(page.data());
  if (!page) co_return;
  emit notice(page.data(), QString::fromStdString(env_.tr(l10n::key::forgetPwdResetSuccess)), false);
  closeTimer_ = env_.clockRef().startTimer(common::Milliseconds(500), [this, page] {
    if (page) emit closeRequested(page.data());
  });
}

void registerAccountTypes(LoginViewModel* login, ForgetPasswordViewModel* forget) {
  LoginViewModel* l = login != nullptr ? login : &LoginViewModel::instance();
  ForgetPasswordViewModel* f = forget != nullptr ? forget : &ForgetPasswordViewModel::instance();
  QQmlEngine::setObjectOwnership(l, QQmlEngine::CppOwnership);
  QQmlEngine::setObjectOwnership(f, QQmlEngine::CppOwnership);
  qmlRegisterSingletonInstance("Zup.Account", 1, 0, "LoginViewModel", l);
  qmlRegisterSingletonInstance("Zup.Account", 1, 0, "ForgetPasswordViewModel", f);
  qmlRegisterType<RegisterViewModel>("Zup.Account", 1, 0, "RegisterViewModel");
}

}  // namespace zup::login
