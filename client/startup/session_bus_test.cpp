/*
 * Tests the three steps of the bus check: reading an address, probing a socket and changing the
 * environment. The address cases are a plain table. The other two use real sockets in a temporary
 * folder: a dbus-daemon that answers and listeners that accept nothing. Expected silence is given
 * a short limit, because that time is really spent, while an expected answer gets ten seconds so
 * that a slow machine does not fail the test.
 */
#include "client/startup/session_bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "client/testing/silent_socket.h"
#include "tests/interop/dialer/peer_rule.h"

namespace zup::startup {
namespace {

using namespace std::chrono_literals;

// An expected nullopt means the address is left to the library. That covers other transports,
// broken escapes, and unix addresses that name no socket, such as one with only tmpdir.
TEST(SessionBusSocket, TheFirstLocalAddressAsTheLibraryReadsIt) {
  struct Case {
    const char* address;
    const char* runtime;
    std::optional<BusSocket> want;
  };
  const Case cases[] = {
      {"unix:path=/run/user/1000/bus", "/run/user/1000", BusSocket{"/run/user/1000/bus", false}},
      {"unix:abstract=/tmp/dbus-Xy12,guid=0123abcd", "", BusSocket{"/tmp/dbus-Xy12", true}},
      {"unix:guid=0123abcd,path=/tmp/a%20b%2cc", "", BusSocket{"/tmp/a b,c", false}},
      {"unix:runtime=yes", "/run/user/7", BusSocket{"/run/user/7/bus", false}},
      {"", "/run/user/7", BusSocket{"/run/user/7/bus", false}},
      // Only the first address counts: the library connects to it when something listens.
      {"unix:path=/first;unix:path=/second", "", BusSocket{"/first", false}},
      {"tcp:host=127.0.0.1,port=4000;unix:path=/second", "", std::nullopt},
      {"autolaunch:", "/run/user/7", std::nullopt},
      {"disabled:", "", std::nullopt},
      {"", "", std::nullopt},
      {"unix:runtime=yes", "", std::nullopt},
      {"unix:path=/tmp/bad%2", "", std::nullopt},
      {"unix:path=/tmp/bad%zz", "", std::nullopt},
      {"unix:tmpdir=/tmp", "", std::nullopt},
      {"unix", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sessionBusSocket(c.address, c.runtime), c.want) << c.address << " with runtime " << c.runtime;
  }
}

// The session bus daemon itself, on a socket of its own.
class RealBus {
 public:
  bool start(const std::string& path, std::string* why) {
    // With --nofork the daemon stays the direct child of this process, so the destructor's kill
    // reaches it. The address is printed to descriptor 1, which the loop below reads.
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--nosyslog", "--print-address=1",
                                  QString::fromStdString("--address=unix:path=" + path)});
    if (!daemon_.waitForStarted(10000)) {
      *why = "dbus-daemon did not start: " + daemon_.errorString().toStdString();
      return false;
    }
    QByteArray out;
    QDeadlineTimer deadline(20000);
    // A whole line of output is the sign that the daemon is ready. The text may arrive in pieces,
    // so it is gathered in `out`; the loop also ends when the daemon exits or 20 seconds have
    // passed.
    while (!out.contains('\n') && daemon_.state() == QProcess::Running && !deadline.hasExpired()) {
      daemon_.waitForReadyRead(200);
      out += daemon_.readAllStandardOutput();
    }
    if (out.contains('\n')) return true;
    *why = "dbus-daemon printed no address: " + daemon_.readAllStandardError().toStdString();
    return false;
  }
  ~RealBus() {
    // The tests declare the bus after the temporary folder, so it is destroyed first and the
    // daemon is stopped before its folder is removed.
    daemon_.kill();
    daemon_.waitForFinished(5000);
  }

 private:
  QProcess daemon_;
};

