// sandbox.h - a private temporary folder for one test, removed with its contents.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace platform_test {

class Sandbox {
 public:
  /// A new folder under `parent` (the system's temporary folder by default).
  explicit Sandbox(const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / "quorvane-test.XXXXXX").string();
    if (::mkdtemp(pattern.data())) root_ = pattern;
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  bool ok() const { return !root_.empty(); }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path operator/(std::string_view name) const { return root_ / name; }

  /// A folder inside the sandbox (parents too).
  std::filesystem::path Folder(std::string_view name) const {
    std::filesystem::create_directories(root_ / name);
    return root_ / name;
  }

 private:
  std::filesystem::path root_;
};

/// Writes bytes to a file, replacing it.
inline void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Numbered log lines, `bytes` long: any part of them shows where it came from.
inline std::string NumberedLog(size_t bytes) {
  std::string text;
  for (int line = 0; text.size() < bytes; ++line) {
    text += "2026-03-01 12:00:00\tline " + std::to_string(line) + " of the day's log\n";
  }
  text.resize(bytes);
  return text;
}

/// A log written into a sandbox, and the name its gzip form takes beside it.
struct LogToCompress {
  std::filesystem::path file;
  std::filesystem::path compressed;
};
inline LogToCompress WriteLogToCompress(const Sandbox& sandbox, std::string_view name, std::string_view bytes) {
  LogToCompress log{sandbox / name, sandbox / (std::string(name) + ".gz")};
  WriteBytes(log.file, bytes);
  return log;
}

}  // namespace platform_test
