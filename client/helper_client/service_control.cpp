/*
 * Answers a service query on Linux from a status file, printed in the layout of sc. query splits
 * the file into named fields, falls back to the stopped state when they cannot be used or the
 * process is gone, and prints the state's number and name.
 */
#include "client/helper_client/service_control.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <sstream>

namespace zup::helper_client {

std::string serviceStateName(unsigned state) {
  static const char* const kNames[] = {"STOPPED",       "START_PENDING",    "STOP_PENDING", "RUNNING",
                                       "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  // State 4 gives kNames[3], RUNNING; 0 and 8 give UNKNOWN.
  if (state >= 1 && state <= 7) return kNames[state - 1];
  return "UNKNOWN";
}

namespace {

// Signal 0 delivers nothing and only tests the pid; EPERM means that the process exists but may
// not be signalled by this user. The pid must be positive, since kill takes 0 and negative values
// for groups of processes.
bool ProcessExists(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

QCoro::Task<ServiceQuery> HostServiceControl::query(std::string name) {
  // A name that could leave the folder names no service.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    co_return ServiceQuery{kServiceDoesNotExist, ""};
  }
  std::ifstream in(statusDir_ + "/" + name + ".status");
  if (!in) co_return ServiceQuery{kServiceDoesNotExist, ""};
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    auto blank = line.find(' ');
    if (blank != std::string::npos) fields[line.substr(0, blank)] = line.substr(blank + 1);
  }
  unsigned state = 1;
  long pid = 0;
  try {
    state = static_cast<unsigned>(std::stoul(fields.at("dwCurrentState")));
    pid = std::stol(fields.at("ProcessId"));
  } catch (...) {
    // The state may already be read when ProcessId proves missing or malformed, so it is reset.
    // The exit code stays 0: a damaged file means a stopped service, not a missing one.
    state = 1;
  }
  // A report left behind by a process that has ended is a stopped service.
  if (!ProcessExists(pid)) state = 1;
  std::ostringstream out;
  out << "\nSERVICE_NAME: " << name << "\n"
      << "        TYPE               : 10  WIN32_OWN_PROCESS\n"
      << "        STATE              : " << state << "  " << serviceStateName(state) << "\n";
  co_return ServiceQuery{0, out.str()};
}

}  // namespace zup::helper_client
