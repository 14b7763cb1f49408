#include "cli/print_run.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>

#include "core/line_split.h"
#include "runtime/files.h"

namespace quillmere::cli {
namespace {

constexpr size_t kBlock = size_t{1} << 20;
// Lines at least this long go out straight from the text instead of through the block.
constexpr size_t kLongLine = size_t{64} << 10;

// Records gathered into large blocks, written whole to a file descriptor. Into a regular file,
// a write holds a result-file gate, so that a process ending on a signal waits for it, and one
// that fails (a full disk, the file-size limit) is cut back to its last whole record, as a
// result file's is.
class RecordWriter {
 public:
  RecordWriter(int fd, std::string_view separator) : fd_(fd), separator_(separator) {
    block_.reserve(kBlock);
    struct stat info {};
    regular_ = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  }

  // False once a write has failed; error() is then the errno.
  bool Append(std::string_view line) {
    if (line.size() >= kLongLine) {
      return Flush() && WriteAll({{const_cast<char*>(line.data()), line.size()},
                                  {const_cast<char*>(separator_.data()), separator_.size()}});
    }
    if (block_.size() + line.size() + separator_.size() > kBlock && !Flush()) return false;
    block_.append(line).append(separator_);
    return true;
  }

  bool Flush() {
    if (block_.empty()) return error_ == 0;
    const bool ok = WriteAll({{block_.data(), block_.size()}, {nullptr, 0}});
    block_.clear();
    return ok;
  }

  int error() const { return error_; }

 private:
  struct Piece {
    char* data;
    size_t size;
  };

  bool WriteAll(std::initializer_list<Piece> pieces) {
    if (error_ != 0) return false;
    std::unique_lock<std::mutex> gate;
    if (regular_) gate = std::unique_lock<std::mutex>(ResultWriteGate(0));
    iovec io[2];
    int count = 0;
    for (const Piece& piece : pieces) {
      if (piece.size > 0) io[count++] = {piece.data, piece.size};
    }
    iovec* next = io;
    size_t written = 0;
    while (count > 0) {
      const ssize_t n = writev(fd_, next, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        if (regular_) CutBack(pieces, written);
        return false;
      }
      // Step past what went out; a short write continues where it stopped.
      size_t left = static_cast<size_t>(n);
      written += left;
      while (count > 0 && left >= next->iov_len) {
        left -= next->iov_len;
        ++next;
        --count;
      }
      if (count > 0) {
        next->iov_base = static_cast<char*>(next->iov_base) + left;
        next->iov_len -= left;
      }
    }
    return true;
  }

  // Takes back the bytes after the last whole record of the `written` that went out, while
  // nothing has been written after them.
  void CutBack(std::initializer_list<Piece> pieces, size_t written) {
    const off_t end = lseek(fd_, 0, SEEK_CUR);
    struct stat info {};
    if (written == 0 || end < 0 || fstat(fd_, &info) != 0 || info.st_size != end) return;
    size_t whole = 0, at = 0;
    for (const Piece& piece : pieces) {
      const size_t take = std::min(piece.size, written - at);
      for (size_t i = take; i > 0; --i) {
        if (piece.data[i - 1] == '\n') {
          whole = at + i;
          break;
        }
      }
      at += take;
    }
    [[maybe_unused]] const int ignored = ftruncate(fd_, end - static_cast<off_t>(written - whole));
  }

  const int fd_;
  const std::string_view separator_;
  bool regular_ = false;
  std::string block_;
  int error_ = 0;
};

bool Wanted(const AcceptedLine& line, PrintClass which) {
  switch (which) {
    case PrintClass::kDistinct:
      return true;
    case PrintClass::kAgain:
      return line.occurs_again;
    case PrintClass::kOnce:
      return !line.occurs_again;
  }
  return false;
}

}  // namespace

PrintOutcome PrintRun(std::string_view text, const EngineOptions& options, PrintClass which, int fd,
                      const std::function<void()>& before_output, TextEncoding encoding) {
  PrintOutcome outcome;
  DedupResult result;
  try {
    // Refused up front, as a run into files is, when the machine cannot hold it.
    const LineParts counted = CountLinesFor(text, options);
    const uint64_t need = RunMemoryNeed(text.size(), counted.lines());
    if (auto shortfall = CheckMemory(need, text.size(), text.size() + need)) {
      outcome.out_of_memory = true;
      outcome.shortfall = shortfall;
      return outcome;
    }
    result = Deduplicate(text, options, counted);
  } catch (const std::bad_alloc&) {
    outcome.out_of_memory = true;
    return outcome;
  } catch (const NotEnoughMemory& e) {
    outcome.out_of_memory = true;
    outcome.shortfall = e.shortfall();
    return outcome;
  }
  outcome.stats = result.stats;
  if (options.progress) options.progress(Phase::kWriting, 0);
  if (before_output) before_output();
  // Past the file-size limit a write then fails as "File too large" instead of ending the
  // process in the middle of a record.
  IgnoreFileSizeSignal();
  std::string separator;
  EncodeText(result.separator, encoding, &separator);
  RecordWriter out(fd, separator);
  const bool transcode = CodeUnit(encoding) != 1;
  std::string_view mark = ByteOrderMark(encoding);
  std::string encoded;
  const size_t count = result.accepted.size();
  for (size_t i = 0; i < count; ++i) {
    const AcceptedLine& line = result.accepted[i];
    if (Wanted(line, which)) {
      std::string_view bytes = text.substr(line.offset, line.length);
      if (transcode || !mark.empty()) {
        encoded.assign(mark);
        mark = {};
        EncodeText(bytes, encoding, &encoded);
        bytes = encoded;
      }
      if (!out.Append(bytes)) break;
    }
    if (options.progress && (i & 0xfffff) == 0xfffff) {
      options.progress(Phase::kWriting, static_cast<double>(i) / static_cast<double>(count));
    }
  }
  if (out.Flush()) return outcome;
  if (out.error() == EPIPE) {
    outcome.reader_gone = true;
  } else {
    outcome.write_error = SystemReason(out.error());
  }
  return outcome;
}

}  // namespace quillmere::cli
