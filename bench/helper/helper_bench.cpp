// /ping requests per second over HTTP/1.1 keep-alive, h2load with 50 connections
// against the helper's server on a free loopback port.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "helper/src/service/hub/server.h"

extern char** environ;

namespace {

// Runs h2load with its standard output on a pipe and returns all it printed. args includes the
// program name as its first element. The result is empty if the pipe or the start fails.
std::string RunH2load(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the spawn call.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "h2load", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    // Reads to the end before waiting: a child blocked on a full pipe would never exit. The end is
    // only seen because the parent has closed its own write end.
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int st;
    ::waitpid(pid, &st, 0);
  }
  ::close(out[0]);
  return text;
}

}  // namespace

int main() {
  zup::helper::HubOptions options;
  options.allowed_digest = std::string(64, '0');
  // Port 0 lets the system pick a free port, which Port() reports below.
  options.port = 0;
  options.state = std::make_shared<zup::helper::HubState>();
  if (const char* t = std::getenv("HELPER_BENCH_THREADS")) options.threads = std::atoi(t);
  auto server = zup::helper::HubServer::Listen(options);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  // Serve holds its thread until Shutdown, so it must be shut down before the join.
  std::thread serving([&] { (*server)->Serve(); });
  const std::string url = "http://127.0.0.1:" + std::to_string((*server)->Port()) + "/ping";
  const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // Half the CPUs, held between 1 and 4: 1 CPU gives 1, 6 give 3, 16 give 4.
  const std::string threads = std::to_string(std::max(1u, std::min(4u, cpus / 2)));

  RunH2load({"h2load", "--h1", "-n", "20000", "-c", "50", "-t", threads, url});  // warm-up
  const std::string report = RunH2load({"h2load", "--h1", "-n", "300000", "-c", "50", "-t", threads, url});
  (*server)->Shutdown();
  serving.join();

  std::smatch m;
  // From "finished in 2.50s, 120000.00 req/s" the groups are 2.50, s and 120000.00. They point
  // into report, which must stay alive and unchanged.
  const std::regex finished(R"(finished in ([0-9.]+)(m?s), ([0-9.]+) req/s)");
  const std::regex requests(R"(requests: [^\n]*)");
  if (!std::regex_search(report, m, finished)) {
    std::fprintf(stderr, "h2load gave no figures:\n%s\n", report.c_str());
    return 1;
  }
  const double rps = std::stod(m[3]);
  std::smatch r;
  std::regex_search(report, r, requests);
  std::printf("/ping over HTTP/1.1 keep-alive, 50 connections, %u server threads, %s h2load threads\n", cpus,
              threads.c_str());
  std::printf("  %s\n", r.str().c_str());
  std::printf("  finished in %s%s\n", m[1].str().c_str(), m[2].str().c_str());
  std::printf("ping_requests_per_second: %.0f\n", rps);
  return 0;
}
