// Sign-in to a current subscription profile: the form's sign-in (tokens stored, the
// account information, the subscription) and the profile's download, check and save,
// over loopback HTTPS against the fake panel. Prints each run and, last, the median.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "client/http/http_overrides.h"
#include "client/http/request.h"
#include "client/models/profile.h"
#include "client/pages/login/account_view_models.h"
#include "client/prefs/preferences.h"
#include "client/profile/profile_files.h"
#include "client/testing/fake_panel.h"

namespace zup::bench_signin {

// Measures how long a sign-in takes until a profile is current, with the client's own view model,
// notifiers and HTTP code talking to a fake panel in the same process. Run builds the panel and
// client state once, then signs in repeatedly with a new account each time. Await bridges the
// synchronous loop and the coroutines by pumping Qt events until a task ends. BenchController
// turns the stored subscription into a profile and records its id in current, which Run reads as
// the sign of success.
template <class T>
T Await(QCoro::Task<T> task) {
  auto done = std::make_shared<bool>(false);
  std::optional<T> value;
  std::exception_ptr error;
  // Everything reaches the coroutine as a parameter and nothing is captured, because parameters
  // are copied into its frame while captures would stay in the closure.
  auto wrap = [](QCoro::Task<T> t, std::optional<T>* out, std::exception_ptr* err, std::shared_ptr<bool> flag) -> QCoro::Task<void> {
    try {
      out->emplace(co_await std::move(t));
    } catch (...) {
      *err = std::current_exception();
    }
    *flag = true;
  };
  auto running = wrap(std::move(task), &value, &error, done);
  // Events are handled on this thread in slices of up to 20 ms, and the 30 s limit is checked
  // between slices.
  QDeadlineTimer deadline(30000);
  while (!*done && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  // The error is looked at first: a task that threw also leaves value empty and would otherwise be
  // reported as a time-out.
  if (error) std::rethrow_exception(error);
  if (!value) throw std::runtime_error("timed out");
  return std::move(*value);
}

// The profile services of the bench: the client's download, and the configuration read as
// YAML in place of the core's check (a process of its own in the client).
class BenchServices : public profile::ProfileServices {
 public:
  // The request is kept by reference and must outlive this object; Run declares it before the
  // controller that holds the services.
  BenchServices(http::Request& request, std::string dir) : request_(request), dir_(std::move(dir)) {}
  QCoro::Task<profile::FileResponse> getFileResponseForUrl(std::string url) override {
    auto download = request_.getFileResponseForUrl(std::move(url));
    profile::FileResponse response = co_await std::move(download);
    co_return response;
  }
  // An empty string means the configuration is accepted, other text is the reason for refusal. "a:
  // 1" gives the empty string, "- 1" gives "not a mapping", and a syntax error gives the parser's
  // message.
  QCoro::Task<std::string> validateConfigFormBytes(std::string bytes) override {
    try {
      co_return YAML::Load(bytes).IsMap() ? std::string() : std::string("not a mapping");
    } catch (const std::exception& e) {
      co_return std::string(e.what());
    }
  }
  QCoro::Task<std::string> getProfilePath(std::string id) override { co_return dir_ + "/" + id + ".yaml"; }

 private:
  http::Request& request_;
  std::string dir_;
};

class BenchController : public pannel::AccountController {
 public:
  // Without a subscription in the state this returns false and current stays empty. The id is
  // assigned only after the update has finished, so an exception from it leaves current empty too.
  QCoro::Task<bool> autoAddProfileFromURL() override {
    auto s = subscription->state().subscription;
    if (!s) co_return false;
    models::Profile added = co_await profile::update(
        models::Profile::normal(pannel::subscriptionProfileUrl(origin, s->token)), services);
    current = added.id();
    co_return true;
  }
  // This and the overrides below are stubs. It reports success without touching current, so a
  // sign-in that came only through here would fail Run's check.
  QCoro::Task<bool> replaceProfileFromSubscription(pannel::UserSubscribe) override { co_return true; }
  QCoro::Task<void> recordSyncedPlanId(std::int64_t) override { co_return; }
  QCoro::Task<void> showReloginPromptIfNeeded(std::string) override { co_return; }
  void toPage(enums::PageLabel) override {}
  std::vector<std::string> profileUrls() const override { return {}; }

  // These fields are filled in after construction, since the subscription notifier's options
  // already refer to the controller.
  pannel::UserSubscribeNotifier* subscription = nullptr;
  std::shared_ptr<profile::ProfileServices> services;
  std::string origin;
  std::optional<std::string> current;
};

int Run(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  auto ca = testing::TestCa::create(dir.path().toStdString());
  http::HttpOverrides overrides = http::HttpOverrides::create({ca->caPath()});
  overrides.install();
  http::HttpOverrides::setProxyState(false, 0);

  testing::FakePanel panel(ca);
  if (!panel.listen()) {
    std::fprintf(stderr, "fake panel: cannot listen\n");
    return 1;
  }
  panel.enableAccountRoutes();
  // The panel's origin list names the panel itself. The default and fallback origins below use the
  // reserved .invalid domain, which does not resolve, so only the list leads to a working origin.
  panel.setOriginList({panel.origin()});
  pannel::PanelSettings settings;
  settings.defaultOrigin = "https://default.invalid";
  settings.fallbackOrigin = "https://fallback.invalid";
  settings.originListUrl = panel.origin() + testing::FakePanel::kListPath;
  settings.overrides = &overrides;
  settings.addAuthHost = [](const std::string&) {};
  auto context = std::make_shared<pannel::PanelContext>(std::move(settings));
  // Await keeps its result in a std::optional, which cannot hold void, so the call is wrapped in a
  // task that returns true.
  auto init = [](std::shared_ptr<pannel::PanelContext> c) -> QCoro::Task<bool> {
    co_await c->initialize();
    co_return true;
  };
  // This must come before baseUrl() is read for controller.origin, and it stays outside the timed
  // part.
  Await(init(context));

  const std::string prefsPath = dir.filePath("shared_preferences.json").toStdString();
  prefs::Preferences preferences(prefs::Preferences::Options{
      .path = [prefsPath]() -> QCoro::Task<std::string> { co_return prefsPath; }});
  http::Request request(http::RequestOptions{.overrides = &overrides, .endpoints = {}, .clock = nullptr,
                                             .userAgent = [] { return std::string("Zup/bench"); }});
  BenchController controller;
  pannel::UserInfoNotifier userInfo(pannel::UserService(pannel::HttpService(context)), &preferences);
  pannel::UserSubscribeNotifier subscription(
      pannel::UserService(pannel::HttpService(context)),
      pannel::UserSubscribeOptions{.preferences = &preferences,
                                   .controller = [&] { return static_cast<pannel::AccountController*>(&controller); },
                                   .panelOrigin = [&] { return context->baseUrl(); },
                                   .clock = nullptr});
  // getProfilePath only builds names inside this directory, so it is created before the first
  // profile is saved.
  QDir().mkpath(dir.filePath("profiles"));
  controller.subscription = &subscription;
  controller.services = std::make_shared<BenchServices>(request, dir.filePath("profiles").toStdString());
  controller.origin = context->baseUrl();

  login::AccountEnvironment env;
  env.panel = context;
  env.preferences = &preferences;
  env.userInfo = &userInfo;
  env.subscription = &subscription;
  env.controller = [&] { return static_cast<pannel::AccountController*>(&controller); };
  env.login = [](const std::string&) {};
  env.text = [](const std::string& key, const std::vector<std::string>&) { return key; };

  std::string yaml = "mixed-port: 7890\nproxies:\n";
  for (int i = 0; i < 200; ++i) {
    // With 200 nodes the modulus changes nothing: the last octet runs from 0 to 199, and would
    // only wrap from node 250 on.
    yaml += "  - {name: node-" + std::to_string(i) + ", type: ss, server: 10.0.0." + std::to_string(i % 250) +
            ", port: 8388, cipher: aes-128-gcm, password: p}\n";
  }
  yaml += "rules:\n  - MATCH,DIRECT\n";

  constexpr int kRuns = 20;
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    // Each run has its own email, access value and token. The access value ties the account to its
    // subscription data, and the token in that data ties it to the profile the panel serves.
    const std::string email = "bench" + std::to_string(i) + "@zup.io";
    const std::string access = "acc-" + std::to_string(i);
    const std::string token = "sub-" + std::to_string(i);
    panel.addPassportAccount(email, "password", access);
    panel.setSubscribeData(access, nlohmann::json{{"plan_id", 7}, {"token", token}, {"plan", {{"id", 7}, {"name", "Pro"}}}}.dump());
    panel.setProfile(token, yaml, {{"subscription-userinfo", "upload=1; download=2; total=3000000; expire=0"}});
    // Without this reset the id left by the previous run would satisfy the check after the
    // sign-in.
    controller.current.reset();
    subscription.clearSubscription();
    login::LoginViewModel model(env);
    // The login receives the form through a QPointer, which turns null once the object is
    // destroyed, so the form lives until the end of the run.
    QObject form;
    const auto start = std::chrono::steady_clock::now();
    auto signIn = [](login::LoginViewModel* m, QObject* f, std::string e) -> QCoro::Task<bool> {
      co_await m->login(QPointer<QObject>(f), std::move(e), "password", true);
      co_return true;
    };
    Await(signIn(&model, &form, email));
    const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Both conditions are needed: a profile must have been added and the model must show no error.
    // The first failed run ends the program before a median is printed.
    if (!controller.current || model.hasError()) {
      std::fprintf(stderr, "run %d: no current profile (%s)\n", i, model.error().toStdString().c_str());
      return 1;
    }
    ms.push_back(elapsed);
    std::printf("run %2d: %.1f ms\n", i, elapsed);
  }
  std::vector<double> sorted = ms;
  std::sort(sorted.begin(), sorted.end());
  // The mean of the two middle values, sorted[9] and sorted[10] for 20 runs: 110 ms and 114 ms
  // give 112 ms. This formula relies on kRuns being even.
  const double median = (sorted[kRuns / 2 - 1] + sorted[kRuns / 2]) / 2;
  std::printf("min %.1f ms, max %.1f ms (%d sign-ins, target median <= 1000 ms)\n", sorted.front(), sorted.back(), kRuns);
  std::printf("signin_to_profile_ms: %.0f\n", median);
  return 0;
}

}  // namespace zup::bench_signin

int main(int argc, char** argv) { return zup::bench_signin::Run(argc, argv); }
