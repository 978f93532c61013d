// The account's answer readers on any bytes: the first byte picks the user information,
// the subscription or the guest configuration; a record that reads must write JSON that
// reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/common/json_read.h"
#include "client/pannel/account/account_records.h"

namespace account_answer_fuzz {

template <class Record>
void RoundTrip(const zup::common::Json& json) {
  Record record = Record::fromJson(json);
  Record again = Record::fromJson(zup::common::Json::parse(record.toJson().dump()));
  if (!(again == record)) std::abort();
}

void Body(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  zup::common::Json json = zup::common::Json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    (void)zup::pannel::decodeUnicode(text);
    return;
  }
  try {
    switch (data[0] % 3) {
      case 0:
        RoundTrip<zup::pannel::UserInfo>(json);
        break;
      case 1:
        RoundTrip<zup::pannel::UserSubscribe>(json);
        break;
      default:
        RoundTrip<zup::pannel::GuestConfig>(json);
        break;
    }
  } catch (const zup::common::JsonReadError&) {
  }
}

}  // namespace account_answer_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  account_answer_fuzz::Body(data, size);
  return 0;
}
