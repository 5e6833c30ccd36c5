// gzip.cpp - streaming gzip with zlib.
#include "platform/gzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/files.h"

namespace platform {

namespace {

/// A deflate stream in gzip form, ended once.
class Deflater {
 public:
  Deflater() {
    constexpr int kGzipWindowBits = 15 + 16;  // 32 KB window, gzip wrapper
    ok_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&stream_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  bool ok() const { return ok_; }

  /// Compresses `size` bytes (the last ones when `finish`) into `out`; false
  /// on a zlib or write error (errno set for the latter, else 0).
  bool Feed(const char* bytes, size_t size, bool finish, int out) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes));
    stream_.avail_in = static_cast<uInt>(size);
    char buffer[64 * 1024];
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof buffer;
      const int status = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) {
        errno = 0;
        return false;
      }
      if (!WriteAll(out, std::string_view(buffer, sizeof buffer - stream_.avail_out))) return false;
      if (finish ? status == Z_STREAM_END : stream_.avail_in == 0 && stream_.avail_out != 0) return true;
    }
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

}  // namespace

GzipOutcome GzipFile(const std::filesystem::path& file, const std::filesystem::path& compressed, uint64_t limit,
                     bool keepEnd) {
  GzipOutcome outcome;
  auto failed = [&](bool unreadable, const std::string& reason) {
    outcome.unreadable = unreadable;
    outcome.reason = reason;
    return outcome;
  };
  Descriptor in(OpenRegularFile(file));
  struct stat info {};
  if (!in.valid() || ::fstat(in.get(), &info) != 0) {
    if (errno == ENOENT) return failed(true, "is missing");
    if (errno == ELOOP || errno == EINVAL) return failed(true, "is " + ItemKindText(InspectItem(file).kind));
    return failed(true, std::string("cannot be read: ") + std::strerror(errno));
  }
  outcome.size = static_cast<uint64_t>(info.st_size);
  if (outcome.size > limit) {
    if (!keepEnd) return failed(true, "is over " + std::to_string(limit) + " bytes");
    outcome.cut = true;
    outcome.dropped = outcome.size - limit;
  }
  // A name already taken fails before any work; Publish never replaces it
  // either, should it be taken meanwhile.
  if (InspectItem(compressed).kind != ItemKind::Missing) return failed(false, std::strerror(EEXIST));
  PendingFile out(compressed);
  if (!out.valid()) return failed(false, std::strerror(errno));
  Deflater deflater;
  if (!deflater.ok()) return failed(false, "compression failed");
  constexpr size_t kPiece = 64 * 1024;
  std::unique_ptr<char[]> piece(new char[kPiece]);
  // The bytes from `offset` to the size the file had when it was opened.
  for (uint64_t offset = outcome.dropped;;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, outcome.size - offset));
    const ssize_t got = want == 0 ? 0 : ::pread(in.get(), piece.get(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(true, std::string("cannot be read: ") + std::strerror(errno));
    offset += static_cast<uint64_t>(got);
    // A file cut shorter meanwhile ends where it now ends.
    const bool last = got == 0 || offset == outcome.size;
    if (!deflater.Feed(piece.get(), static_cast<size_t>(got), last, out.get())) {
      return failed(false, errno != 0 ? std::strerror(errno) : "compression failed");
    }
    if (last) break;
  }
  if (!out.Publish()) return failed(false, std::strerror(errno));
  outcome.ok = true;
  return outcome;
}

}  // namespace platform
