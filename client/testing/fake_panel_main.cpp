// `zup_fake_panel`: the fake panel as a program, for the QML tests that start the client
// against it. It makes a fresh test CA in the folder given with --dir (test-ca.pem), serves
// HTTPS on a free port of 127.0.0.1, and prints "origin=<origin>" and "ca=<path>" on one
// line each once it listens. An optional --script file holds a JSON array of answers
// ({"method", "target", "status", "headers": {..}, "body"}), queued in order; the origin
// list it serves names the panel itself. It runs until its standard input closes.
//
// --demo adds a demo account for a first try of the client (`./dev run`): it prints
// "email=<address>" and "password=<password>" (fresh each run), and its subscription's
// profile has one Shadowsocks node, 127.0.0.1 at --ss-port with --ss-password and
// --ss-cipher, behind a group "Proxy" that every connection takes. With --support as well
// the support desk answers too (its attachment store on a second origin), and the demo
// account has an open conversation in which support has answered. The demo's shop sells three
// plans and takes the account's balance (¥200) or a demo payment method, and a paid order
// becomes the account's plan (or its balance, for a deposit) at once. With --dedicated as well
// the dedicated machines answer too: two offers on sale, and the demo account owns a running
// machine in Tokyo and one being set up in Frankfurt.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <unistd.h>

#include "client/testing/fake_panel.h"
#include "client/testing/fake_panel_dedicated.h"
#include "client/testing/fake_panel_shop.h"
#include "client/testing/fake_panel_support.h"

