// Write handles, moves that replace, and free space of a volume (POSIX).

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace QZDL::platform {

FileHandle::~FileHandle() { Close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(std::exchange(other.error_, 0)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    error_ = std::exchange(other.error_, 0);
  }
  return *this;
}

FileHandle FileHandle::Open(const std::filesystem::path& path, Mode mode) {
  FileHandle handle;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  flags |= mode == Mode::kAppend ? O_APPEND : O_TRUNC;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    handle.error_ = errno;
  } else {
    handle.fd_ = fd;
  }
  return handle;
}

bool FileHandle::WriteAll(const void* data, size_t size) {
  if (fd_ < 0) {
    error_ = EBADF;
    return false;
  }
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(fd_, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    if (written == 0) {
      // A write that makes no progress would loop for ever; a full volume is the usual reason.
      error_ = ENOSPC;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool FileHandle::Sync() {
  if (fd_ < 0) {
    error_ = EBADF;
    return false;
  }
  if (::fsync(fd_) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

bool FileHandle::Close() {
  if (fd_ < 0) return true;
  int fd = std::exchange(fd_, -1);
  // The descriptor is gone after close whatever it reports, so it is never retried.
  if (::close(fd) != 0) {
    error_ = errno;
    return false;
  }
  return true;
}

namespace {

// Copies the bytes of from into a new file to, keeping the system error of the step that failed
// (std::filesystem::copy_file reports a short write on a full volume without one).
bool CopyFileContents(const std::filesystem::path& from, const std::filesystem::path& to,
                      std::error_code& ec) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  FileHandle out = FileHandle::Open(to, FileHandle::Mode::kCreateAlways);
  bool ok = out.IsOpen();
  std::vector<char> buffer(1 << 20);
  while (ok) {
    ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ec = std::error_code(errno, std::generic_category());
      ::close(in);
      return false;
    }
    if (got == 0) break;
    ok = out.WriteAll(buffer.data(), static_cast<size_t>(got));
  }
  ::close(in);
  // Sync before the rename so that the file which replaces the destination is whole on disk.
  ok = ok && out.Sync();
  ok = out.Close() && ok;
  if (!ok) ec = std::error_code(out.error() ? out.error() : EIO, std::generic_category());
  return ok;
}

}  // namespace

bool MoveFileReplace(const std::filesystem::path& from, const std::filesystem::path& to,
                     std::error_code& ec) {
  ec.clear();
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) {
    ec = std::error_code(errno, std::generic_category());
    return false;
  }
  // Another volume: copy beside the destination first, so a failed copy never leaves a half file in
  // its place, then rename over it and remove the source.
  std::filesystem::path partial = to;
  partial += ".qzdl-move";
  std::error_code ignored;
  if (!CopyFileContents(from, partial, ec)) {
    std::filesystem::remove(partial, ignored);
    return false;
  }
  std::filesystem::permissions(partial, std::filesystem::status(from, ignored).permissions(), ignored);
  if (::rename(partial.c_str(), to.c_str()) != 0) {
    ec = std::error_code(errno, std::generic_category());
    std::filesystem::remove(partial, ignored);
    return false;
  }
  std::filesystem::remove(from, ec);
  return !ec;
}

std::optional<uint64_t> FreeSpace(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<uint64_t>(info.f_bavail) * static_cast<uint64_t>(info.f_frsize);
}

}  // namespace QZDL::platform
