// A subscription's traffic figures as its server reports them.
#pragma once

#include <cstdint>

#include "client/common/record.h"

namespace zup::models {

using common::Json;

class SubscriptionInfo {
#define ZUP_FIELDS(F)                 \
  F(std::int64_t, upload, 0)          \
  F(std::int64_t, download, 0)        \
  F(std::int64_t, total, 0)           \
  F(std::int64_t, expire, 0)
  ZUP_RECORD(SubscriptionInfo, ZUP_FIELDS)
#undef ZUP_FIELDS

  // Keys "upload", "download", "total", "expire"; each 0 when absent.
  static SubscriptionInfo fromJson(const Json& json);
  Json toJson() const;
};

}  // namespace zup::models
