#pragma once
// Unpacks a verified package into the staging folder. No entry can write outside it: each
// name is checked before anything is created for it.

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "updater/src/lib/fs.h"
#include "updater/src/lib/verify.h"

namespace zup::updater {

// The path below the staging folder that an entry name stands for, or none when the name
// could leave it: a NUL, a drive or network prefix, a leading separator, or ".." rising above
// the top at any point. Both "/" and "\" separate components; "." components are dropped.
std::optional<std::filesystem::path> EnclosedName(std::string_view name);

// Removes and re-creates `staging`, then writes every entry of the package into it.
engine::Result<void> extract_package(FileSystem& fs, const Package& package, const std::filesystem::path& staging);

}  // namespace zup::updater
