// The panel side of a screen's Qt Quick test: the fake panel over a test CA, the panel
// context that trusts it, a preferences file and the account's two notifiers, all on the
// test's fake clock. Header-only: only test programs include it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QTemporaryDir>
#include <qcoro/qcorotask.h>

#include "client/http/http_overrides.h"
#include "client/pannel/account/account_services.h"
#include "client/pannel/auth_response_handler.h"
#include "client/pannel/http_service.h"
#include "client/prefs/preferences.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_panel.h"
#include "client/testing/run_task.h"

namespace zup::testing {

class FakePanelStack {
 public:
  struct Options {
    FakeClock* clock = nullptr;
    std::function<pannel::AccountController*()> controller;
    // Off: the services see the panel's answers without the sign-out handling.
    bool authHandler = true;
    std::optional<std::chrono::milliseconds> requestTimeout;
    // Called once the panel listens, before the context reads its origin list.
    std::function<void(FakePanel&)> routes;
  };

  void start(const QTemporaryDir& dir, Options o) {
    ca = TestCa::create(dir.path().toStdString());
    overrides.emplace(http::HttpOverrides::create({ca->caPath()}));
    panel = std::make_unique<FakePanel>(ca);
    panel->listen();
    if (o.routes) o.routes(*panel);
    panel->setOriginList({panel->origin()});

    pannel::PanelSettings s;
    s.defaultOrigin = "https://default.invalid";
    s.fallbackOrigin = "https://fallback.invalid";
    s.originListUrl = panel->origin() + FakePanel::kListPath;
    s.overrides = &*overrides;
    s.clock = o.clock;
    s.addAuthHost = [](const std::string&) {};
    if (o.requestTimeout) s.requestTimeout = *o.requestTimeout;
    context = std::make_shared<pannel::PanelContext>(std::move(s));
    RunTask(context->initialize());
    handler.clock = o.clock;

    const std::string path = dir.filePath("shared_preferences.json").toStdString();
    preferences = std::make_unique<prefs::Preferences>(prefs::Preferences::Options{
        .path = [path]() -> QCoro::Task<std::string> { co_return path; }, .clock = o.clock, .log = {}});
    pannel::AuthResponseHandler* h = o.authHandler ? &handler : nullptr;
    userInfo = std::make_unique<pannel::UserInfoNotifier>(pannel::UserService(pannel::HttpService(context), h),
                                                          preferences.get());
    auto ctx = context;
    subscription = std::make_unique<pannel::UserSubscribeNotifier>(
        pannel::UserService(pannel::HttpService(context), h), pannel::UserSubscribeOptions{.preferences = preferences.get(),
                                                 .controller = o.controller,
                                                 .panelOrigin = [ctx] { return ctx->baseUrl(); },
                                                 .clock = o.clock});
  }

  std::shared_ptr<TestCa> ca;
  std::optional<http::HttpOverrides> overrides;
  std::unique_ptr<FakePanel> panel;
  std::shared_ptr<pannel::PanelContext> context;
  pannel::AuthResponseHandler handler;
  std::unique_ptr<prefs::Preferences> preferences;
  std::unique_ptr<pannel::UserInfoNotifier> userInfo;
  std::unique_ptr<pannel::UserSubscribeNotifier> subscription;
};

}  // namespace zup::testing
