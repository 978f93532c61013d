// The dedicated readers on any bytes: the first byte picks the record; bytes that are no
// JSON go through the HTML reader and the place and name helpers. Nothing may fail, and the
// readers' fallbacks must hold (budgets at least 1, prices at least 0, upper-case codes).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/pannel/dedicated/dedicated_display.h"
#include "client/pannel/dedicated/dedicated_records.h"

namespace dedicated_answer_fuzz {

using zup::common::Json;
namespace d = zup::pannel::dedicated;

void Check(bool holds) {
  if (!holds) std::abort();
}

void Prices(const d::DedicatedPrices& prices) {
  for (const auto& [period, cents] : prices) Check(cents >= 0);
  if (auto h = d::offerHeadline(prices)) Check(!h->savingPerMonth || *h->savingPerMonth >= 0);
}

void Body(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) {
    (void)d::htmlToText(text);
    (void)d::dedicatedCityName(text);
    (void)d::dedicatedCountryName(text);
    (void)d::dedicatedOfferName(text);
    return;
  }
  if (!json.is_object()) json = Json{{"data", json}};
  switch (data[0] % 4) {
    case 0: {
      d::DedicatedCatalog c = d::DedicatedCatalog::fromJson(json);
      for (const auto& offer : c.offers) {
        Prices(offer.prices);
        for (const auto& r : offer.regions) {
          Check(!r.id.empty());
          (void)d::dedicatedOfferQuotaLabel(offer, &r, [](std::int64_t b) { return d::formatBytes(b); });
        }
      }
      break;
    }
    case 1: {
      d::DedicatedMachine m = d::DedicatedMachine::fromJson(json);
      Check(m.provisioningBudgetMinutes >= 1);
      Check(!m.expiredAt || *m.expiredAt >= 1);
      Check(!m.provisioning || m.provisioning->startedAt > 0);
      Prices(m.renewPrices);
      (void)d::dedicatedStatusView(m);
      (void)d::usageTone(m);
      (void)d::formatBytes(m.usedBytes);
      (void)d::ipChangeAvailability(m, zup::common::DateTime::fromMillisecondsSinceEpoch(1700000000000));
      break;
    }
    case 2: (void)d::DedicatedRefundQuote::fromJson(json); break;
    default: (void)d::DedicatedTerms::fromJson(json); break;
  }
}

}  // namespace dedicated_answer_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  dedicated_answer_fuzz::Body(data, size);
  return 0;
}
