#include "client/core/core_service.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalBlocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUtf8StringView>

#include <cstdlib>
#include <deque>

#include "client/common/common_print.h"
#include "client/common/json_read.h"
#include "client/common/utils.h"
#include "client/common/values.h"
#include "client/core/core_events.h"
#include "core/engine/common/peer/peer.h"

namespace zup::core {

namespace {

void LogError(const std::string& text) { common::commonPrint().log(text, enums::LogLevel::error); }

// How long a self-started core's program may take to start running.
constexpr common::Milliseconds kProcessStartTimeout{10000};

std::string TimeoutText(common::Milliseconds timeout) {
  std::string out = "TimeoutException after ";
  common::AppendDurationText(out, std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  return out + ": Future not completed";
}

}  // namespace

namespace core_service_detail {

// A line this long (a whole profile, a proxy table) is checked and decoded on a worker, so
// the window keeps drawing while megabytes of JSON are read.
constexpr qsizetype kWorkerLineBytes = 64 * 1024;

// One line on its way to handleResult; the worker fills it, the UI thread reads it after
// the queued hand-back.
struct DecodedLine {
  bool ready = false;
  bool invalidUtf8 = false;
  std::optional<models::ActionResult> result;
  std::string error;
};

void decodeLine(DecodedLine& out, const QByteArray& line) {
  if (!QUtf8StringView(line).isValidUtf8()) {
    out.invalidUtf8 = true;
    return;
  }
  try {
    common::Json json = common::json::Parse(line.trimmed().toStdString());
    out.result = models::ActionResult::fromJson(json);
  } catch (const std::exception& e) {
    out.error = e.what();
  }
}

}  // namespace core_service_detail

struct CoreService::Connection {
  QPointer<QTcpSocket> socket;
  QByteArray buffer;
  qsizetype scanned = 0;  // bytes of buffer known to hold no line end
  bool skipLf = false;    // the last line ended with a carriage return
  bool ended = false;
  // Lines in arrival order while a long one decodes on a worker; results are handled
  // strictly in this order, and an end of the link waits behind them.
  std::deque<std::shared_ptr<core_service_detail::DecodedLine>> decoding;
  bool endAfterDecoding = false;
};

CoreService::CoreService(CoreServiceOptions options) : options_(std::move(options)) { initServer(); }

CoreService::~CoreService() {
  alive_.reset();
  if (current_ && current_->socket) {
    QObject::disconnect(current_->socket, nullptr, nullptr, nullptr);
    current_->socket->abort();
    delete current_->socket;
  }
  killCore();
  delete server_;
}

common::Clock& CoreService::clock() const {
  return options_.clock != nullptr ? *options_.clock : common::processClock();
}

void CoreService::initServer() {
  // The system picks a free port; three attempts one right after the other.
  for (int attempt = 0; attempt < 3 && server_ == nullptr; ++attempt) {
    auto* server = new QTcpServer();
    if (server->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
      server_ = server;
    } else {
      delete server;
    }
  }
  if (server_ == nullptr) {
    if (options_.onBindFailure) {
      options_.onBindFailure();
    } else {
      std::exit(0);
    }
    return;
  }
  QObject::connect(server_, &QTcpServer::newConnection, server_, [this] { onNewConnection(); });
  serverReady_.complete(server_);
}

std::uint16_t CoreService::port() const { return server_ != nullptr ? server_->serverPort() : 0; }

bool CoreService::isCompleted() const { return socketReady_.isCompleted(); }

qint64 CoreService::corePid() const { return process_ ? process_->processId() : 0; }

bool CoreService::peerIsStartedCore(QTcpSocket* socket) const {
  auto peer = engine::peer::findLoopbackPeer(server_->serverPort(), socket->peerPort());
  if (!peer) return false;
  if (process_ && process_->processId() > 0) {
    return engine::peer::processHoldsSocket(static_cast<pid_t>(process_->processId()), peer->inode);
  }
  if (helperStarted_) return peer->uid == options_.helperUid;
  return false;
}

void CoreService::onNewConnection() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    if (!peerIsStartedCore(socket)) {
      LogError("Refused a core connection from port " + std::to_string(socket->peerPort()) +
               ": the peer is not the core this client started");
      socket->abort();
      socket->deleteLater();
      continue;
    }
    attachSocket(socket);
  }
}

