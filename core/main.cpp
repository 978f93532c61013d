#include <cstdio>
#include <cstdlib>

#include "core/app/dispatch.h"
#include "core/app/link.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::puts("Arguments error");
    return 1;
  }
  engine::app::InitCore();
  const int status = engine::app::startServer(argv[1]);
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks that still run are abandoned with the process.
  std::_Exit(status);
}
