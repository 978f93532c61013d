// The peer rule: which peers that did not start end their test as a skip and which as a
// failure, what the reason says, and the rule's macros seen from outside the test program.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "tests/interop/dialer/peer.h"
#include "tests/interop/dialer/peer_rule.h"

namespace zup::interop::dialer {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_, v->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PeerRule, MissingProgramSkipsOnlyOutsideCi) {
  struct Case {
    std::optional<std::string> ci;
    bool skips;
  } cases[] = {
      {std::nullopt, true}, {"", true}, {"0", true}, {"false", true}, {"true", false}, {"1", false}, {"yes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("CI=" + c.ci.value_or("(unset)"));
    ScopedEnv ci("CI", c.ci);
    EXPECT_EQ(InCI(), !c.skips);
    std::string why;
    auto peer = Peer::Start({"zup-no-such-peer", "-x"}, "127.0.0.1", FreePort(), "/dev/null", &why);
    EXPECT_EQ(peer, nullptr);
    EXPECT_NE(why.find("zup-no-such-peer is not installed"), std::string::npos) << why;
    EXPECT_EQ(SkipsFor(why), c.skips) << why;
    // The same reason from the program check a test makes before it starts anything.
    const std::string missing = MissingPrograms({"sh", "ss-server-zup-absent", "zup-no-such-peer"});
    EXPECT_EQ(missing.find("sh is"), std::string::npos) << missing;
    EXPECT_NE(missing.find("zup-no-such-peer is not installed"), std::string::npos) << missing;
    EXPECT_EQ(SkipsFor(missing), c.skips) << missing;
    EXPECT_EQ(MissingPrograms({"sh"}), "");
    const std::string module = MissingPackage("python3's zup_absent module", "python3-zup-absent");
    EXPECT_NE(module.find("(Debian package python3-zup-absent)"), std::string::npos) << module;
    EXPECT_EQ(SkipsFor(module), c.skips);
  }
}

TEST(PeerRule, ReasonsNameTheDebianPackage) {
  struct Case {
    std::string program, package;
  } cases[] = {
      {"ss-server", "shadowsocks-libev"}, {"danted", "dante-server"}, {"/usr/sbin/sshd", "openssh-server"},
      {"/usr/bin/python3", "python3"},    {"kdig", "knot-dnsutils"}, {"zup-no-such-peer", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DebianPackage(c.program), c.package) << c.program;
  // A path that holds no program: the package is found by the program's name.
  EXPECT_NE(MissingPrograms({"/nonexistent/ss-server"})
                .find("/nonexistent/ss-server is not installed (Debian package shadowsocks-libev)"),
            std::string::npos);
  EXPECT_NE(MissingPrograms({"zup-no-such-peer"}).find("no Debian package is known"), std::string::npos);
}

// A folder put first on PATH, holding programs that stand in for installed peers.
// A socket of this test process listening on 127.0.0.1:port (-1 when it cannot).
int Listen(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

class WrapperPath {
 public:
  WrapperPath() : dir_(std::filesystem::temp_directory_path() / ("zup-peer-rule-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    path_.emplace("PATH", dir_.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  }
  ~WrapperPath() {
    path_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void Add(const std::string& name, const std::string& script) {
    const auto file = dir_ / name;
    std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
    chmod(file.c_str(), 0755);
  }
  std::string Log(const std::string& name) const { return (dir_ / (name + ".log")).string(); }

 private:
  std::filesystem::path dir_;
  std::optional<ScopedEnv> path_;
};

TEST(PeerRule, InstalledPeerThatDoesNotComeUpFailsWithItsLog) {
  WrapperPath wrappers;
  // nginx stands for any installed peer: the wrapper is found first on PATH.
  struct Case {
    std::string what, script;
    std::string want_reason, want_log;
    bool port_taken = false;  // another program (this test) listens on the peer's port
  } cases[] = {
      {"exits at once", "echo 'nginx: [emerg] unknown directive \"lissten\" in nginx.conf:3' >&2; exit 3",
       "exited with status 3 before listening on 127.0.0.1 port", "unknown directive \"lissten\""},
      {"crashes", "echo about to crash; kill -SEGV $$", "was killed by signal", "about to crash"},
      {"never listens", "echo started but bound nothing; exec sleep 30", "was not listening on 127.0.0.1 port",
       "started but bound nothing"},
      {"prints nothing", "exit 1", "exited with status 1", ""},
      {"never listens, its port taken", "echo bound nothing; exec sleep 30", "was not listening on 127.0.0.1 port",
       "bound nothing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wrappers.Add("nginx", c.script);
    for (std::optional<std::string> ci : {std::optional<std::string>(), std::optional<std::string>("true")}) {
      ScopedEnv env("CI", ci);
      std::string why;
      const uint16_t port = FreePort();
      const int taken = c.port_taken ? Listen(port) : -1;
      if (c.port_taken) {
        ASSERT_GE(taken, 0);
      }
      auto peer = Peer::Start({"nginx", "-c", "nginx.conf"}, "127.0.0.1", port, wrappers.Log("nginx"), &why, 300ms);
      if (taken >= 0) close(taken);
      EXPECT_EQ(peer, nullptr);
      EXPECT_NE(why.find(c.want_reason), std::string::npos) << why;
      EXPECT_NE(why.find("/nginx"), std::string::npos) << why;
      if (c.want_log.empty()) {
        EXPECT_NE(why.find("is empty"), std::string::npos) << why;
      } else {
        EXPECT_NE(why.find(c.want_log), std::string::npos) << why;
      }
      // Never a skip, in CI or not: the program is there and did not work.
      EXPECT_FALSE(SkipsFor(why)) << why;
    }
  }
}

TEST(PeerRule, ListeningPeerStartsAndStops) {
  ZUP_NEED_PROGRAMS("/usr/bin/python3");
  for (const bool child : {false, true}) {
    SCOPED_TRACE(child ? "a child of the program listens" : "the program listens");
    const uint16_t port = FreePort();
    const std::string listen = "import socket, time\ns = socket.socket()\ns.bind(('127.0.0.1', " +
                               std::to_string(port) + "))\ns.listen()\nprint('ready', flush=True)\ntime.sleep(60)";
    // A shell with a command after the child's waits for it rather than becoming it.
    const std::vector<std::string> argv =
        child ? std::vector<std::string>{"sh", "-c", "/usr/bin/python3 -c \"" + listen + "\"; echo done"}
              : std::vector<std::string>{"/usr/bin/python3", "-c", listen};
    std::string why;
    auto peer = Peer::Start(argv, "127.0.0.1", port, "/dev/null", &why);
    ASSERT_NE(peer, nullptr) << why;
    EXPECT_TRUE(Accepts("127.0.0.1", port));
    EXPECT_TRUE(ListensIn(peer->pid(), port));
    const pid_t pid = peer->pid();
    if (child) {
      // SIGTERM would end the shell, not the child it waits for; the child's end is awaited
      // (it closes its socket when it has exited).
      CommandOutput("pkill -P " + std::to_string(pid));
      for (int i = 0; i < 500 && ListensIn(pid, port); i++) std::this_thread::sleep_for(10ms);
    }
    peer.reset();
    EXPECT_NE(kill(pid, 0), 0) << "the peer outlived its fixture";
    EXPECT_FALSE(Accepts("127.0.0.1", port));
  }
}

TEST(PeerRule, LogTailKeepsWholeLastLines) {
  const std::string file = std::filesystem::temp_directory_path() / ("zup-peer-tail-" + std::to_string(getpid()));
  struct Case {
    std::string what, text;
    size_t max;
    std::string want;
  } cases[] = {
      {"empty", "", 100, ""},
      {"short", "one\ntwo\n", 100, "one\ntwo"},
      {"cut inside a line", "first line\nsecond line\nthird\n", 14, "third"},
      {"cut at a line start", "aaaa\nbbbb\ncccc\n", 10, "cccc"},
      {"one long line", std::string(50, 'x'), 10, std::string(10, 'x')},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(LogTail(file, c.max), c.want) << c.what;
  }
  std::filesystem::remove(file);
  EXPECT_EQ(LogTail(file), "");
}

// The macros run in probes of this program (below, disabled so that only the next test runs
// them), each in a child process with CI set or not: the child's exit status and report say
// whether the test was skipped or failed.
TEST(PeerRule, MacrosEndTheTestByTheRule) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string log = std::filesystem::temp_directory_path() / ("zup-peer-probe-" + std::to_string(getpid()) + ".log");
  struct Case {
    std::string probe;
    bool ci;
    bool fails;
    std::string want;
  } cases[] = {
      {"MissingProgram", false, false, "zup-no-such-peer is not installed"},
      {"MissingProgram", true, true, "CI must have every test peer"},
      {"MissingPythonModule", false, false, "python3's zup_no_such_module module is not installed"},
      {"MissingPythonModule", true, true, "python3-zup-absent"},
      {"BrokenPeer", false, true, "exited with status 4"},
      {"BrokenPeer", true, true, "probe-broken"},
      {"CasesInALoop", false, false, "absent-case: zup-no-such-peer is not installed"},
      {"CasesInALoop", true, true, "absent-case: zup-no-such-peer is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probe + (c.ci ? " in CI" : " outside CI"));
    int status = -1;
    const std::string out = CommandOutput(std::string(c.ci ? "env -u GTEST_OUTPUT CI=true " : "env -u GTEST_OUTPUT -u CI ") + "ZUP_PROBE_LOG=" + log + " " + self +
                                              " --gtest_also_run_disabled_tests --gtest_filter=DISABLED_PeerRuleProbe." +
                                              c.probe + " 2>&1",
                                          &status);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    EXPECT_EQ(out.find("ran past the rule"), std::string::npos) << out;
    if (c.fails) {
      EXPECT_NE(status, 0) << out;
      EXPECT_NE(out.find("[  FAILED  ] DISABLED_PeerRuleProbe." + c.probe), std::string::npos) << out;
    } else {
      EXPECT_EQ(status, 0) << out;
      EXPECT_NE(out.find("[  SKIPPED ] DISABLED_PeerRuleProbe." + c.probe), std::string::npos) << out;
    }
    if (c.probe == "CasesInALoop") {
      // The case after the missing one still ran.
      EXPECT_NE(out.find("present-case ran"), std::string::npos) << out;
    }
  }
  std::filesystem::remove(log);
}

TEST(DISABLED_PeerRuleProbe, MissingProgram) {
  ZUP_NEED_PROGRAMS("sh", "zup-no-such-peer");
  ADD_FAILURE() << "ran past the rule";
}

TEST(DISABLED_PeerRuleProbe, MissingPythonModule) {
  ZUP_NEED_PYTHON("zup_no_such_module", "python3-zup-absent");
  ADD_FAILURE() << "ran past the rule";
}

TEST(DISABLED_PeerRuleProbe, BrokenPeer) {
  std::string why;
  const char* log = std::getenv("ZUP_PROBE_LOG");
  ASSERT_NE(log, nullptr);
  auto peer = Peer::Start({"sh", "-c", "echo probe-broken; exit 4"}, "127.0.0.1", FreePort(), log, &why);
  ZUP_NEED_PEER(peer, why);
  ADD_FAILURE() << "ran past the rule";
}

TEST(DISABLED_PeerRuleProbe, CasesInALoop) {
  CasesNotRun not_run;
  for (const char* c : {"absent-case", "present-case"}) {
    const std::string program = std::string(c) == "absent-case" ? "zup-no-such-peer" : "sh";
    if (auto why = MissingPrograms({program}); !why.empty()) {
      not_run.Add(c, why);
      continue;
    }
    std::printf("%s ran\n", c);
  }
  ZUP_SKIP_CASES_NOT_RUN(not_run);
}

}  // namespace
}  // namespace zup::interop::dialer