void CoreService::attachSocket(QTcpSocket* socket) {
  destroySocket();
  auto connection = std::make_shared<Connection>();
  connection->socket = socket;
  current_ = connection;
  std::weak_ptr<Connection> weak = connection;
  QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, weak] {
    if (auto c = weak.lock()) readLines(c, false);
  });
  QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, weak] {
    if (auto c = weak.lock()) {
      readLines(c, true);
      endConnection(c);
    }
  });
  QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [this, weak](QAbstractSocket::SocketError error) {
    auto c = weak.lock();
    if (!c || c->ended) return;
    if (error != QAbstractSocket::RemoteHostClosedError) {
      LogError("Core socket error: " + c->socket->errorString().toStdString());
    }
    readLines(c, true);
    endConnection(c);
  });
  socketReady_.complete(connection);
  if (socket->bytesAvailable() > 0) readLines(connection, false);
}

void CoreService::destroySocket() {
  if (!socketReady_.isCompleted()) return;
  std::shared_ptr<Connection> old = std::move(current_);
  current_.reset();
  socketReady_ = common::Completer<std::shared_ptr<Connection>>();
  if (!old) return;
  if (old->socket) {
    QObject::disconnect(old->socket, nullptr, nullptr, nullptr);
    old->socket->abort();
    old->socket->deleteLater();
  }
  // Closing it ends its stream like any other end.
  endConnection(old);
}

void CoreService::readLines(const std::shared_ptr<Connection>& c, bool atEnd) {
  if (c->ended) return;
  if (c->socket) c->buffer += c->socket->readAll();
  qsizetype start = 0;
  for (;;) {
    if (c->skipLf && start < c->buffer.size()) {
      if (c->buffer[start] == '\n') ++start;
      c->skipLf = false;
    }
    qsizetype end = -1;
    for (qsizetype i = std::max(start, c->scanned); i < c->buffer.size(); ++i) {
      if (c->buffer[i] == '\n' || c->buffer[i] == '\r') {
        end = i;
        break;
      }
    }
    if (end < 0) break;
    c->skipLf = c->buffer[end] == '\r';
    QByteArray line = c->buffer.mid(start, end - start);
    start = end + 1;
    c->scanned = start;
    if (line.size() >= core_service_detail::kWorkerLineBytes || !c->decoding.empty()) {
      decodeInOrder(c, std::move(line));
      if (c->ended) return;
      continue;
    }
    if (!QUtf8StringView(line).isValidUtf8()) {
      rejectOutput(c);
      return;
    }
    handleLine(line);
    if (c->ended) return;
  }
  c->buffer.remove(0, start);
  c->scanned = c->buffer.size();
  if (atEnd && !c->buffer.isEmpty()) {
    QByteArray rest = std::move(c->buffer);
    c->buffer.clear();
    c->scanned = 0;
    if (!c->decoding.empty()) {
      decodeInOrder(c, std::move(rest));
    } else if (QUtf8StringView(rest).isValidUtf8()) {
      handleLine(rest);
    }
  }
}

void CoreService::rejectOutput(const std::shared_ptr<Connection>& c) {
  LogError("Core socket error: FormatException: the core's output is not valid UTF-8");
  c->decoding.clear();
  c->endAfterDecoding = false;
  if (c->socket) c->socket->abort();
  endConnection(c);
}

