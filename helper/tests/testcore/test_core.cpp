#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Err(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void WaitForEnd() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // The helper passes a dial-back port as the one argument; the tests name what to do in
  // the environment, which the core inherits.
  const char* env_mode = std::getenv("ZUP_TEST_CORE_MODE");
  std::string_view mode = env_mode && *env_mode ? env_mode : argc > 1 ? argv[1] : "";
  if (mode.starts_with("lines:")) {
    int n = std::atoi(std::string(mode.substr(6)).c_str());
    std::string all;
    for (int i = 1; i <= n; ++i) all += "line " + std::to_string(i) + "\n";
    Err(all);
    std::fputs("written to standard output\n", stdout);
    std::fflush(stdout);
    WaitForEnd();
  }
  if (mode == "mixed") {
    Err("first\r\n");
    Err("mid\rcr\n");
    Err(std::string(5000, 'x') + "\n");
    Err("after long\n");
    Err("bad \xff\n");
    Err("lost\n");
    WaitForEnd();
  }
  if (mode == "exit") return 3;
  Err("argc=" + std::to_string(argc) + " arg=" + std::string(argc > 1 ? argv[1] : "") + "\n");
  WaitForEnd();
}
