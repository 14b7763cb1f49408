// The three result files: every record is a line's bytes followed by the separator in effect
// (CR LF, or LF), appended after whatever the file already holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/dedup_engine.h"
#include "core/text_encoding.h"

namespace quillmere {

inline constexpr std::string_view kDistinctFileName = "过滤重复.txt";  // every accepted line
inline constexpr std::string_view kAgainFileName = "出现过重复.txt";   // occurs again
inline constexpr std::string_view kOnceFileName = "未出现过重复.txt";  // does not

// A result file that could not take its records, and why.
struct FileFailure {
  std::string name;      // the result file's name, such as kAgainFileName
  int error_number = 0;  // errno, or kNotRegularFile (runtime/files.h)
  std::string reason;    // SystemReason(error_number), in English
  bool operator==(const FileFailure&) const = default;
};

// "出现过重复.txt：No space left on device；过滤重复.txt：No space left on device", for the
// status line.
std::string DescribeFailures(const std::vector<FileFailure>& failures);
// The same with English punctuation, for the command line: "出现过重复.txt: No space left on
// device; 过滤重复.txt: No space left on device".
std::string DescribeFailuresEn(const std::vector<FileFailure>& failures);

// Appends one record to the result file `name` in RunDirectory. Returns false on failure.
bool AppendLine(std::string_view name, std::string_view line);

// The result files in `directory` that cannot take records (see CheckRecordPath), each with
// its reason. Nothing is created.
std::vector<FileFailure> CheckResultFiles(const std::string& directory);

// Appends the records of `result` (lines of `text`) to the three files in `directory` and
// returns the files that failed; none on success. A file that gets no record is not created.
// The others are all opened before anything is written, so a file that cannot be opened
// leaves every file as it was. A file whose write fails keeps whole records only, and the
// others are still written. Records are written in `encoding` (the text is then UTF-8 from
// DecodeText), and a file created starts with its byte-order mark. `progress` hears how far
// the writing has got.
std::vector<FileFailure> WriteResultFiles(const std::string& directory, std::string_view text,
                                          const DedupResult& result,
                                          TextEncoding encoding = TextEncoding::kBytes,
                                          const ProgressCallback* progress = nullptr);

}  // namespace quillmere
