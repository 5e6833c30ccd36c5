// fake_opener.h - the desktop's opener as the tests play it: an "xdg-open"
// first in the program's PATH that notes what it was asked to open and what
// it was started with, then ends as the test says.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/text.h"

namespace uitest {

class FakeOpener {
 public:
  /// An opener in `folder` whose run ends with the shell line `ending`
  /// ("exit 3", "kill -9 $$", "sleep 300"); nullptr: no opener at all, PATH
  /// holds only the empty `folder`. It notes the address in "opened" (one a
  /// line), its pid in "pid", its user id in "uid", its working folder in
  /// "folder", then its descriptors
  /// above 2 and its environment in "started". `mode`: the file's mode; one
  /// that cannot be run is alone in PATH.
  FakeOpener(const std::filesystem::path& folder, const char* ending, mode_t mode = 0755) : folder_(folder) {
    std::filesystem::create_directories(folder);
    const char* path = getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    if (ending == nullptr) {
      setenv("PATH", folder.c_str(), 1);
      return;
    }
    const std::string at = "'" + folder.string() + "/";
    platform::WriteFileAtomic(folder / "xdg-open",
                              "#!/bin/sh\n"
                              "printf '%s\\n' \"$1\" >> " + at + "opened'\n"
                              "echo $$ > " + at + "pid'\n"
                              "id -u > " + at + "uid'\n"
                              "pwd > " + at + "folder'\n"
                              "{ '" QV_PROCESS_HELPER "' fds; echo; env; } > " + at + "started'\n" +
                                  ending + "\n",
                              mode);
    // One that cannot be run is the only one: the machine's own is not found behind it.
    const std::string rest = (mode & 0111) != 0 ? ":" + savedPath_ : "";
    setenv("PATH", (folder.string() + rest).c_str(), 1);
  }
  FakeOpener(const std::filesystem::path& folder, const std::string& ending, mode_t mode = 0755)
      : FakeOpener(folder, ending.c_str(), mode) {}
  ~FakeOpener() { setenv("PATH", savedPath_.c_str(), 1); }
  FakeOpener(const FakeOpener&) = delete;
  FakeOpener& operator=(const FakeOpener&) = delete;

  /// The addresses it was asked to open, in order.
  std::vector<std::string> Opened() const {
    std::vector<std::string> lines = platform::Split(Read("opened"), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  /// What the last run noted of its start: "fds:..." and then its environment.
  std::string Started() const { return Read("started"); }
  pid_t Pid() const { return static_cast<pid_t>(platform::ValInt(Read("pid"))); }
  /// The user id the last run had; -1 before a run.
  long Uid() const { return Read("uid").empty() ? -1 : platform::ValInt(Read("uid")); }
  /// The working folder the last run started in.
  std::string Folder() const { return platform::Trim(Read("folder")); }
  /// The program file.
  std::filesystem::path Program() const { return folder_ / "xdg-open"; }

 private:
  std::string Read(const char* name) const { return platform::ReadWholeFile(folder_ / name).value_or(""); }

  std::filesystem::path folder_;
  std::string savedPath_;
};

}  // namespace uitest
