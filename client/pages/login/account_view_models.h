// The view models of the sign-in, registration and password reset forms, and what they
// need from the shell (`AccountEnvironment`). The forms are QML (import Zup.Login); each
// asynchronous step passes the form's own item as its guard and, after every wait, acts
// on the form only while that item is alive ("still shown").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/clock.h"
#include "client/pannel/account/account_records.h"
#include "client/pannel/account/account_services.h"
#include "client/pannel/http_service.h"

namespace zup::prefs {
class Preferences;
}

namespace zup::login {

using TextLookup = std::function<std::string(const std::string& key, const std::vector<std::string>& args)>;

// The guest configuration, fetched once per environment; a failure gives none and is not
// retried.
class GuestConfigOnce {
 public:
  common::Future<std::optional<pannel::GuestConfig>> get(std::shared_ptr<pannel::PanelContext> panel);
  bool started() const { return started_; }

 private:
  bool started_ = false;
  common::Completer<std::optional<pannel::GuestConfig>> done_;
};

struct AccountEnvironment {
  std::shared_ptr<pannel::PanelContext> panel;  // the process's context when none
  prefs::Preferences* preferences = nullptr;
  pannel::UserInfoNotifier* userInfo = nullptr;
  pannel::UserSubscribeNotifier* subscription = nullptr;
  std::function<pannel::AccountController*()> controller = [] { return static_cast<pannel::AccountController*>(nullptr); };
  // The global state's sign-in: holds the access token, sets the logged-in flag.
  std::function<void(const std::string&)> login;
  TextLookup text;                  // the English table (Zup.Theme's texts) when none
  common::Clock* clock = nullptr;   // the process clock when none
  std::shared_ptr<GuestConfigOnce> guestConfig = std::make_shared<GuestConfigOnce>();

  pannel::HttpService newHttpService() const;
  std::string tr(const std::string& key, const std::vector<std::string>& args = {}) const;
  common::Clock& clockRef() const;
};

// The environment of the process's forms; the shell installs it at start-up.
AccountEnvironment& processAccountEnvironment();

// One-second steps from `seconds` down to 0 on the clock, `changed` after each step; it
// stops running at 0. Stopping (or destroying) it ends the steps.
class Countdown {
 public:
  static constexpr int kSeconds = 60;
  void start(common::Clock& clock, std::function<void()> changed, int seconds = kSeconds);
  void stop() { timer_.reset(); }
  bool running() const { return timer_ != nullptr; }
  // The seconds left while running, else the full count.
  int left() const { return running() ? left_ : kSeconds; }

 private:
  void arm();
  common::Clock* clock_ = nullptr;
  int left_ = 0;
  std::function<void()> changed_;
  std::unique_ptr<common::Timer> timer_;
};

class LoginViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
  Q_PROPERTY(QString error READ error NOTIFY stateChanged)
  Q_PROPERTY(bool hasError READ hasError NOTIFY stateChanged)

 public:
  explicit LoginViewModel(AccountEnvironment env, QObject* parent = nullptr);
  // The process's one view model, over the process's environment.
  static LoginViewModel& instance();

  bool loading() const { return loading_; }
  QString error() const { return error_ ? QString::fromStdString(*error_) : QString(); }
  bool hasError() const { return error_.has_value(); }

  Q_INVOKABLE void resetState();
  Q_INVOKABLE bool isValidEmail(const QString& text) const;
  // The form's field messages for a submit (empty when it may go ahead).
  Q_INVOKABLE QVariantMap validate(const QString& email) const;
  // Reads "remembered_email" and removes "remembered_password"; a remembered address is
  // handed to the form's applyRemembered(email) while it is shown.
  Q_INVOKABLE void restoreRemembered(QObject* form);
  // The submit: nothing while loading; the e-mail is trimmed, the password sent as typed.
  Q_INVOKABLE void submit(QObject* form, const QString& email, const QString& password, bool remember);
  QCoro::Task<void> login(QPointer<QObject> form, std::string email, std::string password, bool remember);

 signals:
  void stateChanged();
  // A snack bar for the form that started the sign-in.
  void notice(const QString& text);

 private:
  void setState(bool loading, std::optional<std::string> error);
  QCoro::Task<void> signIn(QPointer<QObject> form, std::string email, std::string password, bool remember);

  AccountEnvironment env_;
  pannel::AuthService auth_;
  bool loading_ = false;
  std::optional<std::string> error_;
};

