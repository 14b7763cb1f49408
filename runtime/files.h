// File and directory operations on plain POSIX calls. Paths are byte strings, used as given.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/byte_buffer.h"

namespace quillmere {

// Directory of the running executable, without a trailing separator.
std::string RunDirectory();

// `directory` joined with `name` by '/'.
std::string JoinPath(std::string_view directory, std::string_view name);

// The system's reason for the last failure (strerror of errno), for status texts.
std::string SystemReason(int error_number);

struct ReadResult {
  ByteBuffer bytes;   // empty when the read failed
  std::string error;  // empty on success, else the system's reason
  bool ok() const { return error.empty(); }
};

// Reads the whole file at `path` as bytes, once, with no transcoding. Directories and other
// non-regular files are refused.
ReadResult ReadWholeFile(const std::string& path);

// Every write to a result file happens while this lock is held, and every write ends on a
// record boundary; ending the process while holding it therefore never leaves half a record.
std::mutex& ResultWriteGate();

// A result file opened for appending (created when missing, contents kept). Records are
// gathered and written in large blocks that always end on a record boundary.
class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Returns false and sets error() when the file cannot be opened for appending. Every record
  // will end in `record_end`.
  bool Open(const std::string& path, std::string_view record_end = "\r\n");
  // Appends `line` followed by the record end. Returns false once any write has failed.
  bool AppendRecord(std::string_view line);
  // Writes everything gathered. Returns false if any write failed.
  bool Flush();
  // Flushes, then closes. Returns false if any write or the close failed.
  bool Close();

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  bool WriteGated(std::string_view head, std::string_view line, std::string_view tail);
  bool Fail(int error_number);

  int fd_ = -1;
  std::string path_;
  std::string error_;
  std::string pending_;
  std::string_view record_end_ = "\r\n";
};

// Appends one record (`line` and CR LF) to the file at `path`: open, write, close.
bool AppendRecordToFile(const std::string& path, std::string_view line, std::string* error);

}  // namespace quillmere
