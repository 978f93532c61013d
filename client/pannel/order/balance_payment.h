// The balance rules of the payment page, in whole cents: how much of the account's funds
// (balance plus commission) pays an order, what is left for a payment method, and whether
// that rest is too small for a method to charge.
#pragma once

#include <cstdint>

namespace zup::pannel {

// Yuan to whole cents, halves away from zero (19.99 gives 1999).
std::int64_t yuanToCents(double yuan);
// Cents held as a real (balances), rounded the same way.
std::int64_t roundCents(double cents);

struct BalancePayment {
  std::int64_t totalCents = 0;
  std::int64_t availableFundsCents = 0;
  std::int64_t minimumCents = 200;
  bool useBalance = false;
  bool allowBalance = true;  // false for top-ups

  std::int64_t appliedCents() const { return availableFundsCents < totalCents ? availableFundsCents : totalCents; }
  std::int64_t remainderCents() const { return totalCents - appliedCents(); }
  bool belowMinimum() const { return remainderCents() > 0 && remainderCents() < minimumCents; }
  bool canUseBalance() const { return allowBalance && availableFundsCents > 0 && !belowMinimum(); }
  std::int64_t amountDueCents() const { return useBalance ? remainderCents() : totalCents; }
  bool gatewayRequired() const { return !(useBalance && availableFundsCents >= totalCents); }
  bool balanceCovers() const { return availableFundsCents >= totalCents; }
};

}  // namespace zup::pannel
