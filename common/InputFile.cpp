#include "InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor {

std::string LimitText(std::size_t bytes) {
  constexpr std::size_t kMB = std::size_t{1} << 20;
  if (bytes >= 1024 * kMB && bytes % (1024 * kMB) == 0) return std::to_string(bytes / (1024 * kMB)) + " GB";
  if (bytes >= kMB && bytes % kMB == 0) return std::to_string(bytes / kMB) + " MB";
  return std::to_string(bytes) + " bytes";
}

bool ReadInputFile(const std::string& path, std::size_t limit, std::string& text, std::string& error) {
  text.clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0;
  if (!ok) {
    error = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    error = "a folder, not a file";
    ok = false;
  } else if (!S_ISREG(info.st_mode)) {
    error = S_ISFIFO(info.st_mode) ? "a pipe, not a regular file"
            : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode) ? "a device, not a regular file"
                                                              : "not a regular file";
    ok = false;
  } else if (static_cast<std::size_t>(info.st_size) > limit) {
    error = "larger than " + LimitText(limit);
    ok = false;
  }
  if (ok) {
    // The file may still grow while it is read: never more than the limit.
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t at = 0;
    for (;;) {
      if (at == text.size()) {
        if (text.size() > limit) break;
        text.resize(std::min(limit + 1, text.size() + 65536));
        if (at == text.size()) break;
      }
      const ssize_t n = ::read(fd, text.data() + at, text.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = std::strerror(errno);
        ok = false;
        break;
      }
      if (n == 0) break;
      at += static_cast<std::size_t>(n);
    }
    text.resize(at);
    if (ok && at > limit) {
      error = "larger than " + LimitText(limit);
      ok = false;
    }
  }
  ::close(fd);
  if (!ok) text.clear();
  return ok;
}

}  // namespace qor
