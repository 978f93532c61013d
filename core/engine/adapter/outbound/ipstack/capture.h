#pragma once
// A packet capture for the namespace tests: tshark on an interface, its display-filtered
// fields written to a file and read back as lines.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace engine::adapter::outbound::ipstack::netns_testing {

// tshark on an interface of the test's namespace, writing the fields of the packets that pass the display
// filter (one line per packet, tab-separated) to a file; ready once it reports its capture.
class Capture {
 public:
  Capture(const std::string& dev, const std::string& filter, const std::string& fields) {
    static int n = 0;
    out_ = "/tmp/zup_capture_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
    const std::string cmd = "tshark -i " + dev + " -n -l -Y '" + filter + "' -T fields " + fields + " > " + out_ +
                            " 2> " + out_ + ".err & echo $! > " + out_ + ".pid";
    if (std::system(cmd.c_str()) != 0) return;
    for (int i = 0; i < 200 && !ready_; ++i) {
      std::ifstream err(out_ + ".err");
      std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
      ready_ = text.find("Capturing on") != std::string::npos;
      if (!ready_) ::usleep(50000);
    }
    // The message comes a moment before the capture takes its first packets.
    if (ready_) ::usleep(1000000);
  }
  ~Capture() {
    Stop();
    (void)std::system(("rm -f " + out_ + " " + out_ + ".err " + out_ + ".pid").c_str());
  }
  bool ready() const { return ready_; }
  // Ends the capture (after a moment for the last packets) and gives its lines.
  std::vector<std::vector<std::string>> Lines() {
    ::usleep(300000);
    Stop();
    std::vector<std::vector<std::string>> lines;
    std::ifstream in(out_);
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> cols;
      size_t at = 0;
      for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) cols.push_back(line.substr(at, tab - at));
      cols.push_back(line.substr(at));
      lines.push_back(std::move(cols));
    }
    return lines;
  }

 private:
  // tshark writes its last lines on SIGINT; one that ignores it on a loaded machine gets SIGTERM
  // after 5 s and SIGKILL 2 s later, so a test never waits on it for long.
  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    (void)std::system(("pid=$(cat " + out_ + ".pid 2>/dev/null); [ -n \"$pid\" ] && kill -INT $pid 2>/dev/null; i=0; "
                       "while [ -n \"$pid\" ] && kill -0 $pid 2>/dev/null; do i=$((i+1)); "
                       "[ $i -eq 100 ] && kill -TERM $pid 2>/dev/null; [ $i -eq 140 ] && kill -KILL $pid 2>/dev/null; "
                       "sleep 0.05; done")
                          .c_str());
  }
  std::string out_;
  bool ready_ = false;
  bool stopped_ = false;
};

}  // namespace engine::adapter::outbound::ipstack::netns_testing
