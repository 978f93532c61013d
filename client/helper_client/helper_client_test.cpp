#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "client/common/common_print.h"
#include "client/helper_client/helper_service.h"
#include "client/testing/fake_clock.h"
#include "client/testing/fake_core_script.h"
#include "client/testing/run_task.h"

namespace zup::helper_client {
namespace {

using enums::WindowsHelperServiceStatus;
using std::chrono::milliseconds;
using testing::RunTask;

// Has the length of a SHA-256 digest in hex. It is made of a letter so that the upper-case variant
// is a different text.
const std::string kDigest(64, 'a');

// A helper that answers from a table: per path a status and a body, or no answer.
class ScriptedHelper {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool hang = false;
  };
  struct Seen {
    std::string method, path, contentType, body;
  };

  // Port 0 lets the system pick a free port, which origin() reads back. The socket is the context
  // object of its own handler, so the connection ends with the socket.
  ScriptedHelper() {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { serve(s); });
      }
    });
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.serverPort()); }

  std::map<std::string, Answer> answers;
  std::vector<Seen> seen;

 private:
  // Runs on each readyRead and may see only part of a request. It gathers bytes per socket and
  // returns until the head and the whole body are there, parsing from the start each time.
  void serve(QTcpSocket* s) {
    QByteArray& buffer = buffers_[s];
    buffer += s->readAll();
    const qsizetype head = buffer.indexOf("\r\n\r\n");
    if (head < 0) return;
    Seen request;
    const QList<QByteArray> lines = buffer.left(head).split('\n');
    // For "POST /start HTTP/1.1" this gives POST as the method and /start as the path. The trim
    // removes the carriage return left by splitting at line feeds.
    const QList<QByteArray> first = lines[0].trimmed().split(' ');
    request.method = first[0].toStdString();
    request.path = first[1].toStdString();
    qsizetype length = 0;
    for (const QByteArray& line : lines.mid(1)) {
      const qsizetype colon = line.indexOf(':');
      // HTTP header names ignore case, so they are lowered before the comparison.
      const QByteArray name = line.left(colon).trimmed().toLower();
      const QByteArray value = line.mid(colon + 1).trimmed();
      if (name == "content-length") length = value.toLongLong();
      if (name == "content-type") request.contentType = value.toStdString();
    }
    // The 4 is the blank-line separator. With the head ending at 100 and a body of 20 bytes, 124
    // bytes must have arrived.
    if (buffer.size() < head + 4 + length) return;
    request.body = buffer.mid(head + 4, length).toStdString();
    // Lets a second request on the same connection be parsed from its own first byte.
    buffer.clear();
    // Recorded before the hang check, so a test can wait for a request that will get no answer.
    seen.push_back(request);
    // A path missing from the table gets a default entry: status 200 with no body.
    Answer answer = answers[request.path];
    if (answer.hang) return;
    // The connection stays open after the reply, so Content-Length is what tells the client where
    // the body ends.
    const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
                              std::to_string(answer.body.size()) + "\r\nContent-Type: text/plain\r\n\r\n" + answer.body;
    s->write(reply.data(), static_cast<qint64>(reply.size()));
  }

  QTcpServer server_;
  std::map<QTcpSocket*, QByteArray> buffers_;
};

class HelperClientTest : public ::testing::Test {
 protected:
  // Lets waits still pending on the fake clock run out before the fixture is taken apart.
  void TearDown() override { clock.advance(std::chrono::hours(1)); }
  // Makes fresh options for each request object, all sharing the fixture's clock. The core path
  // has a space in it, so the start test also shows that the path travels whole.
  HelperRequestOptions Options() {
    return {.origin = helper.origin(), .expectedDigest = kDigest, .corePath = "/opt/zup/Vantix Core", .clock = &clock};
  }
  testing::FakeClock clock;
  ScriptedHelper helper;
};