// The state of one registration page.
class RegisterViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool configLoading READ configLoading NOTIFY changed)
  Q_PROPERTY(QStringList suffixes READ suffixes NOTIFY changed)
  Q_PROPERTY(QString selectedSuffix READ selectedSuffix WRITE setSelectedSuffix NOTIFY changed)
  Q_PROPERTY(bool inviteRequired READ inviteRequired NOTIFY changed)
  Q_PROPERTY(bool emailCodeShown READ emailCodeShown NOTIFY changed)
  Q_PROPERTY(bool registering READ registering NOTIFY changed)
  Q_PROPERTY(bool counting READ counting NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)

 public:
  // The eight built-in domains; the first is the default selection.
  static const QStringList& builtInSuffixes();

  explicit RegisterViewModel(QObject* parent = nullptr);  // over the process's environment
  explicit RegisterViewModel(AccountEnvironment env, QObject* parent = nullptr);
  ~RegisterViewModel() override;

  bool configLoading() const { return configLoading_; }
  QStringList suffixes() const { return suffixes_; }
  QString selectedSuffix() const { return selected_; }
  void setSelectedSuffix(const QString& suffix);
  bool inviteRequired() const { return inviteRequired_; }
  bool emailCodeShown() const { return emailCodeShown_; }
  bool registering() const { return registering_; }
  bool counting() const { return countdown_.running() || sending_; }
  // The code request is on its way (counting, before the countdown steps).
  bool sending() const { return sending_; }
  int secondsLeft() const { return countdown_.left(); }

  // Starts reading the guest configuration (once per environment).
  Q_INVOKABLE void load();
  QCoro::Task<void> loadConfig();
  Q_INVOKABLE QVariantMap validate(const QString& localPart, const QString& password, const QString& inviteCode,
                                   const QString& emailCode) const;
  // The full address: the local part, trimmed, and the selected suffix.
  Q_INVOKABLE QString address(const QString& localPart) const;
  Q_INVOKABLE bool canSendCode(const QString& localPart) const;
  Q_INVOKABLE void sendCode(const QString& localPart);
  QCoro::Task<void> sendEmailCode(std::string address);
  Q_INVOKABLE void submit(const QString& localPart, const QString& password, const QString& inviteCode,
                          const QString& emailCode);
  QCoro::Task<void> registerAccount(std::string localPart, std::string password, std::string inviteCode,
                                    std::string emailCode);

 signals:
  void changed();
  void notice(const QString& text, bool error);
  void closeRequested();

 private:
  void applyConfig(const std::optional<pannel::GuestConfig>& config);
  AccountEnvironment env_;
  bool configLoading_ = true;
  QStringList suffixes_ = builtInSuffixes();
  QString selected_ = builtInSuffixes().front();
  bool inviteRequired_ = false;
  bool emailCodeShown_ = false;
  bool registering_ = false;
  bool sending_ = false;
  Countdown countdown_;
};

// The reset page's state for the whole run: texts, flags and a running countdown survive
// the page.
class ForgetPasswordViewModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString emailCode READ emailCode WRITE setEmailCode NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(bool resetting READ resetting NOTIFY changed)
  Q_PROPERTY(bool counting READ counting NOTIFY changed)
  Q_PROPERTY(bool sending READ sending NOTIFY changed)
  Q_PROPERTY(int secondsLeft READ secondsLeft NOTIFY changed)
  Q_PROPERTY(bool passwordHidden READ passwordHidden NOTIFY changed)
  Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)

 public:
  explicit ForgetPasswordViewModel(AccountEnvironment env, QObject* parent = nullptr);
  static ForgetPasswordViewModel& instance();

  QString email() const { return email_; }
  void setEmail(const QString& v);
  QString emailCode() const { return code_; }
  void setEmailCode(const QString& v);
  QString password() const { return password_; }
  void setPassword(const QString& v);
  bool resetting() const { return resetting_; }
  bool counting() const { return countdown_.running() || sending_; }
  bool sending() const { return sending_; }
  int secondsLeft() const { return countdown_.left(); }
  bool passwordHidden() const { return passwordHidden_; }
  // A valid address in the field and no countdown.
  bool sendEnabled() const;

  Q_INVOKABLE void togglePasswordVisibility();
  Q_INVOKABLE QVariantMap validate() const;
  Q_INVOKABLE void sendCode(QObject* page);
  QCoro::Task<void> sendVerificationCode(QPointer<QObject> page);
  Q_INVOKABLE void reset(QObject* page);
  QCoro::Task<void> resetPassword(QPointer<QObject> page);

 signals:
  void changed();
  void notice(QObject* page, const QString& text, bool error);
  void closeRequested(QObject* page);

 private:
  AccountEnvironment env_;
  QString email_, code_, password_;
  bool resetting_ = false;
  bool sending_ = false;
  bool passwordHidden_ = true;
  Countdown countdown_;
  std::unique_ptr<common::Timer> closeTimer_;
};

// Registers the view models with QML under "Zup.Account" 1.0: LoginViewModel and
// ForgetPasswordViewModel as singletons (the given instances, the process's when null),
// RegisterViewModel as a type.
void registerAccountTypes(LoginViewModel* login = nullptr, ForgetPasswordViewModel* forget = nullptr);

}  // namespace zup::login
