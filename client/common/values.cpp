/*
 * Compares, hashes and prints JSON values, and holds the small text and hash helpers that the
 * header's templates call. Equality and hash are a pair: values that JsonDeepEquals treats as
 * equal must hash alike in JsonDeepHash, so a change to one may need a matching change to the
 * other. Comparing, hashing and printing walk nested arrays and objects by recursion, and the
 * printers append to a string the caller owns.
 */
#include "client/common/values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zup::common {
namespace {

bool IsIntegral(const Json& v) { return v.is_number_integer(); }

// Compares two integral JSON numbers exactly, unsigned values beyond int64 included.
bool IntegersEqual(const Json& a, const Json& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  if (a.is_number_unsigned()) {
    std::int64_t bv = b.get<std::int64_t>();
    return bv >= 0 && static_cast<std::uint64_t>(bv) == a.get<std::uint64_t>();
  }
  // Swapping puts the unsigned operand first, so the branch above settles it and the recursion
  // goes one level deep.
  if (b.is_number_unsigned()) return IntegersEqual(b, a);
  return a.get<std::int64_t>() == b.get<std::int64_t>();
}

}  // namespace

bool JsonDeepEquals(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // Integers skip the double path because 9007199254740993 and 9007199254740992 would round to
    // the same double and compare equal.
    if (IsIntegral(a) && IsIntegral(b)) return IntegersEqual(a, b);
    return a.get<double>() == b.get<double>();
  }
  // This test comes after the number case, as 1 and 1.0 have different type tags yet must be
  // equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      // With equal sizes and unique keys, finding each key of a in b is enough; no second pass
      // from b is needed.
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !JsonDeepEquals(it.value(), *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!JsonDeepEquals(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::size_t JsonDeepHash(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      // Order-free: entries are combined by addition.
      std::size_t h = 0x9e3779b9u + v.size();
      for (auto it = v.begin(); it != v.end(); ++it) h += HashCombine(HashText(it.key()), JsonDeepHash(it.value()));
      return h;
    }
    case Json::value_t::array: {
      std::size_t h = v.size();
      for (const auto& item : v) h = HashCombine(h, JsonDeepHash(item));
      return h;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      // Integers hash through double so that 1 and 1.0 agree. Large integers that round to one
      // double merely collide, which a hash may do.
      double d = v.get<double>();
      return std::hash<double>{}(d == 0.0 ? 0.0 : d);
    }
    case Json::value_t::string:
      return HashText(v.get_ref<const std::string&>());
    case Json::value_t::boolean:
      return v.get<bool>() ? 3 : 2;
    default:
      return 1;
  }
}

void AppendJsonText(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      out += DoubleText(v.get<double>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        AppendJsonText(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += it.key();
        out += ": ";
        AppendJsonText(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::binary:
      out += "binary";
      return;
  }
}

std::string DoubleText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, end);
  // to_chars writes 2.0 as 2, which gets .0 appended; 100000.0 comes out as 1e+05 and stays as it
  // is.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

void AppendDurationText(std::string& out, std::int64_t us) {
  if (us < 0) {
    out += '-';
    us = -us;
  }
  char buf[48];
  // Hours are neither padded nor wrapped at a day: 3725000001 gives 1:02:05.000001.
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld.%06lld", static_cast<long long>(us / 3600000000LL),
                static_cast<long long>(us / 60000000 % 60), static_cast<long long>(us / 1000000 % 60),
                static_cast<long long>(us % 1000000));
  out += buf;
}

// Order matters: swapping seed and value generally changes the result, which suits arrays and is
// why object entries are added up instead.
std::size_t HashCombine(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t HashText(std::string_view text) { return std::hash<std::string_view>{}(text); }

}  // namespace zup::common
