/*
 * Gives the atomic Bool and Int64 their JSON and YAML decoding, along with the error and time
 * helpers that the header's templates call. Text passes through Decode, which parses it without
 * throwing, checks the JSON type and returns either a plain value or an Error. The Unmarshal
 * methods store that plain value as their last step, so a failed decode never touches the atomic.
 */
#include "core/engine/common/atomic/atomic.h"

#include <nlohmann/json.hpp>

namespace engine::common::atomic {
namespace internal {

Error JsonError(const std::exception& e) { return NewError(e.what()); }

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // The zero time point stands for "no time", which encodes as the first instant of year 1.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339Nano(t, true);
}

}  // namespace internal

namespace {

template <class T>
Result<T> Decode(std::string_view data) {
  // With exceptions switched off, malformed text, trailing text and empty input come back as a
  // discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded()) return NewError("invalid JSON");
  try {
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return NewError("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type bool");
      return j.get<bool>();
    } else {
      // Refuses 1.5, strings and null. An integer too large for uint64 is refused here too, since
      // the parser turns it into a floating-point number.
      if (!j.is_number_integer()) {
        return NewError("json: cannot unmarshal " + std::string(j.type_name()) + " into Go value of type int64");
      }
      // The library's conversion to int64 does not check the range: 9223372036854775808, one above
      // the maximum, would come out negative.
      if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return NewError("json: cannot unmarshal number " + j.dump() + " into Go value of type int64");
      }
      return j.get<int64_t>();
    }
  } catch (const std::exception& e) {
    return internal::JsonError(e);
  }
}

}  // namespace

Result<void> Bool::UnmarshalJSON(std::string_view data) {
  auto v = Decode<bool>(data);
  if (!v) return v.error();
  Store(*v);
  return Ok();
}

// The callback writes to a local, so one that fails halfway leaves the atomic as it was.
Result<void> Bool::UnmarshalYAML(const std::function<Result<void>(bool&)>& decode) {
  bool tmp = false;
  if (auto r = decode(tmp); !r) return r;
  Store(tmp);
  return Ok();
}

void to_json(nlohmann::json& j, const Bool& b) { j = b.Load(); }
// get throws when the JSON is not a boolean, and it runs before Store, so the old value survives
// the exception.
void from_json(const nlohmann::json& j, Bool& b) { b.Store(j.get<bool>()); }

Result<void> Int64::UnmarshalJSON(std::string_view data) {
  auto v = Decode<int64_t>(data);
  if (!v) return v.error();
  Store(*v);
  return Ok();
}

Result<void> Int64::UnmarshalYAML(const std::function<Result<void>(int64_t&)>& decode) {
  int64_t tmp = 0;
  if (auto r = decode(tmp); !r) return r;
  Store(tmp);
  return Ok();
}

void to_json(nlohmann::json& j, const Int64& v) { j = v.Load(); }
void from_json(const nlohmann::json& j, Int64& v) { v.Store(j.get<int64_t>()); }

}  // namespace engine::common::atomic
