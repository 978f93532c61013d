/*
 * Runs the replace, roll-back, recovery and finalize functions on real files in a temporary
 * folder, with FaultFs failing chosen operations. The fixture lays out an old installation and a
 * staging folder inside it; a test then replaces, breaks or undoes something and checks the
 * resulting tree, the journal or the error text. Hooks match one operation on one path, so a
 * single step fails while the rest reaches the disk, and a hook must be cleared before a step that
 * is meant to succeed. The journal parser is tested separately, on plain text.
 */
#include "updater/src/lib/replace.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "updater/src/lib/test_support.h"

namespace zup::updater {
namespace {

using namespace testing;
using Op = FaultFs::Op;

class ReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "client.exe", "old client", true);
    WriteFile(dir_ / "lib" / "a.dll", "old a");
    WriteFile(dir_ / "lib" / "only-old.dll", "only in the old folder");
    WriteFile(dir_ / "keep.txt", "not in the package");
    WriteFile(dir_ / ".zup-installed-build", "10");
    // Taken before the staging folder is written, so a tree equal to original_ also proves that
    // staging, backup, journal and marker are gone.
    original_ = Snapshot(dir_);

    WriteFile(staging_ / "client.exe", "new client", true);
    WriteFile(staging_ / "lib" / "a.dll", "new a");
    WriteFile(staging_ / "added.txt", "new file");
    // This entry and the next two carry names that must never be installed; the forged journal
    // must not reach the installation either.
    WriteFile(staging_ / "ZUP_BUILD", "11");
    WriteFile(staging_ / "__MACOSX" / "x", "meta");
    WriteFile(staging_ / ".zup-journal", "forged");
  }

  // The prefix test drops the staging folder and everything below it. Backup and commit marker
  // stay in the result, so comparing two of these trees also catches a change to them.
  Tree Installed() {
    Tree t = Snapshot(dir_);
    std::erase_if(t, [](const auto& kv) { return kv.first.starts_with(".zup-staging"); });
    return t;
  }

  // Members are initialised in the order they are declared: tmp_ must precede dir_, and dir_ must
  // precede staging_, since each path is built from the one before.
  TempDir tmp_;
  stdfs::path dir_ = tmp_.path() / "app";
  stdfs::path staging_ = dir_ / ".zup-staging";
  Tree original_;
  FaultFs fs_;
};

TEST_F(ReplaceTest, ReplaceThenRollBackRestoresEveryByte) {
  auto names = replace_install(fs_, dir_, staging_);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"added.txt", "client.exe", "lib"}));
  EXPECT_EQ(ReadFile(dir_ / "client.exe"), "new client");
  EXPECT_EQ(ReadFile(dir_ / "added.txt"), "new file");
  EXPECT_FALSE(stdfs::exists(dir_ / "lib" / "only-old.dll")) << "a replaced folder is replaced whole";
  EXPECT_EQ(ReadFile(dir_ / "keep.txt"), "not in the package");
  EXPECT_FALSE(stdfs::exists(dir_ / "ZUP_BUILD"));
  EXPECT_FALSE(stdfs::exists(dir_ / "__MACOSX"));
  // Each name is recorded plainly before it is touched and again with the outcome. added.txt had
  // no installed counterpart, so it is "new" and is undone by deletion; client.exe and lib were
  // "moved" and have a copy to put back.
  EXPECT_EQ(ReadFile(journal_path(dir_)), "added.txt\nadded.txt\tnew\nclient.exe\nclient.exe\tmoved\nlib\nlib\tmoved\n");

  EXPECT_TRUE(rollback_install(fs_, dir_).complete);
  EXPECT_EQ(Snapshot(dir_), original_) << Describe(Snapshot(dir_));
}

