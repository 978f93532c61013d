#pragma once
// Replaces the installation's top-level entries with those of the staging folder. Every
// replaced entry moves into the backup folder, and a journal inside it records, flushed
// line by line, what the replace is about to touch and what it did, so that a failed run can
// be rolled back and a killed run repaired by the next one.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "updater/src/lib/fs.h"

namespace zup::updater {

inline constexpr std::string_view kStagingName = ".zup-staging";
inline constexpr std::string_view kBackupName = ".zup-backup";
inline constexpr std::string_view kJournalName = ".zup-journal";
inline constexpr std::string_view kCommittedName = ".zup-backup-committed";

std::filesystem::path journal_path(const std::filesystem::path& dir);

// Top-level names of a package that are never installed: the build marker, macOS archive
// metadata and the updater's own working names.
bool IsNeverInstalled(std::string_view name);

// One name of the journal and what became of it. A name with only its first record was
// left as it was: its move into the backup never happened, or failed.
struct JournalEntry {
  enum class State : uint8_t { kTouching, kMoved, kCreated };
  std::string name;
  State state = State::kTouching;
};
// Reads the journal text: lines split at line feeds, trimmed, empty ones skipped; the last
// record of what was done to a name holds.
std::vector<JournalEntry> ParseJournal(std::string_view text);

// Gives the names it installed, or the first failure ("backup client: permission denied").
// It never undoes anything itself.
engine::Result<std::vector<std::string>> replace_install(FileSystem& fs, const std::filesystem::path& dir,
                                                         const std::filesystem::path& staging);

// Whether an undo put every entry back. When it did not, the backup folder is kept, so the
// earlier version is not lost and the next run's recovery tries again.
struct UndoOutcome {
  bool complete = true;
};
UndoOutcome rollback_install(FileSystem& fs, const std::filesystem::path& dir);
UndoOutcome recover_leftovers(FileSystem& fs, const std::filesystem::path& dir);

enum class FinalizeOutcome : uint8_t { kRemoved, kMarkedCommitted, kNeither };
FinalizeOutcome finalize_backup(FileSystem& fs, const std::filesystem::path& dir);

// Moves every backed-up entry back into `dir`; false when any could not be put back.
bool restore_backup(FileSystem& fs, const std::filesystem::path& dir);
engine::Result<void> copy_tree(FileSystem& fs, const std::filesystem::path& from, const std::filesystem::path& to);
engine::Result<void> remove_path(FileSystem& fs, const std::filesystem::path& p);

}  // namespace zup::updater
