// The three result files: every record is a line's bytes followed by the separator in effect
// (CR LF, or LF), appended after whatever the file already holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/dedup_engine.h"

namespace quillmere {

inline constexpr std::string_view kDistinctFileName = "过滤重复.txt";  // every accepted line
inline constexpr std::string_view kAgainFileName = "出现过重复.txt";   // occurs again
inline constexpr std::string_view kOnceFileName = "未出现过重复.txt";  // does not

// Appends one record to the result file `name` in RunDirectory. Returns false on failure.
bool AppendLine(std::string_view name, std::string_view line);

// Appends the records of `result` (lines of `text`) to the three files in `directory`. A file
// that gets no record is not created. The others are all opened before anything is written,
// so a file that cannot be opened leaves every file untouched. Returns "" on success, else
// "<file name>：<system's reason>".
std::string WriteResultFiles(const std::string& directory, std::string_view text,
                             const DedupResult& result);

}  // namespace quillmere
