// One de-duplication run: the imported text in, records appended to the result files, two
// status captions out.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/dedup_engine.h"
#include "core/memory_need.h"
#include "core/result_files.h"

namespace quillmere {

inline constexpr std::string_view kStatusRunning = "操作状态：正在处理……";
inline constexpr std::string_view kStatusDone = "操作状态：处理完毕！";
inline constexpr std::string_view kStatusFailed = "操作状态：处理失败：";

struct RunOutcome {
  // Empty on success; for the status line, in Chinese or with the system's words. Result
  // files that failed are listed after their folder: "结果文件夹 /a/b：出现过重复.txt：…".
  std::string error;
  bool out_of_memory = false;
  std::optional<MemoryShortfall> shortfall;  // when the run was refused for memory
  // kNotEnoughMemory when out of memory; otherwise 0, and the files' own are listed below.
  int error_number = 0;
  std::vector<FileFailure> file_failures;  // every result file that failed, and why
  DedupStats stats;                        // of the run, when it got that far
  bool ok() const { return error.empty(); }
};

// Runs over the current ImportedText and appends to the result files in `directory`. Runs are
// serialized: a run started while another is going waits for it, so each run's records stand
// whole, after those of the runs started before it. A result path that cannot take records, or
// a task larger than the memory left, is refused before anything is worked out or created.
RunOutcome RunDeduplicationInto(const std::string& directory, const EngineOptions& options = {});

// Where RunDeduplication writes: RunDirectory() unless tests point it elsewhere.
void SetResultDirectory(std::string directory);
std::string ResultDirectory();

void RunDeduplication();
// Entry of a worker thread started by the Start button.
void RunThreadEntry();

}  // namespace quillmere
