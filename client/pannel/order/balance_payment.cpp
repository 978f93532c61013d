/*
 * Converts yuan and real cents to whole cents; NaN, infinities and magnitudes from 9.0e18 up
 * become 0.
 */
#include "client/pannel/order/balance_payment.h"

#include <cmath>

namespace zup::pannel {

std::int64_t roundCents(double cents) {
  if (!std::isfinite(cents) || std::abs(cents) >= 9.0e18) return 0;
  return static_cast<std::int64_t>(std::llround(cents));
}

std::int64_t yuanToCents(double yuan) { return roundCents(yuan * 100.0); }

}  // namespace zup::pannel
