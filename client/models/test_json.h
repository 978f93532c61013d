#pragma once
// The JSON shorthand of the models' tests.

#include "client/common/values.h"

namespace zup::models::test {

inline common::Json J(const char* text) { return common::Json::parse(text); }

}  // namespace zup::models::test
