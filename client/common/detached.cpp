#include "client/common/detached.h"

#include <exception>

#include "client/common/common_print.h"

namespace zup::common {

QCoro::Task<void> runDetached(QCoro::Task<void> task, std::string what) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    commonPrint().log(what + " failed: " + e.what(), enums::LogLevel::warning);
  }
}

}  // namespace zup::common
