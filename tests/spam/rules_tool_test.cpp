// rules_tool_test.cpp - quorvane-rules run directly: an install says what it
// did, also when the rules it replaced could not be moved aside, and a
// put-back finds them where the install left them.
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../platform/sandbox.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "spam/rules_tool/rules_tool.h"

namespace {

namespace fs = std::filesystem;

/// qv_fail_syscall's name for the renames that never replace (renameat2 with
/// RENAME_NOREPLACE).
const std::string kNoReplaceRename = std::to_string(SYS_renameat2) + ":4=" + std::to_string(RENAME_NOREPLACE);

/// The rules files in a folder, by name, with their content.
std::vector<std::string> RulesIn(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    found.push_back(entry.path().filename().string() + ": " + platform::ReadWholeFile(entry.path()).value_or("?"));
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The exchange puts the new rules in place; the replaced ones then move to
// ".rules.old". When that last move fails (here the rename that never
// replaces fails as across file systems), the new rules are still in use: the
// install says so with its own status and where the old ones were left, and
// a put-back finds them there.
TEST(RulesTool, AnInstallSaysWhereTheReplacedRulesWaitAndAPutBackTakesThemFromThere) {
  struct Case {
    const char* name;
    bool renamesFail;
    int status;
    const char* previous;  // where the replaced rules wait
  };
  for (const Case& c : {Case{"moved aside", false, rules_tool::kToolDone, "old"},
                        Case{"left behind", true, rules_tool::kInstalledPreviousLeft, "new"}}) {
    SCOPED_TRACE(c.name);
    platform_test::Sandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    const fs::path target = sandbox.Folder("rules");
    const fs::path staging = sandbox.Folder("staging");
    platform_test::WriteBytes(target / "old.cf", "old rules\n");
    platform_test::WriteBytes(staging / "new.cf", "new rules\n");

    std::vector<std::string> install = {QV_TEST_RULES_TOOL, "install", staging.string(), target.string()};
    if (c.renamesFail) install.insert(install.begin(), {QV_FAIL_SYSCALL, kNoReplaceRename, std::to_string(EXDEV)});
    const platform::ProcessResult installed = platform::RunProcess(install);
    if (installed.exitStatus == 126) GTEST_SKIP() << "no seccomp filter can make a rename fail here";
    const fs::path previous = sandbox / (std::string(".rules.") + c.previous);
    EXPECT_EQ(installed.exitStatus, c.status) << installed.output;
    EXPECT_EQ(RulesIn(target), std::vector<std::string>{"new.cf: new rules\n"}) << "the new rules are in use";
    EXPECT_EQ(RulesIn(previous), std::vector<std::string>{"old.cf: old rules\n"});
    if (c.renamesFail) {
      EXPECT_EQ(installed.output, "the rules replaced in " + target.string() + " could not be moved to " +
                                      (sandbox / ".rules.old").string() + " (" + std::strerror(EXDEV) +
                                      "); they were left in " + previous.string() + "\n");
      EXPECT_FALSE(fs::exists(sandbox / ".rules.old"));
    }

    const platform::ProcessResult putBack =
        platform::RunProcess({QV_TEST_RULES_TOOL, "put-back", target.string(), c.previous});
    EXPECT_EQ(putBack.exitStatus, rules_tool::kToolDone) << putBack.output;
    EXPECT_EQ(RulesIn(target), std::vector<std::string>{"old.cf: old rules\n"});
    for (const char* left : {".rules.old", ".rules.new", ".rules.failed"}) {
      EXPECT_FALSE(fs::exists(sandbox / left)) << left;
    }
  }
}

/// Runs the tool, under qv_fail_syscall when `filter` names a call ("<call>",
/// "<errno|kill>").
platform::ProcessResult RunTool(std::vector<std::string> arguments,
                                std::optional<std::pair<std::string, std::string>> filter = std::nullopt) {
  arguments.insert(arguments.begin(), QV_TEST_RULES_TOOL);
  if (filter) arguments.insert(arguments.begin(), {QV_FAIL_SYSCALL, filter->first, filter->second});
  return platform::RunProcess(arguments);
}

// An install that ends without its status (here ended by the kernel at the
// exchange, or at the move of the replaced rules that follows it) may have
// made the exchange or not: given the target's identity from before,
// "installed" says which rules are in place and where the replaced ones
// wait, and a put-back from there brings them back.
TEST(RulesTool, AnInstallThatEndedWithoutItsStatusIsToldByTheRulesInPlace) {
  const std::string exchange = std::to_string(SYS_renameat2) + ":4=" + std::to_string(RENAME_EXCHANGE);
  struct Case {
    const char* name;
    bool first;                      // no rules there before
    std::optional<std::string> end;  // the call the install is ended at
    int installed;                   // what "installed" says then
    std::vector<std::string> inPlace;
    const char* previous;  // where the replaced rules wait
  };
  const std::vector<Case> cases = {
      {"ended at the exchange", false, exchange, rules_tool::kToolNo, {"old.cf: old rules\n"}, nullptr},
      {"ended after the exchange", false, kNoReplaceRename, rules_tool::kInstalledPreviousLeft,
       {"new.cf: new rules\n"}, "new"},
      {"a first install", true, std::nullopt, rules_tool::kInstalledFirst, {"new.cf: new rules\n"}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_test::Sandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    const fs::path target = sandbox / "rules";
    const fs::path staging = sandbox.Folder("staging");
    if (!c.first) {
      fs::create_directories(target);
      platform_test::WriteBytes(target / "old.cf", "old rules\n");
    }
    platform_test::WriteBytes(staging / "new.cf", "new rules\n");
    const platform::ProcessResult identity = RunTool({"identity", target.string()});
    ASSERT_EQ(identity.exitStatus, rules_tool::kToolDone) << identity.output;
    const std::string before = platform::Trim(identity.output);
    EXPECT_EQ(before == "none", c.first) << before;

    std::optional<std::pair<std::string, std::string>> filter;
    if (c.end) filter = std::make_pair(*c.end, std::string("kill"));
    const platform::ProcessResult installed = RunTool({"install", staging.string(), target.string()}, filter);
    if (installed.exitStatus == 126) GTEST_SKIP() << "no seccomp filter can end the tool at a rename here";
    if (c.end) {
      EXPECT_EQ(installed.termSignal, SIGSYS) << installed.output;
    }

    const platform::ProcessResult looked = RunTool({"installed", target.string(), before});
    EXPECT_EQ(looked.exitStatus, c.installed) << looked.output;
    EXPECT_EQ(RulesIn(target), c.inPlace);
    if (c.previous == nullptr || std::string(c.previous) == "none") continue;
    const platform::ProcessResult putBack = RunTool({"put-back", target.string(), c.previous});
    EXPECT_EQ(putBack.exitStatus, rules_tool::kToolDone) << putBack.output;
    EXPECT_EQ(RulesIn(target), std::vector<std::string>{"old.cf: old rules\n"});
  }
}

// A put-back whose exchange was made has the previous rules in place, also
// when the failed ones cannot be moved aside or removed after it: it says so
// with its own status and where they were left.
TEST(RulesTool, APutBackThatLeavesTheFailedRulesSaysThePreviousOnesAreBack) {
  struct Case {
    const char* name;
    std::pair<std::string, std::string> filter;
    std::string said;  // after the sandbox's path
  };
  const std::vector<Case> cases = {
      {"the failed rules cannot be moved aside", {kNoReplaceRename, std::to_string(EXDEV)},
       std::string("the failed rules were left in /.rules.old: ") + std::strerror(EXDEV)},
      {"the failed rules cannot be removed", {std::to_string(SYS_getdents64), std::to_string(EIO)},
       std::string("the failed rules were left: /.rules.failed could not be read: ") + std::strerror(EIO)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_test::Sandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    const fs::path target = sandbox.Folder("rules");
    platform_test::WriteBytes(target / "new.cf", "new rules\n");
    platform_test::WriteBytes(sandbox.Folder(".rules.old") / "old.cf", "old rules\n");

    const platform::ProcessResult putBack = RunTool({"put-back", target.string(), "old"}, c.filter);
    if (putBack.exitStatus == 126) GTEST_SKIP() << "no seccomp filter can make the call fail here";
    EXPECT_EQ(putBack.exitStatus, rules_tool::kPutBackLeft) << putBack.output;
    std::string said = c.said;
    said.insert(said.find(" /.rules.") + 1, sandbox.root().string());
    EXPECT_EQ(platform::Trim(putBack.output), said);
    EXPECT_EQ(RulesIn(target), std::vector<std::string>{"old.cf: old rules\n"}) << "the previous rules are back";
  }
}

// A compression that ends at any moment before its ".gz" is whole (here
// ended by the kernel at its first write, at the flush, or at the naming)
// leaves nothing under the ".gz" name and the log as it was, and the next
// run compresses it. Where the file system has no unnamed files, the work
// goes under a hidden name of its own, never under the ".gz" name either.
TEST(RulesTool, ACompressionEndedBeforeItsGzipIsWholeLeavesTheLogAndNoGzip) {
  const std::string unnamedOpen = std::to_string(SYS_openat) + ":2=" + std::to_string(O_TMPFILE | O_WRONLY | O_CLOEXEC);
  struct Case {
    const char* name;
    long endsAt;
    bool hidden;  // unnamed files refused
  };
  const Case cases[] = {
      {"ended at its first write", SYS_write, false},
      {"ended at the flush", SYS_fsync, false},
      {"ended at the naming", SYS_linkat, false},
      {"ended at its first write, under a hidden name", SYS_write, true},
  };
  const std::string log = platform_test::NumberedLog(512 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_test::Sandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    const auto [file, compressed] = platform_test::WriteLogToCompress(sandbox, "spamd-2026-03-02.log", log);

    std::vector<std::string> ended = {QV_FAIL_SYSCALL, std::to_string(c.endsAt), "kill", QV_TEST_RULES_TOOL,
                                      "compress", file.string()};
    if (c.hidden) ended.insert(ended.begin(), {QV_FAIL_SYSCALL, unnamedOpen, std::to_string(EOPNOTSUPP)});
    const platform::ProcessResult run = platform::RunProcess(ended);
    if (run.exitStatus == 126) GTEST_SKIP() << "no seccomp filter can end the tool at a system call here";
    EXPECT_EQ(run.termSignal, SIGSYS) << run.output;
    EXPECT_TRUE(platform::ReadWholeFile(file) == log) << "the log is left as it was";
    for (const auto& entry : fs::directory_iterator(sandbox.root())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == file.filename().string() || (c.hidden && name.starts_with(".spamd-2026-03-02.log.gz.")))
          << name;
    }

    const platform::ProcessResult again = RunTool({"compress", file.string()});
    EXPECT_EQ(again.exitStatus, rules_tool::kToolDone) << again.output;
    EXPECT_FALSE(fs::exists(file));
    const platform::ProcessResult unpacked = platform::RunProcess({"gzip", "-dc", compressed.string()});
    EXPECT_EQ(unpacked.exitStatus, 0);
    EXPECT_TRUE(unpacked.output == log);
  }
}

}  // namespace
