// The client's end of the link to the core process: a listening socket on 127.0.0.1 with
// a port the system picks, the core started with that port as its one argument (as a
// child process, or through the helper service), the core's dial-back connection, JSON
// requests with unique ids matched to their replies, pushed events and the crash event
// when the connection ends.
//
// Only the core this client started may attach: a dial-back from any other local process
// is closed and logged. A self-started core is recognised by holding the peer socket
// among its open files; a helper-started one by the peer socket's owner being the
// helper's account.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "client/common/async.h"
#include "client/common/clock.h"
#include "client/models/core.h"

class QProcess;
class QTcpServer;
class QTcpSocket;

namespace zup::core {

// What the core service asks of the helper service; the helper client implements it.
class CoreHelper {
 public:
  virtual ~CoreHelper() = default;
  // The helper service is installed, running and answers with the expected core digest.
  virtual QCoro::Task<bool> checkIsAdmin() = 0;
  virtual QCoro::Task<bool> startCoreByHelper(std::string port) = 0;
  virtual QCoro::Task<bool> stopCoreByHelper() = 0;
};

class CoreStartTimeout : public std::runtime_error {
 public:
  CoreStartTimeout() : std::runtime_error("TimeoutException: the core did not connect in time") {}
};

struct CoreServiceOptions {
  // The core executable (corePath of the application paths).
  std::string corePath;
  CoreHelper* helper = nullptr;  // none: the core is always started as a child
  common::Clock* clock = nullptr;
  common::Milliseconds dialBackTimeout{30000};
  common::Milliseconds gateTimeout{10000};
  // Where events go; the process-wide event manager when empty.
  std::function<void(models::CoreEvent)> onEvent;
  // The account of the helper service, whose cores run under it.
  uid_t helperUid = 0;
  // Runs when the listening socket cannot be bound three times; ends the process with
  // exit code 0 when empty.
  std::function<void()> onBindFailure;
  // Environment entries ("NAME=value") added for a self-started core (tests).
  std::vector<std::string> coreEnvironment;
  // A self-started core ended by itself (not killed by this service): its exit status, and
  // whether it exited rather than died of a signal.
  std::function<void(int status, bool exited)> onCoreExit;
  // How long a linked core may take to end by itself once the link is closed, before it is
  // killed: it removes its listeners and a TUN's routes on the way out.
  std::chrono::milliseconds exitGrace{1500};
};

class CoreService {
 public:
  explicit CoreService(CoreServiceOptions options);
  ~CoreService();
  CoreService(const CoreService&) = delete;
  CoreService& operator=(const CoreService&) = delete;

  // Waits for the listening socket, starts the core, gives "".
  QCoro::Task<std::string> preload();
  // Starts the core and waits for its dial-back (a helper-started core is not waited for).
  QCoro::Task<void> start();
  // One request: the reply, or none when no reply came within the time-out.
  QCoro::Task<std::optional<models::ActionResult>> invoke(enums::ActionMethod method, common::Json data,
                                                         std::optional<common::Milliseconds> timeout = std::nullopt);
  // The gate before invoke: waits for a core connection first, at most the gate time.
  QCoro::Task<std::optional<models::ActionResult>> invokeGated(
      enums::ActionMethod method, common::Json data = nullptr,
      std::optional<common::Milliseconds> timeout = std::nullopt);
  // Waits for a core connection and writes the text and a line feed.
  void sendMessage(std::string text);
  // Matches a reply to its waiting request or passes an event on.
  void handleResult(const models::ActionResult& result);
  void handleResult(models::ActionResult&& result);
  // Closes the link, completes waiting requests with nothing and stops the core.
  QCoro::Task<bool> shutdown();
  // shutdown, then closes the listening socket for good.
  QCoro::Task<bool> destroy();

  // A core connection is attached.
  bool isCompleted() const;
  // The listening port once bound, else 0.
  std::uint16_t port() const;
  // Entries of the pending-request table (kept until their clean-up timers fire).
  std::size_t pendingCount() const { return pending_.size(); }
  // The self-started core's process id, or 0.
  qint64 corePid() const;

 private:
  struct Connection;
  using Pending = common::Completer<std::optional<models::ActionResult>>;

  void initServer();
  void onNewConnection();
  void attachSocket(QTcpSocket* socket);
  void destroySocket();
  void readLines(const std::shared_ptr<Connection>& connection, bool atEnd);
  void handleLine(const QByteArray& line);
  void decodeInOrder(const std::shared_ptr<Connection>& connection, QByteArray line);
  void drainDecoded(const std::shared_ptr<Connection>& connection);
  void rejectOutput(const std::shared_ptr<Connection>& connection);
  void endConnection(const std::shared_ptr<Connection>& connection);
  void handleInvokeCrashEvent();
  void clearCompleter();
  void killCore();
  // Waits until the self-started core has ended or the grace time is over.
  QCoro::Task<void> waitForCoreExit();
  // Starts the program and waits for it to run without blocking the event loop; false when
  // it failed, did not start in time or was killed meanwhile.
  QCoro::Task<bool> startProcess(QProcess* process);
  // The self-started core's connection; null after the dial-back time-out or once the core
  // was killed.
  QCoro::Task<std::shared_ptr<Connection>> waitForDialBack();
  bool peerIsStartedCore(QTcpSocket* socket) const;
  common::Clock& clock() const;

  CoreServiceOptions options_;
  QTcpServer* server_ = nullptr;
  common::Completer<QTcpServer*> serverReady_;
  common::Completer<std::shared_ptr<Connection>> socketReady_;
  std::shared_ptr<Connection> current_;
  std::unordered_map<std::string, Pending> pending_;
  std::unique_ptr<QProcess> process_;
  // Ends the wait of the start that launched process_ when the process is killed.
  std::function<void()> onCoreKilled_;
  // Shutdowns waiting for process_ to end by itself; killing it ends their waits.
  std::vector<common::Completer<bool>> exitWaiters_;
  bool helperStarted_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace zup::core
