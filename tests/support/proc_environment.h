// proc_environment.h - what a running process was given: its environment as
// /proc/<pid>/environ shows it to whoever may read it, and what its
// descriptors name.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "platform/files.h"

namespace testsupport {

/// The process's environment, name to value; empty when it cannot be read.
inline std::map<std::string, std::string> EnvironmentOf(pid_t pid) {
  std::map<std::string, std::string> environment;
  const platform::RegularRead read =
      platform::ReadRegularFile("/proc/" + std::to_string(pid) + "/environ", 1024 * 1024);
  const std::string text = read.bytes.value_or("");
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\0', start), text.size());
    const std::string entry = text.substr(start, end - start);
    const size_t equals = entry.find('=');
    if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    start = end + 1;
  }
  return environment;
}

/// The value of one variable in that environment; nullopt when it is unset.
inline std::optional<std::string> VariableOf(const std::map<std::string, std::string>& environment,
                                             const std::string& name) {
  const auto found = environment.find(name);
  if (found == environment.end()) return std::nullopt;
  return found->second;
}

/// What the process's descriptor names ("pipe:[123]", a path, ...); "" when
/// it has none.
inline std::string DescriptorOf(pid_t pid, int fd) {
  char target[4096];
  const ssize_t size =
      ::readlink(("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
  return size > 0 ? std::string(target, static_cast<size_t>(size)) : "";
}

}  // namespace testsupport
