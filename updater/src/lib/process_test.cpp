/*
 * Tests the tasklist parser on fixed text and the Linux process table on real child processes. The
 * Linux tests start programs from a temporary folder and wait for them to end, so lookups and
 * output files are checked in a settled state.
 */
#include "updater/src/lib/process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "updater/src/lib/test_support.h"

extern char** environ;

namespace zup::updater {
namespace {

using namespace testing;

TEST(Tasklist, FirstFieldMatchesIgnoringAsciiCase) {
  struct Case {
    std::string_view output, image;
    bool want;
  };
  // The notice has no comma, so the whole line becomes the field and still does not match. In the
  // last row the broken byte turns into U+FFFD and stays part of the name, so it must not match
  // "client.exe".
  const Case cases[] = {
      {"\"client.exe\",\"4242\",\"Console\",\"1\",\"80,412 K\"\r\n", "client.exe", true},
      {"\"Client.EXE\",\"4242\",\"Console\",\"1\",\"80,412 K\"\r\n", "client.exe", true},
      {"\"svchost.exe\",\"1\",\"Services\",\"0\",\"9 K\"\r\n\"VantixCore.exe\",\"7\",\"Console\",\"1\",\"9 K\"\r\n",
       "vantixcore.exe", true},
      {"INFO: No tasks are running which match the specified criteria.\r\n", "client.exe", false},
      {"\"client.exe.bak\",\"1\",\"Console\",\"1\",\"9 K\"\n", "client.exe", false},
      {"\"client\",\"1\"\n", "client.exe", false},
      {"", "client.exe", false},
      {"\"\xe5\xae\xa2\xe6\x88\xb7.exe\",\"1\"\n", "\xe5\xae\xa2\xe6\x88\xb7.exe", true},
      {"\"\xff" "client.exe\",\"1\"\n", "client.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TasklistListsImage(c.output, c.image), c.want) << c.output;
}

TEST(Tasklist, LossyDecoding) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(DecodeUtf8Lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(DecodeUtf8Lossy("\xe5\xae"), "\xEF\xBF\xBD");
  EXPECT_EQ(DecodeUtf8Lossy("\xc3\xa9"), "\xc3\xa9");
}

// Starts a program without a session of its own, unlike Start. The argument pointers refer to `p`
// and `args`, which live until posix_spawn has returned, and the list must end in a null pointer.
pid_t SpawnWithArgs(const stdfs::path& program, std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string p = program.string();
  argv.push_back(p.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, p.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

TEST(LinuxProcesses, FindsAndEndsByImageName) {
  TempDir tmp;
  auto image = tmp.path() / "FakeCore.exe";
  // The lookup takes the name from the executable's path, so a copy of sleep under a new name is
  // found by that name.
  stdfs::copy_file("/bin/sleep", image);
  auto procs = NewLinuxProcesses();
  EXPECT_FALSE(procs->is_process_running("FakeCore.exe"));
  pid_t pid = SpawnWithArgs(image, {"30"});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(procs->is_process_running("fakecore.EXE"));
  EXPECT_FALSE(procs->is_process_running("FakeCore"));
  // The child leads no process group, so signalling the group fails and kill_pid falls back to the
  // single process. It also reaps the child, so the next lookup does not race its exit.
  procs->kill_pid(static_cast<uint32_t>(pid));
  EXPECT_FALSE(procs->is_process_running("FakeCore.exe"));
}

TEST(LinuxProcesses, StartsDetachedInTheFolder) {
  TempDir tmp;
  auto work = tmp.path() / "app dir";
  auto out = tmp.path() / "out";
  // The script writes its folder, its session id (field 6 of stat) and its own id. The last two
  // being equal shows that it leads a new session.
  WriteFile(work / "client.sh", "#!/bin/sh\n{ pwd; cut -d' ' -f6 /proc/$$/stat; echo $$; } > " +
                                    ShellQuote(out.string()) + "\n",
            true);
  auto procs = NewLinuxProcesses();
  auto pid = procs->Start(work / "client.sh", work);
  ASSERT_TRUE(pid) << pid.error().Message();
  int status = 0;
  // Start does not wait, so the output is complete only after the script has ended. A new session
  // does not change the parent, so waitpid still works here.
  ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), static_cast<pid_t>(*pid));
  std::string text = ReadFile(out);
  EXPECT_EQ(text, work.string() + "\n" + std::to_string(*pid) + "\n" + std::to_string(*pid) + "\n")
      << "working folder, own session, no arguments";

  auto missing = procs->Start(work / "absent.exe", work);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "no such file or directory");
}

}  // namespace
}  // namespace zup::updater
