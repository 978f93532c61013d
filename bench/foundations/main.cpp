/*
 * Gathers the benchmark sections that register themselves before main, runs them in name order and
 * prints their ratios after the last one. Figures are printed at once, while ratios wait in a
 * shared list.
 */
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench/foundations/bench.h"

namespace bench {
namespace {

std::map<std::string, std::function<void(Report&)>>& Sections() {
  // Built on first use, so registrations from other files' static initialisers find it ready in
  // whatever order they run.
  static std::map<std::string, std::function<void(Report&)>> s;
  return s;
}
std::vector<std::pair<std::string, double>>& Ratios() {
  static std::vector<std::pair<std::string, double>> r;
  return r;
}

}  // namespace

void Report::Figure(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Report::Ratio(const std::string& key, double value) { Ratios().emplace_back(key, value); }

bool RegisterSection(const char* name, std::function<void(Report&)> run) {
  // emplace keeps the first section registered under a name.
  Sections().emplace(name, std::move(run));
  return true;
}

}  // namespace bench

int main() {
  bench::Report report;
  for (auto& [name, run] : bench::Sections()) {
    std::printf("== %s\n", name.c_str());
    run(report);
  }
  for (const auto& [key, value] : bench::Ratios()) std::printf("%s: %.2f\n", key.c_str(), value);
  return 0;
}