// An entry whose move into the backup failed is still the installed version: the roll-back
// must leave it, even though the journal names it and the backup has no copy of it.
TEST_F(ReplaceTest, FailedBackupMoveKeepsTheInstalledEntry) {
  // The entries go in name order, so added.txt and client.exe are already replaced when lib fails.
  // The roll-back has to undo those two and leave the third alone.
  fs_.hook = [&](Op op, const stdfs::path& a, const stdfs::path&) -> engine::Error {
    if (op == Op::kRename && a == dir_ / "lib") return engine::NewError("permission denied");
    return {};
  };
  auto names = replace_install(fs_, dir_, staging_);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().Message(), "backup lib: permission denied");
  fs_.hook = nullptr;
  EXPECT_TRUE(rollback_install(fs_, dir_).complete);
  EXPECT_EQ(Snapshot(dir_), original_) << Describe(Snapshot(dir_));
}

TEST_F(ReplaceTest, PartialCopiesAreRemovedByTheRollBack) {
  WriteFile(staging_ / "newdir" / "one", "1");
  WriteFile(staging_ / "newdir" / "two", "2");
  // The first case fails inside a folder that has an earlier version in the backup, the second
  // inside a folder that is new. One must be swapped back for the old copy, the other removed with
  // the file already copied into it.
  for (const std::string failing : {"lib/only-new.dll", "newdir/two"}) {
    if (failing == "lib/only-new.dll") WriteFile(staging_ / "lib" / "only-new.dll", "n");
    fs_.hook = [&](Op op, const stdfs::path&, const stdfs::path& to) -> engine::Error {
      if (op == Op::kCopy && to == dir_ / failing) return engine::NewError("no space left on device");
      return {};
    };
    auto names = replace_install(fs_, dir_, staging_);
    ASSERT_FALSE(names) << failing;
    // The error names the top-level entry and not the file that failed: "newdir/two" is cut at the
    // slash to "newdir".
    std::string top = failing.substr(0, failing.find('/'));
    EXPECT_EQ(names.error().Message(), "copy " + top + ": no space left on device");
    fs_.hook = nullptr;
    EXPECT_TRUE(rollback_install(fs_, dir_).complete) << failing;
    EXPECT_EQ(Snapshot(dir_), original_) << failing << "\n" << Describe(Snapshot(dir_));
    // The roll-back removed the staging folder; make it again for the next case.
    WriteFile(staging_ / "client.exe", "new client", true);
    WriteFile(staging_ / "lib" / "a.dll", "new a");
    WriteFile(staging_ / "newdir" / "one", "1");
    WriteFile(staging_ / "newdir" / "two", "2");
  }
}

// When a restore fails, the backup is the only copy of that entry: it must stay, and a
// later recovery finishes the job.
TEST_F(ReplaceTest, FailedRestoreKeepsTheBackup) {
  ASSERT_TRUE(replace_install(fs_, dir_, staging_));
  // The path tested is the source of the rename, so only the move out of the backup fails; moving
  // client.exe into it used the opposite direction.
  fs_.hook = [&](Op op, const stdfs::path& a, const stdfs::path&) -> engine::Error {
    if (op == Op::kRename && a == dir_ / ".zup-backup" / "client.exe") return engine::NewError("sharing violation");
    return {};
  };
  EXPECT_FALSE(rollback_install(fs_, dir_).complete);
  EXPECT_EQ(ReadFile(dir_ / ".zup-backup" / "client.exe"), "old client");
  EXPECT_TRUE(stdfs::exists(journal_path(dir_)));

  // A new replace must not throw the kept backup away.
  WriteFile(staging_ / "client.exe", "newer client", true);
  auto again = replace_install(fs_, dir_, staging_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "stale backup not removable: it holds entries an earlier run could not restore");

  // With the hook still set, the recovery would hit the same rename failure again.
  fs_.hook = nullptr;
  EXPECT_TRUE(recover_leftovers(fs_, dir_).complete);
  (void)fs_.RemoveAll(staging_);
  // original_ holds no staging folder, and this test wrote one again, so it is deleted before the
  // comparison.
  EXPECT_EQ(Snapshot(dir_), original_) << Describe(Snapshot(dir_));
}

