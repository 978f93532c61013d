#pragma once
// Small helpers the updater's files share.

#include <string_view>
#include <system_error>

#include "core/engine/common/errors/errors.h"

namespace zup::updater {

// C's isspace in the "C" locale.
inline bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A failed system call's errno as the error of one step.
inline engine::Error ErrnoError(std::string_view step, int err) {
  return engine::SysError(step, std::error_code(err, std::generic_category()));
}

}  // namespace zup::updater
