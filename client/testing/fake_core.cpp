// A stand-in for the core on the client's link. It is started like the core, with the
// client's port as its one argument, dials back to 127.0.0.1 at that port and follows a
// script of newline-delimited JSON steps from the file named by ZUP_FAKE_CORE_SCRIPT:
//
//   {"dial": false}                      never dial back; wait to be killed
//   {"dial_after_ms": N}                 dial back N ms after the start
//   {"on": "getProxies", "data": ..., "code": 0, "delay_ms": 0, "times": 1}
//                                        answer the next request of that method: after
//                                        delay_ms, `times` identical replies carrying its
//                                        id ("code" null leaves the key out); rules of one
//                                        method are used in order, the last one stays
//   {"on": "stopLog", "silent": true}    take the request and never answer
//   {"at_ms": N, "line": {...}}          write the object as one line N ms after dialling
//   {"at_ms": N, "raw": "text"}          write the text as it is
//   {"at_ms": N, "raw_hex": "7b0a"}      write the bytes given in hexadecimal
//   {"at_ms": N, "redial": true}         dial back a second time; later writes go there
//   {"at_ms": N, "close": true}          close the connection and exit 0
//   {"linger": true}                     keep running when the client closes the link
//
// Unanswered methods get no reply, as with the real core. Every received line is
// appended to the file named by ZUP_FAKE_CORE_RECORD when set, and the program exits
// when the client closes the connection. When ZUP_FAKE_CORE_READY names a FIFO, one byte is
// written to it as soon as the program runs (a test that must not turn its event loop
// waits on it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

struct Rule {
  Json step;
  bool used = false;
};

struct Pending {
  Clock::time_point due;
  std::string text;
  bool redial = false;
  bool close = false;
};

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  std::map<std::string, std::vector<Rule>> rules;
  std::vector<Pending> pending;
  bool dial = true;
  long dial_after_ms = 0;
  bool linger = false;
  const char* script_path = std::getenv("ZUP_FAKE_CORE_SCRIPT");
  std::vector<Json> timed;
  if (script_path != nullptr) {
    std::ifstream in(script_path);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      Json step = Json::parse(line);
      if (step.contains("dial")) dial = step["dial"].get<bool>();
      if (step.contains("dial_after_ms")) dial_after_ms = step["dial_after_ms"].get<long>();
      if (step.contains("linger")) linger = step["linger"].get<bool>();
      if (step.contains("on")) rules[step["on"].get<std::string>()].push_back(Rule{step});
      if (step.contains("at_ms")) timed.push_back(step);
    }
  }
  if (const char* ready = std::getenv("ZUP_FAKE_CORE_READY")) {
    int fd = ::open(ready, O_WRONLY);
    if (fd >= 0) {
      (void)!::write(fd, "r", 1);
      ::close(fd);
    }
  }
  const char* record_path = std::getenv("ZUP_FAKE_CORE_RECORD");
  std::printf("fake core on port %d\n", port);
  std::fflush(stdout);

  if (!dial) {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(dial_after_ms));
  int fd = Dial(port);
  if (fd < 0) {
    std::perror("connect");
    return 1;
  }
  const auto start = Clock::now();
  for (const Json& step : timed) {
    Pending p{start + std::chrono::milliseconds(step["at_ms"].get<long>()), "", false, false};
    if (step.contains("line")) p.text = step["line"].dump() + "\n";
    if (step.contains("raw")) p.text = step["raw"].get<std::string>();
    if (step.contains("raw_hex")) {
      const std::string hex = step["raw_hex"].get<std::string>();
      for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        p.text += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
    }
    p.redial = step.value("redial", false);
    p.close = step.value("close", false);
    pending.push_back(std::move(p));
  }

  std::string buffer;
  for (;;) {
    auto now = Clock::now();
    // Due writes in the order of their due time, then of the script.
    for (bool fired = true; fired;) {
      fired = false;
      std::size_t best = pending.size();
      for (std::size_t i = 0; i < pending.size(); ++i) {
        if (pending[i].due <= now && (best == pending.size() || pending[i].due < pending[best].due)) best = i;
      }
      if (best == pending.size()) break;
      Pending p = pending[best];
      pending.erase(pending.begin() + static_cast<long>(best));
      fired = true;
      if (p.close) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
        return 0;
      }
      if (p.redial) {
        int next = Dial(port);
        if (next >= 0) {
          ::close(fd);
          fd = next;
          buffer.clear();
        }
      }
      if (!p.text.empty()) WriteAll(fd, p.text);
    }
    int wait_ms = 1000;
    for (const Pending& p : pending) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(p.due - now).count();
      wait_ms = std::min<int>(wait_ms, static_cast<int>(std::max<long>(0, left)));
    }
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, wait_ms) <= 0) continue;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0 && linger) {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (n <= 0) return 0;
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (record_path != nullptr) {
        std::ofstream(record_path, std::ios::app) << line << "\n";
      }
      Json action = Json::parse(line, nullptr, false);
      if (!action.is_object() || !action.contains("method")) continue;
      auto found = rules.find(action["method"].get<std::string>());
      if (found == rules.end()) continue;
      Rule* rule = nullptr;
      for (Rule& r : found->second) {
        if (!r.used) {
          rule = &r;
          break;
        }
      }
      if (rule == nullptr) rule = &found->second.back();
      rule->used = true;
      const Json& step = rule->step;
      if (step.value("silent", false)) continue;
      Json reply = Json::object();
      reply["id"] = action["id"];
      reply["method"] = action["method"];
      reply["data"] = step.contains("data") ? step["data"] : Json();
      if (!step.contains("code") || !step["code"].is_null()) reply["code"] = step.value("code", 0);
      const auto due = Clock::now() + std::chrono::milliseconds(step.value("delay_ms", 0L));
      for (int i = 0, times = step.value("times", 1); i < times; ++i) {
        pending.push_back(Pending{due, reply.dump() + "\n", false, false});
      }
    }
  }
}
