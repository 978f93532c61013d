#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/engine/common/observable/observable.h"
#include "core/engine/common/socket/tcp.h"
#include "core/engine/log/log.h"
#include "core/engine/ntp/ntp.h"
#include "core/engine/ntp/ntp/service.h"
#include "tests/interop/dialer/peer_rule.h"

namespace engine::ntp::ntp {
namespace {

using namespace std::chrono_literals;

// chronyd serving on a loopback port with `local stratum 8`, its clock skewed by faketime;
// stopped in every path.
class Chrony {
 public:
  Chrony(uint16_t port, const std::string& skew) {
    char tmpl[] = "/tmp/chronyXXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/chrony.conf") << "port " << port << "\nbindaddress 127.0.0.1\nlocal stratum 8\n"
                                         << "allow 127.0.0.1\ncmdport 0\npidfile " << dir_ << "/chronyd.pid\n";
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own: faketime starts chronyd as its child, which a signal to faketime
      // alone would leave running.
      setpgid(0, 0);
      std::string conf = dir_ + "/chrony.conf", log = dir_ + "/chronyd.log";
      freopen(log.c_str(), "w", stdout);
      freopen(log.c_str(), "a", stderr);
      if (geteuid() == 0) {
        execlp("faketime", "faketime", "-f", skew.c_str(), "chronyd", "-d", "-x", "-u", "root", "-f", conf.c_str(),
               nullptr);
      } else {
        execlp("faketime", "faketime", "-f", skew.c_str(), "chronyd", "-d", "-x", "-f", conf.c_str(), nullptr);
      }
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);  // set on both sides, so the group exists before any kill
  }
  ~Chrony() {
    if (pid_ > 0) {
      kill(-pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string Log() const {
    std::ifstream f(dir_ + "/chronyd.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

TEST(ChronyInterop, OffsetMatchesTheSkew) {
  ZUP_NEED_PROGRAMS("chronyd", "faketime");
  uint16_t port;
  {
    auto probe = *ListenUDP(AddrPort(IP::V4(127, 0, 0, 1), 0));
    port = probe->LocalAddr().Port();
    (void)probe->Close();
  }
  Chrony chrony(port, "+10s");
  NetAddr server("udp", AddrPort(IP::V4(127, 0, 0, 1), port));
  log::SetLevel(log::LogLevel::kSilent);
  auto logs = *log::Subscribe();
  bool ok = RunFor(60s, [&]() -> awaitable<void> {
    // Waits for the server to answer: each query gives up after 300 ms.
    Result<QueryResult> r = NewError("not started");
    for (int i = 0; i < 100 && !r; i++) r = co_await Query(Context(), DirectDialer(), server, 300ms);
    EXPECT_TRUE(r) << r.error().Message() << "\n" << chrony.Log();
    if (!r) co_return;
    EXPECT_LT(std::chrono::abs(r->offset - 10s), 250ms) << r->offset.count();

    // The service publishes the same offset and says so.
    auto svc = std::make_shared<Service>(server, DirectDialer(), 30min, false, nullptr);
    EXPECT_TRUE(co_await svc->update());
  });
  EXPECT_TRUE(ok);
  EXPECT_LT(std::chrono::abs(GetOffset() - 10s), 250ms) << GetOffset().count();
  bool said = false;
  std::string seen;
  while (auto e = logs->TryReceive()) {
    seen += e->Payload + "\n";
    said |= e->Payload.starts_with("System clock is behind NTP time by 1") || e->Payload.starts_with("System clock is behind NTP time by 9.");
  }
  EXPECT_TRUE(said) << seen;
  log::UnSubscribe(logs);
  log::SetLevel(log::LogLevel::kInfo);
  SetOffset(0s);
}

}  // namespace
}  // namespace engine::ntp::ntp
