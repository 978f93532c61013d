// Scrolls 10,000 support messages (mixed lengths, a tenth with an image thumbnail from a
// local file or a file card, a time label every few) at 3,000 px/s for 10 s in the chat's
// message list and in a plain ListView of the same texts as wrapped Text rows, in five
// alternating rounds, under Xvfb on the llvmpipe GL renderer. Frame intervals come from
// QQuickWindow::frameSwapped. Then, with the 10,000 rows loaded, the time from an upload's
// progress tick and from a new message to the next presented frame. The last line is the
// median over the rounds of the chat list's 95th-percentile frame time over the plain list's.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QStringList>
#include <QTemporaryDir>

#include "bench/rounds.h"
#include "bench/scroll_driver.h"
#include "client/pages/support/support_timeline_model.h"
#include "client/theme/theme.h"

namespace {

using namespace zup;  // NOLINT: a benchmark program of its own
namespace sp = pannel::support;

constexpr int kMessages = 10000;

// What the chat's row views ask of the page's model: attachment states (images from local
// files, ready at once) and the actions, which do nothing here.
class BenchChat : public QObject {
  Q_OBJECT

 public:
  BenchChat(supportpages::SupportTimelineModel* model, QString image) : model_(model), image_(std::move(image)) {}
  Q_INVOKABLE QObject* attachment(qint64 id, bool image, qint64) {
    supportpages::SupportAttachmentState* s = model_->attachmentState(id);
    if (image && !s->imageStarted()) {
      s->startImage();
      s->setImage(image_);
    }
    return s;
  }
  Q_INVOKABLE void openFile(qint64) {}
  Q_INVOKABLE void saveFile(qint64) {}
  Q_INVOKABLE void retry(const QString&) {}
  Q_INVOKABLE void discard(const QString&) {}

 signals:
  void snack(const QString& text);

 private:
  supportpages::SupportTimelineModel* model_;
  QString image_;
};

// The time from a change to the next presented frame, in ms.
double FrameAfter(QQuickWindow* window, const std::function<void()>& change) {
  QEventLoop loop;
  QElapsedTimer clock;
  double ms = 0;
  auto connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
    ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    loop.quit();
  });
  clock.start();
  change();
  window->update();
  loop.exec();
  QObject::disconnect(connection);
  return ms;
}

