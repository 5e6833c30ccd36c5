// The proxy settings tool, run as the program it is: a table of configuration
// files, files that others could swap, a held lock, files that can only be
// rewritten in place (a bind mount of their own, a folder only root may write),
// the desktop's settings through dconf, the Secret Service of a private
// gnome-keyring, runs at the same time, and freshclam going through the proxy
// the tool wrote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <memory>
#include <optional>

#include "../platform/sandbox.h"
#include "../virus/virus_fixture.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "private_session.h"

namespace {

using namespace std::string_literals;
using ::testing::HasSubstr;
using proxytest::Environment;
using proxytest::PrivateSession;
namespace fs = std::filesystem;

const fs::path kTool = QV_BINARY_DIR "/tools/proxy_settings/quorvane-proxy-settings";
const fs::path kRecordingProxy = QV_SOURCE_DIR "/tests/proxy_settings/recording_proxy.py";
constexpr const char* kReadError = "Error, couldn't read the config file";
const std::string kUnchanged = "; the config file was left unchanged";
const std::string kControlError = "Error, the proxy's host, account or password holds a control character" + kUnchanged;
const std::string kPortError = "Error, the proxy's port is outside 1 to 65535" + kUnchanged;
const std::string kHostError = "Error, the proxy's host is over 255 bytes" + kUnchanged;
const std::string kAccountError = "Error, the proxy's account or password is over 255 bytes" + kUnchanged;

// ---- The session every test shares (started on first use) -------------------------------

std::unique_ptr<PrivateSession>& SessionSlot() {
  static std::unique_ptr<PrivateSession> session;
  return session;
}

/// The private session with the keyring's network passwords stored.
PrivateSession& Session() {
  auto& session = SessionSlot();
  if (!session) {
    session = std::make_unique<PrivateSession>();
    if (session->ok()) {
      session->StoreNetworkPassword("proxy.test", 3128, "alice", "s3cret pass");
      session->StoreNetworkPassword("ctl.test", 8080, "carol", "pw\nHTTPProxyServer evil.test");
    }
  }
  return *session;
}

class StopSession : public ::testing::Environment {
 public:
  void TearDown() override { SessionSlot().reset(); }
};
[[maybe_unused]] ::testing::Environment* const kStopSession = ::testing::AddGlobalTestEnvironment(new StopSession);

struct Outcome {
  int status = -1;
  std::string out, err;
};

/// Runs the tool on `config` with this http_proxy; GNOME's schema is hidden
/// unless `desktop`. `prefix` runs it through another program (unshare,
/// setpriv).
Outcome RunTool(const fs::path& config, const std::string& httpProxy, bool desktop = false,
                std::vector<std::string> prefix = {}) {
  PrivateSession& session = Session();
  platform::ProcessOptions options;
  Environment extra = {{"QUORVANE_FRESHCLAM_CONF", config.string()}, {"http_proxy", httpProxy}};
  if (!desktop) extra.emplace_back("XDG_DATA_DIRS", (session / "home").string());
  options.environment = session.EnvironmentWith(extra);
  options.stdoutFile = session / "tool-stdout";
  options.timeout = std::chrono::seconds(60);
  prefix.push_back(kTool.string());
  const platform::ProcessResult result = platform::RunProcess(prefix, options);
  EXPECT_TRUE(result.started) << "cannot run " << kTool;
  EXPECT_FALSE(result.timedOut);
  Outcome outcome{result.exitStatus, platform::ReadWholeFile(*options.stdoutFile).value_or(""), result.output};
  fs::remove(*options.stdoutFile);
  return outcome;
}

std::string Text(const fs::path& file) { return platform::ReadWholeFile(file).value_or("<unreadable>"); }

struct stat Info(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
  return info;
}

/// The folder's hidden names (the tool's temporary files left behind).
std::vector<std::string> Hidden(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(".")) names.push_back(entry.path().filename());
  }
  return names;
}

/// The folder's names other than `keep` (temporary files left behind).
std::vector<std::string> Others(const fs::path& folder, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename());
  }
  return names;
}

class ProxySettingsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sandbox_.ok());
    ASSERT_TRUE(Session().ok()) << "the private D-Bus session or gnome-keyring did not start";
  }
  platform_test::Sandbox sandbox_;
};

// freshclam's commented sample lines, the same lines active, and the tool's sample forms.
const std::string kSample =
    "# Proxy settings\n#HTTPProxyServer https://proxy.example.com\n#HTTPProxyPort 1234\n"
    "#HTTPProxyUsername myusername\n#HTTPProxyPassword mypass\nDatabaseMirror database.clamav.net\n";
