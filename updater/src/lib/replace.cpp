#include "updater/src/lib/replace.h"

#include "updater/src/lib/common.h"
#include "updater/src/lib/manifest.h"

namespace zup::updater {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMovedTag = "\tmoved";
constexpr std::string_view kCreatedTag = "\tnew";

// Journal lines are trimmed when read, and a tab separates a name from its record, so a name
// with control characters or white space at either end could come back as another name.
bool IsJournallable(std::string_view name) {
  if (name.empty() || IsAsciiSpace(name.front()) || IsAsciiSpace(name.back())) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

// A single component of the installation folder, never a path that leads elsewhere.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos;
}

engine::Result<void> Record(OutFile& journal, std::string_view line) {
  if (auto w = journal.Write(std::string(line) + "\n"); !w) return engine::Wrap(w.error(), "journal");
  (void)journal.Sync();  // a failed flush leaves the line with the system; nothing better to do
  return {};
}

// Deletes what the journal says the replace created. Only a name recorded as created, and
// without a copy in the backup, is deleted: an entry whose move into the backup failed is
// still the installed version and stays.
bool UndoCreated(FileSystem& fs, const stdfs::path& dir) {
  auto text = fs.ReadFile(journal_path(dir));
  if (!text) return fs.Type(journal_path(dir)) == FileType::kNone;
  bool ok = true;
  const stdfs::path backup = dir / kBackupName;
  for (const auto& e : ParseJournal(*text)) {
    if (e.state != JournalEntry::State::kCreated || !IsPlainName(e.name) || IsNeverInstalled(e.name)) continue;
    if (fs.Type(backup / e.name) != FileType::kNone) continue;
    if (fs.Type(dir / e.name) == FileType::kNone) continue;
    if (!remove_path(fs, dir / e.name)) ok = false;
  }
  return ok;
}

UndoOutcome Undo(FileSystem& fs, const stdfs::path& dir) {
  bool created_removed = UndoCreated(fs, dir);
  bool restored = restore_backup(fs, dir);
  UndoOutcome out{created_removed && restored};
  if (out.complete) (void)fs.RemoveAll(dir / kBackupName);
  return out;
}

}  // namespace

stdfs::path journal_path(const stdfs::path& dir) { return dir / kBackupName / kJournalName; }

bool IsNeverInstalled(std::string_view name) {
  return name.starts_with(".zup-") || name == "__MACOSX" || name == "ZUP_BUILD";
}

std::vector<JournalEntry> ParseJournal(std::string_view text) {
  std::vector<JournalEntry> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && IsAsciiSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsAsciiSpace(line.back())) line.remove_suffix(1);
    if (line.empty()) continue;
    JournalEntry e;
    size_t tab = line.find('\t');
    e.name = std::string(line.substr(0, tab));
    if (tab != std::string_view::npos) {
      std::string_view tag = line.substr(tab);
      if (tag == kMovedTag) e.state = JournalEntry::State::kMoved;
      else if (tag == kCreatedTag) e.state = JournalEntry::State::kCreated;
    }
    bool found = false;
    for (auto& o : out) {
      if (o.name != e.name) continue;
      found = true;
      // A plain line never takes back what a record said was done.
      if (e.state != JournalEntry::State::kTouching) o.state = e.state;
    }
    if (!found) out.push_back(std::move(e));
  }
  return out;
}

engine::Result<void> remove_path(FileSystem& fs, const stdfs::path& p) {
  if (fs.Type(p) == FileType::kDirectory) return fs.RemoveAll(p);
  return fs.RemoveFile(p);
}

engine::Result<void> copy_tree(FileSystem& fs, const stdfs::path& from, const stdfs::path& to) {
  if (fs.Type(from) == FileType::kDirectory) {
    if (auto r = fs.CreateDirectories(to); !r) return r;
    auto names = fs.List(from);
    if (!names) return names.error();
    for (const auto& n : *names)
      if (auto r = copy_tree(fs, from / n, to / n); !r) return r;
    return {};
  }
  if (to.has_parent_path())
    if (auto r = fs.CreateDirectories(to.parent_path()); !r) return r;
  return fs.CopyFile(from, to);
}