namespace {

// Letters and digits from the system's random source.
std::string RandomWord(int length) {
  static const char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  std::string out;
  unsigned char bytes[64];
  if (length > static_cast<int>(sizeof bytes) || RAND_bytes(bytes, length) != 1) return out;
  for (int i = 0; i < length; ++i) out.push_back(kAlphabet[bytes[i] % (sizeof kAlphabet - 1)]);
  return out;
}

struct Demo {
  std::string email = "demo@zup.example";
  std::string password;
  std::string access;
  std::string subscribe;  // the subscription token
  std::string yaml;       // its profile
  nlohmann::json userInfo;
  nlohmann::json subscription;
};

constexpr std::int64_t kGiB = 1073741824LL;

// The profile's own account of the plan, as a panel sends it with the subscription.
zup::testing::PanelHeaders ProfileHeaders(const nlohmann::json& sub) {
  const std::int64_t total = sub.value("transfer_enable", std::int64_t{0});
  const std::int64_t expire = sub.value("expired_at", std::int64_t{0});
  return {{"subscription-userinfo", "upload=0; download=0; total=" + std::to_string(total) +
                                        "; expire=" + std::to_string(expire)},
          {"content-disposition", "attachment; filename=Demo"}};
}

// The demo account, its subscription and the profile behind it.
Demo SetUpDemo(zup::testing::FakePanel& panel, int ssPort, const std::string& ssPassword, const std::string& cipher) {
  Demo demo;
  demo.password = RandomWord(12);
  const std::string access = "demo-access-" + RandomWord(16);
  demo.access = access;
  const std::string subscribe = "demo-sub-" + RandomWord(16);
  demo.subscribe = subscribe;
  panel.enableAccountRoutes();
  panel.enableUserRoutes();
  panel.setGuestConfigData(R"({"is_email_verify":0,"is_invite_force":0,"email_whitelist_suffix":0})");
  panel.addPassportAccount(demo.email, demo.password, access);
  demo.userInfo = {{"email", demo.email}, {"plan_id", 1},        {"balance", 20000},
                   {"commission_balance", 0}, {"transfer_enable", 100 * kGiB}, {"expired_at", 0}};
  panel.setUserInfoData(access, demo.userInfo.dump());
  demo.subscription = {{"plan_id", 1},
                       {"token", subscribe},
                       {"expired_at", 0},
                       {"u", 0},
                       {"d", 0},
                       {"transfer_enable", 100 * kGiB},
                       {"email", demo.email},
                       {"plan", {{"id", 1}, {"name", "Demo"}}}};
  panel.setSubscribeData(access, demo.subscription.dump());
  demo.yaml = "proxies:\n"
              "  - {name: Demo node, type: ss, server: 127.0.0.1, port: " + std::to_string(ssPort) +
              ", cipher: " + cipher + ", password: \"" + ssPassword + "\", udp: true}\n"
              "proxy-groups:\n"
              "  - {name: Proxy, type: select, proxies: [Demo node]}\n"
              "rules:\n"
              "  - MATCH,Proxy\n";
  panel.setProfile(subscribe, demo.yaml, ProfileHeaders(demo.subscription));
  return demo;
}

// How long a period the shop sells lasts; 0: for good.
std::int64_t PeriodSeconds(const std::string& period) {
  static const std::pair<const char*, std::int64_t> kDays[] = {
      {"month_price", 30},      {"quarter_price", 90},     {"half_year_price", 180},
      {"year_price", 365},      {"two_year_price", 730},   {"three_year_price", 1095}};
  for (const auto& [key, days] : kDays) {
    if (period == key) return days * 86400;
  }
  return 0;
}

// The demo's shop: its plans, a payment method, and what a paid order does to the account.
void AddShop(zup::testing::FakePanel& panel, zup::testing::FakeShop& shop, const std::shared_ptr<Demo>& demo) {
  using json = nlohmann::json;
  shop.book().plans = json::parse(R"([
    {"id":1,"name":"Demo","show":true,"sell":true,"renew":true,"sort":1,"transfer_enable":100,"device_limit":3,
     "month_price":1500,"quarter_price":4000,"year_price":15000,
     "content":"100 GB a month on every node, up to three devices at once."},
    {"id":2,"name":"Pro","show":true,"sell":true,"renew":true,"sort":2,"transfer_enable":500,"device_limit":6,
     "month_price":3000,"half_year_price":16000,"year_price":30000,
     "content":"500 GB a month, the fastest nodes first, up to six devices."},
    {"id":3,"name":"Weekend pass","show":true,"sell":true,"sort":3,"transfer_enable":20,"speed_limit":200,
     "onetime_price":500,"content":"20 GB once, for a trip: no renewal."}])");
  shop.book().wallClock = true;
  shop.book().methods = json::parse(R"([{"id":1,"name":"Demo card","payment":"demo"}])");
  zup::testing::FakeShop::Book* book = &shop.book();
  shop.book().paid = [&panel, book, demo](const json& order, bool fromBalance) {
    const double total = order.value("total_amount", 0.0);
    json& info = demo->userInfo;
    const std::string period = order.value("period", "");
    if (period == "deposit") {
      info["balance"] = info.value("balance", 0.0) + total;
      panel.setUserInfoData(demo->access, info.dump());
      return;
    }
    if (fromBalance) info["balance"] = std::max(0.0, info.value("balance", 0.0) - total);
    for (const auto& plan : book->plans) {
      if (plan.value("id", json()) != order.value("plan_id", json())) continue;
      const std::int64_t seconds = PeriodSeconds(period);
      const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
      json& sub = demo->subscription;
      // A renewal of the plan in force adds its time to what is left; another plan starts now.
      const json id = plan.value("id", json());
      const bool renewal = sub.value("plan_id", json()) == id;
      const std::int64_t left = sub.value("expired_at", std::int64_t{0});
      const std::int64_t from = renewal && left > now ? left : now;
      sub["plan_id"] = id;
      sub["plan"] = {{"id", id}, {"name", plan.value("name", "")}};
      sub["transfer_enable"] = plan.value("transfer_enable", std::int64_t{0}) * kGiB;
      sub["expired_at"] = seconds == 0 ? 0 : from + seconds;
      if (!renewal) sub["u"] = sub["d"] = 0;
      info["plan_id"] = sub["plan_id"];
      info["transfer_enable"] = sub["transfer_enable"];
      info["expired_at"] = sub["expired_at"];
      panel.setSubscribeData(demo->access, sub.dump());
      panel.setProfile(demo->subscribe, demo->yaml, ProfileHeaders(sub));
    }
    panel.setUserInfoData(demo->access, info.dump());
  };
}

