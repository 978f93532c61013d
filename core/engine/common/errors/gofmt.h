#pragma once
// printf-like text formatting for the messages the engine writes: the verbs %v %s %d %q %x %X
// %o %b %c %t %f %e %g %p %T %w with flags (# + - space 0), width and precision.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace engine {

class Error;
using Duration = std::chrono::nanoseconds;
using SystemTime = std::chrono::system_clock::time_point;

// "1.5s", "300ms", "2m0s", "1h0m0s", "0s": a duration as the engine's messages print it.
std::string FormatDuration(Duration d);
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<Duration>(d));
}
// RFC 3339 with nanoseconds and trailing zeros dropped; UTC as "Z", else the local offset.
std::string FormatRFC3339Nano(SystemTime t, bool utc = false);
std::string FormatRFC3339(SystemTime t, bool utc = false);
// A double-quoted literal: quotes, backslashes and non-printing characters escaped, stray bytes as \xNN.
std::string Quote(std::string_view s);

namespace fmtdetail {

template <class T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasGoString = requires(const T& v) {
  { v.GoString() } -> std::convertible_to<std::string>;
};

struct Arg {
  enum Kind : uint8_t { kBool, kInt, kUint, kFloat, kString, kBytes, kError, kDuration, kTime, kCustom, kList, kPointer };
  Kind kind;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  };
  std::string_view s;
  const void* ptr = nullptr;
  // kCustom / kList: writes the value for the verb ('v', 's', ... ; sharp for %#v).
  void (*write)(const void* p, std::string& out, char verb, bool sharp) = nullptr;
  const std::type_info* type = nullptr;
};

std::string TypeName(const std::type_info& t);
void WriteArg(std::string& out, const Arg& a, char verb, bool sharp);

template <class T>
Arg Make(const T& v);

template <class T>
void WriteCustom(const void* p, std::string& out, char verb, bool sharp) {
  const T& v = *static_cast<const T*>(p);
  if constexpr (HasGoString<T>) {
    if (sharp && verb == 'v') {
      out += v.GoString();
      return;
    }
  }
  if constexpr (HasString<T>) {
    out += v.String();
  } else {
    (void)v;
    out += "?";
  }
  (void)verb;
}

template <class T>
void WriteList(const void* p, std::string& out, char verb, bool sharp) {
  const T& v = *static_cast<const T*>(p);
  out += '[';
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ' ';
    first = false;
    WriteArg(out, Make(e), verb, sharp);
  }
  out += ']';
}

template <class T>
Arg Make(const T& v) {
  using U = std::remove_cvref_t<T>;
  Arg a{};
  a.type = &typeid(U);
  if constexpr (std::is_same_v<U, bool>) {
    a.kind = Arg::kBool;
    a.b = v;
  } else if constexpr (std::is_enum_v<U>) {
    if constexpr (HasString<U>) {
      a.kind = Arg::kCustom, a.ptr = &v, a.write = &WriteCustom<U>;
    } else {
      a.kind = Arg::kInt;
      a.i = static_cast<int64_t>(v);
    }
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    a.kind = Arg::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<U>) {
    a.kind = Arg::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<U>) {
    a.kind = Arg::kFloat;
    a.f = v;
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    a.kind = Arg::kString;
    a.s = std::string_view(v);
  } else if constexpr (std::is_same_v<U, std::span<const uint8_t>> || std::is_same_v<U, std::span<uint8_t>> ||
                       std::is_same_v<U, std::vector<uint8_t>>) {
    a.kind = Arg::kBytes;
    a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (std::is_same_v<U, Error>) {
    a.kind = Arg::kError;
    a.ptr = &v;
  } else if constexpr (requires { typename U::rep; typename U::period; std::chrono::duration_cast<Duration>(v); }) {
    a.kind = Arg::kDuration;
    a.i = std::chrono::duration_cast<Duration>(v).count();
  } else if constexpr (std::is_same_v<U, SystemTime>) {
    a.kind = Arg::kTime;
    a.i = std::chrono::duration_cast<Duration>(v.time_since_epoch()).count();
  } else if constexpr (HasString<U> || HasGoString<U>) {
    a.kind = Arg::kCustom;
    a.ptr = &v;
    a.write = &WriteCustom<U>;
  } else if constexpr (std::is_pointer_v<U>) {
    a.kind = Arg::kPointer;
    a.u = reinterpret_cast<uintptr_t>(v);
  } else if constexpr (requires { v.begin(); v.end(); }) {
    if constexpr (requires { v.data(); v.size(); } && sizeof(*v.data()) == 1 &&
                  std::is_integral_v<std::remove_cvref_t<decltype(*v.data())>>) {
      a.kind = Arg::kBytes;
      a.s = std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
    } else {
      a.kind = Arg::kList;
      a.ptr = &v;
      a.write = &WriteList<U>;
    }
  } else {
    static_assert(sizeof(U) == 0, "type cannot be formatted");
  }
  return a;
}

// Formats with the argument list; every %w argument that is an Error is appended to
// `wrapped` when it is given.
std::string Format(std::string_view format, std::span<const Arg> args, std::vector<Error>* wrapped);

}  // namespace fmtdetail

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const fmtdetail::Arg list[] = {fmtdetail::Make(args)..., fmtdetail::Arg{}};
  return fmtdetail::Format(format, std::span(list, sizeof...(A)), nullptr);
}

}  // namespace engine