void CoreService::decodeInOrder(const std::shared_ptr<Connection>& c, QByteArray line) {
  auto slot = std::make_shared<core_service_detail::DecodedLine>();
  c->decoding.push_back(slot);
  if (line.size() < core_service_detail::kWorkerLineBytes) {
    core_service_detail::decodeLine(*slot, line);
    slot->ready = true;
    drainDecoded(c);
    return;
  }
  std::weak_ptr<int> alive = alive_;
  std::weak_ptr<Connection> weak = c;
  QObject* context = QCoreApplication::instance();
  QThreadPool::globalInstance()->start([this, alive, weak, slot, context, line = std::move(line)] {
    core_service_detail::decodeLine(*slot, line);
    QMetaObject::invokeMethod(
        context,
        [this, alive, weak, slot] {
          if (alive.expired()) return;
          slot->ready = true;
          if (auto connection = weak.lock()) drainDecoded(connection);
        },
        Qt::QueuedConnection);
  });
}

void CoreService::drainDecoded(const std::shared_ptr<Connection>& c) {
  while (!c->decoding.empty() && c->decoding.front()->ready) {
    std::shared_ptr<core_service_detail::DecodedLine> next = std::move(c->decoding.front());
    c->decoding.pop_front();
    if (c->ended) continue;
    if (next->invalidUtf8) {
      rejectOutput(c);
      return;
    }
    if (next->result) {
      handleResult(std::move(*next->result));
    } else {
      LogError("Failed to parse core message: " + next->error);
    }
  }
  if (c->decoding.empty() && c->endAfterDecoding) {
    c->endAfterDecoding = false;
    endConnection(c);
  }
}

void CoreService::handleLine(const QByteArray& line) {
  try {
    common::Json json = common::json::Parse(line.trimmed().toStdString());
    handleResult(models::ActionResult::fromJson(json));
  } catch (const std::exception& e) {
    LogError(std::string("Failed to parse core message: ") + e.what());
  }
}

void CoreService::endConnection(const std::shared_ptr<Connection>& c) {
  if (c->ended) return;
  // Replies still decoding arrive first; the link's end follows them.
  if (!c->decoding.empty()) {
    c->endAfterDecoding = true;
    return;
  }
  c->ended = true;
  // The ended link answers nothing more: its waiting requests fail at once, and the next
  // requests wait at the gate for the next dial-back instead of for their time-outs.
  if (current_ == c) {
    current_.reset();
    socketReady_ = common::Completer<std::shared_ptr<Connection>>();
  }
  clearCompleter();
  handleInvokeCrashEvent();
}

void CoreService::handleInvokeCrashEvent() {
  if (!alive_) return;
  models::CoreEvent event({.type = enums::CoreEventType::crash, .data = common::Json("socket done")});
  if (options_.onEvent) {
    options_.onEvent(std::move(event));
  } else {
    CoreEventManager::instance().sendEvent(std::move(event));
  }
}

void CoreService::handleResult(const models::ActionResult& result) { handleResult(models::ActionResult(result)); }

void CoreService::handleResult(models::ActionResult&& result) {
  Pending* entry = nullptr;
  if (result.id()) {
    auto found = pending_.find(*result.id());
    if (found != pending_.end()) entry = &found->second;
  }
  if (result.isEvent()) {
    const common::Json& data = result.data().value;
    if (data.is_object()) {
      models::CoreEvent event = models::CoreEvent::fromJson(data);
      if (options_.onEvent) {
        options_.onEvent(std::move(event));
      } else {
        CoreEventManager::instance().sendEvent(std::move(event));
      }
    }
  }
  // A late or repeated reply finds its promise completed and is dropped.
  if (entry != nullptr && !entry->isCompleted()) entry->complete(std::move(result));
}

