// What the client reads from outside: the core link's JSON lines (a reply or event record,
// and the event inside it), and the records it reads from the core, the panel and its own
// settings file. Readers raise their format errors as exceptions, which is how the callers
// take them; anything else (a crash, a read past a buffer, an escaping non-std exception)
// is a fault. The first byte picks the reader.

#include <exception>
#include <string_view>

#include "client/common/json_read.h"
#include "client/models/common.h"
#include "client/models/config.h"
#include "client/models/core.h"
#include "client/models/engine_settings.h"
#include "client/models/profile.h"
#include "client/models/subscription_info.h"

using namespace zup;
using common::Json;

namespace {

void Read(uint8_t which, const Json& j) {
  switch (which % 14) {
    case 0: {
      auto r = models::ActionResult::fromJson(j);
      if (r.isEvent() && r.data().value.is_object()) (void)models::CoreEvent::fromJson(r.data().value);
      (void)r.toJson();
      break;
    }
    case 1: (void)models::CoreEvent::fromJson(j).toJson(); break;
    case 2: (void)models::Config::compatibleFromJson(j); break;
    case 3: (void)models::Profile::fromJson(j); break;
    case 4: (void)models::SubscriptionInfo::fromJson(j); break;
    case 5: (void)models::Proxy::fromJson(j); break;
    case 6: (void)models::Group::fromJson(j); break;
    case 7: (void)models::Log::fromJson(j); break;
    case 8: (void)models::TrackerInfo::fromJson(j); break;
    case 9: (void)models::Traffic::fromJson(j); break;
    case 10: (void)models::Delay::fromJson(j); break;
    case 11: (void)models::ExternalProvider::fromJson(j); break;
    case 12: (void)models::OrvexConfig::fromJson(j); break;
    case 13: (void)models::IpInfo::fromJson(j, "ip", "country_code"); break;
  }
}

}  // namespace

// A function of C++ linkage: GCC 12 gives lambdas inside an extern "C" function clashing
// assembler names.
static int FuzzOne(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  try {
    Json j = common::json::Parse(text);
    Read(data[0], j);
  } catch (const std::exception&) {
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzOne(data, size); }
