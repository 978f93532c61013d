// `zup_fake_panel`: the fake panel as a program, for the QML tests that start the client
// against it. It makes a fresh test CA in the folder given with --dir (test-ca.pem), serves
// HTTPS on a free port of 127.0.0.1, and prints "origin=<origin>" and "ca=<path>" on one
// line each once it listens. An optional --script file holds a JSON array of answers
// ({"method", "target", "status", "headers": {..}, "body"}), queued in order; the origin
// list it serves names the panel itself. It runs until its standard input closes.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "client/testing/fake_panel.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  std::string dir;
  std::string scriptPath;
  for (int i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--dir") dir = args[i + 1].toStdString();
    if (args[i] == "--script") scriptPath = args[i + 1].toStdString();
  }
  if (dir.empty()) {
    std::cerr << "usage: zup_fake_panel --dir DIR [--script FILE]\n";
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
  std::cout << "origin=" << panel.origin() << "\nca=" << ca->caPath() << std::endl;
  QSocketNotifier stdinWatch(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&stdinWatch, &QSocketNotifier::activated, &app, [&] {
    char buf[256];
    if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) app.quit();
  });
  return app.exec();
}