const std::string kAlice =
    "# Proxy settings\nHTTPProxyServer proxy.test\nHTTPProxyPort 3128\n"
    "HTTPProxyUsername alice\nHTTPProxyPassword s3cret pass\nDatabaseMirror database.clamav.net\n";
const std::string kSampleForms =
    "# Proxy settings\n#HTTPProxyServer proxy.example.com\n#HTTPProxyPort 1234\n"
    "#HTTPProxyUsername myusername\n#HTTPProxyPassword tokrel\nDatabaseMirror database.clamav.net\n";
const std::string kDebian = "DatabaseOwner clamav\nDatabaseMirror database.clamav.net\n";

TEST_F(ProxySettingsTool, RewritesTheFourLinesOfEachConfiguration) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nullopt: no file
    std::string httpProxy;
    int status;
    std::string after;  // for a failure: the file unchanged
    mode_t modeBefore, modeAfter;
    std::string error;
  };
  const std::string kControl = "DatabaseOwner clamav\n#HTTPProxyServer old\n";
  const std::vector<Case> cases = {
      {"sample lines, proxy on, password in the keyring", kSample, "http://proxy.test:3128", 0, kAlice, 0644, 0600, ""},
      {"proxy off: sample forms, mode kept", kAlice, "", 0, kSampleForms, 0600, 0600, ""},
      {"proxy off on a readable file: mode kept", kSample, "", 0, kSampleForms, 0644, 0644, ""},
      {"the keyring's account wins over the address's", kSample, "http://eve:addr@proxy.test:3128/", 0, kAlice, 0640,
       0600, ""},
      {"the address's account when the keyring has none", kSample, "http://dave:p%40ss%3Aw@other.test:8080/", 0,
       "# Proxy settings\nHTTPProxyServer other.test\nHTTPProxyPort 8080\nHTTPProxyUsername dave\n"
       "HTTPProxyPassword p@ss:w\nDatabaseMirror database.clamav.net\n",
       0644, 0600, ""},
      {"no account anywhere: server and port only", kSample, "nokey.test:3128", 0,
       "# Proxy settings\nHTTPProxyServer nokey.test\nHTTPProxyPort 3128\n"
       "#HTTPProxyUsername myusername\n#HTTPProxyPassword tokrel\nDatabaseMirror database.clamav.net\n",
       0644, 0644, ""},
      {"an address without a port: libcurl's proxy port", kDebian, "http://nokey.test", 0,
       kDebian + "HTTPProxyServer nokey.test\nHTTPProxyPort 1080\n#HTTPProxyUsername myusername\n"
                 "#HTTPProxyPassword tokrel\n",
       0644, 0644, ""},
      {"an IPv6 address; an account without a password is none", kDebian, "http://user@[::1]:3128", 0,
       kDebian + "HTTPProxyServer [::1]\nHTTPProxyPort 3128\n#HTTPProxyUsername myusername\n"
                 "#HTTPProxyPassword tokrel\n",
       0644, 0644, ""},
      {"another scheme is no HTTP proxy", kAlice, "socks5://proxy.test:3128", 0, kSampleForms, 0600, 0600, ""},
      {"Debian's form: the lines appended once", kDebian, "http://proxy.test:3128", 0,
       kDebian + "HTTPProxyServer proxy.test\nHTTPProxyPort 3128\nHTTPProxyUsername alice\n"
                 "HTTPProxyPassword s3cret pass\n",
       0644, 0600, ""},
      {"no final line end, proxy off", "DatabaseOwner clamav", "", 0,
       "DatabaseOwner clamav\n#HTTPProxyServer proxy.example.com\n#HTTPProxyPort 1234\n"
       "#HTTPProxyUsername myusername\n#HTTPProxyPassword tokrel\n",
       0644, 0644, ""},
      {"an empty file", "", "", 0,
       "#HTTPProxyServer proxy.example.com\n#HTTPProxyPort 1234\n#HTTPProxyUsername myusername\n"
       "#HTTPProxyPassword tokrel\n",
       0644, 0644, ""},
      {"leading blanks are left alone, a longer word is managed, every match rewritten",
       "  HTTPProxyServer old.test\n#HTTPProxyPortable 99\n\tHTTPProxyUsername x\n HTTPProxyPassword y\n"
       "HTTPProxyPortX 1\n",
       "http://nokey.test:3128", 0,
       "  HTTPProxyServer old.test\nHTTPProxyPort 3128\n\tHTTPProxyUsername x\n HTTPProxyPassword y\n"
       "HTTPProxyPort 3128\n",
       0644, 0644, ""},
      {"CR LF: the CR stays on unmanaged lines only",
       "DatabaseOwner clamav\r\n#HTTPProxyServer x\r\n#HTTPProxyPort 1\r\n#HTTPProxyUsername u\r\n"
       "#HTTPProxyPassword p\r\nChecks 12\r\n",
       "", 0,
       "DatabaseOwner clamav\r\n#HTTPProxyServer proxy.example.com\n#HTTPProxyPort 1234\n"
       "#HTTPProxyUsername myusername\n#HTTPProxyPassword tokrel\nChecks 12\r\n",
       0644, 0644, ""},
      {"the longest host and the highest port", kDebian, "http://" + std::string(255, 'h') + ":65535", 0,
       kDebian + "HTTPProxyServer " + std::string(255, 'h') + "\nHTTPProxyPort 65535\n#HTTPProxyUsername myusername\n"
                 "#HTTPProxyPassword tokrel\n",
       0644, 0644, ""},
      {"a port over 65535", kSample, "http://proxy.test:68664", 255, kSample, 0644, 0644, kPortError},
      {"port 0", kSample, "http://proxy.test:0", 255, kSample, 0644, 0644, kPortError},
      {"a host over 255 bytes", kSample, "http://" + std::string(256, 'h') + ":3128", 255, kSample, 0644, 0644,
       kHostError},
      {"an account over 255 bytes", kSample, "http://" + std::string(256, 'a') + ":pw@other.test:8080", 255, kSample,
       0644, 0644, kAccountError},
      {"a password over 255 bytes", kSample, "http://ab:" + std::string(256, 'p') + "@other.test:8080", 255, kSample,
       0644, 0644, kAccountError},
      {"not UTF-8 is unreadable", "DatabaseOwner \xff\xfe\n#HTTPProxyServer x\n", "http://proxy.test:3128", 255,
       "DatabaseOwner \xff\xfe\n#HTTPProxyServer x\n", 0644, 0644, kReadError},
      {"a missing file is unreadable", std::nullopt, "http://proxy.test:3128", 255, "", 0, 0, kReadError},
      {"a line end in the keyring's password", kControl, "http://ctl.test:8080", 255, kControl, 0644, 0644,
       kControlError},
      {"a line end in the address's account", kControl, "http://a%0Ab:pw@other.test:8080", 255, kControl, 0644, 0644,
       kControlError},
      {"DEL in the address's password", kControl, "http://ab:p%7Fw@other.test:8080", 255, kControl, 0644, 0644,
       kControlError},
      {"a CR in the host", kControl, "http://proxy.test\r:3128", 255, kControl, 0644, 0644, kControlError},
  };
  // As root, a file of another user's is replaced by one of root's, in its group.
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = sandbox_.Folder(std::to_string(&c - cases.data()));
    const fs::path config = folder / "freshclam.conf";
    if (c.before) {
      platform_test::WriteBytes(config, *c.before);
      ASSERT_EQ(::chmod(config.c_str(), c.modeBefore), 0);
      if (root) {
        ASSERT_EQ(::chown(config.c_str(), 65534, 65534), 0);
      }
    }
    const Outcome outcome = RunTool(config, c.httpProxy);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, "");
    if (c.error.empty()) {
      EXPECT_EQ(outcome.err, "");
    } else {
      EXPECT_EQ(outcome.err, "quorvane-proxy-settings: "s + c.error + "\n");
    }
    if (!c.before) {
      EXPECT_FALSE(fs::exists(config));
      continue;
    }
    EXPECT_EQ(Text(config), c.after);
    const struct stat info = Info(config);
    EXPECT_EQ(info.st_mode & 07777, c.modeAfter);
    if (root) {
      EXPECT_EQ(info.st_uid, c.status == 0 ? 0u : 65534u);
      EXPECT_EQ(info.st_gid, 65534u);
    }
    EXPECT_THAT(Others(folder, "freshclam.conf"), ::testing::IsEmpty());
    if (c.status == 0) {
      EXPECT_EQ(RunTool(config, c.httpProxy).status, 0);
      EXPECT_EQ(Text(config), c.after) << "a second run changes nothing";
    }
  }
}

