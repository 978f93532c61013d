#pragma once
// The scroll driver of the list benchmarks: the program runs itself again under xvfb-run
// (a display of its own, llvmpipe for GL, the basic render loop so frames are presented on
// the GUI thread), a scene's body is shown through its "body" property and read back through
// its "flickable" property, then scrolled back and forth over its extent at a fixed speed,
// one step per presented frame (QQuickWindow::frameSwapped). The figures are the frame
// intervals after a warm-up and the process's CPU time per frame.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

namespace zup::bench {

struct ScrollOptions {
  double speed = 3000;  // px/s
  qint64 warmupMs = 1000;
  qint64 measureMs = 10000;
  // The first direction: +1 towards larger contentY, -1 towards smaller.
  double direction = 1;
};

struct ScrollFigures {
  std::size_t frames = 0;
  double p50 = 0, p95 = 0, p99 = 0, max = 0;
  double cpuMsPerFrame = 0;
};

// Unless the marker variable is set, sets it and runs this program again under xvfb-run;
// returns only in the run under Xvfb (or when xvfb-run cannot be started, after printing why,
// with false).
inline bool RunUnderXvfb(int argc, char** argv, const char* marker) {
  if (std::getenv(marker) != nullptr) {
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    setenv("QSG_RHI_BACKEND", "opengl", 0);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
    setenv("QSG_RENDER_LOOP", "basic", 0);
    setenv("QT_QUICK_CONTROLS_STYLE", "Material", 0);
    return true;
  }
  setenv(marker, "1", 1);
  std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                             const_cast<char*>("-screen 0 1600x1200x24 -nolisten tcp"), argv[0]};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("xvfb-run", args.data());
  std::perror("xvfb-run");
  return false;
}

// Turns the event loop until the window is on the screen (at most 10 s).
inline void WaitExposed(QQuickWindow* window) {
  QElapsedTimer shown;
  shown.start();
  while (!window->isExposed() && shown.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// CPU time of the whole process (GUI thread and the renderer's threads), in ms: the frame
// intervals follow the machine's load, the CPU spent per frame much less so.
inline double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Shows the body and waits (at most 5 s) until its flickable is at least twice its height
// long; the flickable, or null.
inline QQuickItem* ShowBody(QObject* root, const char* body) {
  root->setProperty("body", QString::fromLatin1(body));
  QElapsedTimer wait;
  wait.start();
  QQuickItem* flick = nullptr;
  while (wait.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    flick = qvariant_cast<QQuickItem*>(root->property("flickable"));
    if (flick && flick->property("contentHeight").toDouble() > flick->height() * 2) break;
  }
  return flick;
}

// Shows the body, scrolls it as the options say and hides it again.
inline ScrollFigures ScrollBody(QQuickWindow* window, QObject* root, const char* body, const ScrollOptions& o = {}) {
  QQuickItem* flick = ShowBody(root, body);
  if (!flick) {
    std::fprintf(stderr, "%s: no body\n", body);
    return {};
  }
  std::vector<double> intervals;
  QElapsedTimer clock;
  clock.start();
  qint64 last = -1;
  double direction = o.direction;
  double cpuStart = -1;
  QEventLoop loop;
  auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
    const qint64 now = clock.nsecsElapsed();
    const double dt = last < 0 ? 0 : static_cast<double>(now - last) / 1e9;
    if (last >= 0 && now / 1000000 > o.warmupMs) {
      if (cpuStart < 0) cpuStart = ProcessCpuMs();
      intervals.push_back(static_cast<double>(now - last) / 1e6);
    }
    last = now;
    const double top = flick->property("originY").toDouble();
    const double bottom = top + std::max(0.0, flick->property("contentHeight").toDouble() +
                                                  flick->property("topMargin").toDouble() +
                                                  flick->property("bottomMargin").toDouble() - flick->height());
    double y = flick->property("contentY").toDouble() + direction * o.speed * std::min(dt, 0.1);
    if (y >= bottom) {
      y = bottom;
      direction = -1;
    } else if (y <= top) {
      y = top;
      direction = 1;
    }
    flick->setProperty("contentY", y);
    if (now / 1000000 >= o.warmupMs + o.measureMs) {
      loop.quit();
      return;
    }
    window->update();
  });
  window->update();
  loop.exec();
  QObject::disconnect(connection);
  ScrollFigures f;
  f.frames = intervals.size();
  f.p50 = Percentile(intervals, 0.50);
  f.p95 = Percentile(intervals, 0.95);
  f.p99 = Percentile(intervals, 0.99);
  f.max = intervals.empty() ? 0 : *std::max_element(intervals.begin(), intervals.end());
  f.cpuMsPerFrame = f.frames > 0 && cpuStart >= 0 ? (ProcessCpuMs() - cpuStart) / static_cast<double>(f.frames) : 0;
  root->setProperty("body", QString());
  QCoreApplication::processEvents();
  return f;
}

// One line of a body's figures.
inline void PrintScroll(const char* body, const ScrollFigures& f, const ScrollOptions& o = {}) {
  std::printf("%-7s frames %6zu  p50 %7.2f ms  p95 %7.2f ms  p99 %7.2f ms  max %7.2f ms  (%.0f fps, cpu %.1f ms/frame)\n",
              body, f.frames, f.p50, f.p95, f.p99, f.max, static_cast<double>(f.frames) * 1000.0 / static_cast<double>(o.measureMs),
              f.cpuMsPerFrame);
  std::fflush(stdout);
}

}  // namespace zup::bench
