// private_session.h - a desktop session of the test's own: a D-Bus session bus,
// an unlocked gnome-keyring answering as the Secret Service, dconf behind
// GSettings, and home and XDG folders in a sandbox. Everything it starts it
// stops again, by process id.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../platform/sandbox.h"
#include "../support/wait.h"
#include "platform/process.h"
#include "platform/text.h"

namespace proxytest {

using testsupport::WaitFor;

namespace fs = std::filesystem;
using Environment = std::vector<std::pair<std::string, std::string>>;

class PrivateSession {
 public:
  /// Starts the bus and the keyring; ok() says whether both answer.
  PrivateSession() {
    if (!sandbox_.ok()) return;
    environment_ = {{"HOME", sandbox_.Folder("home")},
                    {"XDG_CONFIG_HOME", sandbox_.Folder("config")},
                    {"XDG_DATA_HOME", sandbox_.Folder("data")},
                    {"XDG_CACHE_HOME", sandbox_.Folder("cache")},
                    {"XDG_RUNTIME_DIR", sandbox_.Folder("runtime")},
                    {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"},
                    {"http_proxy", ""},
                    {"HTTP_PROXY", ""}};
    fs::permissions(sandbox_ / "runtime", fs::perms::owner_all);
    environment_.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox_ / "bus").string());

    platform::ProcessOptions options;
    options.environment = environment_;
    if (!bus_.Start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + environment_.back().second},
                    options) ||
        !WaitFor([&] { return fs::exists(sandbox_ / "bus"); })) {
      return;
    }
    // --unlock reads the login keyring's password from stdin and creates the
    // keyring with it.
    options.stdinText = "keyring test password";
    if (!keyring_.Start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, options)) return;
    ok_ = WaitFor([&] {
      keyring_.Poll();  // feeds its stdin
      return NameHasOwner("org.freedesktop.secrets");
    });
  }

  ~PrivateSession() {
    // dconf-service is started by the bus when a setting is written.
    if (const pid_t dconf = NameOwnerPid("ca.desrt.dconf"); dconf > 0) {
      ::kill(dconf, SIGTERM);
      WaitFor([&] { return !platform::ProcessExists(dconf); });
    }
    keyring_.Close();
    bus_.Close();
  }

  bool ok() const { return ok_; }
  /// The session's environment with `extra` set or replacing its entries.
  Environment EnvironmentWith(const Environment& extra) const {
    Environment merged = environment_;
    for (const auto& [name, value] : extra) {
      std::erase_if(merged, [&](const auto& entry) { return entry.first == name; });
      merged.emplace_back(name, value);
    }
    return merged;
  }
  fs::path operator/(std::string_view name) const { return sandbox_ / name; }

  /// Runs a program in the session; its result.
  platform::ProcessResult Run(const std::vector<std::string>& argv, const Environment& extra = {},
                              std::optional<std::string> stdinText = std::nullopt) const {
    platform::ProcessOptions options;
    options.environment = EnvironmentWith(extra);
    options.stdinText = std::move(stdinText);
    options.timeout = std::chrono::seconds(60);
    return platform::RunProcess(argv, options);
  }

  /// Stores a network password in the keyring, as a desktop's network
  /// settings do.
  bool StoreNetworkPassword(const std::string& server, uint32_t port, const std::string& user,
                            const std::string& password) const {
    const auto result = Run({"secret-tool", "store", "--label=Proxy " + server, "xdg:schema",
                             "org.gnome.keyring.NetworkPassword", "server", server, "port", std::to_string(port), "user",
                             user, "protocol", "http"},
                            {}, password);
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result.exitStatus == 0;
  }

  /// Sets a GSettings key (value in GVariant text form) through dconf.
  bool SetSetting(const std::string& schema, const std::string& key, const std::string& value) const {
    const auto result = Run({"gsettings", "set", schema, key, value});
    EXPECT_EQ(result.exitStatus, 0) << result.output;
    return result.exitStatus == 0;
  }


 private:
  std::string CallBus(const std::string& method, const std::string& name) const {
    return Run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus." + method, name})
        .output;
  }
  bool NameHasOwner(const std::string& name) const { return CallBus("NameHasOwner", name).starts_with("(true,)"); }
  /// "(uint32 1234,)" gives 1234; 0 when the name has no owner.
  pid_t NameOwnerPid(const std::string& name) const {
    if (!ok_ || !NameHasOwner(name)) return 0;
    const std::string reply = CallBus("GetConnectionUnixProcessID", name);
    const size_t number = reply.find("uint32 ");
    return number == std::string::npos ? 0 : static_cast<pid_t>(platform::ValInt(reply.substr(number + 7)));
  }

  platform_test::Sandbox sandbox_;
  Environment environment_;
  platform::AsyncProcess bus_;
  platform::AsyncProcess keyring_;
  bool ok_ = false;
};

}  // namespace proxytest