TEST_F(ProxySettingsTool, RefusesAFileThatOthersCouldSwap) {
  struct Case {
    std::string name;
    /// Makes the file (kSample, 0644) in the case's folder; returns the path
    /// given to the tool and the file that must stay untouched.
    std::function<std::pair<fs::path, fs::path>(const fs::path&)> make;
    std::string error;  // "" for a file that is rewritten
  };
  const auto inFolder = [](std::vector<std::pair<std::string, mode_t>> folders) {
    return [folders](const fs::path& base) {
      fs::path folder = base;
      for (const auto& [name, mode] : folders) {
        folder /= name;
        fs::create_directory(folder);
        EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
      }
      platform_test::WriteBytes(folder / "freshclam.conf", kSample);
      return std::pair{folder / "freshclam.conf", folder / "freshclam.conf"};
    };
  };
  std::vector<Case> cases = {
      {"a link to the file",
       [](const fs::path& base) {
         platform_test::WriteBytes(base / "real.conf", kSample);
         fs::create_symlink(base / "real.conf", base / "freshclam.conf");
         return std::pair{base / "freshclam.conf", base / "real.conf"};
       },
       "Error, the config file is a symbolic link" + kUnchanged},
      {"a folder everyone may write", inFolder({{"open", 0777}}), "open"},
      {"a folder its group may write", inFolder({{"group", 0770}}), "group"},
      {"a folder on the way everyone may write", inFolder({{"open", 0777}, {"inner", 0755}}), "open"},
      {"a sticky folder everyone may write", inFolder({{"sticky", 01777}}), ""},
      {"the folder through a link", [&](const fs::path& base) {
         auto made = inFolder({{"real", 0755}})(base);
         fs::create_directory_symlink(base / "real", base / "linked");
         return std::pair{base / "linked" / "freshclam.conf", made.second};
       },
       ""},
  };
  if (::geteuid() == 0) {
    cases.push_back({"a folder of another user's",
                     [&](const fs::path& base) {
                       auto made = inFolder({{"foreign", 0755}})(base);
                       EXPECT_EQ(::chown((base / "foreign").c_str(), 65534, 65534), 0);
                       return made;
                     },
                     "foreign"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path base = fs::canonical(sandbox_.Folder(std::to_string(&c - cases.data())));
    const auto [given, file] = c.make(base);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    const Outcome outcome = RunTool(given, "http://proxy.test:3128");
    if (c.error.empty()) {
      EXPECT_EQ(outcome.status, 0) << outcome.err;
      EXPECT_EQ(Text(file), kAlice);
      continue;
    }
    // A folder's name stands for the message naming it.
    const std::string error = c.error.starts_with("Error")
                                  ? c.error
                                  : "Error, others may write the folder " + (base / c.error).string() + kUnchanged;
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(outcome.err, "quorvane-proxy-settings: " + error + "\n");
    EXPECT_EQ(Text(file), kSample);
    EXPECT_EQ(Info(file).st_mode & 07777, 0644u);
    EXPECT_THAT(Hidden(file.parent_path()), ::testing::IsEmpty());
  }
}

TEST_F(ProxySettingsTool, GivesUpOnALockHeldForThirtySeconds) {
  const fs::path config = sandbox_ / "freshclam.conf";
  platform_test::WriteBytes(config, kSample);
  platform::Descriptor held(::open(config.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = RunTool(config, "http://proxy.test:3128");
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.err, "quorvane-proxy-settings: Error, the config file stayed locked for 30 seconds" + kUnchanged +
                             "\n");
  EXPECT_GE(waited, std::chrono::seconds(29));
  EXPECT_LT(waited, std::chrono::seconds(45));
  EXPECT_EQ(Text(config), kSample);
}

TEST_F(ProxySettingsTool, AFileThatCannotBeReplacedIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a file and changing user take root";
  // Another user's file: as root it becomes root's; as its user, it stays.
  struct Case {
    std::string name;
    std::vector<std::string> prefix;
    mode_t folderMode;
    int status;
    std::string after;
    uid_t owner;
  };
  // The file is bound over a placeholder in a mount namespace of the run's
  // own, which ends with it (so the mount never outlives the test). The mount
  // that holds the file is made private there first, or the bind would be
  // carried back into the test's namespace. That mount need not be "/" (in a
  // chroot "/" is no mount point at all): the nearest one above the file is.
  const std::string makePrivate =
      "d=$(dirname \"$1\")\n"
      "until mount --make-private \"$d\" 2>/dev/null; do\n"
      "  [ \"$d\" = / ] && { echo \"no mount above $1 can be made private\" >&2; exit 97; }\n"
      "  d=$(dirname \"$d\")\n"
      "done\n";
  const std::vector<std::string> privately = {"unshare", "--mount", "--propagation", "unchanged", "sh", "-c"};
  std::vector<std::string> bound = privately;
  bound.push_back(makePrivate + "mount --bind \"$0\" \"$1\" && exec \"$2\"");
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  const std::vector<Case> cases = {
      {"a file mounted on its own", bound, 0755, 0, kAlice, 0},
      {"a file mounted on its own, in a folder others may write", bound, 0777, 255, kSample, 65534},
      {"a file its user may write, in a folder only root may write", asNobody, 0755, 0, kAlice, 65534},
  };
  ASSERT_EQ(::chmod(sandbox_.root().c_str(), 0755), 0);  // the user reaches the folders

  // Whether this machine gives a mount namespace where a file can be bound.
  std::vector<std::string> probe = privately;
  probe.insert(probe.end(), {makePrivate + "mount --bind \"$0\" \"$1\"",
                             (sandbox_ / "probe-source").string(), (sandbox_ / "probe-target").string()});
  platform_test::WriteBytes(sandbox_ / "probe-source", "source\n");
  platform_test::WriteBytes(sandbox_ / "probe-target", "target\n");
  const platform::ProcessResult probed = platform::RunProcess(probe);
  const bool canBind = probed.exitStatus == 0;
  EXPECT_EQ(Text(sandbox_ / "probe-target"), "target\n") << "the probe's mount outlived its namespace";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prefix == bound && !canBind) continue;
    const fs::path base = fs::canonical(sandbox_.Folder(std::to_string(&c - cases.data())));
    const fs::path source = sandbox_.Folder(base.filename().string() + "/host") / "freshclam.conf";
    const fs::path config = sandbox_.Folder(base.filename().string() + "/etc") / "freshclam.conf";
    platform_test::WriteBytes(source, kSample);
    platform_test::WriteBytes(config, "placeholder\n");
    ASSERT_EQ(::chmod(config.parent_path().c_str(), c.folderMode), 0);
    ASSERT_EQ(::chmod(source.c_str(), 0644), 0);
    ASSERT_EQ(::chown(source.c_str(), 65534, 65534), 0);
    std::vector<std::string> prefix = c.prefix;
    fs::path written = config;
    if (prefix == bound) {
      prefix.insert(prefix.end(), {source.string(), config.string()});
      written = source;
    } else {
      fs::rename(source, config);
    }

    // The account is in the address too: the user cannot reach the test's keyring.
    const Outcome outcome = RunTool(config, "http://alice:s3cret%20pass@proxy.test:3128", false, prefix);
    EXPECT_EQ(outcome.status, c.status) << outcome.err;
    EXPECT_EQ(Text(written), c.after);
    const struct stat info = Info(written);
    EXPECT_EQ(info.st_uid, c.owner);
    EXPECT_EQ(info.st_gid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, c.status == 0 ? 0600u : 0644u);
    EXPECT_THAT(Others(config.parent_path(), "freshclam.conf"), ::testing::IsEmpty());
    if (written == source) {
      EXPECT_EQ(Text(config), "placeholder\n");  // the mount point underneath
    }
  }
  if (!canBind) GTEST_SKIP() << "no file can be bound in a mount namespace here, so a file mounted on its own was "
                                "not tried: " << platform::Trim(probed.output);
}

TEST_F(ProxySettingsTool, TheDesktopsManualProxyComesBeforeTheEnvironment) {
  PrivateSession& session = Session();
  const fs::path config = sandbox_ / "freshclam.conf";
  platform_test::WriteBytes(config, kSample);
  ASSERT_TRUE(session.SetSetting("org.gnome.system.proxy.http", "host", "'proxy.test'"));
  ASSERT_TRUE(session.SetSetting("org.gnome.system.proxy.http", "port", "3128"));

  // Mode "none": the environment's proxy.
  ASSERT_TRUE(session.SetSetting("org.gnome.system.proxy", "mode", "'none'"));
  EXPECT_EQ(RunTool(config, "http://nokey.test:81", true).status, 0);
  EXPECT_THAT(Text(config), HasSubstr("\nHTTPProxyServer nokey.test\nHTTPProxyPort 81\n#HTTPProxyUsername"));

  // Mode "manual": the desktop's proxy and the keyring's password for it.
  ASSERT_TRUE(session.SetSetting("org.gnome.system.proxy", "mode", "'manual'"));
  EXPECT_EQ(RunTool(config, "http://nokey.test:81", true).status, 0);
  EXPECT_EQ(Text(config), kAlice);

  // Manual without a host: no proxy, whatever the environment says.
  ASSERT_TRUE(session.SetSetting("org.gnome.system.proxy.http", "host", "''"));
  const Outcome outcome = RunTool(config, "http://nokey.test:81", true);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(Text(config), kSampleForms);

  // The same settings with GNOME's schema not installed: the environment's.
  EXPECT_EQ(RunTool(config, "http://proxy.test:3128", false).status, 0);
  EXPECT_EQ(Text(config), kAlice);
}

TEST_F(ProxySettingsTool, RunsAtTheSameTimeEachLeaveAWholeFile) {
  const fs::path config = sandbox_ / "freshclam.conf";
  platform_test::WriteBytes(config, kDebian);
  const std::string on = kDebian + "HTTPProxyServer proxy.test\nHTTPProxyPort 3128\nHTTPProxyUsername alice\n"
                                   "HTTPProxyPassword s3cret pass\n";
  const std::string off = kDebian + "#HTTPProxyServer proxy.example.com\n#HTTPProxyPort 1234\n"
                                    "#HTTPProxyUsername myusername\n#HTTPProxyPassword tokrel\n";
  std::vector<platform::AsyncProcess> runs(12);
  for (size_t i = 0; i < runs.size(); ++i) {
    platform::ProcessOptions options;
    options.environment = Session().EnvironmentWith({{"QUORVANE_FRESHCLAM_CONF", config.string()},
                                                     {"http_proxy", i % 2 ? "http://proxy.test:3128" : ""},
                                                     {"XDG_DATA_DIRS", (sandbox_ / "none").string()}});
    ASSERT_TRUE(runs[i].Start({kTool.string()}, options));
  }
  for (auto& run : runs) {
    ASSERT_TRUE(run.Wait(std::chrono::seconds(60)));
    EXPECT_EQ(run.Result().exitStatus, 0) << run.Output();
  }
  const std::string text = Text(config);
  EXPECT_TRUE(text == on || text == off) << text;
  EXPECT_THAT(Others(sandbox_.root(), "freshclam.conf"), ::testing::IsEmpty());
}

// ---- freshclam through the proxy the tool wrote --------------------------------------------

class FreshclamThroughTheProxy : public virustest::VirusTest {
 protected:
  void SetUp() override {
    VirusTest::SetUp();
    ASSERT_TRUE(Session().ok()) << "the private D-Bus session or gnome-keyring did not start";
  }
  void TearDown() override {
    proxy_.Close();
    VirusTest::TearDown();
  }
  platform::AsyncProcess proxy_;
};

TEST_F(FreshclamThroughTheProxy, TheUpdateSendsTheKeyringsAccountAndPasswordToTheProxy) {
  const fs::path record = home / "proxy-record";
  ASSERT_TRUE(proxy_.Start({"python3", kRecordingProxy.string(), record.string()}));
  ASSERT_TRUE(testsupport::WaitFor([&] { return proxy_.Output().find('\n') != std::string::npos || !proxy_.IsRunning(); }));
  const int port = platform::ValInt(proxy_.Output());
  ASSERT_GT(port, 0) << proxy_.Output();
  ASSERT_TRUE(Session().StoreNetworkPassword("127.0.0.1", static_cast<uint32_t>(port), "frank", "fr@nk pass"));

  // The system's configuration as Debian ships it, with the proxy lines added by the tool.
  const fs::path system = home / "freshclam.conf";
  platform_test::WriteBytes(system, "DatabaseOwner clamav\nDatabaseMirror database.clamav.net\nMaxAttempts 1\n");
  const Outcome outcome = RunTool(system, "http://127.0.0.1:" + std::to_string(port));
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_THAT(Text(system), HasSubstr("\nHTTPProxyUsername frank\nHTTPProxyPassword fr@nk pass\n"));

  // The program's update derives its configuration from it and runs freshclam.
  setenv(clamd::kFreshclamConfVariable, system.c_str(), 1);
  ASSERT_TRUE(UpdateFreshClam::Event_Run(false));
  const std::string expected = "Basic " + platform::Base64Encode("frank:fr@nk pass", "");
  const auto records = platform::Split(platform::ReadWholeFile(record).value_or(""), "\n");
  EXPECT_THAT(records, ::testing::Contains(HasSubstr("\t" + expected))) << ::testing::PrintToString(TakeLog());
}

}  // namespace