std::string TextOf(int i) {
  static const char* words[] = {"connection", "the", "node", "fails", "after", "a", "minute", "please", "check",
                                "my", "order", "traffic", "plan", "thanks", "restart", "again", "log", "attached"};
  const int count = 2 + (i * 7919) % 60;
  std::string s;
  for (int w = 0; w < count; ++w) {
    if (w) s += ' ';
    s += words[(i + w * 31) % 18];
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (!bench::RunUnderXvfb(argc, argv, "ZUP_SUPPORTUI_UNDER_XVFB")) return 1;
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Material"));
  theme::installFontSubstitutions();

  QTemporaryDir dir;
  const QString imagePath = dir.filePath("shot.png");
  QImage picture(1280, 720, QImage::Format_RGB32);
  picture.fill(QColor(90, 130, 210));
  picture.save(imagePath, "PNG");

  // The conversation: one ticket of 10,000 messages, both sides, a label every fourth.
  std::vector<sp::SupportMessage> messages;
  messages.reserve(kMessages);
  QStringList texts;
  std::int64_t at = 1700000000;
  for (int i = 0; i < kMessages; ++i) {
    sp::SupportMessage m;
    m.id = 1000 + i;
    m.ticketId = 1;
    m.isMe = i % 3 != 0;
    m.message = TextOf(i);
    at += i % 4 == 0 ? 400 : 30;
    m.createdAt = at;
    if (i % 10 == 5) {
      sp::SupportAttachment a;
      a.id = 50000 + i;
      const bool image = i % 20 == 5;
      a.mediaType = image ? "image" : "file";
      a.originalName = image ? "screenshot.png" : "connection-log-" + std::to_string(i) + ".txt";
      a.fileSize = 120000;
      if (image) {
        a.width = 1280;
        a.height = 720;
      }
      m.attachments = {a};
    }
    texts.push_front(QString::fromStdString(m.message));
    messages.push_back(std::move(m));
  }
  auto ticket = std::make_shared<sp::SupportTicket>();
  ticket->id = 1;
  ticket->messages = messages;
  sp::SupportChatState state;
  state.ticketsAsc = {ticket};

  supportpages::SupportTimelineModel timeline;
  timeline.update(state);
  BenchChat chat(&timeline, imagePath);

  QQmlApplicationEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  engine.rootContext()->setContextProperty(QStringLiteral("timeline"), &timeline);
  engine.rootContext()->setContextProperty(QStringLiteral("benchChat"), &chat);
  engine.rootContext()->setContextProperty(QStringLiteral("texts"), texts);
  engine.load(QUrl::fromLocalFile(qEnvironmentVariable("ZUP_SUPPORTUI_SCENE", QStringLiteral(ZUP_SUPPORTUI_SCENE))));
  if (engine.rootObjects().isEmpty()) return 1;
  auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
  bench::WaitExposed(window);
  // Bottom to top: from the newest end upwards first.
  const bench::ScrollOptions scroll{.direction = -1};
  const auto api = window->rendererInterface()->graphicsApi();
  std::printf("renderer: %s, window %dx%d, %d messages (%d rows), %.0f px/s for %lld s per list\n",
              api == QSGRendererInterface::OpenGL ? "OpenGL (llvmpipe)" : "other", window->width(), window->height(),
              kMessages, timeline.rowCount(), scroll.speed, static_cast<long long>(scroll.measureMs / 1000));

  bench::RatioRounds rounds("support_scroll_p95_vs_plain");
  for (int r = 0; r < bench::RoundCount(); ++r) {
    const bench::ScrollFigures support = bench::ScrollBody(window, window, "support", scroll);
    const bench::ScrollFigures plain = bench::ScrollBody(window, window, "plain", scroll);
    rounds.Add(plain.p95 > 0 ? support.p95 / plain.p95 : 0.0,
               "chat %zu frames p50 %.2f p95 %.2f max %.2f ms (cpu %.1f ms/frame), "
               "plain %zu frames p50 %.2f p95 %.2f max %.2f ms (cpu %.1f ms/frame)",
               support.frames, support.p50, support.p95, support.max, support.cpuMsPerFrame, plain.frames, plain.p50,
               plain.p95, plain.max, plain.cpuMsPerFrame);
  }

  // With the list shown at its newest end: one progress tick of a draft's upload (a fresh
  // state over the same tickets) and one new message (a new ticket record).
  bench::ShowBody(window, "support");
  auto draft = std::make_shared<sp::PendingAttachment>();
  draft->id = "att-bench";
  state.draftAttachments = {draft};
  std::vector<double> ticks, arrivals;
  for (int i = 0; i < 5; ++i) {
    ticks.push_back(FrameAfter(window, [&] {
      draft->progress = 0.1 * (i + 1);
      state.draftAttachments = {draft};
      timeline.update(state);
    }));
    // The panel's reply is read into a new record before the state changes.
    sp::SupportMessage m;
    m.id = 100000 + i;
    m.message = "a new answer from support";
    m.createdAt = at + 10 * (i + 1);
    messages.push_back(m);
    auto next = std::make_shared<sp::SupportTicket>();
    next->id = 1;
    next->messages = messages;
    arrivals.push_back(FrameAfter(window, [&] {
      state.ticketsAsc = {next};
      timeline.update(state);
    }));
  }
  std::printf("progress tick with %d rows: frame %.2f ms (median of 5)\n", timeline.rowCount(), bench::Median(ticks));
  std::printf("new message with %d rows: frame %.2f ms (median of 5)\n", timeline.rowCount(), bench::Median(arrivals));
  rounds.PrintMedian();
  return 0;
}

#include "supportui_bench.moc"
