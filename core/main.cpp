#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "core/app/dispatch.h"
#include "core/app/link.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  // A peer that resets a relayed stream must fail that write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  engine::app::InitCore();
  const int status = engine::app::startServer(argv[1]);
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks that still run are abandoned with the process.
  std::_Exit(status);
}
