/*
 * Writes each line to standard output first, then to the sink if one is attached.
 */
#include "client/common/common_print.h"

#include <cstdio>

namespace zup::common {

void CommonPrint::log(const std::string& text, enums::LogLevel level) {
  const std::string line = "[APP] " + text;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed before the sink runs, so the line is out even if the sink throws.
  std::fflush(stdout);
  if (sink_) sink_(level, line);
}

CommonPrint::Sink CommonPrint::attach(Sink sink) {
  Sink old = std::move(sink_);
  sink_ = std::move(sink);
  return old;
}

CommonPrint& commonPrint() {
  static CommonPrint instance;
  return instance;
}

}  // namespace zup::common
