/*
 * Reads and writes whole files and reports failures as text that starts with the caller's label.
 * Replacing a file builds on the plain write: the bytes go to a temporary neighbour and are
 * synced, the rename puts them in place, and then the directory is synced. That order matters,
 * since a rename before the sync could leave an incomplete file after a crash.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace base {

namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument because cleanup calls may change errno before the message
// is built.
std::string failure(std::string_view what, int error) {
  return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

Result<Unit, std::string> write_file(const fs::path& path, std::string_view bytes, mode_t mode,
                                     bool exclusive, std::string_view what) {
  // With O_EXCL the check and the creation are one atomic step. The mode applies only to a file
  // created here, and the umask reduces it.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return fail(failure(what, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(failure(what, e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(failure(what, e));
  }
  if (::close(fd) != 0) return fail(failure(what, errno));
  return Unit{};
}

Result<Unit, std::string> replace_file(const fs::path& path, std::string_view bytes, mode_t mode,
                                       std::string_view what) {
  fs::path tmp = path;
  tmp += ".tmp";
  std::error_code ec;
  // Not exclusive, so a temporary file left by an interrupted run is overwritten and does not
  // block later ones.
  auto written = write_file(tmp, bytes, mode, /*exclusive=*/false, what);
  if (!written) {
    fs::remove(tmp, ec);
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    fs::remove(tmp, ec);
    return fail(failure(what, e));
  }
  sync_directory(path.parent_path());
  return Unit{};
}

Result<std::string, std::string> read_file(const fs::path& path, size_t max_bytes,
                                           std::string_view what) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(std::string(what) + ": " + ec.message());
  // A file of exactly max_bytes is still accepted.
  if (size > max_bytes) return fail(std::string(what) + ": the file is too large");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(failure(what, errno));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace base