TEST_F(ReplaceTest, RecoveryUndoesNewEntriesFromTheJournal) {
  ASSERT_TRUE(replace_install(fs_, dir_, staging_));
  // A journal line with a trailing carriage return names the same entry.
  WriteFile(journal_path(dir_), "added.txt\r\nadded.txt\tnew\r\n\r\nclient.exe\nclient.exe\tmoved\nlib\nlib\tmoved\n");
  // The backup has no copy of added.txt, so only its "new" record tells the recovery to delete it.
  // If the carriage return stayed part of the record, that file would remain.
  EXPECT_TRUE(recover_leftovers(fs_, dir_).complete);
  (void)fs_.RemoveAll(staging_);
  EXPECT_EQ(Snapshot(dir_), original_) << Describe(Snapshot(dir_));
}

// The marker turns the backup from something to restore into something to delete. Without it, the
// same recovery call would bring the old client back.
TEST_F(ReplaceTest, CommittedBackupIsOnlyDeleted) {
  ASSERT_TRUE(replace_install(fs_, dir_, staging_));
  WriteFile(dir_ / ".zup-backup-committed", "1");
  // Taken after the marker is written, so the comparison also requires the roll-back to leave
  // marker and backup in place. What happens to staging does not count.
  const Tree installed = Installed();
  EXPECT_TRUE(rollback_install(fs_, dir_).complete);
  EXPECT_EQ(Installed(), installed) << "a roll-back while the marker exists changes nothing";

  (void)fs_.RemoveAll(staging_);
  EXPECT_TRUE(recover_leftovers(fs_, dir_).complete);
  EXPECT_FALSE(stdfs::exists(dir_ / ".zup-backup"));
  EXPECT_FALSE(stdfs::exists(dir_ / ".zup-backup-committed"));
  EXPECT_EQ(ReadFile(dir_ / "client.exe"), "new client");

  // A stale marker alone is deleted.
  WriteFile(dir_ / ".zup-backup-committed", "1");
  EXPECT_TRUE(recover_leftovers(fs_, dir_).complete);
  EXPECT_FALSE(stdfs::exists(dir_ / ".zup-backup-committed"));
}

TEST_F(ReplaceTest, CommittedBackupThatCannotBeDeletedStays) {
  ASSERT_TRUE(replace_install(fs_, dir_, staging_));
  WriteFile(dir_ / ".zup-backup-committed", "1");
  fs_.hook = [&](Op op, const stdfs::path& a, const stdfs::path&) -> engine::Error {
    if (op == Op::kRemoveAll && a == dir_ / ".zup-backup") return engine::NewError("access denied");
    return {};
  };
  // The outcome is complete although the deletion failed, because no undo was due. The marker has
  // to outlive the backup: a backup left without it would be restored over the new version by a
  // later run.
  EXPECT_TRUE(recover_leftovers(fs_, dir_).complete);
  EXPECT_TRUE(stdfs::exists(dir_ / ".zup-backup"));
  EXPECT_TRUE(stdfs::exists(dir_ / ".zup-backup-committed"));
  EXPECT_EQ(ReadFile(dir_ / "client.exe"), "new client");
}

TEST_F(ReplaceTest, FinalizeOutcomes) {
  struct Case {
    std::string name;
    bool backup_removable, marker_writable;
    FinalizeOutcome want;
  };
  const Case cases[] = {
      {"removed", true, true, FinalizeOutcome::kRemoved},
      {"marked", false, true, FinalizeOutcome::kMarkedCommitted},
      {"neither", false, false, FinalizeOutcome::kNeither},
  };
  // The backup is made by hand, without a journal, and each round first clears what the previous
  // one kept. The two flags decide whether deleting the backup and creating the marker succeed.
  for (const auto& c : cases) {
    (void)fs_.RemoveAll(dir_ / ".zup-backup");
    (void)fs_.RemoveFile(dir_ / ".zup-backup-committed");
    WriteFile(dir_ / ".zup-backup" / "client.exe", "old");
    WriteFile(staging_ / "x", "x");
    fs_.hook = [&](Op op, const stdfs::path& a, const stdfs::path&) -> engine::Error {
      if (op == Op::kRemoveAll && a == dir_ / ".zup-backup" && !c.backup_removable) return engine::NewError("busy");
      if (op == Op::kCreate && a == dir_ / ".zup-backup-committed" && !c.marker_writable) return engine::NewError("busy");
      return {};
    };
    EXPECT_EQ(finalize_backup(fs_, dir_), c.want) << c.name;
    fs_.hook = nullptr;
    EXPECT_FALSE(stdfs::exists(staging_)) << c.name;
    EXPECT_EQ(stdfs::exists(dir_ / ".zup-backup"), !c.backup_removable) << c.name;
    // When the backup could be deleted the marker must be gone too; it remains only beside a
    // backup that is still there.
    EXPECT_EQ(stdfs::exists(dir_ / ".zup-backup-committed"), c.want == FinalizeOutcome::kMarkedCommitted) << c.name;
    if (c.want == FinalizeOutcome::kMarkedCommitted) {
      EXPECT_EQ(ReadFile(dir_ / ".zup-backup-committed"), "1");
    }
  }
}

