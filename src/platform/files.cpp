// files.cpp - whole-file reads and writes on POSIX descriptors.
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fork_store.h"

namespace platform {

namespace {

/// A file descriptor closed once, when it goes out of scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Closes now and reports the result (a failed close may mean lost data).
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool Failed(std::error_code* ec, int error) {
  if (ec) *ec = std::error_code(error, std::generic_category());
  return false;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

/// Writes, sets the mode, flushes to disk and closes; errno set on failure.
bool FillAndClose(Descriptor& file, std::string_view bytes, mode_t mode) {
  return WriteAll(file.get(), bytes) && ::fchmod(file.get(), mode) == 0 && ::fsync(file.get()) == 0 &&
         file.Close();
}

}  // namespace

void SyncFolder(const std::filesystem::path& folder) {
  Descriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) ::fsync(dir.get());
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string bytes;
  struct stat info {};
  if (::fstat(file.get(), &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

bool WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode, std::error_code* ec) {
  // "." + name + "." + six random characters, kept within the name length limit.
  const std::string name = path.filename().string();
  std::string temporary = (path.parent_path() / ("." + name.substr(0, 200) + ".XXXXXX")).string();
  Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) return Failed(ec, errno);
  if (!FillAndClose(file, bytes, mode) || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return Failed(ec, error);
  }
  SyncFolder(path.parent_path());
  return true;
}

bool WriteNewFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode, std::error_code* ec) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (!file.valid()) return Failed(ec, errno);
  if (!FillAndClose(file, bytes, mode)) {
    const int error = errno;
    ::unlink(path.c_str());
    return Failed(ec, error);
  }
  SyncFolder(path.parent_path());
  return true;
}

bool DeleteFileAndFork(const std::filesystem::path& dataFile) {
  // The data first: should the fork stay behind, no file is left without its
  // envelope.
  const bool dataRemoved = ::unlink(dataFile.c_str()) == 0;
  const bool forkGone = ::unlink(ForkPath(dataFile).c_str()) == 0 || errno == ENOENT;
  return dataRemoved && forkGone;
}

}  // namespace platform
