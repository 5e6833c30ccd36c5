// Tests of the mail-server stand-in, run as the program it is.
#include <gtest/gtest.h>

#include "../platform/sandbox.h"
#include "platform/apple_double.h"
#include "platform/file_move.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/fork_store.h"
#include "platform/process.h"

namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Built with the tests, so the path is fixed at compile time from the QV_BINARY_DIR macro.
const fs::path kStandin = QV_BINARY_DIR "/tools/mailserver_standin/mailserver_standin";

// status starts at -1, so a run that never filled it reads as a failure; out is the run's stdout
// and err the output RunProcess collected apart from it.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Each test gets a fresh sandbox; server_ is the folder that init fills, and received_ and
// incoming_ are the two mail folders it makes beneath it.
class MailServerStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    // Asserting here stops the test before any path below is built on a sandbox that could not be
    // made.
    ASSERT_TRUE(sandbox_.ok());
    server_ = sandbox_ / "server";
    received_ = server_ / "Mail Folder" / "Received Mail";
    incoming_ = server_ / "Mail Folder" / "Incoming Mail";
  }

  /// Runs the stand-in with the arguments; stdout and stderr apart.
  Outcome Standin(std::vector<std::string> args) {
    args.insert(args.begin(), kStandin.string());
    platform::ProcessOptions options;
    // Every run writes stdout to the same sandbox file, which is read back right after the run.
    options.stdoutFile = sandbox_ / "stdout";
    options.timeout = std::chrono::seconds(30);
    const platform::ProcessResult result = platform::RunProcess(args, options);
    // EXPECT rather than ASSERT, since this method returns a value; a run that never started still
    // yields an Outcome, with an empty out when the file is missing.
    EXPECT_TRUE(result.started) << "cannot run " << kStandin;
    return {result.exitStatus, platform::ReadWholeFile(sandbox_ / "stdout").value_or(""), result.output};
  }

  // Writes the message outside the server folder, so that drop's input and its delivered copy are
  // distinct files.
  fs::path Message(const std::string& name, const std::string& text) {
    platform_test::WriteBytes(sandbox_ / name, text);
    return sandbox_ / name;
  }

  // Names keep FolderItems' order, and the drop test compares them with a sorted list, so it
  // relies on that order being sorted.
  std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : platform::FolderItems(folder)) names.push_back(item.filename());
    return names;
  }

  platform_test::Sandbox sandbox_;
  fs::path server_, received_, incoming_;
};

// Every case runs init again over the same server_ folder, so init must accept a folder it has
// already made.
TEST_F(MailServerStandin, InitWritesTheApplicationWithItsVersionAndTheMailFolders) {
  // No version argument gives 5.0; "10.2.3" gives the bytes 0x10 and 0x23, and the "b2" of "6.1b2"
  // does not reach the bytes.
  const struct {
    std::vector<std::string> versionArgs;
    std::string shortVersion;
    std::string bcd;  // major in BCD, minor and bugfix
  } cases[] = {
      {{}, "5.0", "\x05\x00"s},
      {{"--version", "5.0"}, "5.0", "\x05\x00"s},
      {{"--version", "10.2.3"}, "10.2.3", "\x10\x23"s},
      {{"--version", "6.1b2"}, "6.1b2", "\x06\x10"s},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"init", server_.string()};
    args.insert(args.end(), c.versionArgs.begin(), c.versionArgs.end());
    const Outcome run = Standin(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_directory(received_));
    EXPECT_TRUE(fs::is_directory(incoming_));

    // The version is read from the resource fork of the application file that init writes.
    const platform::ForkRead fork = platform::ReadResourceFork(server_ / "EIMS Server X");
    ASSERT_EQ(fork.status, platform::ForkStatus::Ok) << fork.error;
    const platform::Resource* vers = fork.resources.Find("vers", 1);
    ASSERT_TRUE(vers);
    // At least 7 bytes, so that offset 6 and substr(7) are in range.
    ASSERT_GE(vers->data.size(), 7u);
    // The version is read as the length byte at offset 6 and the bytes after it.
    const size_t length = static_cast<unsigned char>(vers->data[6]);
    // For "10.2.3" the length byte is 6, and bytes 7 to 12 hold the text.
    EXPECT_EQ(vers->data.substr(7, length), c.shortVersion);
    // The two version bytes come first, followed by a fixed pair.
    EXPECT_EQ(vers->data.substr(0, 4), c.bcd + "\x80\x00"s);
    // After the short version comes a Pascal string naming the application with that version.
    EXPECT_EQ(platform::DecodePString(vers->data.substr(7 + length)), "EIMS Server X " + c.shortVersion);
  }
  // This runs after the loop, so only the file from the last init is checked for its Finder info,
  // read from the AppleDouble file at ForkPath.
  const auto header = platform::AppleDouble::Parse(
      platform::ReadWholeFile(platform::ForkPath(server_ / "EIMS Server X")).value_or(""));
  ASSERT_TRUE(header && header->finderInfo);
  EXPECT_EQ(header->finderInfo->substr(0, 8), "APPLEIMS");
}