// The commit marker is written before the backup is deleted: a run that ends half-way
// through the deletion leaves a backup that the next run deletes, never one it restores over
// the confirmed install.
TEST_F(ReplaceTest, RunEndingDuringFinalizeLeavesACommittedBackup) {
  ASSERT_TRUE(replace_install(fs_, dir_, staging_));
  fs_.hook = [&](Op op, const stdfs::path& a, const stdfs::path&) -> engine::Error {
    if (op == Op::kRemoveAll && a == dir_ / ".zup-backup") {
      // Deleting one file by hand imitates a deletion stopped half-way. Restoring from this backup
      // would now mix old and new entries.
      stdfs::remove(dir_ / ".zup-backup" / "client.exe");  // part of it is gone already
      ::raise(SIGKILL);
    }
    return {};
  };
  // In its default style EXPECT_EXIT forks, so the signal kills only the child process, while its
  // changes on disk stay visible to the checks below. The killed child runs no destructors, so the
  // temporary folder survives.
  EXPECT_EXIT(finalize_backup(fs_, dir_), ::testing::KilledBySignal(SIGKILL), "");
  fs_.hook = nullptr;
  EXPECT_EQ(ReadFile(dir_ / ".zup-backup-committed"), "1");
  EXPECT_TRUE(recover_leftovers(fs_, dir_).complete);
  EXPECT_FALSE(stdfs::exists(dir_ / ".zup-backup"));
  EXPECT_FALSE(stdfs::exists(dir_ / ".zup-backup-committed"));
  EXPECT_EQ(ReadFile(dir_ / "client.exe"), "new client");
  EXPECT_EQ(ReadFile(dir_ / "lib" / "a.dll"), "new a");
}

// Journal lines are trimmed when read, so " client.exe" would come back as "client.exe" and an
// undo would act on a different entry. The name is therefore refused instead of being recorded.
TEST_F(ReplaceTest, NamesTheJournalCannotHoldAreRefused) {
  WriteFile(staging_ / " client.exe", "x");
  auto names = replace_install(fs_, dir_, staging_);
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().Message(), "journal: entry name cannot be recorded: \" client.exe\"");
  EXPECT_TRUE(rollback_install(fs_, dir_).complete);
  EXPECT_EQ(Snapshot(dir_), original_) << Describe(Snapshot(dir_));
}

TEST(Journal, Parse) {
  // Blank lines yield no entry, and the three lines about b merge into one, which leaves a, b, c
  // and d. In the line for d the text after the first tab is "a\tnew", which is not a known
  // record, so d counts as only touched.
  auto got = ParseJournal("a\r\n\n  \nb\nb\tmoved\nc\tnew\r\nd\ta\tnew\nb\n");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[0].state, JournalEntry::State::kTouching);
  EXPECT_EQ(got[1].name, "b");
  EXPECT_EQ(got[1].state, JournalEntry::State::kMoved) << "a plain line does not take back a record";
  EXPECT_EQ(got[2].name, "c");
  EXPECT_EQ(got[2].state, JournalEntry::State::kCreated);
  EXPECT_EQ(got[3].name, "d");
  EXPECT_EQ(got[3].state, JournalEntry::State::kTouching);
}

}  // namespace
}  // namespace zup::updater