void CoreService::sendMessage(std::string text) {
  text += '\n';
  auto ready = socketReady_.future();
  std::weak_ptr<int> alive = alive_;
  ready.onComplete([alive, ready, text = std::move(text)] {
    if (alive.expired()) return;
    std::shared_ptr<Connection> c;
    try {
      c = ready.await_resume();
    } catch (...) {
      return;
    }
    if (c && c->socket && !c->ended) c->socket->write(text.data(), static_cast<qint64>(text.size()));
  });
}

QCoro::Task<std::optional<models::ActionResult>> CoreService::invoke(enums::ActionMethod method, common::Json data,
                                                                    std::optional<common::Milliseconds> timeout) {
  const std::string id = std::string(enums::StoredName(method)) + "#" + common::utils().id();
  Pending completer;
  pending_.insert_or_assign(id, completer);
  models::Action action({.method = method, .data = std::move(data), .id = id});
  sendMessage(action.toJson().dump());
  const common::Milliseconds limit = timeout.value_or(common::kDefaultTimeout);
  std::weak_ptr<int> alive = alive_;
  std::function<std::optional<models::ActionResult>()> onTimeout = [] {
    return std::optional<models::ActionResult>();
  };
  std::function<void()> onFinal = [this, alive, id] {
    if (alive.expired()) return;
    auto found = pending_.find(id);
    if (found == pending_.end()) return;
    Pending entry = found->second;
    pending_.erase(found);
    if (!entry.isCompleted()) entry.complete(std::nullopt);
  };
  auto wait = common::withTimeout(completer.future(), limit, std::move(onTimeout), std::move(onFinal), &clock());
  std::optional<models::ActionResult> reply = co_await std::move(wait);
  co_return reply;
}

QCoro::Task<std::optional<models::ActionResult>> CoreService::invokeGated(
    enums::ActionMethod method, common::Json data, std::optional<common::Milliseconds> timeout) {
  const std::string name(enums::StoredName(method));
  std::function<std::shared_ptr<Connection>()> onTimeout = [] { return std::shared_ptr<Connection>(); };
  std::shared_ptr<Connection> connection;
  try {
    auto wait = common::withTimeout(socketReady_.future(), options_.gateTimeout, std::move(onTimeout), {}, &clock());
    connection = co_await std::move(wait);
  } catch (const std::exception& e) {
    LogError("Invoke pre " + name + " timeout " + e.what());
    co_return std::nullopt;
  }
  if (!connection) {
    LogError("Invoke pre " + name + " timeout " + TimeoutText(options_.gateTimeout));
    co_return std::nullopt;
  }
  auto request = invoke(method, std::move(data), timeout);
  std::optional<models::ActionResult> reply = co_await std::move(request);
  co_return reply;
}

void CoreService::clearCompleter() {
  // Completing runs the waiters, which may add entries: complete copies.
  std::vector<Pending> open;
  for (auto& [id, entry] : pending_) {
    if (!entry.isCompleted()) open.push_back(entry);
  }
  for (Pending& entry : open) {
    if (!entry.isCompleted()) entry.complete(std::nullopt);
  }
}

void CoreService::killCore() {
  std::unique_ptr<QProcess> process = std::move(process_);
  std::function<void()> killed = std::exchange(onCoreKilled_, nullptr);
  std::vector<common::Completer<bool>> waiters = std::exchange(exitWaiters_, {});
  if (process) {
    QObject::disconnect(process.get(), nullptr, nullptr, nullptr);
    process->kill();
    process->waitForFinished(5000);
    process.reset();
  }
  // A start still waiting for this process learns that it is gone, and so does a shutdown
  // waiting for it to end (the disconnect above removed its own connections).
  if (killed) killed();
  for (auto& waiter : waiters) {
    if (!waiter.isCompleted()) waiter.complete(true);
  }
}

