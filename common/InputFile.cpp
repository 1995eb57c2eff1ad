/*
 * Opens a file, checks its kind and size on the open descriptor, and reads it in blocks of up to 1
 * MiB. ReadInputFile is built on ReadInputFileInParts, so both share the checks and the limit,
 * which is tested once before reading and again as bytes arrive.
 */
#include "common/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qor {

// Takes the largest unit that divides evenly: 1536 times 1 MiB gives "1536 MB", and 1000 gives
// "1000 bytes".
std::string LimitText(std::size_t bytes) {
  constexpr std::size_t kMB = std::size_t{1} << 20;
  if (bytes >= 1024 * kMB && bytes % (1024 * kMB) == 0) return std::to_string(bytes / (1024 * kMB)) + " GB";
  if (bytes >= kMB && bytes % kMB == 0) return std::to_string(bytes / kMB) + " MB";
  return std::to_string(bytes) + " bytes";
}

namespace {

// Opens `path` if it is a regular file of at most `limit` bytes; -1 and
// `error` otherwise.
int OpenInput(const std::string& path, std::size_t limit, std::string& error) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  struct stat info {};
  // fstat asks about the file actually opened, even if the path has changed since. Each failing
  // branch sets error and goes on to the close; only the last one hands fd to the caller, who must
  // close it.
  if (::fstat(fd, &info) != 0) error = std::strerror(errno);
  else if (S_ISDIR(info.st_mode)) error = "a folder, not a file";
  else if (S_ISFIFO(info.st_mode)) error = "a pipe, not a regular file";
  else if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) error = "a device, not a regular file";
  else if (!S_ISREG(info.st_mode)) error = "not a regular file";
  else if (static_cast<std::size_t>(info.st_size) > limit) error = "larger than " + LimitText(limit);
  else return fd;
  ::close(fd);
  return -1;
}

}  // namespace

bool ReadInputFileInParts(const std::string& path, std::size_t limit,
                          const std::function<void(std::string_view part)>& part, std::string& error) {
  const int fd = OpenInput(path, limit, error);
  if (fd < 0) return false;
  // One buffer serves every read, so a part is valid only during its call.
  std::string buffer(std::size_t{1} << 20, '\0');
  std::size_t total = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    // The file may grow while it is read: never more than the limit.
    total += static_cast<std::size_t>(n);
    // Checked before the hand-over, so the parts given out never add up to more than limit.
    if (total > limit) {
      error = "larger than " + LimitText(limit);
      ok = false;
      break;
    }
    part(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return ok;
}

bool ReadInputFile(const std::string& path, std::size_t limit, std::string& text, std::string& error) {
  text.clear();
  struct stat info {};
  // Only reserves room in one go; a failure here is ignored, as the checks that decide come with
  // the read below.
  if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::size_t>(info.st_size) <= limit)
    text.reserve(static_cast<std::size_t>(info.st_size));
  const bool ok = ReadInputFileInParts(path, limit, [&](std::string_view part) { text.append(part); }, error);
  if (!ok) text.clear();
  return ok;
}

}  // namespace qor
