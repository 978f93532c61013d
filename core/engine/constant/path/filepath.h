#pragma once
// Path operations with the rules of both platforms the engine knows: POSIX (this build) and
// Windows (drive letters, UNC shares, device names, ";" lists with quoted parts). They are
// pure text functions, so the Windows rules are checked on any build.

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::constant::filepath {

enum class Flavor { kPosix, kWindows };
#ifdef _WIN32
inline constexpr Flavor kHost = Flavor::kWindows;
#else
inline constexpr Flavor kHost = Flavor::kPosix;
#endif

char Separator(Flavor f = kHost);
char ListSeparator(Flavor f = kHost);

// The shortest equivalent name: repeated separators, "." and ".." elements resolved
// lexically; "." for an empty result. On Windows "/" becomes "\".
std::string Clean(std::string_view path, Flavor f = kHost);
// The non-empty elements joined with the separator, then cleaned; "" when all are empty.
std::string Join(const std::vector<std::string_view>& elems, Flavor f = kHost);
bool IsAbs(std::string_view path, Flavor f = kHost);
// The leading volume: "C:", "\\host\share", "\\?\C:" ... on Windows; always "" on POSIX.
std::string_view VolumeName(std::string_view path, Flavor f = kHost);
// A path that joined to base gives target, or an error when none exists lexically.
Result<std::string> Rel(std::string_view base, std::string_view target, Flavor f = kHost);
// True for a relative path that stays inside the directory it is evaluated in: not empty,
// not absolute, never above it through "..", and on Windows free of drive letters, colons
// and reserved device names (CON, NUL, COM1, ...).
bool IsLocal(std::string_view path, Flavor f = kHost);
// True for a Windows reserved device name element ("NUL", "com1.txt", "CONIN$").
bool IsReservedName(std::string_view element);
// The list at the list separator (":" POSIX, ";" Windows where double-quoted parts may hold
// ";" and lose their quotes); an empty text gives an empty list.
std::vector<std::string> SplitList(std::string_view list, Flavor f = kHost);

// Slash-separated join and clean, whatever the platform (the rules of URL-style paths).
std::string SlashJoin(const std::vector<std::string_view>& elems);
std::string SlashClean(std::string_view path);

}  // namespace engine::constant::filepath
