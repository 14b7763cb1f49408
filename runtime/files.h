// File and directory operations on plain POSIX calls. Paths are byte strings, used as given.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "runtime/byte_buffer.h"

namespace quillmere {

// Directory of the running executable, without a trailing separator.
std::string RunDirectory();

// `directory` joined with `name` by '/'.
std::string JoinPath(std::string_view directory, std::string_view name);

// Failures that have no errno of their own. Negative, so that they never clash with one.
inline constexpr int kNotRegularFile = -1;   // a FIFO, device or socket where a file should be
inline constexpr int kNotEnoughMemory = -2;  // the memory a task needs is not there
inline constexpr int kCutShort = -3;         // a file grew shorter while it was read

// The English words for an errno value or one of the codes above, for messages.
std::string SystemReason(int error_number);

struct ReadResult {
  ByteBuffer bytes;      // empty when the read failed
  std::string error;     // empty on success, else SystemReason(error_number)
  int error_number = 0;  // errno, kNotRegularFile or kNotEnoughMemory
  bool ok() const { return error_number == 0; }
};

// Asked with the file's size before anything is read; false refuses the read as
// kNotEnoughMemory.
using MemoryAdmission = std::function<bool(uint64_t bytes)>;

// Reads the file at `path` as bytes, once, with no transcoding, up to the size it had when it
// was opened: bytes appended later are not read, and a file cut shorter meanwhile (by another
// program) fails as kCutShort rather than give a text that ends anywhere. A file of /proc, /sys
// and the like, whose contents are made as they are read and whose size says nothing, is read
// to its end. Only a regular file is read; anything else is refused at once (a directory as
// EISDIR; a FIFO, device or socket as kNotRegularFile).
ReadResult ReadWholeFile(const std::string& path, const MemoryAdmission& admit = {});

// 0 when `path` can take records: a regular file that may be written, or a free name in a
// directory that may be written. Otherwise why not: EISDIR, kNotRegularFile or an errno.
// Nothing is opened or created.
int CheckRecordPath(const std::string& path);

// Past the file-size limit (ulimit -f) the kernel sends SIGXFSZ, whose default action ends the
// process in the middle of a record. Ignored, the write fails with EFBIG instead, to be
// reported and cut back like any other failed write. A handler the program set is kept.
void IgnoreFileSizeSignal();

// Every write to a result file happens while one of these locks is held, and every write ends
// on a record boundary; ending the process while holding them all therefore never leaves half a
// record. Files opened one after another take different locks, so that they can be written
// side by side.
inline constexpr unsigned kResultWriteGates = 4;
std::mutex& ResultWriteGate(unsigned gate);

// How records stand in a result file: the bytes that end each one, the size of a code unit of
// its text (1, or 2 for UTF-16), and what a file that is empty when opened starts with (a
// byte-order mark).
struct RecordFormat {
  std::string_view end = "\r\n";
  size_t unit = 1;
  std::string_view start;
};

// Removes the result files this process created that have not got a record yet, for a process
// that is about to end: call it holding every ResultWriteGate, so that no record can go in
// after the look. From then on no result file can be created (opening one waits for the end).
// A file another process is writing is left alone.
void RemoveUnwrittenResultFiles();

// A result file opened for appending. Records are gathered and written in large blocks that
// end on a record boundary. Other processes (and other objects in this one) may append to the
// same file: every block is written under an exclusive advisory lock on the file (flock), and
// so is every look at its end and every cut back, so that two writers never meet inside a
// record and nothing is ever taken back but what this object wrote itself:
// - a last record that a killed process left unfinished is completed, with the record end in
//   effect (after a half code unit is filled out), right before the next block goes in, so no
//   byte is lost and no record glued on;
// - a write that fails partway (no space, file too large, an I/O error) is cut back to the
//   end of the last whole record it wrote, so what the file held before stays as it was;
// - a file that this object created and that is still empty when it is closed is removed.
class RecordFile {
 public:
  RecordFile() = default;
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Opens the file at `path` for appending, creating it when missing; every record will end in
  // `record_end`. Returns false and sets the error when `path` cannot take records (see
  // CheckRecordPath); a FIFO is never waited on.
  bool Open(const std::string& path, std::string_view record_end = "\r\n");
  bool Open(const std::string& path, const RecordFormat& format);
  // Appends `line` followed by the record end. Returns false once any write has failed.
  bool AppendRecord(std::string_view line);
  // Appends whole records as they stand, each ending with the record end already (lines that
  // stand side by side in a text, with their ends): one copy for all of them. For records of
  // one-byte units, whose lines never hold the record end.
  bool AppendRecords(std::string_view records);
  // Writes everything gathered. Returns false if any write failed.
  bool Flush();
  // Flushes, then closes. Returns false if any write or the close failed.
  bool Close();

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }  // SystemReason(error_number())
  int error_number() const { return error_number_; }   // errno or kNotRegularFile; 0 if none

 private:
  friend void RemoveUnwrittenResultFiles();

  int OpenDescriptor();
  bool OpenFailed(int error_number);
  bool WriteBlock(std::string_view head, std::string_view line, std::string_view tail);
  void RemoveIfStillEmpty(bool wait);
  std::string Completion(uint64_t size) const;
  void Wrote();
  void Unlist();
  bool Fail(int error_number);

  int fd_ = -1;
  unsigned gate_ = 0;      // which ResultWriteGate its writes hold
  bool readable_ = false;  // its last byte can be read
  bool created_ = false;   // this object made the file
  bool wrote_ = false;     // a record went in
  bool listed_ = false;    // among the files RemoveUnwrittenResultFiles looks at
  std::string path_;
  std::string error_;
  int error_number_ = 0;
  std::string pending_;
  std::string_view record_end_ = "\r\n";
  RecordFormat format_;
};

// Appends one record (`line` and CR LF) to the file at `path`: open, write, close.
bool AppendRecordToFile(const std::string& path, std::string_view line, std::string* error);

}  // namespace quillmere
