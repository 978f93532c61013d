// The elevation layer: runs one program with administrator rights, given its argument
// list item by item (never a command line joined into one text). On Linux through
// pkexec when it is installed; without it the request is refused.
#pragma once

#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace zup::helper_client {

class Elevation {
 public:
  virtual ~Elevation() = default;
  // True when the elevated program was launched; the caller does not wait for its end.
  virtual QCoro::Task<bool> runas(std::string program, std::vector<std::string> arguments) = 0;
};

class PkexecElevation : public Elevation {
 public:
  // `searchPath` replaces PATH for finding pkexec when not empty (tests).
  explicit PkexecElevation(std::vector<std::string> searchPath = {}) : searchPath_(std::move(searchPath)) {}
  QCoro::Task<bool> runas(std::string program, std::vector<std::string> arguments) override;

 private:
  std::vector<std::string> searchPath_;
};

}  // namespace zup::helper_client
