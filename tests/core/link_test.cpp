// The program entry and the link: arguments, strict lines, long lines, reply order, closing.
#include "tests/core/core_process.h"

namespace zup::testcore {

// The argument list holds the program path alone, so the core has nothing to dial; it must exit by
// itself with 1 and print exactly this text.
TEST(CoreEntry, NoArgumentPrintsArgumentsError) {
  TempDir dir;
  CoreProcess core(std::vector<std::string>{CorePath()}, dir.path());
  auto st = core.Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 1);
  EXPECT_EQ(core.Output(), "Arguments error\n");
}

TEST(CoreEntry, FailedDialBackWritesTheFailureAndFails) {
  TempDir dir;
  // The path lies in a fresh folder where no socket was made, so the connect fails; the output
  // must name the path that was tried.
  CoreProcess core(std::vector<std::string>{CorePath(), dir.file("nobody-listens.sock")}, dir.path());
  auto st = core.Wait();
  ASSERT_TRUE(st);
  EXPECT_NE(st->code, 0);
  EXPECT_NE(core.Output().find("nobody-listens.sock"), std::string::npos) << core.Output();
}

TEST(CoreEntry, DecimalArgumentDialsLoopbackTcpAndFurtherArgumentsAreIgnored) {
  TempDir dir;
  CoreProcess core(dir.path(), /*tcp=*/true, {"ignored", "also-ignored"});
  ASSERT_TRUE(core.linked());
  EXPECT_EQ(core.Call("1", "getIsInit")["data"], false);
  // The call before this shows that the link works; closing it is then what should make the
  // process exit, so it has to come before Wait.
  core.CloseLink();
  auto st = core.Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
}

TEST(CoreEntry, PathArgumentDialsUnixSocketAndClosingEndsWithZero) {
  TempDir dir;
  CoreProcess core(dir.path());
  ASSERT_TRUE(core.linked());
  EXPECT_EQ(core.Call("1", "getIsInit")["data"], false);
  core.CloseLink();
  auto st = core.Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 0);
  // The engine is stopped (listeners, a TUN's routes) before the process ends.
  EXPECT_NE(core.Output().find("shutting down"), std::string::npos) << core.Output();
}

// A line that does not decode ends the link and the process normally, without a reply.
TEST(CoreLink, UndecodableLineEndsTheProcessWithZero) {
  // In order: an empty line, plain text, a numeric id, a boolean method, an array in place of an
  // object, and an object without its closing brace.
  const char* lines[] = {
      "",
      "not json",
      R"({"id":7,"method":"getIsInit"})",
      R"({"id":"1","method":true})",
      "[1,2]",
      R"({"id":"1","method":"getIsInit")",
  };
  for (const char* line : lines) {
    // Each line gets its own process, because the one before has ended with its link.
    TempDir dir;
    CoreProcess core(dir.path());
    ASSERT_TRUE(core.linked());
    core.SendLine(line);
    auto next = core.ReadLine();
    EXPECT_FALSE(next.has_value()) << "line " << line << " got " << next.value_or("");
    auto st = core.Wait();
    ASSERT_TRUE(st) << line;
    EXPECT_TRUE(st->exited) << line;
    EXPECT_EQ(st->code, 0) << line;
  }
}

TEST(CoreLink, LongLineIsReadWholeAndMembersKeepTheirOrder) {
  TempDir dir;
  CoreProcess core(dir.path());
  ASSERT_TRUE(core.linked());
  // The padding makes the line longer than 100,000 bytes, so a reader that stopped at a smaller
  // buffer would see broken JSON.
  Json action{{"id", "big"}, {"method", "getIsInit"}, {"pad", std::string(100000, 'x')}};
  core.SendLine(action.dump());
  auto line = core.ReadLine();
  ASSERT_TRUE(line);
  // Compared as raw text, since parsing the reply would lose the order of its members.
  EXPECT_EQ(*line, R"({"id":"big","method":"getIsInit","data":false,"code":0})");
}

TEST(CoreLink, UnknownMethodsAndMessageGetNoReply) {
  TempDir dir;
  CoreProcess core(dir.path());
  ASSERT_TRUE(core.linked());
  core.Send("a", "noSuchMethod");
  core.Send("b", "message");
  // Method names are case-sensitive, so this one is as unknown as the first.
  core.Send("c", "GETISINIT");
  core.Send("d", "getIsInit");
  auto r = core.Read();
  ASSERT_TRUE(r);
  // Only d may be answered: a reply to a, b or c arriving ahead of it would be read first and fail
  // here.
  EXPECT_EQ((*r)["id"], "d");
}

// An action waiting for the state lock does not hold up one that takes none.
TEST(CoreLink, RepliesComeInCompletionOrder) {
  TempDir dir;
  CoreProcess core(dir.path());
  ASSERT_TRUE(core.linked());
  InitHome(core, dir);
  dir.write("home/config.yaml", "mixed-port: 0\n");
  // The slow action is sent first and yet must be answered second, so replies have to be matched
  // by id and not by the order of sending.
  core.Send("slow", "setupConfig", "{}");
  core.Send("fast", "getIsInit");
  auto first = core.Read();
  auto second = core.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["id"], "fast");
  EXPECT_EQ((*second)["id"], "slow");
}

TEST(CoreLink, CrashRepliesTrueThenFails) {
  TempDir dir;
  CoreProcess core(dir.path());
  ASSERT_TRUE(core.linked());
  auto r = core.Call("x", "crash");
  // This is a parsed reply dumped again, so its members come out in alphabetical order, unlike the
  // raw line in the long line test.
  EXPECT_EQ(r.dump(), R"({"code":0,"data":true,"id":"x","method":"crash"})");
  auto st = core.Wait();
  ASSERT_TRUE(st);
  // Death by a signal and a non-zero exit code both count as failing; only a normal exit with 0 is
  // refused.
  EXPECT_FALSE(st->exited && st->code == 0);
  EXPECT_NE(core.Output().find("handle invoke crash"), std::string::npos);
}

}  // namespace zup::testcore