TEST_F(HelperClientTest, PingIsTrueOnlyForTheExactExpectedDigest) {
  struct Case {
    const char* name;
    ScriptedHelper::Answer answer;
    bool want;
  };
  // The comparison is exact: an added line feed or a change of case is enough to fail, and the
  // right digest does not count under an error status.
  const Case cases[] = {
      {"expected digest", {200, kDigest}, true},
      {"trailing line feed", {200, kDigest + "\n"}, false},
      {"another digest", {200, std::string(64, 'b')}, false},
      {"upper case", {200, std::string(64, 'A')}, false},
      {"error status", {500, kDigest}, false},
  };
  HelperRequest request(Options());
  for (const Case& c : cases) {
    helper.answers["/ping"] = c.answer;
    EXPECT_EQ(RunTask(request.pingHelper()), c.want) << c.name;
  }
  EXPECT_EQ(helper.seen.back().method, "GET");
}

TEST_F(HelperClientTest, StartAndStopSucceedOnlyWithStatus200AndAnEmptyBody) {
  HelperRequest request(Options());
  struct Case {
    const char* name;
    ScriptedHelper::Answer answer;
    bool want;
  };
  const Case cases[] = {
      {"accepted", {200, ""}, true},
      {"refusal text", {200, "The SHA256 hash of the program requesting execution is: x"}, false},
      {"error status", {400, ""}, false},
  };
  // The first round puts its start request at seen[0] and its stop request at seen[1], which the
  // checks after the loop rely on.
  for (const Case& c : cases) {
    helper.answers["/start"] = c.answer;
    helper.answers["/stop"] = c.answer;
    EXPECT_EQ(RunTask(request.startCoreByHelper("41234")), c.want) << c.name;
    EXPECT_EQ(RunTask(request.stopCoreByHelper()), c.want) << c.name;
  }
  const auto& start = helper.seen[0];
  EXPECT_EQ(start.method, "POST");
  EXPECT_EQ(start.path, "/start");
  EXPECT_EQ(start.contentType, "application/json");
  // Compared as parsed JSON, so key order and spacing do not matter. The port goes out as the
  // string "41234", not as a number.
  EXPECT_EQ(nlohmann::json::parse(start.body), nlohmann::json({{"path", "/opt/zup/Vantix Core"}, {"arg", "41234"}}));
  const auto& stop = helper.seen[1];
  EXPECT_EQ(stop.method, "POST");
  EXPECT_EQ(stop.path, "/stop");
  EXPECT_EQ(stop.body, "");
  EXPECT_EQ(stop.contentType, "application/json");
}

TEST_F(HelperClientTest, ASilentOrAbsentHelperGivesFalseAtTheTwoSecondLimit) {
  helper.answers["/ping"] = {.hang = true};
  HelperRequest request(Options());
  auto ping = request.pingHelper();
  // The request must have reached the helper before the clock moves, so that the limit is already
  // running: nothing at 1999 ms, false at 2000 ms.
  ASSERT_TRUE(testing::WaitUntil([&] { return helper.seen.size() == 1; }));
  clock.advance(milliseconds(1999));
  EXPECT_FALSE(ping.isReady());
  clock.advance(milliseconds(1));
  EXPECT_FALSE(RunTask(std::move(ping)));

  // Nobody listening at all.
  QTcpServer closed;
  // Listening and closing again yields a port number on which nobody answers. That call ends in
  // false without the clock being moved.
  closed.listen(QHostAddress::LocalHost, 0);
  const auto port = closed.serverPort();
  closed.close();
  HelperRequest nobody({.origin = "http://127.0.0.1:" + std::to_string(port), .expectedDigest = kDigest, .clock = &clock});
  EXPECT_FALSE(RunTask(nobody.stopCoreByHelper()));
}