QCoro::Task<bool> CoreService::startProcess(QProcess* process) {
  common::Completer<bool> started;
  onCoreKilled_ = [started]() mutable {
    if (!started.isCompleted()) started.complete(false);
  };
  // Connected before the start: a program that cannot run may report so inside start().
  QObject::connect(process, &QProcess::started, process, [started]() mutable {
    if (!started.isCompleted()) started.complete(true);
  });
  // A failed start is told from inside the process's own notification, and the start that
  // learns it deletes the process: it learns it from the event loop (dropped if the process
  // is gone by then, whose end has answered already), or the process would go on in freed memory.
  QObject::connect(process, &QProcess::errorOccurred, process, [process, started](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    QMetaObject::invokeMethod(process, [started]() mutable {
      if (!started.isCompleted()) started.complete(false);
    }, Qt::QueuedConnection);
  });
  process->start();
  // At the time-out, one last look (Qt's shortest wait, 1 ms): the start may have happened
  // while the event loop was busy elsewhere. The look would report the start through the
  // signals above, after the time-out has already given its answer, so they are muted.
  std::function<bool()> onTimeout = [process] {
    QSignalBlocker quiet(process);
    return process->waitForStarted(1);
  };
  auto wait = common::withTimeout(started.future(), kProcessStartTimeout, std::move(onTimeout), {}, &clock());
  bool ok = co_await std::move(wait);
  co_return ok;
}

QCoro::Task<std::shared_ptr<CoreService::Connection>> CoreService::waitForDialBack() {
  common::Completer<std::shared_ptr<Connection>> dialed;
  onCoreKilled_ = [dialed]() mutable {
    if (!dialed.isCompleted()) dialed.complete(nullptr);
  };
  auto ready = socketReady_.future();
  ready.onComplete([ready, dialed]() mutable {
    if (dialed.isCompleted()) return;
    try {
      dialed.complete(ready.await_resume());
    } catch (...) {
      dialed.complete(nullptr);
    }
  });
  std::function<std::shared_ptr<Connection>()> onTimeout = [] { return std::shared_ptr<Connection>(); };
  auto wait = common::withTimeout(dialed.future(), options_.dialBackTimeout, std::move(onTimeout), {}, &clock());
  std::shared_ptr<Connection> connection = co_await std::move(wait);
  co_return connection;
}

