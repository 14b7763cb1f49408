#include "core/run.h"

#include <exception>
#include <mutex>

#include "core/parallel.h"
#include "core/result_files.h"
#include "core/shared_state.h"
#include "runtime/files.h"
#include "runtime/status_line.h"

namespace quillmere {
namespace {

std::mutex run_mutex;
std::mutex directory_mutex;
std::string result_directory;

}  // namespace

RunOutcome RunDeduplicationInto(const std::string& directory, const EngineOptions& options) {
  // The text is taken when the run is asked for, so an import made while it waits for an
  // earlier run does not change what it works on.
  const TextSnapshot text = ImportedText();
  std::lock_guard<std::mutex> serialized(run_mutex);
  SetStatusCaption(std::string(kStatusRunning));
  RunOutcome outcome;
  try {
    auto lines = std::make_shared<LineListData>(
        LineListData{text, SplitLines(text->view(), DefaultThreadCount())});
    ReplaceLineList(lines);
    const std::vector<AcceptedLine> accepted = Deduplicate(text->view(), lines->lines, options);
    outcome.error = WriteResultFiles(directory, text->view(), accepted);
  } catch (const std::bad_alloc&) {
    outcome.error = "内存不足";
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  SetStatusCaption(outcome.ok() ? std::string(kStatusDone)
                                : std::string(kStatusFailed) + outcome.error);
  return outcome;
}

void SetResultDirectory(std::string directory) {
  std::lock_guard<std::mutex> lock(directory_mutex);
  result_directory = std::move(directory);
}

std::string ResultDirectory() {
  std::lock_guard<std::mutex> lock(directory_mutex);
  return result_directory.empty() ? RunDirectory() : result_directory;
}

void RunDeduplication() { RunDeduplicationInto(ResultDirectory()); }

void RunThreadEntry() { RunDeduplication(); }

}  // namespace quillmere
