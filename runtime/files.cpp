#include "runtime/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace quillmere {
namespace {

constexpr size_t kBlockSize = size_t{1} << 20;
constexpr size_t kParallelRead = size_t{64} << 20;
constexpr size_t kHugePage = size_t{2} << 20;

struct RangeRead {
  size_t asked = 0;
  size_t bytes = 0;  // fewer than asked when the file ends before
  int error = 0;
};

RangeRead ReadRange(int fd, char* into, size_t from, size_t bytes) {
  RangeRead read;
  read.asked = bytes;
  while (read.bytes < bytes) {
    const ssize_t n =
        pread(fd, into + read.bytes, bytes - read.bytes, static_cast<off_t>(from + read.bytes));
    if (n < 0) {
      if (errno == EINTR) continue;
      read.error = errno;
      break;
    }
    if (n == 0) break;
    read.bytes += static_cast<size_t>(n);
  }
  return read;
}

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

// Past the file-size limit (ulimit -f) the kernel sends SIGXFSZ, whose default action ends the
// process in the middle of a record. Ignored, the write fails with EFBIG instead, which is
// reported and cut back like any other failed write. A handler the program set is kept.
void IgnoreFileSizeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    if (sigaction(SIGXFSZ, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) {
      signal(SIGXFSZ, SIG_IGN);
    }
  });
}

// Why a file of this kind cannot be read or take records; 0 for a regular file.
int KindError(const struct stat& info) {
  if (S_ISREG(info.st_mode)) return 0;
  return S_ISDIR(info.st_mode) ? EISDIR : kNotRegularFile;
}

ReadResult Refused(int error_number) {
  ReadResult result;
  result.error_number = error_number;
  result.error = SystemReason(error_number);
  return result;
}

struct Descriptor {
  int fd;
  ~Descriptor() { close(fd); }
};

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
  switch (error_number) {
    case kNotRegularFile:
      return "not a regular file";
    case kNotEnoughMemory:
      return "not enough memory";
    default:
      break;
  }
  char buffer[256];
  return strerror_r(error_number, buffer, sizeof buffer);
}

ReadResult ReadWholeFile(const std::string& path, const MemoryAdmission& admit) {
  // Only a regular file is opened, so a FIFO without a writer or a terminal is never waited
  // on; O_NONBLOCK covers a name that changes kind between the look and the open.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return Refused(errno);
  if (const int kind = KindError(info)) return Refused(kind);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Refused(errno == ENXIO ? kNotRegularFile : errno);
  const Descriptor closer{fd};
  if (fstat(fd, &info) != 0) return Refused(errno);
  if (const int kind = KindError(info)) return Refused(kind);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  // The text is the file as it was when opened. Bytes appended meanwhile are not read, so a
  // file that keeps growing cannot keep the import going until memory runs out.
  const auto size = static_cast<size_t>(info.st_size);
  if (admit && !admit(size)) return Refused(kNotEnoughMemory);
  ByteBuffer buffer;
  try {
    buffer = ByteBuffer(size);
  } catch (const std::bad_alloc&) {
    return Refused(kNotEnoughMemory);
  }
  // Large files are read in parts, one thread each: most of the time goes on the kernel
  // copying into fresh memory, and each reader's page faults are its own.
  const size_t parts =
      size < kParallelRead ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  const size_t part = (size / parts + kHugePage - 1) / kHugePage * kHugePage;
  std::vector<RangeRead> reads(parts);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < parts; ++i) {
    auto read_part = [&, i] {
      const size_t from = std::min(size, i * part);
      reads[i] = ReadRange(fd, buffer.data() + from, from, std::min(size, from + part) - from);
    };
    if (i + 1 < parts) {
      try {
        readers.emplace_back(read_part);
        continue;
      } catch (const std::system_error&) {  // no thread to be had: this one reads it
      }
    }
    read_part();
  }
  for (std::thread& reader : readers) reader.join();
  // The text is the bytes up to the first part that came back short (the file was cut short
  // meanwhile).
  for (const RangeRead& read : reads) {
    if (read.error != 0) return Refused(read.error);
  }
  size_t filled = 0;
  for (const RangeRead& read : reads) {
    filled += read.bytes;
    if (read.bytes < read.asked) break;
  }
  buffer.Truncate(filled);
  ReadResult result;
  result.bytes = std::move(buffer);
  return result;
}

