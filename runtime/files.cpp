#include "runtime/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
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

#include "runtime/threads.h"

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

// writev until every byte is out, retrying short writes and interruptions. `written` counts
// what went out, also when a write fails partway.
int WriteAll(int fd, std::vector<iovec> parts, size_t* written) {
  *written = 0;
  size_t index = 0;
  while (index < parts.size()) {
    const int count = static_cast<int>(std::min<size_t>(parts.size() - index, IOV_MAX));
    ssize_t n = writev(fd, parts.data() + index, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<size_t>(n);
    *written += left;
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

// An exclusive advisory lock on an open file, held for the object's life. Where the file
// system has no locks, writing goes on without one.
class FileLock {
 public:
  FileLock(int fd, bool wait) : fd_(fd) {
    int result;
    while ((result = flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    held_ = result == 0;
    busy_ = !held_ && errno == EWOULDBLOCK;
  }
  ~FileLock() { Release(); }
  void Release() {
    if (held_) flock(fd_, LOCK_UN);
    held_ = false;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool busy() const { return busy_; }  // another holds it (only when not waiting)

 private:
  int fd_;
  bool held_ = false;
  bool busy_ = false;
};

// How many of the first `written` bytes of a block make whole records. A block is what ends an
// unfinished record (or a new file's byte-order mark), whole records, and one more record
// (`line` and `tail`). Within the whole records, a record ends where its end stands whole, at a
// code unit's start: lines never hold their record end. A byte-order mark alone is no record.
size_t WholeRecordBytes(std::string_view completion, bool mark, std::string_view head,
                        size_t line_and_tail, size_t written, std::string_view record_end,
                        size_t unit) {
  if (written < completion.size()) return 0;
  const size_t after = written - completion.size();
  if (after >= head.size()) {
    if (after >= head.size() + line_and_tail)
      return completion.size() + head.size() + line_and_tail;
    if (!head.empty() || !mark) return completion.size() + head.size();
    return 0;
  }
  if (after >= record_end.size()) {
    for (size_t end = head.rfind(record_end, after - record_end.size());
         end != std::string_view::npos;
         end = end == 0 ? std::string_view::npos : head.rfind(record_end, end - 1)) {
      if (end % unit == 0) return completion.size() + end + record_end.size();
    }
  }
  return mark ? 0 : completion.size();
}

// The result files created here that have no record yet; see RemoveUnwrittenResultFiles.
std::mutex unwritten_mutex;
std::vector<RecordFile*>& UnwrittenFiles() {
  static std::vector<RecordFile*> files;
  return files;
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

// A file system whose files are made as they are read (/proc, /sys and their kin): a file's
// size there is 0 or a page, whatever it holds.
bool MadeWhenRead(int fd) {
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case EFIVARFS_MAGIC:
    case PSTOREFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// Reads `fd` to its end into a buffer that grows as it fills, asking `admit` before each step.
ReadResult ReadToEnd(int fd, const MemoryAdmission& admit) {
  ByteBuffer buffer;
  size_t filled = 0;
  try {
    for (;;) {
      if (filled == buffer.size()) {
        const size_t larger = std::max<size_t>(buffer.size() * 2, size_t{64} << 10);
        if (admit && !admit(larger)) return Refused(kNotEnoughMemory);
        buffer.Resize(larger);
      }
      const ssize_t n = read(fd, buffer.data() + filled, buffer.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Refused(errno);
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
  } catch (const std::bad_alloc&) {
    return Refused(kNotEnoughMemory);
  }
  buffer.Truncate(filled);
  ReadResult result;
  result.bytes = std::move(buffer);
  return result;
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
  switch (error_number) {
    case kNotRegularFile:
      return "not a regular file";
    case kNotEnoughMemory:
      return "not enough memory";
    case kCutShort:
      return "the file was cut short while it was read";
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
  if (MadeWhenRead(fd)) return ReadToEnd(fd, admit);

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
  const size_t parts = size < kParallelRead ? 1 : std::clamp(UsableCores(), 1u, 4u);
  const size_t part = (size / parts + kHugePage - 1) / kHugePage * kHugePage;
  std::vector<RangeRead> reads(parts);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < parts; ++i) {
    auto read_part = [&, i] {
      const size_t from = std::min(size, i * part);
      const size_t bytes = std::min(size, from + part) - from;
      // The part's fresh pages mapped in one call, not one fault at a time inside the copy:
      // real-shaped 10M lines read in 0.17 s, so in 0.14 s.
      PrefaultPages(buffer.data() + from, bytes);
      reads[i] = ReadRange(fd, buffer.data() + from, from, bytes);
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
  // A part that came back short: the file was cut shorter meanwhile, and what was read ends
  // wherever the cut fell, perhaps inside a line.
  for (const RangeRead& read : reads) {
    if (read.error != 0) return Refused(read.error);
  }
  for (const RangeRead& read : reads) {
    if (read.bytes < read.asked) return Refused(kCutShort);
  }
  ReadResult result;
  result.bytes = std::move(buffer);
  return result;
}

int CheckRecordPath(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0) {
    if (const int kind = KindError(info)) return kind;
    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) return 0;
    // Removed meanwhile, as an empty file another run made: a free name again.
    if (errno != ENOENT) return errno;
  } else if (errno != ENOENT) {
    return errno;
  }
  // A link to nowhere is refused: creating through it would make a file elsewhere, which a
  // failed run could not take back.
  if (lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return ENOENT;
  // A free name: its directory must exist and take new entries.
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? "."
                                : slash == 0               ? "/"
                                                           : path.substr(0, slash);
  if (stat(directory.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  return faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

void IgnoreFileSizeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    if (sigaction(SIGXFSZ, nullptr, &action) == 0 && action.sa_handler == SIG_DFL) {
      signal(SIGXFSZ, SIG_IGN);
    }
  });
}

std::mutex& ResultWriteGate(unsigned gate) {
  static std::mutex gates[kResultWriteGates];
  return gates[gate % kResultWriteGates];
}

void RemoveUnwrittenResultFiles() {
  // Held until the process is gone: no result file is made after the look.
  unwritten_mutex.lock();
  for (RecordFile* file : UnwrittenFiles()) {
    // Not waiting: a file another process holds locked is being written, so it is not empty.
    file->RemoveIfStillEmpty(/*wait=*/false);
    file->listed_ = false;
  }
  UnwrittenFiles().clear();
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
  format_ = format;
  format_.end = record_end_;
  if (const int why = CheckRecordPath(path)) return OpenFailed(why);
  if (const int why = OpenDescriptor()) return OpenFailed(why);
  return true;
}

int RecordFile::OpenDescriptor() {
  // O_NONBLOCK: a name that became a FIFO since the check fails to open (ENXIO) or opens at
  // once instead of waiting for a reader, and fstat below refuses it. Read access is only for
  // looking at the last byte.
  constexpr int kFlags = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  readable_ = true;
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd_ = open(path_.c_str(), O_RDWR | kFlags);
    if (fd_ < 0 && errno == EACCES) {
      fd_ = open(path_.c_str(), O_WRONLY | kFlags);
      readable_ = false;
    }
    if (fd_ >= 0 || errno != ENOENT) break;
    // O_EXCL tells for certain whether this object made the file. Made and listed under one
    // lock: a process ending meanwhile sees neither or both.
    std::lock_guard<std::mutex> lock(unwritten_mutex);
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0644);
    readable_ = true;
    if (fd_ >= 0) {
      created_ = true;
      if (!listed_) UnwrittenFiles().push_back(this);
      listed_ = true;
    }
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) return errno == ENXIO ? kNotRegularFile : errno;
  struct stat info {};
  if (fstat(fd_, &info) != 0) return errno;
  if (const int kind = KindError(info)) return kind;
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  return 0;
}

bool RecordFile::OpenFailed(int error_number) {
  Fail(error_number);
  Unlist();
  if (fd_ >= 0) {
    if (created_) RemoveIfStillEmpty(/*wait=*/true);
    close(fd_);
  }
  fd_ = -1;
  return false;
}

bool RecordFile::Fail(int error_number) {
  if (error_number_ == 0) {
    error_number_ = error_number;
    error_ = SystemReason(error_number);
  }
  return false;
}

void RecordFile::Wrote() {
  if (wrote_) return;
  wrote_ = true;
  Unlist();
}

void RecordFile::Unlist() {
  std::lock_guard<std::mutex> lock(unwritten_mutex);
  if (!listed_) return;
  std::erase(UnwrittenFiles(), this);
  listed_ = false;
}

void RecordFile::RemoveIfStillEmpty(bool wait) {
  // Under the lock, and only while the name still leads to this very file: a file that another
  // process has written to, or that has been replaced since, stays.
  const FileLock lock(fd_, wait);
  if (lock.busy()) return;
  struct stat mine {};
  struct stat named {};
  if (fstat(fd_, &mine) == 0 && mine.st_size == 0 && mine.st_nlink > 0 &&
      lstat(path_.c_str(), &named) == 0 && named.st_dev == mine.st_dev &&
      named.st_ino == mine.st_ino) {
    unlink(path_.c_str());
  }
}

// What goes before the next block in a file of `size` bytes: a new file's mark, or what ends
// the record a killed writer left unfinished. A last unit other than LF is what such a writer
// leaves; a lone CR there is the first half of a CR LF end; a half unit is filled out first.
// (A file that cannot be read is taken as it is.)
std::string RecordFile::Completion(uint64_t size) const {
  if (size == 0) return std::string(format_.start);
  const size_t unit = format_.unit;
  const std::string_view end = record_end_;
  const std::string_view lf = end.substr(end.size() - unit);
  const std::string_view cr = end.substr(0, end.size() - unit);
  if (size % unit != 0) return std::string(unit - size % unit, '\0') + std::string(end);
  std::string last(unit, '\0');
  if (size >= unit && readable_ &&
      pread(fd_, last.data(), unit, static_cast<off_t>(size - unit)) ==
          static_cast<ssize_t>(unit) &&
      last != lf) {
    return std::string(!cr.empty() && last == cr ? lf : end);
  }
  return {};
}

bool RecordFile::WriteBlock(std::string_view head, std::string_view line, std::string_view tail) {
  std::lock_guard<std::mutex> gate(ResultWriteGate(gate_));
  for (int attempt = 0;; ++attempt) {
    FileLock lock(fd_, /*wait=*/true);
    struct stat info {};
    if (fstat(fd_, &info) != 0) return Fail(errno);
    if (info.st_nlink == 0 && attempt < 3) {
      // Removed as empty by the process that made it, after this one opened it: records
      // written here would be lost, so they go to the file now at the path.
      lock.Release();
      close(fd_);
      fd_ = -1;
      created_ = false;
      if (const int why = OpenDescriptor()) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return Fail(why);
      }
      continue;
    }
    // What is at the end now is whole records or what a killed writer left: one that is alive
    // holds the lock while it writes. A lone CR there is the first half of a CR LF end. (A
    // file that cannot be read is taken as it is.)
    // A file empty now starts with its mark, if its text has one.
    const std::string completion = Completion(static_cast<uint64_t>(info.st_size));
    const bool mark = info.st_size == 0 && !completion.empty();
    std::vector<iovec> parts;
    for (std::string_view part : {std::string_view(completion), head, line, tail}) {
      if (!part.empty()) parts.push_back({const_cast<char*>(part.data()), part.size()});
    }
    size_t written = 0;
    const int error_number = WriteAll(fd_, parts, &written);
    if (error_number != 0) {
      const size_t whole = WholeRecordBytes(completion, mark, head, line.size() + tail.size(),
                                            written, record_end_, format_.unit);
      // Back to the end of the last whole record written here. Shrinking needs no space;
      // should it fail all the same, there is nothing better to do.
      const auto start = static_cast<uint64_t>(info.st_size);
      struct stat now {};
      if (fstat(fd_, &now) == 0 && static_cast<uint64_t>(now.st_size) == start + written) {
        [[maybe_unused]] const int ignored = ftruncate(fd_, static_cast<off_t>(start + whole));
      }
      if (whole > (mark ? 0 : completion.size())) Wrote();
      return Fail(error_number);
    }
    Wrote();
    return true;
  }
}

bool RecordFile::AppendRecord(std::string_view line) {
  if (fd_ < 0 || error_number_ != 0) return false;
  const size_t record = line.size() + record_end_.size();
  if (pending_.size() + record > kBlockSize) {
    if (record > kBlockSize / 2) {
      // A long line goes out straight from the caller's bytes, behind what is gathered.
      const bool ok = WriteBlock(pending_, line, record_end_);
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

bool RecordFile::AppendRecords(std::string_view records) {
  if (fd_ < 0 || error_number_ != 0) return false;
  // Gathered in pieces of whole records of half a block at most: a write that fails is cut back
  // to the last record end in what was gathered, so every whole record up to the failure
  // stays. A record longer than that goes alone, as AppendRecord sends it.
  constexpr size_t kPiece = kBlockSize / 2;
  const std::string_view end = record_end_;
  while (!records.empty()) {
    size_t piece = records.size();
    if (piece > kPiece) {
      const size_t last = records.rfind(end, kPiece - end.size());
      if (last == std::string_view::npos) {
        const size_t first = records.find(end);
        if (first == std::string_view::npos) return AppendRecord(records);
        if (!AppendRecord(records.substr(0, first))) return false;
        records.remove_prefix(first + end.size());
        continue;
      }
      piece = last + end.size();
    }
    if (pending_.size() + piece > kBlockSize && !Flush()) return false;
    if (pending_.capacity() < kBlockSize) pending_.reserve(kBlockSize);
    pending_.append(records.substr(0, piece));
    records.remove_prefix(piece);
  }
  return true;
}

bool RecordFile::Flush() {
  if (fd_ < 0 || error_number_ != 0) return false;
  if (pending_.empty()) return true;
  const bool ok = WriteBlock(pending_, {}, {});
  pending_.clear();
  return ok;
}

bool RecordFile::Close() {
  if (fd_ < 0) return error_number_ == 0;
  const bool flushed = error_number_ == 0 && Flush();
  if (created_ && !wrote_) {
    // Under the gate, as a write: a process ending meanwhile either sees the file removed or
    // still listed.
    std::lock_guard<std::mutex> gate(ResultWriteGate(gate_));
    Unlist();
    RemoveIfStillEmpty(/*wait=*/true);
  }
  if (close(fd_) != 0 && flushed) Fail(errno);
  fd_ = -1;
  pending_.clear();
  return error_number_ == 0;
}

bool AppendRecordToFile(const std::string& path, std::string_view line, std::string* error) {
  RecordFile file;
  const bool ok = file.Open(path) && file.AppendRecord(line) && file.Close();
  if (!ok && error != nullptr) *error = file.error();
  return ok;
}

}  // namespace quillmere
