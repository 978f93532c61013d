// The environment of a real client a test starts in a home of its own. Header-only: test
// programs only.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

namespace zup::testing {

// The test's own environment without what ties a program to the desktop session it runs in:
// the session bus (a bus the machine runs, or one that does not answer, would hold the start
// up on a call the client makes before its first frame), the desktop's folders and the
// toolkit's settings. The client draws on `display` with the software scene graph, and its
// home, runtime folder (owner only, as the toolkit expects) and temporary folder are `home`,
// `runtime` and `tmp` (the caller's TMPDIR when empty).
inline QProcessEnvironment IsolatedClientEnvironment(const QString& display, const QString& home,
                                                     const QString& runtime, const QString& tmp = {}) {
  const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
  QProcessEnvironment env;
  for (const QString& key : system.keys()) {
    if (key.startsWith("XDG_") || key.startsWith("DBUS_") || key.startsWith("QT_") || key.startsWith("ZUP_UI")) continue;
    env.insert(key, system.value(key));
  }
  env.insert("DISPLAY", display);
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("QT_QUICK_BACKEND", "software");
  env.insert("HOME", home);
  QDir().mkpath(runtime);
  QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  env.insert("XDG_RUNTIME_DIR", runtime);
  if (!tmp.isEmpty()) env.insert("TMPDIR", tmp);
  return env;
}

}  // namespace zup::testing
