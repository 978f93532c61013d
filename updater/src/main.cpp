// The updater program: installs one signed update package that the client describes in
// install.json, then starts the client again.

#include <iostream>
#include <string>
#include <vector>

#include "updater/src/lib/updater.h"

#ifndef ZUP_RELEASE_PUBKEY
#define ZUP_RELEASE_PUBKEY ""
#endif

int main(int argc, char** argv) {
  using namespace zup::updater;
  std::vector<std::string> args(argv, argv + argc);
  auto fs = NewLinuxFileSystem();
  auto processes = NewLinuxProcesses();
  auto clock = NewSystemClock();
  Env env{*fs, *processes, *clock, ZUP_RELEASE_PUBKEY, OwnExecutablePath(), std::cerr, Timing{}};
  return updater_main(args, env);
}
