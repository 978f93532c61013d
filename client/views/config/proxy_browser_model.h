// The dashboard's proxy-browser button without its drawing: discovery with a generation
// guard, the launch, confirm, second launch, quit and third launch sequence, one message per
// outcome (none when the user declined the restart) and the busy and confirming flags.
// The confirmation dialog is the screen's: `confirmRequested` asks, `answerConfirm` answers.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/desktop/proxy_browser.h"

namespace zup::config {

// Where the button finds, launches and quits the browser.
class ProxyBrowserSource : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made in C++ or as a ScriptedProxyBrowser")

 public:
  using QObject::QObject;
  virtual QCoro::Task<std::optional<desktop::ProxyBrowser>> discover() = 0;
  virtual QCoro::Task<desktop::ProxyBrowserLaunchResult> launch(desktop::ProxyBrowser browser, int port) = 0;
  virtual QCoro::Task<bool> quit(desktop::ProxyBrowser browser) = 0;
};

// Over the desktop layer's service; without one it makes its own over the Linux browser
// finder in the client's home folder.
class ServiceProxyBrowser : public ProxyBrowserSource {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  explicit ServiceProxyBrowser(desktop::ProxyBrowserService* service = nullptr, QObject* parent = nullptr);
  QCoro::Task<std::optional<desktop::ProxyBrowser>> discover() override;
  QCoro::Task<desktop::ProxyBrowserLaunchResult> launch(desktop::ProxyBrowser browser, int port) override;
  QCoro::Task<bool> quit(desktop::ProxyBrowser browser) override;

 private:
  QCoro::Task<desktop::ProxyBrowserService*> service();
  desktop::ProxyBrowserService* service_;
  std::unique_ptr<desktop::ProxyBrowserService> own_;
};

// A scripted browser for tests and previews: `kind` ("chrome", "edge", or empty for none)
// is what a discovery started now finds; each launch takes the next of `launchResults` (names of the
// results; "error" raises; "launched" once they run out); quit answers `quitResult`. With
// `holdDiscovery` a discovery waits until `finishDiscovery()`. Calls are recorded in `calls`.
class ScriptedProxyBrowser : public ProxyBrowserSource {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString kind MEMBER kind_ NOTIFY scriptChanged)
  Q_PROPERTY(QStringList launchResults MEMBER launchResults_ NOTIFY scriptChanged)
  Q_PROPERTY(bool quitResult MEMBER quitResult_ NOTIFY scriptChanged)
  Q_PROPERTY(bool holdDiscovery MEMBER holdDiscovery_ NOTIFY scriptChanged)
  Q_PROPERTY(QStringList calls READ calls NOTIFY callsChanged)

 public:
  explicit ScriptedProxyBrowser(QObject* parent = nullptr);
  QCoro::Task<std::optional<desktop::ProxyBrowser>> discover() override;
  QCoro::Task<desktop::ProxyBrowserLaunchResult> launch(desktop::ProxyBrowser browser, int port) override;
  QCoro::Task<bool> quit(desktop::ProxyBrowser browser) override;
  // Ends the held discoveries (each with the kind of its start), oldest first.
  Q_INVOKABLE void finishDiscovery();
  QStringList calls() const { return calls_; }

  QString kind_;
  QStringList launchResults_;
  bool quitResult_ = true;
  bool holdDiscovery_ = false;

 signals:
  void scriptChanged();
  void callsChanged();

 private:
  void call(const QString& what);
  QStringList calls_;
  std::vector<common::Completer<bool>> held_;
};

class ProxyBrowserModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(zup::config::ProxyBrowserSource* source READ source WRITE setSource NOTIFY sourceChanged)
  Q_PROPERTY(bool connected READ connected WRITE setConnected NOTIFY changed)
  // A function without arguments giving the local proxy port, called at each launch.
  Q_PROPERTY(QJSValue portFunction READ portFunction WRITE setPortFunction NOTIFY portFunctionChanged)
  Q_PROPERTY(bool available READ available NOTIFY changed)
  Q_PROPERTY(QString kind READ kind NOTIFY changed)
  Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool confirming READ confirming NOTIFY changed)
  Q_PROPERTY(QString tooltip READ tooltip NOTIFY changed)
  Q_PROPERTY(int generation READ generation NOTIFY changed)

 public:
  explicit ProxyBrowserModel(QObject* parent = nullptr);
  ~ProxyBrowserModel() override;

  ProxyBrowserSource* source() const;
  void setSource(ProxyBrowserSource* source);
  bool connected() const { return connected_; }
  void setConnected(bool connected);
  QJSValue portFunction() const { return portFunction_; }
  void setPortFunction(const QJSValue& fn);
  // For C++ callers: the port function without a script engine.
  void setPort(std::function<int()> port) { port_ = std::move(port); }

  bool available() const { return browser_.has_value(); }
  QString kind() const;
  QString displayName() const;
  bool busy() const { return busy_; }
  bool confirming() const { return confirming_; }
  QString tooltip() const;
  int generation() const { return generation_; }

  // A discovery; an older one still running is dropped when it ends.
  Q_INVOKABLE void discover();
  // The tap: nothing while busy or without a browser.
  Q_INVOKABLE void open();
  // The answer of the restart dialog (true only for its confirm button).
  Q_INVOKABLE void answerConfirm(bool confirmed);

  QCoro::Task<void> discovery();
  QCoro::Task<void> sequence();

 signals:
  void sourceChanged();
  void portFunctionChanged();
  void changed();
  void confirmRequested(const QString& title, const QString& description, const QString& confirmText,
                        const QString& cancelText);
  void message(const QString& text);

 private:
  QCoro::Task<bool> confirmRestart(desktop::ProxyBrowser browser);
  void handleResult(desktop::ProxyBrowserLaunchResult result, const desktop::ProxyBrowser& browser);
  int port();
  void setBusy(bool busy);

  QPointer<ProxyBrowserSource> source_;
  bool connected_ = false;
  QJSValue portFunction_;
  std::function<int()> port_;
  std::optional<desktop::ProxyBrowser> browser_;
  bool busy_ = false;
  bool confirming_ = false;
  int generation_ = 0;
  std::optional<common::Completer<bool>> confirm_;
  // False from the start of destruction on: a sequence or discovery resumed after that
  // touches nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The program's source of the proxy browser; the button's when none is set on it.
void setProcessProxyBrowser(ProxyBrowserSource* source);
ProxyBrowserSource& processProxyBrowser();

}  // namespace zup::config