TEST_F(MailServerStandin, DropWritesTheEnvelopeAndMovesTheMessageInComplete) {
  // The same source file is dropped twice, with different envelopes.
  ASSERT_EQ(Standin({"init", server_.string()}).status, 0);
  const std::string text = "From: alice@example.org\r\nSubject: Hello\r\n\r\nHi Bob.\r\n";
  const fs::path source = Message("m1.txt", text);

  const Outcome first = Standin({"drop", server_.string(), source.string(), "--from", "alice@example.org", "--to",
                             "bob@example.com", "--to", "erin@example.com", "--auth"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string longest = std::string(251, 'x') + "@y.z";  // 255 bytes, the most a length byte holds
  // An empty sender is accepted, and so is a recipient at the full 255 bytes.
  const Outcome second = Standin({"drop", server_.string(), source.string(), "--from", "", "--to", longest, "--relay"});
  ASSERT_EQ(second.status, 0) << second.err;
  const std::string firstName = first.out.substr(0, first.out.find('\n'));
  const std::string secondName = second.out.substr(0, second.out.find('\n'));
  // Two drops of one source must still get distinct names.
  EXPECT_NE(firstName, secondName);
  std::vector<std::string> names = {firstName, secondName};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(Names(received_), names);
  // Nothing is left in the Spool folder once the drops are done.
  EXPECT_TRUE(platform::FolderItems(server_ / "Spool").empty());
  EXPECT_EQ(platform::ReadWholeFile(source), text);  // the input stays

  const struct {
    std::string name;
    std::string sender;
    std::vector<std::string> recipients;
    std::string flags;
  } want[] = {
      {firstName, "alice@example.org", {"bob@example.com", "erin@example.com"}, "\x01\x00"s},
      {secondName, "", {longest}, "\x00\x01"s},
  };
  for (const auto& w : want) {
    const fs::path file = received_ / w.name;
    EXPECT_EQ(platform::ReadWholeFile(file), text);
    const platform::ForkRead fork = platform::ReadResourceFork(file);
    ASSERT_EQ(fork.status, platform::ForkStatus::Ok) << fork.error;
    // A missing resource shows as "<missing>" in a failed comparison rather than as a null
    // pointer.
    const auto data = [&](std::string_view type) {
      const platform::Resource* r = fork.resources.Find(type, platform::kEnvelopeId);
      return r ? r->data : "<missing>";
    };
    EXPECT_EQ(platform::DecodePString(data("STR ")), w.sender);
    EXPECT_EQ(platform::DecodeStringList(data("STR#")), w.recipients);
    EXPECT_EQ(data("RELY"), w.flags);
    EXPECT_EQ(data("BODY"), "822 ");
  }
}

TEST_F(MailServerStandin, PassAndCollectHandOverEveryDeliveredMessage) {
  ASSERT_EQ(Standin({"init", server_.string()}).status, 0);
  // A folded, lower-case Subject must come out unfolded as "Relayed note", and the body's
  // "Subject:" line must be ignored.
  const fs::path source = Message("m", "To: bob\r\nsubject: Relayed\r\n  note\r\n\r\nSubject: not a header\r\n");
  const Outcome drop = Standin({"drop", server_.string(), source.string(), "--from", "carol@example.net", "--to",
                            "dave@example.com", "--to", "erin@example.com", "--auth", "--relay"});
  ASSERT_EQ(drop.status, 0) << drop.err;
  const std::string name = drop.out.substr(0, drop.out.find('\n'));
  // A generated file without an envelope, as a faulty writer would leave it,
  // and a hidden file that is no message.
  platform_test::WriteBytes(incoming_ / "bare", "Subject: no fork\r\n\r\n");
  platform_test::WriteBytes(incoming_ / ".hidden", "x");

  // pass moves the delivered message from Received Mail to Incoming Mail, and its envelope fork
  // goes with it.
  ASSERT_EQ(Standin({"pass", server_.string()}).status, 0);
  EXPECT_TRUE(platform::FolderItems(received_).empty());
  EXPECT_EQ(platform::ReadResourceFork(incoming_ / name).status, platform::ForkStatus::Ok);

  // collect lists each message in Incoming Mail with its envelope; "bare" shows "(no envelope)",
  // and ".hidden" is skipped.
  const Outcome collect = Standin({"collect", server_.string()});
  ASSERT_EQ(collect.status, 0) << collect.err;
  EXPECT_EQ(collect.out, name + "\n"
                         "  Sender: carol@example.net\n"
                         "  Recipient: dave@example.com\n"
                         "  Recipient: erin@example.com\n"
                         "  Flags: authenticated relay\n"
                         "  Subject: Relayed note\n"
                         "bare\n"
                         "  (no envelope)\n"
                         "  Subject: no fork\n");
  // collect removes every file it listed, leaving only the hidden one.
  EXPECT_EQ(Names(incoming_), std::vector<std::string>{".hidden"});
  // The message's fork file is removed along with it.
  EXPECT_FALSE(fs::exists(platform::ForkPath(incoming_ / name)));

  // With --into the files move, forks and all, into a folder of the caller's.
  ASSERT_EQ(Standin({"drop", server_.string(), source.string(), "--from", "a@b", "--to", "c@d"}).status, 0);
  ASSERT_EQ(Standin({"pass", server_.string()}).status, 0);
  // Neither "kept" nor "mail" exists beforehand, so collect --into must make the nested folders.
  const fs::path kept = sandbox_ / "kept" / "mail";
  const Outcome into = Standin({"collect", server_.string(), "--into", kept.string()});
  ASSERT_EQ(into.status, 0) << into.err;
  const auto moved = platform::FolderItems(kept);
  // Exactly one file, since the first message was already collected.
  ASSERT_EQ(moved.size(), 1u);
  const platform::ForkRead fork = platform::ReadResourceFork(moved[0]);
  ASSERT_EQ(fork.status, platform::ForkStatus::Ok);
  EXPECT_EQ(platform::DecodePString(fork.resources.Find("STR ", platform::kEnvelopeId)->data), "a@b");
  EXPECT_EQ(Names(incoming_), std::vector<std::string>{".hidden"});
}

TEST_F(MailServerStandin, BadInputIsRefusedWithAClearError) {
  ASSERT_EQ(Standin({"init", server_.string()}).status, 0);
  const std::string dir = server_.string();
  const std::string file = Message("m", "Subject: x\r\n\r\n").string();
  const std::string longAddress = std::string(251, 'a') + "@b.cd";  // 256 bytes
  // Usage errors exit with 2 and failed reads or missing folders with 1; the 256-byte address is
  // one byte over what a length byte holds.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string error;
  } cases[] = {
      {{}, 2, "no command"},
      {{"deliver", dir}, 2, "unknown command deliver"},
      {{"drop", dir, (sandbox_ / "missing").string(), "--from", "a@b", "--to", "c@d"}, 1, "cannot read"},
      {{"drop", dir, file, "--from", longAddress, "--to", "c@d"}, 2, "sender address is over 255 bytes"},
      {{"drop", dir, file, "--from", "a@b", "--to", "c@d", "--to", longAddress}, 2, "recipient address is over 255"},
      {{"drop", dir, file, "--from", "a@b"}, 2, "at least one recipient"},
      {{"drop", dir, file, "--from", "a@b", "--to", ""}, 2, "recipient address is empty"},
      {{"drop", dir, file, "--to", "c@d"}, 2, "--from"},
      {{"drop", dir, file, "--from", "a@b", "--from", "e@f", "--to", "c@d"}, 2, "--from"},
      {{"drop", dir, file, "--from", "a@b", "--to"}, 2, "--to needs a value"},
      {{"drop", dir, file, "--from", "a@b", "--to", "c@d", "--bcc", "e@f"}, 2, "unknown option --bcc"},
      {{"drop", dir, "--from", "a@b", "--to", "c@d"}, 2, "expected 2 argument"},
      {{"drop", (sandbox_ / "nowhere").string(), file, "--from", "a@b", "--to", "c@d"}, 1, "not a mail-server folder"},
      {{"init", dir, "--version", std::string(250, '9')}, 2, "version text is too long"},
      {{"collect", (sandbox_ / "nowhere").string()}, 1, "not a mail-server folder"},
      {{"pass", dir, "extra"}, 2, "expected 1 argument"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    std::string shown;
    // Each argument is cut to 40 characters, so long addresses do not flood the failure message.
    for (const auto& a : args) shown += " " + a.substr(0, 40);
    const Outcome run = Standin(args);
    EXPECT_EQ(run.status, c.status) << shown;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << shown << "\ngot: " << run.err << "want: " << c.error;
    // A refused run writes nothing to stdout.
    EXPECT_EQ(run.out, "") << shown;
  }
  // After all the refused runs, neither Received Mail nor Spool holds anything, so a refusal
  // leaves no partial file behind.
  EXPECT_TRUE(platform::FolderItems(received_).empty());
  EXPECT_TRUE(platform::FolderItems(server_ / "Spool").empty());
}

}  // namespace
