#pragma once
// A section of the foundations benchmark: it prints figures as it goes and reports
// ratios, which the driver prints after every section as "key: value".

#include <functional>
#include <string>

namespace bench {

class Report {
 public:
  void Figure(const std::string& line);
  void Ratio(const std::string& key, double value);
};

// Registers a section at start-up; sections run in name order.
bool RegisterSection(const char* name, std::function<void(Report&)> run);

}  // namespace bench
