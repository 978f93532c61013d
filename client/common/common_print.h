// The client's own logger: each line is "[APP] " and the text, written to standard output
// and, once the application attaches its log list, handed to it with its level.
#pragma once

#include <functional>
#include <string>

#include "client/enum/enums.h"

namespace zup::common {

class CommonPrint {
 public:
  using Sink = std::function<void(enums::LogLevel level, const std::string& line)>;

  void log(const std::string& text, enums::LogLevel level = enums::LogLevel::info);
  // The in-app log list (or a test's capture); an empty sink detaches it. Gives the
  // sink it replaced.
  Sink attach(Sink sink);

 private:
  Sink sink_;
};

CommonPrint& commonPrint();

}  // namespace zup::common