// Plays back its states in order and then repeats the last one, so {kMissing, kRunning} answers
// missing once and running from then on. At least one state must be set before a query. The
// recorded names double as a count of the queries.
class FakeServiceControl : public ServiceControl {
 public:
  QCoro::Task<ServiceQuery> query(std::string name) override {
    names.push_back(name);
    ServiceQuery q = states.size() > 1 ? states.front() : states.back();
    if (states.size() > 1) states.erase(states.begin());
    co_return q;
  }
  std::vector<ServiceQuery> states;
  std::vector<std::string> names;
};

// Records each call and answers with `accept`. A refused call is recorded too, so tests can tell a
// declined prompt from no prompt.
class FakeElevation : public Elevation {
 public:
  QCoro::Task<bool> runas(std::string program, std::vector<std::string> arguments) override {
    calls.push_back({program, arguments});
    co_return accept;
  }
  bool accept = true;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls;
};

const ServiceQuery kMissing{kServiceDoesNotExist, ""};
const ServiceQuery kStopped{0, "SERVICE_NAME: VantixHelperService\n        STATE              : 1  STOPPED\n"};
const ServiceQuery kRunning{0, "SERVICE_NAME: VantixHelperService\n        STATE              : 4  RUNNING\n"};

TEST_F(HelperClientTest, TheServiceStatusCombinesTheQueryAndTheDigestCheck) {
  struct Case {
    const char* name;
    ServiceQuery query;
    std::string pingBody;
    WindowsHelperServiceStatus want;
  };
  // The ping would succeed in the first two rows, yet they give none and presence: the digest
  // counts only once the query says the service is running. A running service with the wrong
  // digest ranks no higher than a stopped one.
  const Case cases[] = {
      {"not installed", kMissing, kDigest, WindowsHelperServiceStatus::none},
      {"stopped", kStopped, kDigest, WindowsHelperServiceStatus::presence},
      {"running, right digest", kRunning, kDigest, WindowsHelperServiceStatus::running},
      {"running, other digest", kRunning, std::string(64, 'c'), WindowsHelperServiceStatus::presence},
      {"running, digest and a line feed", kRunning, kDigest + "\n", WindowsHelperServiceStatus::presence},
  };
  for (const Case& c : cases) {
    helper.answers["/ping"] = {200, c.pingBody};
    FakeServiceControl control;
    control.states = {c.query};
    FakeElevation elevation;
    HelperRequest request(Options());
    HelperService service({.serviceControl = &control, .elevation = &elevation, .request = &request});
    EXPECT_EQ(RunTask(service.checkService()), c.want) << c.name;
    EXPECT_EQ(control.names, std::vector<std::string>{"VantixHelperService"}) << c.name;
    System system(&service);
    // Administrator rights are reported only for the running status; presence is not enough.
    EXPECT_EQ(RunTask(system.checkIsAdmin()), c.want == WindowsHelperServiceStatus::running) << c.name;
  }
  // Without a service there is nothing to ask, and the answer is false.
  EXPECT_FALSE(RunTask(System(nullptr).checkIsAdmin()));
}

