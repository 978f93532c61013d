// Closed enumerations of the client with their stored names.
//
// Every enumeration declares its values in order and one entry per value in an
// EnumTraits specialisation: the value's own name and, where it differs, the name it is
// stored and sent under. The helpers below give the names, the text form used in logs
// ("Mode.rule") and the strict reader of stored names.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace zup::enums {

struct EnumEntry {
  std::string_view name;
  // nullptr when the stored name is the value's own name.
  const char* stored = nullptr;
};

template <class E>
struct EnumTraits;

#define ZUP_ENUM_TRAITS(E, ...)                                                  \
  template <>                                                                    \
  struct EnumTraits<E> {                                                         \
    static constexpr std::string_view kName = #E;                                \
    static constexpr auto kEntries = std::to_array<EnumEntry>({__VA_ARGS__});    \
  }

// Raised when a stored name matches no value; the message names the text and lists the
// supported names: "`x` is not one of the supported values: a, b, c".
class UnknownNameError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

template <class E>
constexpr std::size_t Count() {
  return EnumTraits<E>::kEntries.size();
}

template <class E>
constexpr std::size_t Index(E value) {
  return static_cast<std::size_t>(value);
}

template <class E>
constexpr std::array<E, Count<E>()> Values() {
  std::array<E, Count<E>()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

template <class E>
constexpr std::string_view Name(E value) {
  return EnumTraits<E>::kEntries[Index(value)].name;
}

template <class E>
constexpr std::string_view StoredName(E value) {
  const EnumEntry& e = EnumTraits<E>::kEntries[Index(value)];
  return e.stored != nullptr ? std::string_view(e.stored) : e.name;
}

// The text form for logs: the enumeration's name, a full stop and the value's name.
template <class E>
std::string Text(E value) {
  std::string out(EnumTraits<E>::kName);
  out += '.';
  out += Name(value);
  return out;
}

template <class E>
constexpr std::optional<E> FromStored(std::string_view stored) {
  for (std::size_t i = 0; i < Count<E>(); ++i) {
    if (StoredName(static_cast<E>(i)) == stored) return static_cast<E>(i);
  }
  return std::nullopt;
}

std::string UnsupportedValueMessage(std::string_view text, const EnumEntry* entries, std::size_t count);

template <class E>
E ParseStored(std::string_view stored) {
  if (auto v = FromStored<E>(stored)) return *v;
  throw UnknownNameError(
      UnsupportedValueMessage(stored, EnumTraits<E>::kEntries.data(), EnumTraits<E>::kEntries.size()));
}

// True for every enumeration type that declares its traits.
template <class E>
concept Enumeration = std::is_enum_v<E> && requires { EnumTraits<E>::kEntries; };

}  // namespace zup::enums