// What the demo account sees in the dedicated tab.
void AddDedicated(zup::testing::FakeDedicated& machines, const std::string& access) {
  using Jo = zup::testing::FakeDedicated::Jo;
  // The client runs on the wall clock: so does this panel.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  machines.book().now = now;
  machines.addOffer({{"id", 3}, {"name", "Tokyo Pro"}, {"recommended", true}, {"provider", "lightsail"},
                     {"region", "ap-northeast-1"}, {"prices", {{"monthly", 3000}, {"yearly", 30000}}},
                     {"quota_bytes", 1099511627776LL},
                     {"regions", Jo::array({{{"id", "ap-northeast-1"}, {"city", "tokyo"}, {"country_code", "jp"}}})}});
  machines.addOffer({{"id", 4}, {"name", "Europe Basic"}, {"provider", "linode"}, {"region", "eu-central"},
                     {"prices", {{"monthly", 1800}, {"quarterly", 5100}}},
                     {"regions", Jo::array({{{"id", "eu-central"}, {"city", "frankfurt"}, {"country_code", "de"}},
                                            {{"id", "eu-west"}, {"city", "london"}, {"country_code", "gb"}}})}});
  machines.addMachine(access, {{"id", 41}, {"name", "Tokyo Pro"}, {"kind", "lightsail"}, {"region", "ap-northeast-1"},
                               {"region_country", "jp"}, {"status", "active"}, {"auto_renewal", true},
                               {"expired_at", now + 20 * 86400}, {"used_bytes", 91268055040LL},
                               {"quota_bytes", 1099511627776LL}, {"created_at", now - 10 * 86400}});
  machines.addMachine(access, {{"id", 42}, {"name", "Europe Basic"}, {"kind", "linode"}, {"region", "eu-central"},
                               {"region_country", "de"}, {"status", "provisioning"},
                               {"provisioning", {{"started_at", now - 240}, {"stage", "installing"}, {"budget_minutes", 30}}}});
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  std::string dir;
  std::string scriptPath;
  bool demo = args.contains("--demo");
  const bool support = demo && args.contains("--support");
  const bool dedicated = demo && args.contains("--dedicated");
  int ssPort = 0;
  std::string ssPassword, ssCipher = "aes-256-gcm";
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--dir") dir = args[i + 1].toStdString();
    if (args[i] == "--script") scriptPath = args[i + 1].toStdString();
    if (args[i] == "--ss-port") ssPort = args[i + 1].toInt();
    if (args[i] == "--ss-password") ssPassword = args[i + 1].toStdString();
    if (args[i] == "--ss-cipher") ssCipher = args[i + 1].toStdString();
  }
  if (dir.empty() || (demo && (ssPort <= 0 || ssPort > 65535 || ssPassword.empty()))) {
    std::cerr << "usage: zup_fake_panel --dir DIR [--script FILE] [--demo --ss-port PORT --ss-password TEXT "
                 "[--ss-cipher NAME] [--support] [--dedicated]]\n";
    return 2;
  }
  auto ca = zup::testing::TestCa::create(dir);
  zup::testing::FakePanel panel(ca);
  if (!panel.listen()) {
    std::cerr << "cannot listen on 127.0.0.1\n";
    return 1;
  }
  panel.setOriginList({panel.origin()});
  if (!scriptPath.empty()) {
    std::ifstream in(scriptPath);
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json script = nlohmann::json::parse(text.str(), nullptr, false);
    if (!script.is_array()) {
      std::cerr << "the script is not a JSON array\n";
      return 2;
    }
    for (const auto& step : script) {
      zup::testing::PanelAnswer answer;
      answer.status = step.value("status", 200);
      answer.body = step.value("body", std::string());
      if (step.contains("headers") && step["headers"].is_object()) {
        for (const auto& [k, v] : step["headers"].items()) answer.headers.emplace_back(k, v.get<std::string>());
      }
      panel.script(step.value("method", std::string("GET")), step.value("target", std::string("/")), answer);
    }
  }
  std::unique_ptr<zup::testing::FakePanel> store;
  std::unique_ptr<zup::testing::FakeSupport> desk;
  std::unique_ptr<zup::testing::FakeShop> shop;
  std::unique_ptr<zup::testing::FakeDedicated> machines;
  // The shop's routes first: the demo's own account routes (user info) then take their place.
  if (demo) shop = std::make_unique<zup::testing::FakeShop>(panel);
  if (dedicated) machines = std::make_unique<zup::testing::FakeDedicated>(panel, *shop);
  if (demo) {
    auto state = std::make_shared<Demo>(SetUpDemo(panel, ssPort, ssPassword, ssCipher));
    const Demo& account = *state;
    shop->takeOrderSave();
    AddShop(panel, *shop, state);
    if (dedicated) AddDedicated(*machines, account.access);
    if (support) {
      store = std::make_unique<zup::testing::FakePanel>(ca);
      if (!store->listen()) {
        std::cerr << "cannot listen on 127.0.0.1 for the attachment store\n";
        return 1;
      }
      desk = std::make_unique<zup::testing::FakeSupport>(panel, *store);
      desk->book().wallClock = true;
      const std::int64_t now = desk->book().clock();
      const std::int64_t ticket = desk->addTicket(account.access, "Connection drops", now - 3600);
      desk->userMessage(ticket, "My connection drops every few minutes since this morning.", now - 3500);
      desk->supportReply(ticket, "Thanks for telling us. Which node do you use? A screenshot of the log helps.", now - 600);
    }
    std::cout << "email=" << account.email << "\npassword=" << account.password << "\n";
  }
  std::cout << "origin=" << panel.origin() << "\nca=" << ca->caPath() << std::endl;
  QSocketNotifier stdinWatch(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&stdinWatch, &QSocketNotifier::activated, &app, [&] {
    char buf[256];
    if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) app.quit();
  });
  return app.exec();
}