TEST_F(HelperClientTest, RegistrationRunsOneElevatedArgumentListAndChecksUpToThreeTimes) {
  helper.answers["/ping"] = {200, kDigest};
  const std::string helperPath = "/opt/zup \"x\"/VantixHelperService";
  struct Case {
    const char* name;
    std::vector<ServiceQuery> states;  // the first answers the initial check
    bool accept;
    bool want;
    std::size_t queries;
    bool replace;
  };
  // One query comes before the elevation and at most three after it, so 4 is the ceiling. "never
  // comes up" holds a fifth state, running, that must not be reached. A declined elevation still
  // goes through all three checks, and a service already running needs neither elevation nor
  // further queries.
  const Case cases[] = {
      {"not installed, up at the first check", {kMissing, kRunning}, true, true, 2, false},
      {"installed and stopped, up at the third", {kStopped, kStopped, kStopped, kRunning}, true, true, 4, true},
      {"never comes up", {kMissing, kMissing, kMissing, kMissing, kRunning}, true, false, 4, false},
      {"elevation declined", {kStopped, kStopped}, false, false, 4, true},
      {"already running", {kRunning}, true, true, 1, false},
  };
  for (const Case& c : cases) {
    FakeServiceControl control;
    control.states = c.states;
    FakeElevation elevation;
    elevation.accept = c.accept;
    HelperRequest request(Options());
    HelperService service({.serviceControl = &control,
                           .elevation = &elevation,
                           .request = &request,
                           .helperPath = helperPath,
                           .serviceManagerProgram = "/usr/libexec/zup-service-host",
                           .clock = &clock});
    auto registered = service.registerService();
    if (c.queries > 1) {
      // Waits for the elevation so that the delay before the first check has begun. The count
      // stays at one query for 299 ms, and the next millisecond completes the 300 ms delay.
      ASSERT_TRUE(testing::WaitUntil([&] { return elevation.calls.size() == 1; })) << c.name;
      clock.advance(milliseconds(299));
      EXPECT_EQ(control.names.size(), 1u) << c.name;
      clock.advance(milliseconds(1));
    }
    EXPECT_EQ(RunTask(std::move(registered)), c.want) << c.name;
    EXPECT_EQ(control.names.size(), c.queries) << c.name;
    if (c.queries == 1) {
      EXPECT_TRUE(elevation.calls.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(elevation.calls.size(), 1u) << c.name;
    EXPECT_EQ(elevation.calls[0].first, "/usr/libexec/zup-service-host");
    // The form of the command follows the status before the elevation: an installed service is
    // replaced, a missing one is created.
    EXPECT_EQ(elevation.calls[0].second,
              registrationArguments(c.replace ? WindowsHelperServiceStatus::presence : WindowsHelperServiceStatus::none,
                                    helperPath))
        << c.name;
  }
  // The path stays one argument, whatever it holds.
  auto args = registrationArguments(WindowsHelperServiceStatus::presence, helperPath);
  EXPECT_EQ(args.front(), "--replace");
  // Finding the full path exactly once as an element shows that its space and quotes neither split
  // it nor changed it.
  EXPECT_EQ(std::count(args.begin(), args.end(), helperPath), 1);
  EXPECT_EQ(registrationArguments(WindowsHelperServiceStatus::none, helperPath).front(), "create");
}

TEST_F(HelperClientTest, AuthorizationPromptsOnlyWhenTheHelperIsNotRunningCorrectly) {
  helper.answers["/ping"] = {200, kDigest};
  struct Case {
    std::vector<ServiceQuery> states;
    bool accept;
    enums::AuthorizeCode want;
    std::size_t prompts;
  };
  // A correct helper needs no prompt and gives none. A missing one that comes up after the prompt
  // gives success; one that stays missing behind a declined prompt gives error.
  const Case cases[] = {
      {{kRunning}, true, enums::AuthorizeCode::none, 0},
      {{kMissing, kMissing, kRunning}, true, enums::AuthorizeCode::success, 1},
      {{kMissing}, false, enums::AuthorizeCode::error, 1},
  };
  for (const Case& c : cases) {
    FakeServiceControl control;
    control.states = c.states;
    FakeElevation elevation;
    elevation.accept = c.accept;
    HelperRequest request(Options());
    HelperService service({.serviceControl = &control, .elevation = &elevation, .request = &request, .clock = &clock});
    System system(&service);
    auto code = system.authorizeCore();
    // For the row with zero prompts the condition holds at once. The others wait for the prompt,
    // so the 300 ms step falls after it.
    testing::WaitUntil([&] { return code.isReady() || elevation.calls.size() == c.prompts; });
    clock.advance(milliseconds(300));
    EXPECT_EQ(RunTask(std::move(code)), c.want);
    EXPECT_EQ(elevation.calls.size(), c.prompts);
  }
}

TEST(HostServiceControl, ReadsTheServiceHostStatusFile) {
  QTemporaryDir dir;
  // Writes one "<name>.status" file of key and value lines, closed at the end of the statement and
  // so complete before the query reads it.
  auto write = [&](const std::string& name, unsigned state, long pid) {
    std::ofstream(dir.filePath(QString::fromStdString(name + ".status")).toStdString())
        << "Name " << name << "\ndwServiceType 16\ndwCurrentState " << state << "\nProcessId " << pid << "\n";
  };
  write("Live", 4, ::getpid());
  // No process has this id, so a file that still claims state 4 must be reported as stopped. The
  // other two use the test's own id, which is sure to be alive.
  write("Gone", 4, 999999999);
  write("Stopping", 3, ::getpid());
  HostServiceControl control(dir.path().toStdString());
  struct Case {
    const char* name;
    int exitCode;
    const char* state;
  };
  // A state is believed only while its process lives. A name without a file, or one with a path
  // step in it, gives kServiceDoesNotExist, and for those rows only the exit code is checked.
  const Case cases[] = {{"Live", 0, "4  RUNNING"}, {"Gone", 0, "1  STOPPED"}, {"Stopping", 0, "3  STOP_PENDING"},
                        {"Missing", kServiceDoesNotExist, nullptr}, {"../Live", kServiceDoesNotExist, nullptr}};
  for (const Case& c : cases) {
    ServiceQuery q = RunTask(control.query(c.name));
    EXPECT_EQ(q.exitCode, c.exitCode) << c.name;
    if (c.state != nullptr) EXPECT_NE(q.output.find(c.state), std::string::npos) << c.name << q.output;
  }
}

TEST(PkexecElevation, RefusesWithoutPkexecAndPassesTheArgumentsOneByOne) {
  std::vector<std::string> lines;
  // The printer is shared by the process and this listener refers to a local vector, so it is
  // detached at the end of the test.
  common::commonPrint().attach([&](enums::LogLevel, const std::string& line) { lines.push_back(line); });
  QTemporaryDir empty, withPkexec;
  // Searching only an empty folder hides a pkexec that the machine may have installed.
  EXPECT_FALSE(RunTask(PkexecElevation({empty.path().toStdString()}).runas("/bin/true", {"a"})));
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 matches only at the start of the line, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("[APP] runas: pkexec is not installed", 0), 0u);

  // A stand-in pkexec that writes each argument it gets on a line of its own.
  const std::string out = withPkexec.filePath("argv").toStdString();
  const std::string pkexec = withPkexec.filePath("pkexec").toStdString();
  // The script writes to a temporary name and then renames it, so the file the test waits for
  // appears only when it is complete.
  std::ofstream(pkexec) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out << ".tmp'\nmv '"
                        << out << ".tmp' '" << out << "'\n";
  ::chmod(pkexec.c_str(), 0755);
  // A shell would split or act on these arguments; they have to arrive unchanged.
  const std::vector<std::string> args = {"create", "a b; rm -rf /", "\"quoted\" & more"};
  EXPECT_TRUE(RunTask(PkexecElevation({withPkexec.path().toStdString()}).runas("/usr/bin/host", args)));
  // runas returns once pkexec is launched, not when it ends, so the output has to be waited for.
  ASSERT_TRUE(testing::WaitUntil([&] { return std::ifstream(out).good(); }));
  std::ifstream in(out);
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"/usr/bin/host", "create", "a b; rm -rf /", "\"quoted\" & more"}));
  EXPECT_EQ(lines.back().rfind("[APP] runas: /usr/bin/host create", 0), 0u);
  // Code 0 stands for a launch that worked; a failed one is logged as -1.
  EXPECT_NE(lines.back().find(" resultCode:0"), std::string::npos);
  common::commonPrint().attach({});
}

}  // namespace
}  // namespace zup::helper_client