int CheckRecordPath(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (const int kind = KindError(info)) return kind;
    return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : errno;
  }
  if (errno != ENOENT) return errno;
  // A link to nowhere is refused: creating through it would make a file elsewhere, which a
  // failed run could not take back.
  if (lstat(path.c_str(), &info) == 0) return ENOENT;
  // A free name: its directory must exist and take new entries.
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path.substr(0, slash);
  if (stat(directory.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  return faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

std::mutex& ResultWriteGate(unsigned gate) {
  static std::mutex gates[kResultWriteGates];
  return gates[gate % kResultWriteGates];
}

RecordFile::~RecordFile() { Close(); }

bool RecordFile::Open(const std::string& path, std::string_view record_end) {
  RecordFormat format;
  format.end = record_end;
  return Open(path, format);
}

bool RecordFile::Open(const std::string& path, const RecordFormat& format) {
  const std::string_view record_end = format.end;
  IgnoreFileSizeSignal();
  static std::atomic<unsigned> opened{0};
  gate_ = opened.fetch_add(1, std::memory_order_relaxed) % kResultWriteGates;
  path_ = path;
  record_end_ = record_end;
  if (const int why = CheckRecordPath(path)) return OpenFailed(why);
  // O_NONBLOCK: a name that became a FIFO since the check fails to open (ENXIO) or opens at
  // once instead of waiting for a reader, and fstat below refuses it. Read access is only for
  // looking at the last byte.
  constexpr int kFlags = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  bool readable = true;
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd_ = open(path.c_str(), O_RDWR | kFlags);
    if (fd_ < 0 && errno == EACCES) {
      fd_ = open(path.c_str(), O_WRONLY | kFlags);
      readable = false;
    }
    if (fd_ >= 0 || errno != ENOENT) break;
    // O_EXCL tells for certain whether this object made the file.
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0644);
    created_ = fd_ >= 0;
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) return OpenFailed(errno == ENXIO ? kNotRegularFile : errno);
  struct stat info {};
  if (fstat(fd_, &info) != 0) return OpenFailed(errno);
  if (const int kind = KindError(info)) return OpenFailed(kind);
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);

  whole_end_ = static_cast<uint64_t>(info.st_size);
  if (info.st_size == 0) {
    completion_ = format.start;  // goes out with the first record
    return true;
  }
  // A last unit other than LF is what a process killed while writing leaves. A lone CR there
  // is the first half of a CR LF end. (A file that cannot be read is taken as it is.)
  const size_t unit = format.unit;
  const std::string_view lf = record_end.substr(record_end.size() - unit);
  const std::string_view cr = record_end.substr(0, record_end.size() - unit);
  const auto size = static_cast<size_t>(info.st_size);
  if (size % unit != 0) {
    completion_.assign(unit - size % unit, '\0');
    completion_ += record_end;
  } else if (std::string last(unit, '\0');
             size >= unit && readable &&
             pread(fd_, last.data(), unit, static_cast<off_t>(size - unit)) ==
                 static_cast<ssize_t>(unit) &&
             last != lf) {
    completion_ = !cr.empty() && last == cr ? std::string(lf) : std::string(record_end);
  }
  return true;
}

bool RecordFile::OpenFailed(int error_number) {
  Fail(error_number);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  if (created_) unlink(path_.c_str());
  created_ = false;
  return false;
}

bool RecordFile::Fail(int error_number) {
  if (error_number_ == 0) {
    error_number_ = error_number;
    error_ = SystemReason(error_number);
  }
  return false;
}

bool RecordFile::WriteGated(std::string_view head, std::string_view line, std::string_view tail) {
  std::vector<iovec> parts;
  for (std::string_view part : {std::string_view(completion_), head, line, tail}) {
    if (!part.empty()) parts.push_back({const_cast<char*>(part.data()), part.size()});
  }
  std::lock_guard<std::mutex> lock(ResultWriteGate(gate_));
  const int error_number = WriteAll(fd_, std::move(parts));
  if (error_number != 0) {
    CutBackToWholeRecords();
    return Fail(error_number);
  }
  completion_.clear();
  // Appending leaves the offset at the end of what was just written.
  const off_t end = lseek(fd_, 0, SEEK_CUR);
  if (end >= 0) whole_end_ = static_cast<uint64_t>(end);
  return true;
}

void RecordFile::CutBackToWholeRecords() {
  struct stat info {};
  if (fstat(fd_, &info) == 0 && static_cast<uint64_t>(info.st_size) > whole_end_) {
    // Shrinking needs no space; should it fail all the same, there is nothing better to do.
    [[maybe_unused]] const int ignored = ftruncate(fd_, static_cast<off_t>(whole_end_));
  }
}

bool RecordFile::AppendRecord(std::string_view line) {
  if (fd_ < 0 || error_number_ != 0) return false;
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
  if (fd_ < 0 || error_number_ != 0) return false;
  if (pending_.empty()) return true;
  const bool ok = WriteGated(pending_, {}, {});
  pending_.clear();
  return ok;
}

bool RecordFile::Close() {
  if (fd_ < 0) return error_number_ == 0;
  const bool flushed = error_number_ == 0 && Flush();
  if (close(fd_) != 0 && flushed) Fail(errno);
  fd_ = -1;
  pending_.clear();
  if (created_ && whole_end_ == 0) unlink(path_.c_str());
  return error_number_ == 0;
}

bool AppendRecordToFile(const std::string& path, std::string_view line, std::string* error) {
  RecordFile file;
  const bool ok = file.Open(path) && file.AppendRecord(line) && file.Close();
  if (!ok && error != nullptr) *error = file.error();
  return ok;
}

}  // namespace quillmere