engine::Result<std::vector<std::string>> replace_install(FileSystem& fs, const stdfs::path& dir,
                                                         const stdfs::path& staging) {
  const stdfs::path backup = dir / kBackupName;
  const stdfs::path committed = dir / kCommittedName;
  if (fs.Type(backup) != FileType::kNone) {
    // The recovery before this run removes every backup it could restore; one that is still
    // here and not committed holds what it could not put back, the only copy of it.
    if (fs.Type(committed) == FileType::kNone)
      return engine::NewError("stale backup not removable: it holds entries an earlier run could not restore");
    if (auto r = fs.RemoveAll(backup); !r) return engine::Wrap(r.error(), "stale backup not removable");
  }
  if (fs.Type(committed) != FileType::kNone) {
    if (auto r = fs.RemoveFile(committed); !r) return engine::Wrap(r.error(), "stale committed marker not removable");
  }
  if (auto r = fs.CreateDirectories(backup); !r) return engine::Wrap(r.error(), "create backup dir");
  auto journal = fs.OpenAppend(journal_path(dir));
  if (!journal) return engine::Wrap(journal.error(), "open journal");
  auto names = fs.List(staging);
  if (!names) return engine::Wrap(names.error(), "read staging");

  std::vector<std::string> installed;
  for (const auto& name : *names) {
    if (IsNeverInstalled(name)) continue;
    if (!IsJournallable(name)) return engine::NewError("journal: entry name cannot be recorded: " + QuotedForm(name));
    if (auto r = Record(**journal, name); !r) return r.error();
    const stdfs::path target = dir / name;
    if (fs.Type(target) != FileType::kNone) {
      if (auto r = fs.Rename(target, backup / name); !r) return engine::Wrap(r.error(), "backup %s", name);
      if (auto r = Record(**journal, name + std::string(kMovedTag)); !r) return r.error();
    } else {
      // Recorded before the copy starts, so a copy that breaks off half-way is removed too.
      if (auto r = Record(**journal, name + std::string(kCreatedTag)); !r) return r.error();
    }
    if (auto r = copy_tree(fs, staging / name, target); !r) return engine::Wrap(r.error(), "copy %s", name);
    installed.push_back(name);
  }
  return installed;
}

bool restore_backup(FileSystem& fs, const stdfs::path& dir) {
  const stdfs::path backup = dir / kBackupName;
  if (fs.Type(backup) == FileType::kNone) return true;
  auto names = fs.List(backup);
  if (!names) return false;
  bool ok = true;
  for (const auto& name : *names) {
    if (name == kJournalName) continue;
    const stdfs::path target = dir / name;
    if (fs.Type(target) != FileType::kNone) (void)remove_path(fs, target);
    if (!fs.Rename(backup / name, target)) ok = false;
  }
  return ok;
}

UndoOutcome rollback_install(FileSystem& fs, const stdfs::path& dir) {
  if (fs.Type(dir / kCommittedName) != FileType::kNone) return {};
  UndoOutcome out;
  if (fs.Type(dir / kBackupName) != FileType::kNone) out = Undo(fs, dir);
  (void)fs.RemoveAll(dir / kStagingName);
  return out;
}

UndoOutcome recover_leftovers(FileSystem& fs, const stdfs::path& dir) {
  const stdfs::path backup = dir / kBackupName;
  const stdfs::path committed = dir / kCommittedName;
  if (fs.Type(backup) == FileType::kNone) {
    if (fs.Type(committed) != FileType::kNone) (void)fs.RemoveFile(committed);
    return {};
  }
  if (fs.Type(committed) == FileType::kNone) return Undo(fs, dir);
  (void)fs.RemoveAll(backup);
  if (fs.Type(backup) == FileType::kNone) (void)fs.RemoveFile(committed);
  return {};
}

FinalizeOutcome finalize_backup(FileSystem& fs, const stdfs::path& dir) {
  const stdfs::path backup = dir / kBackupName;
  const stdfs::path committed = dir / kCommittedName;
  (void)fs.RemoveAll(dir / kStagingName);
  // The marker goes first: a run that ends while the backup is half deleted must leave a
  // backup that the next run deletes, not one that it restores over the healthy install.
  bool marked = false;
  if (fs.Type(backup) != FileType::kNone) marked = bool(WriteWholeFile(fs, committed, "1"));
  auto removed = fs.RemoveAll(backup);
  if (removed || fs.Type(backup) == FileType::kNone) {
    if (fs.Type(committed) != FileType::kNone) (void)fs.RemoveFile(committed);
    return FinalizeOutcome::kRemoved;
  }
  return marked ? FinalizeOutcome::kMarkedCommitted : FinalizeOutcome::kNeither;
}

}  // namespace zup::updater
