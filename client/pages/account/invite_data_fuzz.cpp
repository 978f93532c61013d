// The referral page's readers on any bytes (the panel's answer and the cached text): the
// usable-answer pick and the invite data; data that reads must write JSON that reads back
// to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "client/common/json_read.h"
#include "client/pages/account/invite_records.h"

namespace invite_data_fuzz {

void Body(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  zup::common::Json json = zup::common::Json::parse(text, nullptr, false);
  if (json.is_discarded()) return;
  try {
    std::optional<zup::common::Json> usable = zup::accountpages::usableInviteData(json);
    const zup::common::Json& body = usable ? *usable : json;
    auto record = zup::accountpages::InviteCodesData::fromJson(body);
    auto again = zup::accountpages::InviteCodesData::fromJson(zup::common::Json::parse(record.toJson().dump()));
    if (!(again == record)) std::abort();
  } catch (const zup::common::JsonReadError&) {
  }
}

}  // namespace invite_data_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  invite_data_fuzz::Body(data, size);
  return 0;
}
