// Leaks on purpose, where a Qt program's own leaks happen: in a slot the event loop runs
// (a timer, a queued call), in a QObject's constructor and in an event handler. Run under the
// client's leak suppressions, each must still be reported: the list may hide only what the
// libraries below Qt keep by design (lsan_probe_test.sh checks the report).

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <cstring>

namespace {

// The leaked blocks stay reachable from no pointer once these return.
[[gnu::noinline]] void leakFromEventLoop() {
  auto* p = new char[4096];
  std::memset(p, 1, 4096);
  asm volatile("" : : "r"(p) : "memory");
}

[[gnu::noinline]] void leakFromQueuedCall() {
  auto* p = new char[2048];
  std::memset(p, 2, 2048);
  asm volatile("" : : "r"(p) : "memory");
}

[[gnu::noinline]] void leakInConstructor() {
  auto* p = new char[1024];
  std::memset(p, 3, 1024);
  asm volatile("" : : "r"(p) : "memory");
}

[[gnu::noinline]] void leakInEventHandler() {
  auto* p = new char[512];
  std::memset(p, 4, 512);
  asm volatile("" : : "r"(p) : "memory");
}

class LeakingObject : public QObject {
 public:
  LeakingObject() { leakInConstructor(); }
  bool event(QEvent* e) override {
    if (e->type() == QEvent::User) {
      leakInEventHandler();
      return true;
    }
    return QObject::event(e);
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  LeakingObject object;
  QTimer::singleShot(0, &app, [] { leakFromEventLoop(); });
  QMetaObject::invokeMethod(&app, [] { leakFromQueuedCall(); }, Qt::QueuedConnection);
  QCoreApplication::postEvent(&object, new QEvent(QEvent::User));
  QTimer::singleShot(50, &app, &QCoreApplication::quit);
  return app.exec();
}