TEST(SessionBusProbe, AnswersSilenceAndAbsence) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string base = dir.path().toStdString();

  RealBus real;
  std::string why;
  const bool started = real.start(base + "/real", &why);
  ZUP_NEED_PROGRAMS("dbus-daemon");
  ZUP_NEED_PEER(started, why);
  EXPECT_EQ(probeBus({base + "/real", false}, 10s), BusAnswer::answered);

  testing::SilentSocket silent(base + "/silent", false, 1);
  // Abstract names are not inside the temporary folder, so the process number keeps two runs at
  // the same time from claiming the same one.
  const std::string abstractName = "zup-silent-bus-" + std::to_string(::getpid());
  testing::SilentSocket silentAbstract(abstractName, true);
  ASSERT_TRUE(silent.ok() && silentAbstract.ok());
  // The first connections wait in its queue (of one); once that is full, connecting is refused
  // for now, which is silence as well.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(probeBus({base + "/silent", false}, 300ms), BusAnswer::silent) << i;
  EXPECT_EQ(probeBus({abstractName, true}, 300ms), BusAnswer::silent);

  // Connecting to a missing file fails at once, and an empty name is turned down before a socket
  // is made, so neither case uses up its 300 ms.
  EXPECT_EQ(probeBus({base + "/nothing-here", false}, 300ms), BusAnswer::none);
  EXPECT_EQ(probeBus({"", false}, 300ms), BusAnswer::none);

  // A bus that takes the connection and closes it is not waited for by the library either.
  testing::SilentSocket closing(base + "/closing", false);
  ASSERT_TRUE(closing.ok());
  // accept blocks until the probe connects, so it needs a thread of its own. The probe may notice
  // the close as a failed send or as a readable socket; both count as answered.
  std::thread closer([fd = closing.fd()] {
    const int client = ::accept(fd, nullptr, nullptr);
    if (client >= 0) ::close(client);
  });
  EXPECT_EQ(probeBus({base + "/closing", false}, 10s), BusAnswer::answered);
  closer.join();
}

// Sets an environment variable for the scope (or removes it), then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // The old value is copied before the change, since getenv's pointer may not outlast setenv.
    // The name is kept as a bare pointer and must outlive the object, as the literals used here
    // do.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // This also undoes what the tested code did to the variable: the disabled address set by
  // guardSessionBus does not reach the next block.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string BusAddress() {
  const char* value = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return value != nullptr ? value : "(unset)";
}

TEST(SessionBusGuard, OnlyASilentBusIsTurnedOff) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string base = dir.path().toStdString();
  testing::SilentSocket silent(base + "/silent", false);
  // The file is called "bus" because sessionBusSocket adds "/bus" to the runtime folder, which is
  // `base` in the second block.
  testing::SilentSocket silentRuntime(base + "/bus", false);
  ASSERT_TRUE(silent.ok() && silentRuntime.ok());
  RealBus real;
  std::string why;
  const bool started = real.start(base + "/real", &why);
  ZUP_NEED_PROGRAMS("dbus-daemon");
  ZUP_NEED_PEER(started, why);

  {
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + base + "/silent");
    const std::string line = guardSessionBus(300ms);
    EXPECT_EQ(BusAddress(), kDisabledBusAddress);
    // The log line must name the address as it was given, not the disabled one that has replaced
    // it.
    EXPECT_NE(line.find("unix:path=" + base + "/silent"), std::string::npos) << line;
    EXPECT_NE(line.find("300 ms"), std::string::npos) << line;
  }
  {
    // No address: the runtime folder's bus is the one the library would take.
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", base);
    const std::string line = guardSessionBus(300ms);
    EXPECT_EQ(BusAddress(), kDisabledBusAddress);
    EXPECT_NE(line.find(base + "/bus"), std::string::npos) << line;
  }
  struct Untouched {
    const char* what;
    std::string address;
  };
  // The rows reach the unchanged result in different ways: the probe reports answered, the probe
  // reports none, and a tcp address yields no socket, so nothing is probed.
  const Untouched kept[] = {
      {"a bus that answers", "unix:path=" + base + "/real"},
      {"nothing listening", "unix:path=" + base + "/nothing-here"},
      {"another transport", "tcp:host=127.0.0.1,port=1"},
  };
  for (const Untouched& c : kept) {
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", c.address);
    // None of these waits out the time: a loaded machine's bus may take a while to answer.
    EXPECT_EQ(guardSessionBus(10s), "") << c.what;
    EXPECT_EQ(BusAddress(), c.address) << c.what;
  }
}

}  // namespace
}  // namespace zup::startup