QCoro::Task<void> CoreService::start() {
  std::weak_ptr<int> alive = alive_;
  if (process_) {
    auto down = shutdown();
    co_await std::move(down);
  }
  QTcpServer* server = co_await serverReady_.future();
  const std::string port = std::to_string(server->serverPort());
  if (options_.helper != nullptr) {
    auto check = options_.helper->checkIsAdmin();
    bool admin = co_await std::move(check);
    if (alive.expired()) co_return;
    if (admin) {
      // The helper's core may dial back before the helper's answer arrives, so it is
      // expected from the request on.
      helperStarted_ = true;
      bool accepted = false;
      try {
        auto ask = options_.helper->startCoreByHelper(port);
        accepted = co_await std::move(ask);
      } catch (...) {
        if (!alive.expired()) helperStarted_ = false;
        throw;
      }
      if (alive.expired()) co_return;
      // The first request's gate waits for this core's dial-back.
      if (accepted) co_return;
      helperStarted_ = false;
    }
  }
  const std::string command = options_.corePath + " " + port;
  auto process = std::make_unique<QProcess>();
  process->setProgram(QString::fromStdString(options_.corePath));
  process->setArguments({QString::fromStdString(port)});
  if (!options_.coreEnvironment.empty()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& entry : options_.coreEnvironment) {
      auto eq = entry.find('=');
      env.insert(QString::fromStdString(entry.substr(0, eq)),
                 QString::fromStdString(eq == std::string::npos ? "" : entry.substr(eq + 1)));
    }
    process->setProcessEnvironment(env);
  }
  QProcess* raw = process.get();
  auto forward = [raw](QProcess::ProcessChannel channel) {
    raw->setReadChannel(channel);
    QString text = QString::fromUtf8(raw->readAll());
    if (!text.isEmpty()) common::commonPrint().log(text.toStdString(), enums::LogLevel::warning);
  };
  QObject::connect(raw, &QProcess::readyReadStandardOutput, raw,
                   [forward] { forward(QProcess::StandardOutput); });
  QObject::connect(raw, &QProcess::readyReadStandardError, raw, [forward] { forward(QProcess::StandardError); });
  // Kills by this service disconnect first, so only a core that ended by itself is reported.
  QObject::connect(raw, &QProcess::finished, raw,
                   [onExit = options_.onCoreExit](int status, QProcess::ExitStatus how) {
                     const bool exited = how == QProcess::NormalExit;
                     if (!exited || status != 0) {
                       LogError(exited ? "Core ended with exit status " + std::to_string(status)
                                       : std::string("Core crashed"));
                     }
                     if (onExit) onExit(status, exited);
                   });
  // Known before it runs: a core that dials back at once is recognised by its process id.
  process_ = std::move(process);
  auto starting = startProcess(raw);
  const bool started = co_await std::move(starting);
  if (alive.expired()) throw std::runtime_error("ProcessException: the core link was closed Command: " + command);
  if (process_.get() != raw) {
    throw std::runtime_error("ProcessException: the core was stopped before it started Command: " + command);
  }
  if (!started) {
    const std::string why = raw->error() == QProcess::Timedout || raw->state() == QProcess::Starting
                                ? std::string("Process operation timed out")
                                : raw->errorString().toStdString();
    killCore();
    throw std::runtime_error("ProcessException: " + why + " Command: " + command);
  }
  auto wait = waitForDialBack();
  std::shared_ptr<Connection> connection = co_await std::move(wait);
  if (alive.expired()) throw std::runtime_error("ProcessException: the core link was closed Command: " + command);
  if (process_.get() != raw) {
    // Stopped meanwhile: the process that is there now, if any, belongs to another start.
    throw std::runtime_error("ProcessException: the core was stopped before it connected Command: " + command);
  }
  onCoreKilled_ = nullptr;
  if (!connection) {
    LogError("Core socket connection timeout");
    killCore();
    throw CoreStartTimeout();
  }
}

QCoro::Task<bool> CoreService::shutdown() {
  std::weak_ptr<int> alive = alive_;
  const bool linked = current_ != nullptr;
  destroySocket();
  clearCompleter();
  if (options_.helper != nullptr) {
    auto stop = options_.helper->stopCoreByHelper();
    co_await std::move(stop);
    if (alive.expired()) co_return true;
  }
  helperStarted_ = false;
  // A core that was linked ends by itself once its link closes; one that never dialed back
  // has nothing to clean up and is killed at once.
  if (linked) {
    auto ended = waitForCoreExit();
    co_await std::move(ended);
    if (alive.expired()) co_return true;
  }
  killCore();
  co_return true;
}

QCoro::Task<void> CoreService::waitForCoreExit() {
  QProcess* raw = process_.get();
  if (raw == nullptr || raw->state() == QProcess::NotRunning) co_return;
  common::Completer<bool> ended;
  auto done = [ended]() mutable {
    if (!ended.isCompleted()) ended.complete(true);
  };
  // Each connection ends with the process object, so a replaced process ends the wait too.
  QObject::connect(raw, &QProcess::finished, raw, done);
  QObject::connect(raw, &QObject::destroyed, done);
  QTimer::singleShot(options_.exitGrace, raw, done);
  exitWaiters_.push_back(ended);
  co_await ended.future();
}

QCoro::Task<std::string> CoreService::preload() {
  co_await serverReady_.future();
  auto starting = start();
  co_await std::move(starting);
  co_return std::string();
}

QCoro::Task<bool> CoreService::destroy() {
  co_await serverReady_.future();
  auto down = shutdown();
  co_await std::move(down);
  if (server_ != nullptr) server_->close();
  co_return true;
}

}  // namespace zup::core
