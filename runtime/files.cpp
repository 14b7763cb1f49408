#include "runtime/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace quillmere {
namespace {

constexpr size_t kBlockSize = size_t{1} << 20;

// writev until every byte is out, retrying short writes and interruptions.
int WriteAll(int fd, std::vector<iovec> parts) {
  size_t index = 0;
  while (index < parts.size()) {
    const int count = static_cast<int>(std::min<size_t>(parts.size() - index, IOV_MAX));
    ssize_t written = writev(fd, parts.data() + index, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<size_t>(written);
    while (index < parts.size() && left >= parts[index].iov_len) {
      left -= parts[index].iov_len;
      ++index;
    }
    if (index < parts.size()) {
      parts[index].iov_base = static_cast<char*>(parts[index].iov_base) + left;
      parts[index].iov_len -= left;
    }
  }
  return 0;
}

}  // namespace

std::string RunDirectory() {
  std::string path(4096, '\0');
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return ".";
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  path.resize(slash);
  return path;
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string SystemReason(int error_number) {
  char buffer[256];
  return strerror_r(error_number, buffer, sizeof buffer);
}

ReadResult ReadWholeFile(const std::string& path) {
  ReadResult result;
  // Non-blocking, so that opening a named pipe with no writer fails below instead of waiting
  // for ever; reads from a regular file are not affected.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    result.error = SystemReason(errno);
    return result;
  }
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    result.error = SystemReason(errno);
  } else if (!S_ISREG(info.st_mode)) {
    result.error = SystemReason(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  if (!result.ok()) {
    close(fd);
    return result;
  }
  // Read to the end even if the file grows or shrinks while we read.
  size_t capacity = static_cast<size_t>(info.st_size) + 1;
  ByteBuffer buffer;
  size_t filled = 0;
  for (;;) {
    if (filled == buffer.size()) {
      // A file larger than memory is refused with the system's word for it, not a crash.
      try {
        ByteBuffer larger(filled == 0 ? capacity : buffer.size() * 2);
        if (filled > 0) std::memcpy(larger.data(), buffer.data(), filled);
        buffer = std::move(larger);
      } catch (const std::bad_alloc&) {
        result.error = SystemReason(ENOMEM);
        close(fd);
        return result;
      }
    }
    ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = SystemReason(errno);
      close(fd);
      return result;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  close(fd);
  buffer.Truncate(filled);
  result.bytes = std::move(buffer);
  return result;
}

std::mutex& ResultWriteGate() {
  static std::mutex gate;
  return gate;
}

RecordFile::~RecordFile() { Close(); }

bool RecordFile::Open(const std::string& path, std::string_view record_end) {
  path_ = path;
  record_end_ = record_end;
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return Fail(errno);
  struct stat info {};
  if (fstat(fd_, &info) == 0 && !S_ISREG(info.st_mode)) return Fail(EINVAL);
  return true;
}

bool RecordFile::Fail(int error_number) {
  if (error_.empty()) error_ = SystemReason(error_number);
  return false;
}

bool RecordFile::WriteGated(std::string_view head, std::string_view line, std::string_view tail) {
  std::vector<iovec> parts;
  for (std::string_view part : {head, line, tail}) {
    if (!part.empty()) parts.push_back({const_cast<char*>(part.data()), part.size()});
  }
  std::lock_guard<std::mutex> lock(ResultWriteGate());
  const int error_number = WriteAll(fd_, std::move(parts));
  return error_number == 0 || Fail(error_number);
}

bool RecordFile::AppendRecord(std::string_view line) {
  if (fd_ < 0 || !error_.empty()) return false;
  const size_t record = line.size() + record_end_.size();
  if (pending_.size() + record > kBlockSize) {
    if (record > kBlockSize / 2) {
      // A long line goes out straight from the caller's bytes, behind what is gathered.
      const bool ok = WriteGated(pending_, line, record_end_);
      pending_.clear();
      return ok;
    }
    if (!Flush()) return false;
  }
  if (pending_.capacity() < kBlockSize) pending_.reserve(kBlockSize);
  pending_.append(line);
  pending_.append(record_end_);
  return true;
}

bool RecordFile::Flush() {
  if (fd_ < 0 || !error_.empty()) return false;
  if (pending_.empty()) return true;
  const bool ok = WriteGated(pending_, {}, {});
  pending_.clear();
  return ok;
}

bool RecordFile::Close() {
  if (fd_ < 0) return error_.empty();
  bool ok = error_.empty() ? Flush() : false;
  if (close(fd_) != 0 && ok) ok = Fail(errno);
  fd_ = -1;
  return ok;
}

bool AppendRecordToFile(const std::string& path, std::string_view line, std::string* error) {
  RecordFile file;
  const bool ok = file.Open(path) && file.AppendRecord(line) && file.Close();
  if (!ok && error != nullptr) *error = file.error();
  return ok;
}

}  // namespace quillmere
