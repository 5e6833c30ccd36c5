// gzip_test.cpp - the gzip form of a file: what goes in (the file, or its
// newest bytes when it is over the bound), and that nothing stands under the
// compressed name until the form is whole, whichever step fails.
#include "platform/gzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/failing_syscall.h"
#include "platform/files.h"
#include "sandbox.h"

namespace {

namespace fs = std::filesystem;

/// The content of a gzip file; nullopt unless it is one whole gzip stream.
std::optional<std::string> Gunzip(const fs::path& file) {
  std::optional<std::string> compressed = platform::ReadWholeFile(file);
  if (!compressed) return std::nullopt;
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = reinterpret_cast<Bytef*>(compressed->data());
  stream.avail_in = static_cast<uInt>(compressed->size());
  std::string out;
  int status = Z_OK;
  while (status == Z_OK) {
    char buffer[65536];
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  const bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole ? std::optional<std::string>(out) : std::nullopt;
}

/// The names in a folder, sorted.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Gzip, HoldsTheFileOrItsNewestBytesWithinTheBound) {
  constexpr uint64_t kBound = 100 * 1024;
  const std::string log = platform_test::NumberedLog(3 * kBound);  // several pieces of 64 KB
  struct Case {
    const char* name;
    std::string content;
    bool keepEnd;
    bool ok;
    std::string held;  // what the ".gz" holds
    uint64_t dropped;
  };
  const Case cases[] = {
      {"empty", "", false, true, "", 0},
      {"at the bound", log.substr(0, kBound), false, true, log.substr(0, kBound), 0},
      {"over the bound, its end kept", log, true, true, log.substr(2 * kBound), 2 * kBound},
      {"over the bound, refused", log, false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_test::Sandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    const auto [file, compressed] = platform_test::WriteLogToCompress(sandbox, "2026-03-01.log", c.content);

    const platform::GzipOutcome outcome = platform::GzipFile(file, compressed, kBound, c.keepEnd);

    EXPECT_EQ(outcome.ok, c.ok) << outcome.reason;
    EXPECT_EQ(outcome.size, c.content.size());
    EXPECT_EQ(outcome.cut, c.dropped != 0);
    EXPECT_EQ(outcome.dropped, c.dropped);
    EXPECT_TRUE(platform::ReadWholeFile(file) == c.content) << "the file itself is left as it was";
    if (!c.ok) {
      EXPECT_TRUE(outcome.unreadable);
      EXPECT_EQ(outcome.reason, "is over 102400 bytes");
      EXPECT_EQ(Names(sandbox.root()), std::vector<std::string>{"2026-03-01.log"});
      continue;
    }
    EXPECT_TRUE(Gunzip(compressed) == c.held);
    struct stat info {};
    ASSERT_EQ(::stat(compressed.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(Names(sandbox.root()), (std::vector<std::string>{"2026-03-01.log", "2026-03-01.log.gz"}));
  }
}

// The form is made without a name (or, where the file system has no unnamed
// files, under a hidden name of its own) and takes its name only when whole:
// a write or the naming that fails leaves nothing behind, and a name already
// taken is never replaced.
TEST(Gzip, NothingStandsUnderTheNameUntilTheFormIsWhole) {
  const long unnamedOpen = O_TMPFILE | O_WRONLY | O_CLOEXEC;
  struct Case {
    const char* name;
    bool hidden;              // unnamed files refused: the hidden name is used
    std::optional<long> fails;  // the system call made to fail
    int error;
  };
  const Case cases[] = {
      {"unnamed, whole", false, std::nullopt, 0},
      {"unnamed, a write fails", false, SYS_write, ENOSPC},
      {"unnamed, the naming fails", false, SYS_linkat, EEXIST},
      {"hidden, whole", true, std::nullopt, 0},
      {"hidden, a write fails", true, SYS_write, ENOSPC},
      {"hidden, the naming fails", true, SYS_renameat2, EEXIST},
  };
  const std::string log = platform_test::NumberedLog(200 * 1024);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform_test::Sandbox sandbox;
    ASSERT_TRUE(sandbox.ok());
    const auto [file, compressed] = platform_test::WriteLogToCompress(sandbox, "spamd-2026-03-02.log", log);

    bool filtered = true;
    platform::GzipOutcome outcome;
    // The filters hold for this thread alone, and end with it.
    std::thread([&] {
      if (c.hidden) {
        filtered = testsupport::FilterSyscallOnThisThread({SYS_openat, 2, static_cast<uint32_t>(unnamedOpen)},
                                                          SECCOMP_RET_ERRNO | EOPNOTSUPP);
      }
      if (filtered && c.fails) filtered = testsupport::FailSyscallOnThisThread(*c.fails, c.error);
      if (filtered) outcome = platform::GzipFile(file, compressed, UINT64_MAX);
    }).join();
    if (!filtered) GTEST_SKIP() << "no seccomp filter can make a system call fail here";

    EXPECT_TRUE(platform::ReadWholeFile(file) == log) << "the log is left as it was";
    if (!c.fails) {
      EXPECT_TRUE(outcome.ok) << outcome.reason;
      EXPECT_TRUE(Gunzip(compressed) == log);
      EXPECT_EQ(Names(sandbox.root()), (std::vector<std::string>{"spamd-2026-03-02.log", "spamd-2026-03-02.log.gz"}));
      continue;
    }
    EXPECT_FALSE(outcome.ok);
    EXPECT_FALSE(outcome.unreadable);
    EXPECT_EQ(outcome.reason, std::strerror(c.error));
    EXPECT_EQ(Names(sandbox.root()), std::vector<std::string>{"spamd-2026-03-02.log"}) << "nothing left behind";
  }

  platform_test::Sandbox sandbox;
  ASSERT_TRUE(sandbox.ok());
  platform_test::WriteBytes(sandbox / "a.log", "new");
  platform_test::WriteBytes(sandbox / "a.log.gz", "an earlier archive");
  const platform::GzipOutcome taken = platform::GzipFile(sandbox / "a.log", sandbox / "a.log.gz", UINT64_MAX);
  EXPECT_FALSE(taken.ok);
  EXPECT_EQ(taken.reason, std::strerror(EEXIST));
  EXPECT_EQ(platform::ReadWholeFile(sandbox / "a.log.gz"), "an earlier archive");
  EXPECT_EQ(Names(sandbox.root()), (std::vector<std::string>{"a.log", "a.log.gz"}));
}

}  // namespace
